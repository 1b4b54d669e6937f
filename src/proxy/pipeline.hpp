// Dispatch: one client request tried on the candidate subscriptions in
// order, with fail-over; each try is an Attempt (proxy/attempt.hpp).
#pragma once

#include "app/app_state.hpp"
#include "http/router.hpp"
#include "proxy/handler.hpp"

#include <boost/asio/awaitable.hpp>

namespace tessary::proxy {

// Answers the client; throws core::AppError (json) only when a body cannot
// be serialised. Pass the request with std::move from a named variable.
boost::asio::awaitable<http::Response> dispatch(const app::AppState& state, MessagesRequest request);

// POST /v1/messages.
http::Handler messages_handler(app::AppState state);

}  // namespace tessary::proxy
