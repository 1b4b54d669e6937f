#include "app/clients.hpp"

#include <fmt/format.h>

namespace tessary::app {
namespace {

constexpr std::string_view build_os =
#if defined(__linux__)
    "linux";
#elif defined(__APPLE__)
    "macos";
#else
    "unknown";
#endif

constexpr std::string_view build_machine =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#else
    "unknown";
#endif

}  // namespace

const std::string& codex_user_agent() {
    static const std::string agent =
        fmt::format("codex_cli_rs/{} ({}; {}) tessary/{}", core::version, build_os, build_machine, core::version);
    return agent;
}

HttpClients build_http_clients(const std::vector<boost::asio::any_io_executor>& loops) {
    using std::chrono::seconds;
    HttpClients clients;
    clients.multis = http::make_curl_multis(loops);
    clients.upstream = std::make_shared<const http::HttpClient>(
        clients.multis, http::ClientSettings{.user_agent = fmt::format("tessary/{}", core::version),
                                            .connect_timeout = seconds(10),
                                            .total_timeout = seconds(600)});
    clients.probe = std::make_shared<const http::HttpClient>(
        clients.multis, http::ClientSettings{.user_agent = fmt::format("tessary-probe/{}", core::version),
                                            .connect_timeout = seconds(10),
                                            .total_timeout = seconds(30)});
    http::ClientSettings oauth{.user_agent = codex_user_agent(), .total_timeout = seconds(30)};
    oauth.default_headers.set("originator", "codex_cli_rs");
    clients.oauth = std::make_shared<const http::HttpClient>(clients.multis, std::move(oauth));
    return clients;
}

}  // namespace tessary::app
