/*
 * Answers the management API's requests about settings, the token, the proxy and onboarding.
 * Settings reads use a snapshot of the shared store, and settings writes go through a command on
 * that same store; onboarding goes to the database instead. Both settings writes and the settings
 * read answer through one helper, so the client gets the same record from all three.
 */
#include "web_api/settings_routes.hpp"

#include "commands/settings.hpp"
#include "http/extract.hpp"
#include "web_api/access.hpp"
#include "web_api/command_route.hpp"

namespace tessary::web_api {
namespace {

namespace asio = boost::asio;
using http::Method;
using http::Request;
using http::Response;

Response settings_answer(const settings::Settings& s) {
    return Response::json_record(http::status::ok, settings::to_json(s));
}

http::Handler get_settings(app::AppState state) {
    return [state = std::move(state)](Request&) -> asio::awaitable<Response> {
        co_return settings_answer(*state.settings->snapshot());
    };
}

http::Handler patch_settings(app::AppState state) {
    return [state = std::move(state)](Request& request) -> asio::awaitable<Response> {
        auto patch = http::json_record(request, commands::read_settings_patch);
        auto patching = commands::patch_settings(*state.settings, std::move(patch));
        // The answer is built from what the command returns. A new snapshot taken here could
        // already hold another request's change.
        const auto saved = co_await std::move(patching);
        co_return settings_answer(saved);
    };
}

http::Handler regenerate_token(app::AppState state) {
    return [state = std::move(state)](Request&) -> asio::awaitable<Response> {
        // Resolved on each call and before the command starts, so an error raised here leaves the
        // stored token as it was.
        auto fixed = app::resolve_fixed_proxy_token(state.environment);
        auto regenerating = commands::regenerate_token(*state.settings, std::move(fixed));
        const auto saved = co_await std::move(regenerating);
        co_return settings_answer(saved);
    };
}

http::Handler proxy_status(app::AppState state) {
    return [state = std::move(state)](Request&) -> asio::awaitable<Response> {
        // The port is loaded for each request, not captured when the routes are built, so the
        // answer follows a port stored later.
        co_return Response::json_record(http::status::ok, commands::proxy_status(state.proxy_port->load()));
    };
}

http::Handler env_snippet(app::AppState state) {
    return [state = std::move(state)](Request& request) -> asio::awaitable<Response> {
        // The base URL comes from the request's headers, so the snippet shows the address the
        // client used; the port is passed for a request that names no host.
        const auto base = external_base_url(request.headers, state.proxy_port->load());
        // This copies the token, as the snapshot is a temporary that may be released once the
        // statement ends.
        const auto token = state.settings->snapshot()->auth_token;
        co_return Response::json(http::status::ok, boost::json::value(commands::env_snippet(base, token)));
    };
}

http::Handler get_onboarding(app::AppState state) {
    return [state = std::move(state)](Request&) -> asio::awaitable<Response> {
        const bool completed = co_await commands::onboarding_completed(*state.db);
        boost::json::object answer;
        answer.emplace("completed", completed);
        co_return Response::json_record(http::status::ok, answer);
    };
}

// Not a coroutine itself: it returns the command's awaitable for no_content_route to await. The
// unused request parameter is there because that helper passes two arguments.
auto complete_onboarding(const app::AppState& state, const Request&) { return commands::complete_onboarding(*state.db); }

}  // namespace

void add_settings_routes(http::Router::Group& group, const app::AppState& state) {
    group.route(Method::Get, "/api/settings", get_settings(state))
        .route(Method::Patch, "/api/settings", patch_settings(state))
        .route(Method::Post, "/api/settings/token/regenerate", regenerate_token(state))
        .route(Method::Get, "/api/proxy/status", proxy_status(state))
        .route(Method::Get, "/api/proxy/env-snippet", env_snippet(state))
        .route(Method::Get, "/api/onboarding", get_onboarding(state))
        .route(Method::Post, "/api/onboarding/complete", no_content_route(state, complete_onboarding));
}

}  // namespace tessary::web_api
