/*
 * Answers a token count with the reply of one upstream, or with an estimate from the body's text
 * bytes when no such reply can be had. The handler parses the request, picks the first candidate
 * subscription and posts the body to that one's URL. A missing target, a failed send, a broken
 * body or a status outside 2xx leads to the estimate, not to an error for the client. Statuses
 * that mean the endpoint is absent are remembered in one CountSupport shared by the handler's
 * requests, so later counts skip that call for a while.
 */
#include "proxy/count_tokens.hpp"

#include "core/ids.hpp"
#include "core/log.hpp"
#include "proxy/handler.hpp"
#include "proxy/upstream.hpp"
#include "virtual_model/scheduler.hpp"

#include <boost/json/object.hpp>

#include <memory>
#include <optional>

namespace tessary::proxy {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

const core::log::Logger log{"tessary_lib::proxy::count_tokens"};

// A base64 image is scaled down upstream to at most about this many tokens;
// documents get the same allowance rather than their encoded size.
constexpr std::uint64_t media_block_tokens = 1600;
constexpr std::uint64_t bytes_per_token = 3;

// Both conditions matter: a source whose type is "text" also carries `data`, but that is real text
// and is measured by its length.
bool is_base64_source(const bj::object& o) {
    const auto* type = o.if_contains("type");
    return type && type->is_string() && type->get_string() == "base64" && o.contains("data");
}

// Text bytes of a value, base64 sources replaced by their allowance.
std::uint64_t text_bytes(const bj::value& v) {
    switch (v.kind()) {
    case bj::kind::string: return v.get_string().size();
    case bj::kind::array: {
        std::uint64_t sum = 0;
        for (const auto& item : v.get_array()) sum += text_bytes(item);
        return sum;
    }
    case bj::kind::object: {
        const auto& o = v.get_object();
        // 1600 * 3 = 4800 bytes, which the later division by 3 turns back into 1600 tokens,
        // whatever the length of the data.
        if (is_base64_source(o)) return media_block_tokens * bytes_per_token;
        std::uint64_t sum = 0;
        // Names count as well: {"type":"text","text":"Hello"} gives 4 + 4 + 4 + 5 = 17 bytes.
        for (const auto& member : o) sum += member.key().size() + text_bytes(member.value());
        return sum;
    }
    // Numbers, booleans and null count as one byte each.
    default: return 1;
    }
}

http::Response estimate_answer(const MessagesRequest& request) {
    bj::object answer;
    answer.emplace("input_tokens", estimate_input_tokens(request.body));
    return http::Response::json_record(http::status::ok, answer);
}

// What a count needs from the subscription, copied under its read lock.
struct CountTarget {
    std::string id;
    UpstreamTarget upstream;
    std::optional<std::string> real_model;  // none: pass the client's name through
};

// The first subscription the request would go to, when it is one that may
// have a count endpoint.
std::optional<CountTarget> count_target(const app::AppState& state, const CountSupport& support,
                                        const MessagesRequest& request) {
    const auto resolution = virtual_model::resolve_virtual_model(request.model);
    const auto now = core::now_unix_ms();
    const auto selection = virtual_model::peek_candidates(*state.virtual_model_bindings_cache,
                                                          *state.subscription_runtime, resolution.virtual_model, now);
    const auto* ids = std::get_if<std::vector<std::string>>(&selection);
    if (!ids) return std::nullopt;
    const auto& id = ids->front();
    const auto record = state.subscription_runtime->get(id);
    // The same `now` serves the candidate choice and this expiry check. A subscription marked as
    // unsupported is not replaced by the next candidate; the count is estimated.
    if (!record || support.known_unsupported(id, now)) return std::nullopt;
    return record->read([&](const subscription::Subscription& s) -> std::optional<CountTarget> {
        // Other kinds of subscription get no count call, so their counts are estimated.
        if (s.auth_type != subscription::AuthType::ApiKey) return std::nullopt;
        auto upstream = upstream_target(s);
        upstream.url += "/count_tokens";
        std::optional<std::string> real_model;
        if (!resolution.pass_through) real_model = virtual_model::upstream_model(resolution, request.model, s.model_slots);
        return CountTarget{.id = id, .upstream = std::move(upstream), .real_model = std::move(real_model)};
    });
}

bool means_unsupported(unsigned status) { return status == 404 || status == 405 || status == 501; }

// The upstream's 2xx answer as it came, or nothing (the caller estimates).
asio::awaitable<std::optional<http::Response>> ask_upstream(const app::AppState& state, CountSupport& support,
                                                            const MessagesRequest& request, const CountTarget& target) {
    http::ClientRequest call{.method = "POST",
                             .url = target.upstream.url,
                             .headers = build_upstream_headers(target.upstream, request.headers),
                             .body = build_upstream_body(request.body, target.real_model, request.body_size),
                             .form = std::nullopt};
    auto sending = state.http.upstream->send(std::move(call));
    auto sent = co_await std::move(sending);
    if (!sent.ok()) {
        log.debug("count_tokens upstream unreachable, estimating", core::log::kv("e", sent.error.message));
        co_return std::nullopt;
    }
    auto body = co_await sent.response->body.read_all();
    const auto status = sent.response->status;
    // The status alone is not enough: a 2xx answer whose body broke off while being read is
    // dropped too.
    if (sent.response->body.error() || !http::is_2xx(status)) {
        // Only these statuses are remembered. After a 429 or a 500 this count is estimated, but
        // the next one asks the upstream again.
        if (means_unsupported(status)) support.mark_unsupported(target.id, core::now_unix_ms());
        co_return std::nullopt;
    }
    auto answer = http::Response::text(status, std::move(body));
    answer.headers.set("content-type",
                       std::string(sent.response->headers.get("content-type").value_or("application/json")));
    co_return answer;
}

// `state` and `support` are references held across the awaits, so the caller must keep both alive
// until the coroutine ends. The request is owned by the coroutine, which keeps it valid for
// ask_upstream.
asio::awaitable<http::Response> count(const app::AppState& state, CountSupport& support,
                                      std::unique_ptr<MessagesRequest> request) {
    if (const auto target = count_target(state, support, *request)) {
        auto asking = ask_upstream(state, support, *request, *target);
        if (auto answer = co_await std::move(asking)) co_return std::move(*answer);
    }
    co_return estimate_answer(*request);
}

}  // namespace

