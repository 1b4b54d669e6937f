// The parts of an outbound URL the client acts on: where to connect, what to
// put on the request line, and which proxy (if any) stands in between.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::http {

// Scheme, host and port: what a connection is opened to and what redirects
// are allowed to stay within.
struct Origin {
    bool https = false;
    std::string host;  // IPv6 without brackets
    std::uint16_t port = 0;

    bool operator==(const Origin&) const = default;
    // "host:port", an IPv6 host in brackets: for messages and CONNECT.
    std::string authority() const;
};

struct ClientUrl {
    Origin origin;
    std::string target;       // path and query, "/" at least
    std::string host_header;  // the port only when it is not the scheme's own
    std::string absolute;     // the URL without its fragment (absolute-form)
};

// None for anything but an absolute http:// or https:// URL with a host.
std::optional<ClientUrl> parse_client_url(std::string_view url);

// The same, remembered: a subscription's URL repeats on every request, so
// each thread keeps the last few it parsed. Null where the parse fails.
std::shared_ptr<const ClientUrl> cached_client_url(std::string_view url);

// An IPv4 or IPv6 address (no brackets), not a name to resolve.
bool is_ip_literal(std::string_view host);

// Where a Location header points, resolved against the URL that answered.
std::optional<ClientUrl> resolve_location(std::string_view base, std::string_view location);

struct ProxyEndpoint {
    std::string host;
    std::uint16_t port = 0;
    std::string authorization;  // "Basic ..." from the URL's userinfo, or empty

    bool operator==(const ProxyEndpoint&) const = default;
};

// An http:// proxy URL ("host:port" alone means http://, port 1080 by
// default); none for another scheme or a malformed URL.
std::optional<ProxyEndpoint> parse_proxy_url(std::string_view proxy);

// True when `no_proxy` (comma-separated host names, domain suffixes with an
// optional leading dot, IP literals, or "*") names `host`.
bool is_exempt_from_proxy(std::string_view no_proxy, std::string_view host);

}  // namespace tessary::http
