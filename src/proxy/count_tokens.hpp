// POST /v1/messages/count_tokens: asks the subscription that would serve the
// request, or estimates. Counts are not traffic: no request row, no event, no
// health change, no fail-over.
#pragma once

#include "app/app_state.hpp"
#include "http/router.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tessary::proxy {

// How long an upstream that has no count endpoint is not asked again.
inline constexpr std::int64_t count_unsupported_ttl_ms = 3'600'000;

// Subscriptions whose upstream answered a count with 404, 405 or 501.
class CountSupport {
public:
    bool known_unsupported(std::string_view subscription_id, std::int64_t now_ms) const;
    void mark_unsupported(const std::string& subscription_id, std::int64_t now_ms);

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::int64_t> unsupported_until_;
};

// Input tokens of a Messages body, erring high and never 0: the text of
// `system`, `messages` and `tools` (string values and member names, UTF-8
// bytes) divided by 3, rounded up, plus a fixed allowance for each image or
// document block instead of its base64 data.
std::uint64_t estimate_input_tokens(const boost::json::value& body);

http::Handler count_tokens_handler(app::AppState state);

}  // namespace tessary::proxy
