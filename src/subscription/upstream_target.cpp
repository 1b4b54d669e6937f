#include "subscription/upstream_target.hpp"

#include "core/text.hpp"

namespace tessary::subscription {

std::string join_upstream_url(std::string_view base_url, std::string_view messages_path) {
    while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
    std::string url(base_url);
    if (messages_path.empty() || messages_path.front() != '/') url.push_back('/');
    url.append(messages_path);
    return url;
}

std::string auth_header_value(AuthHeaderFormat format, std::string_view key) {
    if (format == AuthHeaderFormat::Bearer) return "Bearer " + std::string(key);
    return std::string(key);
}

UpstreamTarget upstream_target(const Subscription& s) {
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

http::Headers subscription_headers(const UpstreamTarget& target) {
    http::Headers headers;
    headers.reserve(2 + target.required_headers.size() + target.forward_headers.size());
    set_if_valid(headers, target.auth_name, target.auth_value);
    for (const auto& [name, value] : target.required_headers) set_if_valid(headers, name, value);
    return headers;
}

http::Headers build_upstream_headers(const UpstreamTarget& target, const http::Headers& client_headers) {
    http::Headers headers = subscription_headers(target);
    for (const auto& name : target.forward_headers) {
        if (auto value = client_headers.get(name)) set_if_valid(headers, name, *value);
    }
    set_if_valid(headers, "content-type", "application/json");
    return headers;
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

}  // namespace tessary::subscription
