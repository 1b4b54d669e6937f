// The proxy routes' handlers and the intake of a Messages request.
#pragma once

#include "http/message.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <variant>

namespace tessary::proxy {

// GET /health: 200 "ok", text/plain. Touches no state.
boost::asio::awaitable<http::Response> health_handler(http::Request& request);

// An accepted client request, as dispatch receives it.
struct MessagesRequest {
    http::Headers headers;     // all client headers, unchanged
    std::string model;         // the body's `model`, unchanged (may be empty)
    boost::json::value body;   // the whole body, in its own monotonic arena
    bool stream = false;       // only the JSON literal true counts
    std::size_t body_size = 0; // bytes as received
};

// The body as a MessagesRequest (taking over the request's headers), or the
// 400 "invalid_request_error" answer
// for a body that is not JSON or has no string `model`. Nothing else in the
// body is checked: it goes upstream as the client wrote it.
std::variant<MessagesRequest, http::Response> read_messages_request(http::Request& request);

}  // namespace tessary::proxy
