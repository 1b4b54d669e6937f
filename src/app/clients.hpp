// The three outbound HTTP clients of the service, sharing one connection pool
// per event loop.
#pragma once

#include "core/version.hpp"
#include "http/client.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::app {

struct HttpClients {
    std::vector<std::shared_ptr<http::ClientPool>> pools;
    std::shared_ptr<const http::HttpClient> upstream;  // proxied calls, discovery, OIDC
    std::shared_ptr<const http::HttpClient> probe;     // test pings and recheck probes
    std::shared_ptr<const http::HttpClient> oauth;     // ChatGPT token refresh
};

// One connection pool on each of `loops`.
// All three go through `proxy`.
HttpClients build_http_clients(const std::vector<boost::asio::any_io_executor>& loops,
                               const http::ProxySettings& proxy = {});

}  // namespace tessary::app
