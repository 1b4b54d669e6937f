#include "app/clients.hpp"
#include "http/router.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

namespace tessary::app {
namespace {

namespace asio = boost::asio;

// What each client of a started service sends upstream.
TEST(HttpClients, EachIdentifiesItself) {
    http::Router router;
    router.group().route(http::Method::Get, "/who", [](http::Request& req) -> asio::awaitable<http::Response> {
        co_return http::Response::text(200, std::string(req.headers.get("user-agent").value_or("")) + "|" +
                                                std::string(req.headers.get("originator").value_or("")));
    });
    testing::TestServer upstream{std::move(router)};
    testing::TestApp app;
    const std::string url = "http://127.0.0.1:" + std::to_string(upstream.port()) + "/who";

    const auto who = [&](const http::HttpClient& client) {
        return app.loop().run([&]() -> asio::awaitable<std::string> {
            http::ClientRequest request{.url = url};
            auto result = co_await client.send(std::move(request));
            if (!result.ok()) co_return "failed: " + result.error.message;
            co_return co_await result.response->body.read_all();
        }());
    };
    EXPECT_EQ(who(*app.state().http.upstream), "tessary/1.8.2|");
    EXPECT_EQ(who(*app.state().http.probe), "tessary-probe/1.8.2|");
    EXPECT_EQ(who(*app.state().http.oauth), "codex_cli_rs/1.8.2 (linux; x86_64) tessary/1.8.2|codex_cli_rs");
    EXPECT_EQ(app.state().http.upstream->settings().total_timeout, std::chrono::seconds(600));
    EXPECT_EQ(app.state().http.probe->settings().total_timeout, std::chrono::seconds(30));
    EXPECT_EQ(app.state().http.oauth->settings().total_timeout, std::chrono::seconds(30));
}

}  // namespace
}  // namespace tessary::app
