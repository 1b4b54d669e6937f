// One attempt against an Anthropic-compatible subscription: the URL, headers
// and body sent upstream, the call itself, and what its outcome means for the
// subscription's health, the dispatch and the request-log row.
#pragma once

#include "http/client.hpp"
#include "http/message.hpp"
#include "subscription/state_machine.hpp"
#include "subscription/record.hpp"
#include "subscription/upstream_target.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessary::proxy {

// The request rules shared with discovery and the probe.
using subscription::auth_header_value;
using subscription::build_upstream_headers;
using subscription::decode_utf8_lossy;
using subscription::join_upstream_url;
using subscription::upstream_target;
using subscription::UpstreamTarget;

// The client's body, compact with keys ascending, with `model` set to
// `real_model` (added when absent); no `real_model` means pass-through.
// `client_size`, the body's size as received, sizes the buffer. Throws
// core::AppError json when the value cannot be written.
std::string build_upstream_body(const boost::json::value& client_body, std::optional<std::string_view> real_model,
                                std::size_t client_size = 0);

struct UpstreamRequest {
    std::string url{};
    http::Headers headers{};
    std::string body{};
    bool stream = false;  // the client asked for an event stream
};

// A 2xx answer to a streaming request; the body is read by the relay.
struct Streaming {
    unsigned status = 0;
    http::Headers headers{};
    http::ClientBody body{};
};

// Any other answer, read whole. A body that is not JSON becomes {"raw": text}.
struct Complete {
    unsigned status = 0;
    http::Headers headers{};
    boost::json::value body{};
    std::optional<std::string> raw{};  // the body as text, kept only for non-2xx
};

// No status arrived, or the body of a Complete answer broke off.
struct NetworkError {
    http::ClientError error;
};

using UpstreamOutcome = std::variant<Streaming, Complete, NetworkError>;

// POSTs the request; failures come back as NetworkError, never as exceptions.
boost::asio::awaitable<UpstreamOutcome> send_upstream(const http::HttpClient& client, UpstreamRequest request);

// What an outcome means for the subscription's health, and whether the
// dispatch moves on to the next candidate (a 4xx/5xx answer or a network
// failure) instead of answering the client.
struct Classification {
    subscription::SubscriptionEvent event;
    bool fail_over = false;
};

Classification classify(const UpstreamOutcome& outcome);

// ---------------------------------------------------------- request-log row

inline constexpr std::size_t max_logged_body_bytes = 4096;

// A 2xx answer (streamed or complete).
bool is_success(const UpstreamOutcome& outcome);
// "HTTP 429", "网络错误: <text>", or none for success.
std::optional<std::string> error_message(const UpstreamOutcome& outcome);
// At most `max_logged_body_bytes`, cut at a character boundary, with
// "...[truncated]" appended when something was cut.
std::string truncate_for_log(std::string_view text);
// The raw text of a non-2xx Complete answer, truncated; none otherwise.
std::optional<std::string> logged_response_body(const UpstreamOutcome& outcome);
// The string member `model` of a Complete answer's JSON object.
std::optional<std::string> response_model(const UpstreamOutcome& outcome);

}  // namespace tessary::proxy