// The mark ends exactly at its stored time: set at 1,000 ms it runs until 3,601,000, so 3,600,999
// is still unsupported and 3,601,000 is asked again. An id without an entry counts as supported.
bool CountSupport::known_unsupported(std::string_view id, std::int64_t now_ms) const {
    std::lock_guard lock(mutex_);
    const auto it = unsupported_until_.find(std::string(id));
    return it != unsupported_until_.end() && now_ms < it->second;
}

// Marking an id again overwrites its entry and restarts the full period from `now_ms`.
void CountSupport::mark_unsupported(const std::string& id, std::int64_t now_ms) {
    std::lock_guard lock(mutex_);
    unsupported_until_[id] = now_ms + count_unsupported_ttl_ms;
}

// A body that is not an object, or lacks all three members, has 0 bytes and is raised to 1. Adding
// 2 before dividing rounds up: 10 bytes give 12 / 3 = 4 tokens.
std::uint64_t estimate_input_tokens(const bj::value& body) {
    std::uint64_t bytes = 0;
    if (const auto* o = body.if_object()) {
        for (const char* key : {"system", "messages", "tools"}) {
            if (const auto* part = o->if_contains(key)) bytes += text_bytes(*part);
        }
    }
    return std::max<std::uint64_t>(1, (bytes + bytes_per_token - 1) / bytes_per_token);
}

http::Handler count_tokens_handler(app::AppState state) {
    // Held by shared_ptr because the mutex makes CountSupport non-copyable, while copies of the
    // handler must share one set of marks.
    auto support = std::make_shared<CountSupport>();
    // The coroutine reads `state` and `support` from the closure, not from copies of its own, so
    // the handler object must outlive each call it started.
    return [state = std::move(state), support](http::Request& req) -> asio::awaitable<http::Response> {
        auto intake = read_messages_request(req);
        if (auto* refused = std::get_if<http::Response>(&intake)) co_return std::move(*refused);
        // Built by move construction, which lets the parsed body keep its arena.
        auto request = std::make_unique<MessagesRequest>(std::get<MessagesRequest>(std::move(intake)));
        auto counting = count(state, *support, std::move(request));
        co_return co_await std::move(counting);
    };
}

}  // namespace tessary::proxy
