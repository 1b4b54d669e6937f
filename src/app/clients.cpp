/*
 * Builds the service's outbound HTTP clients on one shared set of connection pools, differing in
 * user agent, time limits and default headers.
 */
#include "app/clients.hpp"

#include "oauth/chatgpt.hpp"

#include <fmt/format.h>

namespace tessary::app {

HttpClients build_http_clients(const std::vector<boost::asio::any_io_executor>& loops,
                               const http::ProxySettings& proxy) {
    using std::chrono::seconds;
    HttpClients clients;
    clients.pools = http::make_client_pools(loops);
    // Ten minutes in total leaves room for long calls, while an unreachable host is still given up
    // after 10 seconds.
    clients.upstream = std::make_shared<const http::HttpClient>(
        clients.pools, http::ClientSettings{.user_agent = fmt::format("tessary/{}", core::version),
                                            .connect_timeout = seconds(10),
                                            .total_timeout = seconds(600),
                                            .proxy = proxy});
    // Same connect limit, but only 30 seconds overall, so a probe ends long before an upstream
    // call would have to.
    clients.probe = std::make_shared<const http::HttpClient>(
        clients.pools, http::ClientSettings{.user_agent = fmt::format("tessary-probe/{}", core::version),
                                            .connect_timeout = seconds(10),
                                            .total_timeout = seconds(30),
                                            .proxy = proxy});
    // Sets no connect_timeout, so the ClientSettings default applies. It is a named object because
    // a header must be added before it moves into the client.
    http::ClientSettings oauth{.user_agent = oauth::codex_user_agent(), .total_timeout = seconds(30), .proxy = proxy};
    oauth.default_headers.set("originator", std::string(oauth::codex_originator));
    clients.oauth = std::make_shared<const http::HttpClient>(clients.pools, std::move(oauth));
    return clients;
}

}  // namespace tessary::app
