#include "web_api/router.hpp"

#include "proxy/handler.hpp"

namespace tessary::web_api {

http::Router build_router(const app::AppState&) {
    http::Router router;
    auto& proxy_routes = router.group();
    proxy_routes.route(http::Method::Get, "/health", proxy::health_handler);
    return router;
}

}  // namespace tessary::web_api
