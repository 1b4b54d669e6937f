// The attempt for a ChatGPT subscription: the Messages request is translated
// for the Codex backend, sent with the account's access token, and its event
// stream translated back, relayed to a streaming client or gathered into one
// message. Success is recorded only once the whole answer was passed on.
#pragma once

#include "app/app_state.hpp"
#include "proxy/attempt.hpp"
#include "proxy/handler.hpp"

#include <boost/asio/awaitable.hpp>

namespace tessary::proxy {

struct CodexInputs {
    const app::AppState& state;
    const MessagesRequest& request;
    bool pass_through = false;
};

// Answers or fails over; never throws an application error.
boost::asio::awaitable<AttemptResult> codex_attempt(CodexInputs in, Attempt& attempt);

}  // namespace tessary::proxy
