#include "web_api/router.hpp"

#include "proxy/handler.hpp"
#include "proxy/middleware.hpp"
#include "proxy/pipeline.hpp"

namespace tessary::web_api {

http::Router build_router(const app::AppState& state) {
    http::Router router;
    auto& proxy_routes = router.group();
    proxy_routes.route(http::Method::Post, "/v1/messages", proxy::messages_handler(state));
    proxy_routes.route(http::Method::Get, "/health", proxy::health_handler);
    // The token check wraps the routes, CORS wraps the token check.
    proxy_routes.layer(proxy::proxy_token_guard(state.settings)).layer(proxy::proxy_cors(state.settings));
    return router;
}

}  // namespace tessary::web_api
