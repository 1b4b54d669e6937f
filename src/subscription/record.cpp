#include "subscription/record.hpp"

#include "core/json.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace tessary::subscription {
namespace bj = boost::json;
using core::json::Record;
using core::json::RecordError;

// ---------------------------------------------------------------- JSON forms

bj::value to_json(const OAuthMetadata& m) {
    bj::object out;
    if (!m.account_id.empty()) out.emplace("account_id", m.account_id);
    if (m.email) out.emplace("email", *m.email);
    if (!m.refresh_token.empty()) out.emplace("refresh_token", m.refresh_token);
    out.emplace("authenticated_at", m.authenticated_at);
    return out;
}

OAuthMetadata oauth_metadata_from_json(const bj::value& v) {
    const Record r(v);
    OAuthMetadata m;
    m.account_id = r.get<std::string>("account_id").value_or("");
    m.email = r.get<std::string>("email");
    m.refresh_token = r.get<std::string>("refresh_token").value_or("");
    m.authenticated_at = r.get<std::int64_t>("authenticated_at").value_or(0);
    return m;
}

bj::array models_array(const std::vector<ModelInfo>& models) {
    bj::array out;
    out.reserve(models.size());
    for (const auto& m : models) {
        bj::object entry;
        entry.emplace("id", m.id);
        if (m.display_name) entry.emplace("display_name", *m.display_name);
        out.emplace_back(std::move(entry));
    }
    return out;
}

std::string models_to_json(const std::vector<ModelInfo>& models) {
    return core::json::record_to_string(models_array(models));
}

std::vector<ModelInfo> models_from_json(std::string_view text) {
    const bj::value v = core::json::parse_record(text);
    if (!v.is_array()) throw RecordError("model list: expected an array");
    std::vector<ModelInfo> out;
    out.reserve(v.as_array().size());
    for (const auto& item : v.as_array()) {
        const Record r(item);
        out.push_back({r.require<std::string>("id"), r.get_nullable<std::string>("display_name")});
    }
    return out;
}

// ---------------------------------------------------------------- record

void reset_runtime(Subscription& s, std::int64_t now_ms) {
    s.state = !s.enabled ? HealthState::Disabled
              : s.is_auth_failed ? HealthState::AuthFailed
                                 : HealthState::Healthy;
    s.cooldown_until.reset();
    s.consecutive_failures = 0;
    s.transient_level = 0;
    s.last_error_message = s.loaded_error_message;
    s.state_since = now_ms;
}

}  // namespace tessary::subscription
