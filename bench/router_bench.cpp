// Route lookup cost: the same requests through a router holding only the two
// proxy routes and through one of the full table's size and shape (literal
// and one-parameter paths in three groups, a catch-all). The handlers answer
// at once, so the difference between the two is the table's.
#include "http/router.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <string>

namespace {

namespace asio = boost::asio;
using tessary::http::Method;
using tessary::http::Request;
using tessary::http::Response;
using tessary::http::Router;

// Two routers are built once, during static initialization, and after that only read. Each
// benchmark hands one of them, with a method and a target, to route(), which spawns Router::handle
// on its own io_context and runs that until the answer is there. The handlers await nothing but
// each other, so an iteration costs one coroutine spawn, the lookup and the short handler chain.
asio::awaitable<Response> answer(Request&) { co_return Response::empty(204); }

asio::awaitable<Response> pass(Request& request, const tessary::http::Handler& next) {
    co_return co_await next(request);
}

void add_proxy_routes(Router& router) {
    // Both tables take these two routes from here, so the Messages benchmarks differ only in what
    // else the router holds.
    router.group().route(Method::Post, "/v1/messages", answer).route(Method::Get, "/health", answer).layer(pass);
}

Router proxy_only() {
    Router router;
    add_proxy_routes(router);
    router.fallback(answer);
    router.finalize();
    return router;
}

Router full_table() {
    Router router;
    auto& sign_in = router.group();
    for (const char* path : {"/api/session", "/api/session/token", "/api/bootstrap-token", "/api/bootstrap-token/ack",
                             "/auth/lazycat/start", "/auth/oidc.callback"}) {
        sign_in.route(Method::Get, path, answer);
    }
    auto& management = router.group();
    for (const char* path : {"/api/providers", "/api/subscriptions", "/api/virtual-models", "/api/settings",
                             "/api/settings/token/regenerate", "/api/proxy/status", "/api/proxy/env-snippet",
                             "/api/onboarding", "/api/onboarding/complete", "/api/requests", "/api/events",
                             "/api/statistics/overall", "/api/statistics/daily-series", "/api/statistics/breakdown",
                             "/api/statistics/heatmap"}) {
        management.route(Method::Get, path, answer);
    }
    // ParamPath_FullTable asks for /api/subscriptions/abc/test, which fits
    // /api/subscriptions/:id/test with abc as the id.
    for (const char* path : {"/api/subscriptions/:id", "/api/subscriptions/:id/api-key", "/api/subscriptions/:id/enabled",
                             "/api/subscriptions/:id/test", "/api/subscriptions/:id/refresh-models",
                             "/api/virtual-models/:name"}) {
        management.route(Method::Get, path, answer);
    }
    // Covers the management group only; the sign-in routes above run without a layer.
    management.layer(pass);
    add_proxy_routes(router);
    router.fallback(answer);
    // Comes last, once all groups and the fallback are in place.
    router.finalize();
    return router;
}

void route(benchmark::State& state, const Router& router, Method method, const char* target) {
    asio::io_context io;
    Request request;
    request.method = method;
    request.target = target;
    for (auto _ : state) {
        // The coroutine borrows the request and the router by reference; both outlive it, since
        // io.run() returns only when it has finished.
        asio::co_spawn(
            io, [&]() -> asio::awaitable<void> { benchmark::DoNotOptimize(co_await router.handle(request)); },
            asio::detached);
        // run() leaves the context stopped once its work is done; without the restart, the next
        // iteration's run() would return at once and nothing would be routed.
        io.restart();
        io.run();
    }
}

const Router small = proxy_only();
const Router full = full_table();

void BM_Route_Messages_ProxyOnly(benchmark::State& s) { route(s, small, Method::Post, "/v1/messages"); }
void BM_Route_Messages_FullTable(benchmark::State& s) { route(s, full, Method::Post, "/v1/messages"); }
// No route in either table has this path (the full one holds /api/virtual-models), so both UiPath
// benchmarks time a miss that ends in the fallback.
void BM_Route_UiPath_ProxyOnly(benchmark::State& s) { route(s, small, Method::Get, "/virtual-models"); }
void BM_Route_UiPath_FullTable(benchmark::State& s) { route(s, full, Method::Get, "/virtual-models"); }
void BM_Route_ParamPath_FullTable(benchmark::State& s) { route(s, full, Method::Get, "/api/subscriptions/abc/test"); }

BENCHMARK(BM_Route_Messages_ProxyOnly);
BENCHMARK(BM_Route_Messages_FullTable);
BENCHMARK(BM_Route_UiPath_ProxyOnly);
BENCHMARK(BM_Route_UiPath_FullTable);
BENCHMARK(BM_Route_ParamPath_FullTable);

}  // namespace
