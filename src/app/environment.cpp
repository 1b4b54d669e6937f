/*
 * Reads settings through an Environment lookup, which wraps either the real process variables or a
 * fixed map, and turns them into typed values. The resolvers keep no state and look their
 * variables up again at each call. Missing or unusable values mostly fall back to a default, but a
 * malformed proxy token throws instead.
 */
#include "app/environment.hpp"

#include "core/text.hpp"
#include "http/message.hpp"

#include <cstdlib>
#include <stdexcept>

namespace tessary::app {

Environment Environment::process() {
    return Environment([](std::string_view name) -> std::optional<std::string> {
        // getenv needs a terminated string, which a string_view does not promise. Its result is
        // copied as well, because a later change to the environment may invalidate the pointer.
        const char* value = std::getenv(std::string(name).c_str());
        if (!value) return std::nullopt;
        return std::string(value);
    });
}

Environment Environment::from_map(std::map<std::string, std::string> values) {
    // The closure owns the map, so the Environment does not depend on the caller's data.
    return Environment([values = std::move(values)](std::string_view name) -> std::optional<std::string> {
        const auto it = values.find(std::string(name));
        if (it == values.end()) return std::nullopt;
        return it->second;
    });
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    // Drops one sign only: "+80" gives 80, while "+" and "++80" give nullopt.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Tested after each digit, so value never exceeds 655359 and cannot overflow however long
        // the text is.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::uint16_t resolve_listen_port(const Environment& env) {
    for (const char* name : {"PORT", "TESSARY_PORT"}) {
        if (const auto value = env.get(name)) {
            // A malformed value does not end the search: PORT "abc" with TESSARY_PORT "9000" gives
            // 9000. "0" parses and is returned as it is.
            if (const auto port = parse_port(*value)) return *port;
        }
    }
    return default_port;
}

boost::asio::ip::address resolve_listen_address(const Environment& env) {
    if (const auto host = env.get("TESSARY_HOST")) {
        boost::system::error_code ec;
        // Scope ids ("fe80::1%eth0") are not plain IP literals.
        if (host->find('%') == std::string::npos) {
            const auto address = boost::asio::ip::make_address(*host, ec);
            if (!ec) return address;
        }
    }
    return boost::asio::ip::address_v4::any();
}

std::filesystem::path resolve_data_dir(const Environment& env) {
    if (const auto dir = env.get("TESSARY_DATA_DIR"); dir && !dir->empty()) return *dir;
    return std::filesystem::path(default_data_dir);
}

std::optional<std::string> resolve_fixed_proxy_token(const Environment& env) {
    const auto token = env.get("TESSARY_PROXY_TOKEN");
    if (!token || token->empty()) return std::nullopt;
    // Upper-case digits fail too, so a token has a single accepted spelling.
    const bool well_formed = token->size() == 32 && token->find_first_not_of("0123456789abcdef") == std::string::npos;
    if (!well_formed) {
        throw std::runtime_error(
            "TESSARY_PROXY_TOKEN must be 32 lowercase hexadecimal characters (for example the output of "
            "`openssl rand -hex 16`)");
    }
    return token;
}

bool resolve_platform_headers_trusted(const Environment& env) {
    const auto value = env.get("TESSARY_TRUST_PLATFORM_HEADERS");
    if (!value) return false;
    const auto text = core::trim(*value);
    // Other words, such as "yes" or "on", leave trust off.
    return text == "1" || http::iequals(text, "true");
}

http::ProxySettings resolve_outbound_proxy(const Environment& env) {
    const auto first_set = [&env](std::initializer_list<std::string_view> names) {
        for (const auto name : names) {
            // An empty variable counts as unset, so an empty HTTPS_PROXY still lets https_proxy
            // supply the value.
            if (auto value = env.get(name); value && !value->empty()) return *value;
        }
        return std::string();
    };
    return http::ProxySettings{.https = first_set({"HTTPS_PROXY", "https_proxy"}),
                               .http = first_set({"http_proxy"}),
                               .all = first_set({"ALL_PROXY", "all_proxy"}),
                               .no_proxy = first_set({"NO_PROXY", "no_proxy"})};
}

}  // namespace tessary::app
