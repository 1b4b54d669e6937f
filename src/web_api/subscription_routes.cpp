#include "web_api/subscription_routes.hpp"

#include "commands/chatgpt_credentials.hpp"
#include "commands/subscriptions.hpp"
#include "http/extract.hpp"

namespace tessary::web_api {
namespace {

namespace asio = boost::asio;
using http::Method;
using http::Request;
using http::Response;

// The body is extracted before the id is looked at, so a malformed body is
// refused the same way whatever the path says.
std::string path_id(const Request& request) { return commands::parse_subscription_id(request.param("id")); }

http::Handler list(app::AppState state) {
    return [state = std::move(state)](Request&) -> asio::awaitable<Response> {
        co_return Response::json_record(http::status::ok, commands::list_subscriptions(state));
    };
}

http::Handler read(app::AppState state) {
    return [state = std::move(state)](Request& request) -> asio::awaitable<Response> {
        co_return Response::json_record(http::status::ok, commands::read_subscription(state, path_id(request)));
    };
}

http::Handler create(app::AppState state) {
    return [state = std::move(state)](Request& request) -> asio::awaitable<Response> {
        auto input = http::json_record(request, commands::read_create_input);
        auto creating = commands::create_subscription(state, std::move(input));
        const auto view = co_await std::move(creating);
        co_return Response::json_record(http::status::ok, view);
    };
}

http::Handler update(app::AppState state) {
    return [state = std::move(state)](Request& request) -> asio::awaitable<Response> {
        auto patch = http::json_record(request, commands::read_patch);
        auto updating = commands::update_subscription(state, path_id(request), std::move(patch));
        const auto view = co_await std::move(updating);
        co_return Response::json_record(http::status::ok, view);
    };
}

http::Handler remove(app::AppState state) {
    return [state = std::move(state)](Request& request) -> asio::awaitable<Response> {
        auto deleting = commands::delete_subscription(state, path_id(request));
        co_await std::move(deleting);
        co_return Response::empty(http::status::no_content);
    };
}

http::Handler replace_key(app::AppState state) {
    return [state = std::move(state)](Request& request) -> asio::awaitable<Response> {
        auto key = http::json_record(request, commands::read_new_key);
        auto replacing = commands::replace_api_key(state, path_id(request), std::move(key));
        co_await std::move(replacing);
        co_return Response::empty(http::status::no_content);
    };
}

http::Handler set_enabled(app::AppState state) {
    return [state = std::move(state)](Request& request) -> asio::awaitable<Response> {
        const auto enabled = http::json_record(request, commands::read_enabled);
        auto setting = commands::set_subscription_enabled(state, path_id(request), enabled);
        co_await std::move(setting);
        co_return Response::empty(http::status::no_content);
    };
}

http::Handler test(app::AppState state) {
    return [state = std::move(state)](Request& request) -> asio::awaitable<Response> {
        auto testing = commands::test_subscription(state, path_id(request));
        const auto answer = co_await std::move(testing);
        co_return Response::json_record(http::status::ok, answer);
    };
}

http::Handler refresh_models(app::AppState state) {
    return [state = std::move(state)](Request& request) -> asio::awaitable<Response> {
        auto refreshing = commands::refresh_models(state, path_id(request));
        const auto answer = co_await std::move(refreshing);
        co_return Response::json_record(http::status::ok, answer);
    };
}

http::Handler import_chatgpt_credentials(app::AppState state) {
    return [state = std::move(state)](Request& request) -> asio::awaitable<Response> {
        const std::string id(request.param("id"));
        const auto body = http::json_body(request);
        auto importing = commands::import_chatgpt_credentials(state, id, body);
        const auto view = co_await std::move(importing);
        co_return Response::json_record(http::status::ok, view);
    };
}

}  // namespace

void add_subscription_routes(http::Router::Group& group, const app::AppState& state) {
    group.route(Method::Get, "/api/subscriptions", list(state))
        .route(Method::Post, "/api/subscriptions", create(state))
        .route(Method::Get, "/api/subscriptions/:id", read(state))
        .route(Method::Patch, "/api/subscriptions/:id", update(state))
        .route(Method::Delete, "/api/subscriptions/:id", remove(state))
        .route(Method::Post, "/api/subscriptions/:id/api-key", replace_key(state))
        .route(Method::Post, "/api/subscriptions/:id/enabled", set_enabled(state))
        .route(Method::Post, "/api/subscriptions/:id/test", test(state))
        .route(Method::Post, "/api/subscriptions/:id/refresh-models", refresh_models(state))
        .route(Method::Post, "/api/subscriptions/:id/chatgpt-credentials", import_chatgpt_credentials(state));
}

}  // namespace tessary::web_api
