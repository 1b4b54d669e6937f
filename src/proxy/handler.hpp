// The proxy routes' handlers.
#pragma once

#include "http/message.hpp"

#include <boost/asio/awaitable.hpp>

namespace tessary::proxy {

// GET /health: 200 "ok", text/plain. Touches no state.
boost::asio::awaitable<http::Response> health_handler(http::Request& request);

}  // namespace tessary::proxy
