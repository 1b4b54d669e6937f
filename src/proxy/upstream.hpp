// One attempt against an Anthropic-compatible subscription: the URL, headers
// and body sent upstream, the call itself, and what its outcome means for the
// subscription's health, the dispatch and the request-log row.
#pragma once

#include "http/client.hpp"
#include "http/message.hpp"
#include "subscription/state_machine.hpp"
#include "subscription/record.hpp"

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

// base_url without its trailing slashes, then the path (a "/" is put between
// when the path lacks one; an empty path gives base + "/").
std::string join_upstream_url(std::string_view base_url, std::string_view messages_path);

// "Bearer <key>" or the key as is.
std::string auth_header_value(subscription::AuthHeaderFormat format, std::string_view key);

// What an attempt needs from the subscription to build its request, copied
// out under the record's read lock so no lock is held during I/O. Holds the
// API key in `auth_value`: never log or store it.
struct UpstreamTarget {
    std::string url{};
    std::string auth_name{};
    std::string auth_value{};
    std::map<std::string, std::string> required_headers{};
    std::vector<std::string> forward_headers{};
};

UpstreamTarget upstream_target(const subscription::Subscription& s);

// Auth, then required headers, then the client's forwarded headers, then
// content-type; a later step replaces an earlier header of the same name.
// Invalid names or values are skipped. No other client header gets through.
http::Headers build_upstream_headers(const UpstreamTarget& target, const http::Headers& client_headers);

// The client's body, compact with keys ascending, with `model` set to
// `real_model` (added when absent); no `real_model` means pass-through. Throws
// core::AppError json when the value cannot be written.
std::string build_upstream_body(const boost::json::value& client_body, std::optional<std::string_view> real_model);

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

// The answer's bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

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
