// The three outbound HTTP clients of the service, sharing one multi handle per
// event loop.
#pragma once

#include "core/version.hpp"
#include "http/client.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::app {

// "codex_cli_rs/1.8.2 (linux; x86_64) tessary/1.8.2", with the build's OS and machine.
const std::string& codex_user_agent();

struct HttpClients {
    std::vector<std::shared_ptr<http::CurlMulti>> multis;
    std::shared_ptr<const http::HttpClient> upstream;  // proxied calls, discovery, OIDC
    std::shared_ptr<const http::HttpClient> probe;     // test pings and recheck probes
    std::shared_ptr<const http::HttpClient> oauth;     // ChatGPT token refresh
};

// One multi handle on each of `loops`.
HttpClients build_http_clients(const std::vector<boost::asio::any_io_executor>& loops);

}  // namespace tessary::app
