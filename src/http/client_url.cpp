/*
 * Turns URL text into the pieces the client needs to connect and to write a request, and decides
 * which hosts bypass the proxy. A first URL and a redirect's Location both end in from_view, so
 * the same checks on scheme, host and port apply to them. Text that does not parse gives an empty
 * result, which callers must test for.
 */
#include "http/client_url.hpp"

#include "core/text.hpp"
#include "http/client.hpp"
#include "http/message.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <array>

namespace tessary::http {
namespace {

namespace urls = boost::urls;

std::uint16_t default_port(bool https) { return https ? 443 : 80; }

// A host carries no port here, so a colon means IPv6: ::1 becomes [::1].
std::string bracketed(std::string_view host) {
    if (host.find(':') == std::string_view::npos) return std::string(host);
    return "[" + std::string(host) + "]";
}

// The view refers to the caller's text, while the result owns copies and may outlive it.
std::optional<ClientUrl> from_view(const urls::url_view& u) {
    const auto scheme = u.scheme_id();
    if (scheme != urls::scheme::http && scheme != urls::scheme::https) return std::nullopt;
    if (!u.has_authority() || u.encoded_host().empty()) return std::nullopt;
    // port_number() also gives 0 for a port above 65535, so that is refused along with a written
    // 0.
    if (u.has_port() && (u.port().empty() || u.port_number() == 0)) return std::nullopt;
    ClientUrl out;
    out.origin.https = scheme == urls::scheme::https;
    out.origin.host = u.host_address();
    out.origin.port = u.has_port() ? u.port_number() : default_port(out.origin.https);
    out.target = u.encoded_target();
    if (out.target.empty() || out.target.front() != '/') out.target.insert(0, "/");
    out.host_header = bracketed(out.origin.host);
    if (out.origin.port != default_port(out.origin.https)) out.host_header += ":" + std::to_string(out.origin.port);
    urls::url whole(u);
    // A resolved Location may have a fragment. It must go, because absolute is the base of the
    // next redirect and parse_absolute_uri accepts no fragment.
    whole.remove_fragment();
    out.absolute = whole.buffer();
    return out;
}

std::string_view strip_brackets(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

// An address matches only itself; a name matches the domain and its subdomains.
bool matches_entry(std::string_view host, bool host_is_ip, std::string_view domain) {
    if (host.size() == domain.size() || host_is_ip) return iequals(host, domain);
    // For example.com, api.example.com matches because a dot precedes the suffix; badexample.com
    // has a d there and does not.
    return host.size() > domain.size() && host[host.size() - domain.size() - 1] == '.' &&
           iequals(host.substr(host.size() - domain.size()), domain);
}

}  // namespace

bool is_ip_literal(std::string_view host) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(host, ec);
    return !ec;
}

std::string Origin::authority() const { return bracketed(host) + ":" + std::to_string(port); }

std::optional<ClientUrl> parse_client_url(std::string_view url) {
    const auto parsed = urls::parse_absolute_uri(url);
    if (!parsed) return std::nullopt;
    return from_view(*parsed);
}

std::shared_ptr<const ClientUrl> cached_client_url(std::string_view url) {
    struct Entry {
        std::string text;
        std::shared_ptr<const ClientUrl> parsed;
    };
    static constexpr std::size_t slots = 16;
    thread_local std::array<Entry, slots> cache;
    thread_local std::size_t next_slot = 0;
    for (const auto& entry : cache) {
        if (entry.parsed && entry.text == url) return entry.parsed;
    }
    auto parsed = parse_client_url(url);
    if (!parsed) return nullptr;
    // The slots are overwritten in turn, so the seventeenth new URL replaces the first. Holders of
    // the old one keep it through their shared pointer. Failed parses take no slot and are parsed
    // again each time.
    auto& slot = cache[next_slot++ % slots];
    slot = {std::string(url), std::make_shared<const ClientUrl>(std::move(*parsed))};
    return slot.parsed;
}

std::optional<ClientUrl> resolve_location(std::string_view base, std::string_view location) {
    const auto base_url = urls::parse_absolute_uri(base);
    const auto reference = urls::parse_uri_reference(core::trim(location));
    if (!base_url || !reference) return std::nullopt;
    urls::url resolved;
    if (!urls::resolve(*base_url, *reference, resolved)) return std::nullopt;
    return from_view(resolved);
}

std::optional<ProxyEndpoint> parse_proxy_url(std::string_view proxy) {
    // Without the added scheme, proxy:3128 would parse as a URL whose scheme is proxy.
    const std::string full = proxy.find("://") == std::string_view::npos ? "http://" + std::string(proxy)
                                                                         : std::string(proxy);
    const auto parsed = urls::parse_absolute_uri(full);
    if (!parsed || parsed->scheme_id() != urls::scheme::http || parsed->encoded_host().empty()) return std::nullopt;
    ProxyEndpoint out;
    out.host = parsed->host_address();
    out.port = parsed->has_port() ? parsed->port_number() : 1080;
    // Zero stands for a written 0, a colon with no port after it, or a port above 65535.
    if (out.port == 0) return std::nullopt;
    if (parsed->has_userinfo()) out.authorization = basic_auth(parsed->user(), parsed->password());
    return out;
}

bool is_exempt_from_proxy(std::string_view no_proxy, std::string_view host) {
    if (no_proxy.empty()) return false;  // the common case: no address parse per request
    const auto bare = strip_brackets(host);
    const bool bare_is_ip = is_ip_literal(bare);
    std::size_t start = 0;
    // For "a,b" the entries start at 0 and 2, and start then becomes 4, past the size of 3. A
    // trailing comma yields one empty entry, which is skipped.
    while (start <= no_proxy.size()) {
        auto end = no_proxy.find(',', start);
        if (end == std::string_view::npos) end = no_proxy.size();
        auto entry = strip_brackets(core::trim(no_proxy.substr(start, end - start)));
        start = end + 1;
        if (entry == "*") return true;
        // Without its dot, .example.com matches example.com itself as well as its subdomains.
        if (entry.starts_with('.')) entry.remove_prefix(1);
        if (!entry.empty() && matches_entry(bare, bare_is_ip, entry)) return true;
    }
    return false;
}

}  // namespace tessary::http
