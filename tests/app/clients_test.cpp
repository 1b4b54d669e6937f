/*
 * Starts a full test application and a mock upstream, sends one GET through each of the three HTTP
 * clients in the state, and compares the identifying headers that the mock recorded. The clients'
 * total timeouts are then read from their settings.
 */
#include "app/clients.hpp"
#include "support/mock_upstream.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

namespace tessary::app {
namespace {

namespace asio = boost::asio;

// What each client of a started service sends upstream.
TEST(HttpClients, EachIdentifiesItself) {
    testing::MockUpstream upstream;
    upstream.on(http::Method::Get, "/who", testing::Reply::text(200, "here"));
    testing::TestApp app;

    // The user agent and originator the upstream saw, "|"-separated.
    const auto who = [&](const http::HttpClient& client) -> std::string {
        // The lambda is called at once and its closure lives until the end of this statement; run
        // returns the finished answer, so the captured references stay valid throughout.
        const auto answer = app.loop().run([&]() -> asio::awaitable<std::string> {
            http::ClientRequest request{.url = upstream.url("/who")};
            auto result = co_await client.send(std::move(request));
            if (!result.ok()) co_return "failed: " + result.error.message;
            co_return co_await result.response->body.read_all();
        }());
        // Anything but the mock's own text is returned in place of the headers, so a failed
        // comparison prints the transport error.
        if (answer != "here") return answer;
        const auto seen = upstream.last_request();
        return std::string(seen.headers.get("user-agent").value_or("")) + "|" +
               std::string(seen.headers.get("originator").value_or(""));
    };
    // Nothing after the bar means that the originator header was absent or empty; the oauth client
    // alone sends one.
    EXPECT_EQ(who(*app.state().http.upstream), "tessary/1.8.2|");
    EXPECT_EQ(who(*app.state().http.probe), "tessary-probe/1.8.2|");
    EXPECT_EQ(who(*app.state().http.oauth), "codex_cli_rs/1.8.2 (linux; x86_64) tessary/1.8.2|codex_cli_rs");
    EXPECT_EQ(app.state().http.upstream->settings().total_timeout, std::chrono::seconds(600));
    EXPECT_EQ(app.state().http.probe->settings().total_timeout, std::chrono::seconds(30));
    EXPECT_EQ(app.state().http.oauth->settings().total_timeout, std::chrono::seconds(30));
}

}  // namespace
}  // namespace tessary::app
