#include "proxy/middleware.hpp"
#include "support/http_client.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

namespace tessary::proxy {
namespace {

namespace asio = boost::asio;
using testing::HeaderList;
using testing::HttpClient;

constexpr std::string_view token = "0123456789abcdef0123456789abcdef";

const std::vector<std::string> cors_headers = {"access-control-allow-origin", "access-control-allow-methods",
                                               "access-control-allow-headers", "access-control-max-age",
                                               "access-control-expose-headers"};

settings::Settings with_token() {
    settings::Settings s;
    s.auth_token = std::string(token);
    return s;
}

// The proxy group as the service mounts it, over a stand-in handler.
class ProxyLayers : public ::testing::Test {
protected:
    testing::TempDir dir;
    testing::EventLoop loop;
    std::shared_ptr<settings::SettingsStore> store =
        std::make_shared<settings::SettingsStore>(loop.executors()[0], with_token(), dir.path());
    testing::TestServer server{router()};
    HttpClient client{server.port()};

    http::Router router() {
        http::Router r;
        auto& g = r.group();
        const auto inner = [](http::Request&) -> asio::awaitable<http::Response> {
            co_return http::Response::text(200, "inner");
        };
        g.route(http::Method::Post, "/v1/messages", inner);
        g.route(http::Method::Get, "/health", inner);
        g.layer(proxy_token_guard(store)).layer(proxy_cors(store));
        return r;
    }

    void change(std::function<void(settings::Settings&)> edit) { loop.run(store->update(std::move(edit))); }
};

TEST_F(ProxyLayers, TokenCheckTable) {
    const std::string right = std::string(token);
    struct Case {
        std::string name;
        HeaderList headers;
        unsigned status;
    };
    const std::vector<Case> cases = {
        {"no credential", {}, 401},
        {"x-api-key right", {{"x-api-key", right}}, 200},
        {"bearer right", {{"authorization", "Bearer " + right}}, 200},
        {"empty x-api-key falls through to bearer", {{"x-api-key", ""}, {"authorization", "Bearer " + right}}, 200},
        {"wrong x-api-key wins over right bearer", {{"x-api-key", "nope"}, {"authorization", "Bearer " + right}}, 401},
        {"lower-case scheme", {{"authorization", "bearer " + right}}, 401},
        {"scheme alone", {{"authorization", "Bearer"}}, 401},
        {"scheme and space", {{"authorization", "Bearer "}}, 401},
        {"prefix of the token", {{"x-api-key", right.substr(0, 31)}}, 401},
    };
    for (const auto& c : cases) {
        const auto res = client.post("/v1/messages", "{}", c.headers);
        EXPECT_EQ(res.status, c.status) << c.name;
        if (c.status == 401) {
            EXPECT_EQ(res.body, R"({"error":{"message":"missing or invalid tessary token. set ANTHROPIC_API_KEY=<token> )"
                                R"(or Authorization: Bearer <token>","type":"authentication_error"},"type":"error"})")
                << c.name;
            EXPECT_EQ(res.header("content-type"), "application/json");
        }
    }
}

TEST_F(ProxyLayers, HealthAndDisabledAuthNeedNoToken) {
    EXPECT_EQ(client.get("/health").body, "inner");
    change([](settings::Settings& s) { s.auth_enabled = false; });
    EXPECT_EQ(client.post("/v1/messages", "{}").status, 200u);
}

TEST_F(ProxyLayers, CorsIsOutsideTheTokenCheck) {
    // Preflight: answered by CORS itself, no token needed.
    const auto preflight = client.request("OPTIONS", "/v1/messages");
    EXPECT_EQ(preflight.status, 204u);
    EXPECT_TRUE(preflight.body.empty());
    EXPECT_EQ(preflight.header("access-control-allow-origin"), "*");
    EXPECT_EQ(preflight.header("access-control-allow-methods"), "GET, POST, OPTIONS");
    EXPECT_EQ(preflight.header("access-control-allow-headers"), "*");
    EXPECT_EQ(preflight.header("access-control-max-age"), "86400");
    EXPECT_EQ(preflight.header("access-control-expose-headers"), "*");

    // A refusal from the token check still carries the CORS headers.
    const auto refused = client.post("/v1/messages", "{}");
    EXPECT_EQ(refused.status, 401u);
    for (const auto& h : cors_headers) EXPECT_TRUE(refused.header(h)) << h;

    change([](settings::Settings& s) { s.cors_allow_origin = "https://a.example\r\nx-injected: 1"; });
    const auto bad_origin = client.post("/v1/messages", "{}", {{"x-api-key", std::string(token)}});
    EXPECT_EQ(bad_origin.status, 200u);
    EXPECT_FALSE(bad_origin.header("access-control-allow-origin"));
    EXPECT_FALSE(bad_origin.header("x-injected"));
    EXPECT_EQ(bad_origin.header("access-control-max-age"), "86400");

    change([](settings::Settings& s) { s.cors_enabled = false; });
    const auto plain = client.request("OPTIONS", "/v1/messages");
    EXPECT_EQ(plain.status, 204u);
    for (const auto& h : cors_headers) EXPECT_FALSE(plain.header(h)) << h;
}

TEST(PresentedToken, OnlyVisibleAsciiCounts) {
    const auto token_of = [](std::vector<std::pair<std::string, std::string>> list) {
        http::Headers headers;
        for (auto& [k, v] : list) headers.add(k, v);
        const auto t = presented_token(headers);
        return t ? std::optional<std::string>(*t) : std::nullopt;
    };
    EXPECT_EQ(token_of({{"X-Api-Key", "abc"}}), "abc");
    EXPECT_EQ(token_of({{"x-api-key", "a\x01"}, {"authorization", "Bearer xyz"}}), "xyz");
    EXPECT_EQ(token_of({{"x-api-key", "caf\xc3\xa9"}}), std::nullopt);
    EXPECT_EQ(token_of({{"authorization", "Bearer a\tb"}}), "a\tb");
    EXPECT_EQ(token_of({{"authorization", "Bearer  two-spaces"}}), " two-spaces");
    EXPECT_EQ(token_of({{"authorization", "Basic abc"}}), std::nullopt);
}

}  // namespace
}  // namespace tessary::proxy
