// The three outbound HTTP clients of the service, sharing one multi handle.
#pragma once

#include "http/client.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace tessary::app {

inline constexpr std::string_view version = "1.8.2";

// "codex_cli_rs/1.8.2 (linux; x86_64) tessary/1.8.2", with the build's OS and machine.
const std::string& codex_user_agent();

struct HttpClients {
    std::shared_ptr<http::CurlMulti> multi;
    std::shared_ptr<const http::HttpClient> upstream;  // proxied calls, discovery, OIDC
    std::shared_ptr<const http::HttpClient> probe;     // test pings and recheck probes
    std::shared_ptr<const http::HttpClient> oauth;     // ChatGPT token refresh
};

// The multi handle runs on `executor`.
HttpClients build_http_clients(const boost::asio::any_io_executor& executor);

}  // namespace tessary::app
