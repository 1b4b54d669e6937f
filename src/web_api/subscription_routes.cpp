/*
 * Maps the subscription endpoints onto the subscription commands. A handler pulls the id from the
 * path and, where the route has one, a typed record from the body, then hands both to a command
 * together with the application state. The two plain reads build their own coroutine and response;
 * the other routes are plain functions wrapped by json_route or no_content_route when the group is
 * filled.
 */
#include "web_api/subscription_routes.hpp"

#include "commands/chatgpt_credentials.hpp"
#include "commands/subscriptions.hpp"
#include "http/extract.hpp"
#include "web_api/command_route.hpp"

namespace tessary::web_api {
namespace {

namespace asio = boost::asio;
using http::Method;
using http::Request;
using http::Response;

// Each route extracts the body before it looks at the id, so a malformed
// body is refused the same way whatever the path says.
std::string path_id(const Request& request) { return commands::parse_subscription_id(request.param("id")); }

// The coroutine reads state through the lambda's closure, so the handler object must stay alive
// until the response has been produced.
http::Handler list(app::AppState state) {
    return [state = std::move(state)](Request&) -> asio::awaitable<Response> {
        co_return Response::json_record(http::status::ok, commands::list_subscriptions(state));
    };
}

// The id is parsed inside the coroutine, so an exception from path_id surfaces when the handler is
// awaited, not when it is called.
http::Handler read(app::AppState state) {
    return [state = std::move(state)](Request& request) -> asio::awaitable<Response> {
        co_return Response::json_record(http::status::ok, commands::read_subscription(state, path_id(request)));
    };
}

auto create(const app::AppState& state, const Request& request) {
    return commands::create_subscription(state, http::json_record(request, commands::read_create_input));
}

// The patch gets a statement of its own because C++ does not fix the order in which arguments are
// evaluated: written inline, path_id could run before the body is read.
auto update(const app::AppState& state, const Request& request) {
    auto patch = http::json_record(request, commands::read_patch);
    return commands::update_subscription(state, path_id(request), std::move(patch));
}

auto remove(const app::AppState& state, const Request& request) {
    return commands::delete_subscription(state, path_id(request));
}

// The key is a local for the same ordering reason as the patch in update, and is then moved into
// the command.
auto replace_key(const app::AppState& state, const Request& request) {
    auto key = http::json_record(request, commands::read_new_key);
    return commands::replace_api_key(state, path_id(request), std::move(key));
}

auto set_enabled(const app::AppState& state, const Request& request) {
    const auto enabled = http::json_record(request, commands::read_enabled);
    return commands::set_subscription_enabled(state, path_id(request), enabled);
}

auto test(const app::AppState& state, const Request& request) {
    return commands::test_subscription(state, path_id(request));
}

auto refresh_models(const app::AppState& state, const Request& request) {
    return commands::refresh_models(state, path_id(request));
}

// The body stays generic JSON because more than one shape is accepted. The id goes on as raw text,
// so checking it is left to the command, after the body has parsed.
auto import_chatgpt_credentials(const app::AppState& state, const Request& request) {
    const auto body = http::json_body(request);
    return commands::import_chatgpt_credentials(state, request.param("id"), body);
}

}  // namespace

void add_subscription_routes(http::Router::Group& group, const app::AppState& state) {
    group.route(Method::Get, "/api/subscriptions", list(state))
        .route(Method::Post, "/api/subscriptions", json_route(state, create))
        .route(Method::Get, "/api/subscriptions/:id", read(state))
        .route(Method::Patch, "/api/subscriptions/:id", json_route(state, update))
        .route(Method::Delete, "/api/subscriptions/:id", no_content_route(state, remove))
        .route(Method::Post, "/api/subscriptions/:id/api-key", no_content_route(state, replace_key))
        .route(Method::Post, "/api/subscriptions/:id/enabled", no_content_route(state, set_enabled))
        .route(Method::Post, "/api/subscriptions/:id/test", json_route(state, test))
        .route(Method::Post, "/api/subscriptions/:id/refresh-models", json_route(state, refresh_models))
        .route(Method::Post, "/api/subscriptions/:id/chatgpt-credentials", json_route(state, import_chatgpt_credentials));
}

}  // namespace tessary::web_api
