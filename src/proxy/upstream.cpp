#include "proxy/upstream.hpp"

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "proxy/messages.hpp"
#include "proxy/sse.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <exception>
#include <new>
#include <utility>

namespace tessary::proxy {

namespace bj = boost::json;

std::string join_upstream_url(std::string_view base_url, std::string_view messages_path) {
    while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
    std::string url(base_url);
    if (messages_path.empty() || messages_path.front() != '/') url.push_back('/');
    url.append(messages_path);
    return url;
}

std::string auth_header_value(subscription::AuthHeaderFormat format, std::string_view key) {
    if (format == subscription::AuthHeaderFormat::Bearer) return "Bearer " + std::string(key);
    return std::string(key);
}

UpstreamTarget upstream_target(const subscription::Subscription& s) {
    return UpstreamTarget{
        .url = join_upstream_url(s.base_url, s.messages_path),
        .auth_name = s.auth_header_name,
        .auth_value = auth_header_value(s.auth_header_format, s.api_key),
        .required_headers = s.required_headers,
        .forward_headers = s.forward_headers,
    };
}

namespace {

void set_if_valid(http::Headers& headers, std::string_view name, std::string_view value) {
    // Silently: a broken subscription header shows up as the upstream's 4xx.
    if (!http::is_valid_header_name(name) || !http::is_valid_header_value(value)) return;
    headers.set(std::string(name), std::string(value));
}

}  // namespace

http::Headers build_upstream_headers(const UpstreamTarget& target, const http::Headers& client_headers) {
    http::Headers headers;
    headers.reserve(2 + target.required_headers.size() + target.forward_headers.size());
    set_if_valid(headers, target.auth_name, target.auth_value);
    for (const auto& [name, value] : target.required_headers) set_if_valid(headers, name, value);
    for (const auto& name : target.forward_headers) {
        if (auto value = client_headers.get(name)) set_if_valid(headers, name, *value);
    }
    set_if_valid(headers, "content-type", "application/json");
    return headers;
}

namespace {

// Writes the top-level object with `model` swapped in, so the client's body
// (messages may run to megabytes) is not copied once per attempt.
std::string write_with_model(const bj::object& body, std::string_view model) {
    std::vector<const bj::key_value_pair*> members;
    members.reserve(body.size());
    for (const auto& member : body) {
        if (member.key() != "model") members.push_back(&member);
    }
    std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
        return std::string_view(a->key()) < std::string_view(b->key());
    });
    const bj::value model_value(model);
    std::string out;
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
    return out;
}

}  // namespace

std::string build_upstream_body(const bj::value& client_body, std::optional<std::string_view> real_model) {
    try {
        if (!real_model || !client_body.is_object()) return core::json::to_string(client_body);
        return write_with_model(client_body.get_object(), *real_model);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        throw core::AppError::json(e.what());
    }
}

std::string decode_utf8_lossy(std::string_view bytes) {
    if (core::is_valid_utf8(bytes)) return std::string(bytes);
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size() + 16);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // Expected length and the allowed range of the second byte, which
        // rules out overlong forms, surrogates and code points past U+10FFFF.
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        if (len == 0) {
            out.append(replacement);
            ++i;
            continue;
        }
        // One replacement per maximal invalid prefix, as most decoders do.
        std::size_t k = 1;
        while (k < len && i + k < n) {
            const unsigned char b = p[i + k];
            const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
            if (!ok) break;
            ++k;
        }
        if (k == len) {
            out.append(bytes.substr(i, len));
        } else {
            out.append(replacement);
        }
        i += k;
    }
    return out;
}

namespace {

using http::is_2xx;

bj::value parse_or_wrap(const std::string& text) {
    try {
        return core::json::parse(text);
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
