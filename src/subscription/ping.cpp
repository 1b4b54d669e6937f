#include "subscription/ping.hpp"

#include "core/json.hpp"
#include "core/text.hpp"
#include "subscription/upstream_target.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

namespace tessary::subscription {
namespace {

namespace asio = boost::asio;

// Enough bytes for the shown characters (at most 4 bytes each): a long error
// page is not read whole.
constexpr std::size_t probe_text_bytes = probe_text_chars * 4;

// The first `count` characters of valid UTF-8 text.
std::string first_chars(std::string text, std::size_t count) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (chars == count) {
            text.resize(i);
            break;
        }
        ++chars;
    }
    return text;
}

asio::awaitable<std::string> read_head_of_body(http::ClientBody& body) {
    std::string bytes;
    while (bytes.size() < probe_text_bytes) {
        auto chunk = co_await body.next();
        if (!chunk) break;
        bytes += *chunk;
    }
    if (bytes.size() > probe_text_bytes) bytes.resize(probe_text_bytes);
    co_return bytes;
}

asio::awaitable<ProbeResult> send_owned(const http::HttpClient& client, std::unique_ptr<http::ClientRequest> request) {
    auto call = std::move(*request);
    auto sent = co_await client.send(std::move(call));
    if (!sent.ok()) co_return ProbeResult{.ok = false, .message = fmt::format("网络错误: {}", sent.error.message), .http_status = std::nullopt};
    const auto status = static_cast<std::uint16_t>(sent.response->status);
    if (http::is_2xx(status)) {
        co_return ProbeResult{.ok = true, .message = fmt::format("连接正常 (HTTP {})", status), .http_status = status};
    }
    // A body that breaks off still shows what arrived: the status is the answer.
    const auto bytes = co_await read_head_of_body(sent.response->body);
    const auto text = first_chars(decode_utf8_lossy(bytes), probe_text_chars);
    auto message = text.empty() ? fmt::format("HTTP {}", status) : fmt::format("HTTP {}: {}", status, text);
    co_return ProbeResult{.ok = false, .message = std::move(message), .http_status = status};
}

std::string probe_body(std::string_view model) {
    boost::json::object message;
    message["role"] = "user";
    message["content"] = "ping";
    boost::json::object body;
    body["model"] = model;
    body["max_tokens"] = 1;
    body["messages"] = boost::json::array{std::move(message)};
    return core::json::to_string(body);
}

}  // namespace

// Not a coroutine: only the request is kept across the call.
asio::awaitable<ProbeResult> probe(const http::HttpClient& client, const Subscription& sub, std::string model) {
    const auto target = upstream_target(sub);
    auto request = std::make_unique<http::ClientRequest>();
    request->method = "POST";
    request->url = target.url;
    request->headers = build_upstream_headers(target, http::Headers{});
    request->body = probe_body(model);
    return send_owned(client, std::move(request));
}

// Not a coroutine: the request waits on the heap, not in the arguments.
asio::awaitable<ProbeResult> send_probe(const http::HttpClient& client, http::ClientRequest request) {
    return send_owned(client, std::make_unique<http::ClientRequest>(std::move(request)));
}

namespace {
// Keeps the client alive for the call, whatever happens to the prober.
asio::awaitable<ProbeResult> probe_holding(std::shared_ptr<const http::HttpClient> client, const Subscription& sub,
                                           std::string model) {
    auto sending = probe(*client, sub, std::move(model));
    co_return co_await std::move(sending);
}
}  // namespace

Prober messages_prober(std::shared_ptr<const http::HttpClient> client) {
    return [client = std::move(client)](const Subscription& sub, std::string model) {
        return probe_holding(client, sub, std::move(model));
    };
}

std::optional<std::string> choose_test_model(const Subscription& sub) {
    for (const auto* slot : {&sub.model_slots.sonnet, &sub.model_slots.haiku, &sub.model_slots.opus}) {
        const auto value = core::trim(*slot);
        if (!value.empty() && value != "(pending)") return std::string(value);
    }
    if (!sub.model_discovery.example_models.empty()) return sub.model_discovery.example_models.front();
    return std::nullopt;
}

}  // namespace tessary::subscription
