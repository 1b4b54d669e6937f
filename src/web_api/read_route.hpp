// A read-only route: the handler reads its input from the request, awaits one
// command and answers its value as a fixed record with 200.
#pragma once

#include "app/app_state.hpp"
#include "http/router.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <utility>

namespace tessary::web_api {

// `read(state, request)` returns the command's awaitable; it runs before the
// first suspension, so input errors are answered before any database work.
template <class Read>
http::Handler read_route(app::AppState state, Read read) {
    return [state = std::move(state), read](http::Request& request) -> boost::asio::awaitable<http::Response> {
        auto reading = read(state, request);
        auto value = co_await std::move(reading);
        co_return http::Response::json_record(http::status::ok, boost::json::value(std::move(value)));
    };
}

}  // namespace tessary::web_api
