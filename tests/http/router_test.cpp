/*
 * Runs a router with two groups and a fallback behind a real test server, and checks which handler
 * a request reaches, which layers it passes and what a wrong method gets. The sample handlers
 * answer with distinct text, so the body tells which route ran, while tracing layers record their
 * order in a response header. Two further tests build routers without a server and expect finalize
 * to refuse conflicting registrations.
 */
#include "http/errors.hpp"
#include "http/extract.hpp"
#include "http/router.hpp"
#include "support/http_client.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

namespace tessary::http {
namespace {

using testing::HttpClient;
using testing::TestServer;

// The text lives in the closure, which a coroutine lambda reaches through its this pointer instead
// of copying it into its frame, so the handler must outlive any answer in progress.
Handler answer(std::string text) {
    return [text](Request&) -> boost::asio::awaitable<Response> { co_return Response::text(200, text); };
}

// Appends its name to the "x-trace" response header after the inner layers ran.
Middleware tracer(std::string name) {
    return [name](Request& req, const Handler& next) -> boost::asio::awaitable<Response> {
        Response r = co_await next(req);
        // An absent header reads as empty, so the innermost tracer writes its bare name and those
        // further out append: "route", then "route,inner", then "route,inner,outer".
        auto trace = std::string(r.headers.get("x-trace").value_or(""));
        r.headers.set("x-trace", trace.empty() ? name : trace + "," + name);
        co_return r;
    };
}

Middleware deny_without(std::string header) {
    return [header](Request& req, const Handler& next) -> boost::asio::awaitable<Response> {
        // Returning without awaiting next skips the handler and whatever layers lie inside this
        // one. The header's presence is enough; its value is not looked at.
        if (!req.headers.contains(header)) co_return Response::empty(status::unauthorized);
        co_return co_await next(req);
    };
}

Router sample_router() {
    Router router;
    auto& open = router.group();
    open.route(Method::Get, "/health", answer("ok"));
    open.route(Method::Get, "/items/:id", [](Request& req) -> boost::asio::awaitable<Response> {
        co_return Response::text(200, "item=" + std::string(req.param("id")));
    });
    // Registered after /items/:id, so a rule of "first registered wins" would answer
    // "item=special" and fail the path table below.
    open.route(Method::Get, "/items/special", answer("special"));
    open.route(Method::Post, "/echo", [](Request& req) -> boost::asio::awaitable<Response> {
        co_return Response::text(200, req.body);
    });

    auto& guarded = router.group();
    guarded.route(Method::Get, "/api/settings", answer("settings"));
    guarded.route(Method::Patch, "/api/settings", answer("patched"), {tracer("route")});
    // Later layers wrap earlier ones: a request meets outer, the guard, inner, and then the PATCH
    // route's own layer.
    guarded.layer(tracer("inner")).layer(deny_without("x-admin")).layer(tracer("outer"));

    // Answers 200 like the real routes, so a miss is told from a match by the body.
    router.fallback([](Request& req) -> boost::asio::awaitable<Response> {
        co_return Response::text(200, "fallback " + std::string(req.path()));
    });
    return router;
}

class RouterTest : public ::testing::Test {
protected:
    // Must stay above client: members are initialised in order and the client needs the port.
    TestServer server{sample_router()};
    HttpClient client{server.port()};
};

TEST_F(RouterTest, MatchesPathsExactlyAndDecodesSegments) {
    struct Case {
        std::string target;
        unsigned status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"/health", 200, "ok"},
        {"/health?x=1&y", 200, "ok"},              // the query is not part of the path
        {"/health/", 200, "fallback /health/"},    // no trailing-slash tolerance
        {"/%68ealth", 200, "ok"},                  // literal segments compare decoded
        {"/items/abc", 200, "item=abc"},
        {"/items/a%20b%2Fc", 200, "item=a b/c"},   // one segment, decoded
        {"/items/special", 200, "special"},        // literal wins over the parameter
        {"/items/", 200, "fallback /items/"},      // empty parameter does not match
        {"/items/a/b", 200, "fallback /items/a/b"},
        {"/nothing/here", 200, "fallback /nothing/here"},
    };
    for (const auto& c : cases) {
        const auto res = client.get(c.target);
        EXPECT_EQ(res.status, c.status) << c.target;
        EXPECT_EQ(res.body, c.body) << c.target;
    }
}

TEST_F(RouterTest, WrongMethodAnswers405WithAllowAndHeadUsesGet) {
    const auto post = client.post("/health", "x");
    EXPECT_EQ(post.status, 405u);
    // A GET route also serves HEAD, so a path registered for GET alone lists both.
    EXPECT_EQ(post.header("allow"), "GET,HEAD");
    EXPECT_TRUE(post.body.empty());

    const auto head = client.request("HEAD", "/health");
    EXPECT_EQ(head.status, 200u);
    // The length is that of the "ok" a GET would carry, although no body follows.
    EXPECT_EQ(head.header("content-length"), "2");
    EXPECT_TRUE(head.body.empty());
    // The connection is still usable after a bodiless HEAD answer.
    EXPECT_EQ(client.get("/health").body, "ok");

    // Without the header the guard would answer 401 before the method was looked at.
    const auto del = client.request("DELETE", "/api/settings", {{"x-admin", "1"}});
    EXPECT_EQ(del.status, 405u);
    EXPECT_EQ(del.header("allow"), "GET,HEAD,PATCH");
}

TEST_F(RouterTest, GroupLayersWrapEveryPathIncluding405) {
    // The guard runs before method dispatch: no credential, no 405.
    EXPECT_EQ(client.request("PUT", "/api/settings").status, 401u);
    EXPECT_EQ(client.get("/api/settings").status, 401u);

    const auto get = client.get("/api/settings", {{"x-admin", "1"}});
    EXPECT_EQ(get.body, "settings");
    EXPECT_EQ(get.header("x-trace"), "inner,outer");  // the last layer added runs first

    const auto patch = client.request("PATCH", "/api/settings", {{"x-admin", "1"}});
    EXPECT_EQ(patch.body, "patched");
    EXPECT_EQ(patch.header("x-trace"), "route,inner,outer");  // per-route layer innermost

    const auto put = client.request("PUT", "/api/settings", {{"x-admin", "1"}});
    EXPECT_EQ(put.status, 405u);
    // No route took the PUT, so "route" is missing, yet both group tracers ran around the 405.
    EXPECT_EQ(put.header("x-trace"), "inner,outer");
}

TEST(RouterBuild, RefusesAPathRegisteredByTwoGroups) {
    Router router;
    router.group().route(Method::Get, "/a", answer("1"));
    router.group().route(Method::Post, "/a", answer("2"));
    // The two methods differ, but a path may belong to one group only. The clash surfaces at
    // finalize, not at registration.
    EXPECT_THROW(router.finalize(), std::logic_error);
}

TEST(RouterBuild, RefusesAMethodRegisteredTwice) {
    Router router;
    router.group().route(Method::Get, "/a", answer("1")).route(Method::Get, "/a", answer("2"));
    // One path may carry several methods within a group, as /api/settings does, but not the same
    // one twice.
    EXPECT_THROW(router.finalize(), std::logic_error);
}

}  // namespace
}  // namespace tessary::http
