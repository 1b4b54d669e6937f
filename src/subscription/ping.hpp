// The probe: the smallest Messages request a subscription can answer, to see
// whether it is usable. It never touches health or statistics; the caller
// decides what the result means.
#pragma once

#include "http/client.hpp"
#include "subscription/record.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tessary::subscription {

struct ProbeResult {
    bool ok = false;
    std::string message;  // "连接正常 (HTTP 200)", "HTTP 401: <text>", "网络错误: <text>"
    std::optional<std::uint16_t> http_status;
};

// Characters of a failed answer's body shown in the message.
inline constexpr std::size_t probe_text_chars = 300;

// POSTs {"max_tokens":1,"messages":[{"content":"ping","role":"user"}],"model":<model>}
// to the messages URL with the auth and required headers. Every failure is a
// result with `ok` false.
boost::asio::awaitable<ProbeResult> probe(const http::HttpClient& client, const Subscription& subscription,
                                          std::string model);

// Sends an already built probe request and reads its answer by the rules
// above; for callers whose subscriptions need another request.
boost::asio::awaitable<ProbeResult> send_probe(const http::HttpClient& client, http::ClientRequest request);

// How a subscription is probed: the plain Messages ping, or what its kind of
// subscription needs instead. The subscription must outlive the call.
using Prober = std::function<boost::asio::awaitable<ProbeResult>(const Subscription&, std::string model)>;

// The Messages ping through `client`.
Prober messages_prober(std::shared_ptr<const http::HttpClient> client);

// The model a test uses: the first of the sonnet, haiku and opus slots that
// is neither blank nor "(pending)" (trimmed), else the first example model.
std::optional<std::string> choose_test_model(const Subscription& subscription);

}  // namespace tessary::subscription
