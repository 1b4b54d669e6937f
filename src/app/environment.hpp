// The process environment as the service reads it, and the values derived
// from it (listen address, port, data directory, fixed proxy token).
#pragma once

#include "http/client.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::app {

inline constexpr std::string_view default_data_dir = "/lzcapp/var/data/tessary";
inline constexpr std::uint16_t default_port = 8080;

// Lookup of environment variables; tests pass a map so that nothing touches
// the real environment of the test process.
class Environment {
public:
    using Lookup = std::function<std::optional<std::string>(std::string_view)>;

    explicit Environment(Lookup lookup) : lookup_(std::move(lookup)) {}
    static Environment process();
    static Environment from_map(std::map<std::string, std::string> values);

    std::optional<std::string> get(std::string_view name) const { return lookup_(name); }

private:
    Lookup lookup_;
};

// Decimal u16: optional leading '+', digits only, 0..65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

// PORT, then TESSARY_PORT, then 8080; invalid values fall through.
std::uint16_t resolve_listen_port(const Environment& env);

// TESSARY_HOST as an IPv4 or IPv6 literal, else 0.0.0.0.
boost::asio::ip::address resolve_listen_address(const Environment& env);

// TESSARY_DATA_DIR, else the platform's data directory.
std::filesystem::path resolve_data_dir(const Environment& env);

// TESSARY_PROXY_TOKEN: unset or empty -> nullopt; 32 lowercase hex digits ->
// the token; anything else throws std::runtime_error with a clear message.
std::optional<std::string> resolve_fixed_proxy_token(const Environment& env);

// HTTPS_PROXY or https_proxy, http_proxy (lower case only, as curl reads
// it), ALL_PROXY or all_proxy, NO_PROXY or no_proxy; unset ones stay empty.
http::ProxySettings resolve_outbound_proxy(const Environment& env);

// TESSARY_TRUST_PLATFORM_HEADERS "1" or "true" (any case): the platform's
// gateway sets the identity headers, so they may be believed. Off otherwise.
bool resolve_platform_headers_trusted(const Environment& env);

}  // namespace tessary::app
