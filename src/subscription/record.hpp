// The subscription record as the process holds it: stored columns, their
// JSON forms, and the runtime fields of its health.
#pragma once

#include "provider/catalogue.hpp"
#include "subscription/health.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::subscription {

using AuthHeaderFormat = provider::HeaderFormat;
using AuthType = provider::AuthType;

inline constexpr std::string_view custom_id = "__custom__";

struct ModelSlots {
    std::string opus;
    std::string sonnet;
    std::string haiku;
    bool operator==(const ModelSlots&) const = default;
};

// ChatGPT sign-in data kept with the subscription. Secret: only its account
// id, e-mail and time ever leave the process.
struct OAuthMetadata {
    std::string account_id;  // empty when absent
    std::optional<std::string> email;
    std::string refresh_token;  // empty when absent
    std::int64_t authenticated_at = 0;
    bool operator==(const OAuthMetadata&) const = default;
};

// Stored form: account_id and refresh_token only when not empty, email only
// when present, authenticated_at always.
boost::json::value to_json(const OAuthMetadata& m);
// Every member optional. Throws core::json::RecordError.
OAuthMetadata oauth_metadata_from_json(const boost::json::value& v);

struct ModelInfo {
    std::string id;
    std::optional<std::string> display_name;
    bool operator==(const ModelInfo&) const = default;
};

struct ModelCache {
    std::int64_t fetched_at = 0;  // Unix ms
    std::vector<ModelInfo> models;
    bool operator==(const ModelCache&) const = default;
};

// [{"id":..,"display_name":..}], display_name only when present.
boost::json::array models_array(const std::vector<ModelInfo>& models);
std::string models_to_json(const std::vector<ModelInfo>& models);
// Throws core::json::SyntaxError / RecordError.
std::vector<ModelInfo> models_from_json(std::string_view text);

struct Subscription {
    // Stored, in column order.
    std::string id;
    std::string provider_id;
    std::string endpoint_id;
    std::string display_name;
    std::string api_key;
    ModelSlots model_slots;
    bool enabled = true;
    bool is_auth_failed = false;
    // What the full-row update writes back; only a key update or a manual
    // reset clears it after load.
    std::optional<std::string> loaded_error_message;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::string base_url;
    std::string messages_path;
    std::string auth_header_name;
    AuthHeaderFormat auth_header_format = AuthHeaderFormat::Bearer;
    std::map<std::string, std::string> required_headers;
    std::vector<std::string> forward_headers;
    provider::ModelDiscovery model_discovery;
    std::string provider_display_name;
    std::string provider_icon;
    bool is_user_defined = false;
    AuthType auth_type = AuthType::ApiKey;
    OAuthMetadata oauth_metadata;

    // Runtime only.
    std::optional<std::string> last_error_message;  // live, shown by the API
    std::optional<ModelCache> model_cache;
    HealthState state = HealthState::Healthy;
    std::int64_t state_since = 0;
    std::optional<std::int64_t> cooldown_until;
    std::uint32_t consecutive_failures = 0;
    std::uint32_t transient_level = 0;

    bool operator==(const Subscription&) const = default;
};

// The runtime fields as a freshly loaded or created record has them: state
// from the stored flags (disabled wins over auth_failed), no cooldown, zero
// counters, the stored message as the live one.
void reset_runtime(Subscription& s, std::int64_t now_ms);

}  // namespace tessary::subscription
