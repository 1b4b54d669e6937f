// Routes that run one command: the handler's `start(state, request)` reads
// the input and returns the command's awaitable. It runs before the first
// suspension, so input errors are answered before any work is done.
#pragma once

#include "app/app_state.hpp"
#include "http/router.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <utility>

namespace tessary::web_api {

// Answers the command's value as a fixed record with 200.
template <class Start>
http::Handler json_route(app::AppState state, Start start) {
    return [state = std::move(state), start](http::Request& request) -> boost::asio::awaitable<http::Response> {
        auto running = start(state, request);
        auto value = co_await std::move(running);
        co_return http::Response::json_record(http::status::ok, boost::json::value(std::move(value)));
    };
}

// Answers 204 once the command is done.
template <class Start>
http::Handler no_content_route(app::AppState state, Start start) {
    return [state = std::move(state), start](http::Request& request) -> boost::asio::awaitable<http::Response> {
        auto running = start(state, request);
        co_await std::move(running);
        co_return http::Response::empty(http::status::no_content);
    };
}

}  // namespace tessary::web_api
