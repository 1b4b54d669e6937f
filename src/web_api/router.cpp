/*
 * Builds the route table from three groups and decides, from a request's head, how its body may be
 * read. Sign-in routes get no guard here, management routes sit behind require_admin, and proxy
 * routes sit behind a token check and CORS; unmatched paths go to the UI's static files. The body
 * policy repeats this split by path instead of asking the router, so moving a route to another
 * group means changing both.
 */
#include "web_api/router.hpp"

#include "commands/providers.hpp"
#include "commands/virtual_models.hpp"
#include "core/log.hpp"
#include "http/extract.hpp"
#include "http/static_files.hpp"
#include "proxy/count_tokens.hpp"
#include "proxy/handler.hpp"
#include "proxy/middleware.hpp"
#include "proxy/pipeline.hpp"
#include "web_api/access.hpp"
#include "web_api/command_route.hpp"
#include "web_api/dist_dir.hpp"
#include "web_api/log_routes.hpp"
#include "web_api/oidc.hpp"
#include "web_api/settings_routes.hpp"
#include "web_api/sign_in.hpp"
#include "web_api/statistics_routes.hpp"
#include "web_api/subscription_routes.hpp"

namespace tessary::web_api {
namespace {

using http::Method;

const core::log::Logger log{"tessary_lib::web_api::router"};

// Sign-in bodies are a token or an acknowledgement; the UI's files take none.
constexpr std::size_t public_body_limit = 64 * 1024;

// The routes behind require_admin: /api, but for the sign-in routes.
bool is_management_path(std::string_view path) {
    // The exclusions are prefix tests, so /api/session also covers /api/session/token, and
    // /api/bootstrap-token covers its /ack route.
    return path.starts_with("/api/") && !path.starts_with("/api/session") && !path.starts_with("/api/bootstrap-token");
}

// This group gets no require_admin layer, because a caller has no principal yet when it signs in.
void add_sign_in_routes(http::Router::Group& group, const app::AppState& state) {
    group.route(Method::Get, "/api/session", get_session(state))
        .route(Method::Delete, "/api/session", sign_out(state))
        .route(Method::Post, "/api/session/token", check_token(state))
        .route(Method::Get, "/api/bootstrap-token", get_bootstrap_token(state))
        .route(Method::Post, "/api/bootstrap-token/ack", ack_bootstrap_token(state))
        .route(Method::Get, "/auth/lazycat/start", oidc_start(state))
        .route(Method::Get, "/auth/oidc.callback", oidc_callback(state));
}

http::Handler list_providers(app::AppState state) {
    return [state = std::move(state)](http::Request&) -> boost::asio::awaitable<http::Response> {
        // The command answers directly from the provider list, so nothing is awaited; the lambda
        // is a coroutine only because a handler returns an awaitable.
        co_return http::Response::json_record(http::status::ok, commands::list_providers(*state.providers));
    };
}

http::Handler list_virtual_models(app::AppState state) {
    return [state = std::move(state)](http::Request&) -> boost::asio::awaitable<http::Response> {
        co_return http::Response::json_record(http::status::ok,
                                              commands::list_virtual_models(*state.virtual_model_bindings_cache));
    };
}

http::Handler update_virtual_model(const app::AppState& state) {
    // One writer is created when the route is built and shared by all its requests; the lambda's
    // shared_ptr keeps it alive as long as the handler. Created inside the lambda, it would be new
    // for each request and could hold nothing in common between two updates.
    auto writer = std::make_shared<commands::VirtualModelWriter>();
    return no_content_route(state, [writer](const app::AppState& app, const http::Request& request) {
        auto input = http::json_record(request, commands::read_update_input);
        // The name is copied into a string of its own, so the argument doesn't depend on the
        // request's storage.
        return commands::update_virtual_model(app, *writer, std::string(request.param("name")), std::move(input));
    });
}

void add_management_routes(http::Router::Group& group, const app::AppState& state) {
    add_subscription_routes(group, state);
    add_settings_routes(group, state);
    add_statistics_routes(group, state);
    add_log_routes(group, state);
    group.route(Method::Get, "/api/providers", list_providers(state))
        .route(Method::Get, "/api/virtual-models", list_virtual_models(state))
        .route(Method::Patch, "/api/virtual-models/:name", update_virtual_model(state));
    // Wraps every path, its 405 answer included: a stranger learns nothing.
    group.layer(require_admin(state));
}

void add_proxy_routes(http::Router::Group& group, const app::AppState& state) {
    group.route(Method::Post, "/v1/messages", proxy::messages_handler(state));
    group.route(Method::Post, "/v1/messages/count_tokens", proxy::count_tokens_handler(state));
    group.route(Method::Get, "/health", proxy::health_handler);
    // The token check wraps the routes, CORS wraps the token check.
    group.layer(proxy::proxy_token_guard(state.settings)).layer(proxy::proxy_cors(state.settings));
}

}  // namespace

http::Router build_router(const app::AppState& state) {
    http::Router router;
    add_sign_in_routes(router.group(), state);
    add_management_routes(router.group(), state);
    add_proxy_routes(router.group(), state);
    // Every path that matches no route, mistyped /api paths included, is the UI's.
    auto dist_dir = resolve_dist_dir(state.environment);
    // Logged before the path is moved into the file handler.
    log.info("serving the web UI", core::log::kv("dist_dir", dist_dir.string()));
    router.fallback(http::static_files(std::move(dist_dir)));
    return router;
}

http::BodyPolicyFn body_policy(const app::AppState& state) {
    // The state is captured by copy, because the returned function outlives this call.
    return [state](const http::Request& head) {
        const auto path = head.path();
        // Must come before the next test, which would give these paths the small public limit. The
        // settings snapshot is taken for each request, so a settings change applies from the next
        // one.
        if (head.method == Method::Post && (path == "/v1/messages" || path == "/v1/messages/count_tokens")) {
            return proxy::proxy_body_policy(*state.settings->snapshot(), head.headers);
        }
        // OPTIONS on a management path is handled like a public path, so no principal is looked up
        // for it.
        if (!is_management_path(path) || head.method == Method::Options) {
            return http::BodyPolicy{.limit = public_body_limit, .read_body = true, .too_large = nullptr};
        }
        // A stranger's body is never read: require_admin answers the head.
        if (!resolve_principal(state, head.headers)) return http::BodyPolicy{.limit = 0, .read_body = false, .too_large = nullptr};
        return http::BodyPolicy{};
    };
}

}  // namespace tessary::web_api
