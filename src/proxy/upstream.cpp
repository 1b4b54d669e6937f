#include "proxy/upstream.hpp"

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "proxy/messages.hpp"
#include "proxy/sse.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <exception>
#include <new>
#include <utility>

namespace tessary::proxy {

namespace bj = boost::json;

namespace {

// Writes the top-level object with `model` swapped in, so the client's body
// (messages may run to megabytes) is not copied once per attempt.
void write_with_model(std::string& out, const bj::object& body, std::string_view model) {
    std::vector<const bj::key_value_pair*> members;
    members.reserve(body.size());
    for (const auto& member : body) {
        if (member.key() != "model") members.push_back(&member);
    }
    std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
        return std::string_view(a->key()) < std::string_view(b->key());
    });
    const bj::value model_value(model);
    out.push_back('{');
    bool model_written = false;
    bool first = true;
    auto write_member = [&](std::string_view key, const bj::value& value) {
        if (!first) out.push_back(',');
        first = false;
        core::json::write(out, bj::value(key), core::json::KeyOrder::Sorted);
        out.push_back(':');
        core::json::write(out, value, core::json::KeyOrder::Sorted);
    };
    for (const auto* member : members) {
        const std::string_view key(member->key());
        if (!model_written && std::string_view("model") < key) {
            write_member("model", model_value);
            model_written = true;
        }
        write_member(key, member->value());
    }
    if (!model_written) write_member("model", model_value);
    out.push_back('}');
}

}  // namespace

std::string build_upstream_body(const bj::value& client_body, std::optional<std::string_view> real_model,
                                std::size_t client_size) {
    try {
        std::string out;
        // Written without growing: each growth copied the whole body so far.
        out.reserve(std::max(client_size + (real_model ? real_model->size() : 0) + 64, std::size_t{1024}));
        if (!real_model || !client_body.is_object()) {
            core::json::write(out, client_body, core::json::KeyOrder::Sorted);
        } else {
            write_with_model(out, client_body.get_object(), *real_model);
        }
        return out;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        throw core::AppError::json(e.what());
    }
}

namespace {

using http::is_2xx;

bj::value parse_or_wrap(const std::string& text) {
    try {
        // One arena for the whole answer: it lives exactly as long as the value.
        return core::json::parse(text, bj::make_shared_resource<bj::monotonic_resource>());
    } catch (const core::json::SyntaxError&) {
        bj::object wrapped;
        wrapped["raw"] = bj::string(text);
        return wrapped;
    }
}

}  // namespace

boost::asio::awaitable<UpstreamOutcome> send_upstream(const http::HttpClient& client, UpstreamRequest request) {
    http::ClientRequest call;
    call.method = "POST";
    call.url = std::move(request.url);
    call.headers = std::move(request.headers);
    call.body = std::move(request.body);
    http::SendResult sent = co_await client.send(std::move(call));
    UpstreamOutcome outcome;
    if (!sent.ok()) {
        outcome = NetworkError{std::move(sent.error)};
        co_return outcome;
    }

    http::ClientResponse& response = *sent.response;
    if (request.stream && is_2xx(response.status)) {
        outcome = Streaming{response.status, std::move(response.headers), std::move(response.body)};
        co_return outcome;
    }

    const std::string bytes = co_await response.body.read_all();
    if (response.body.error()) {
        outcome = NetworkError{*response.body.error()};
        co_return outcome;
    }

    std::string text = decode_utf8_lossy(bytes);
    Complete complete{.status = response.status, .headers = std::move(response.headers), .body = parse_or_wrap(text)};
    if (!is_2xx(complete.status)) complete.raw = std::move(text);
    outcome = std::move(complete);
    co_return outcome;
}

Classification classify(const UpstreamOutcome& outcome) {
    using subscription::EventKind;
    using subscription::SubscriptionEvent;
    if (std::holds_alternative<Streaming>(outcome)) return {SubscriptionEvent::of(EventKind::RequestSucceeded), false};
    if (std::holds_alternative<NetworkError>(outcome)) return {SubscriptionEvent::of(EventKind::NetworkError), true};
    const unsigned status = std::get<Complete>(outcome).status;
    if (is_2xx(status)) return {SubscriptionEvent::of(EventKind::RequestSucceeded), false};
    return {SubscriptionEvent::http(static_cast<std::uint16_t>(status)), status >= 400 && status <= 599};
}

bool is_success(const UpstreamOutcome& outcome) {
    if (std::holds_alternative<Streaming>(outcome)) return true;
    if (const auto* c = std::get_if<Complete>(&outcome)) return is_2xx(c->status);
    return false;
}

std::optional<std::string> error_message(const UpstreamOutcome& outcome) {
    if (const auto* e = std::get_if<NetworkError>(&outcome)) return messages::network_error(e->error.message);
    if (is_success(outcome)) return std::nullopt;
    return messages::http_status_error(std::get<Complete>(outcome).status);
}

std::string truncate_for_log(std::string_view text) {
    if (text.size() <= max_logged_body_bytes) return std::string(text);
    std::size_t cut = max_logged_body_bytes;
    // Back off continuation bytes so a character is never split.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    std::string out(text.substr(0, cut));
    out += "...[truncated]";
    return out;
}

std::optional<std::string> logged_response_body(const UpstreamOutcome& outcome) {
    const auto* c = std::get_if<Complete>(&outcome);
    if (!c || is_2xx(c->status) || !c->raw) return std::nullopt;
    return truncate_for_log(*c->raw);
}

std::optional<std::string> response_model(const UpstreamOutcome& outcome) {
    const auto* c = std::get_if<Complete>(&outcome);
    if (!c) return std::nullopt;
    return answer_usage(c->body).response_model;
}

}  // namespace tessary::proxy
