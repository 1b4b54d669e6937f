// The open sign-in routes: who am I, token check, sign-out and the first-run
// disclosure of the management token.
#pragma once

#include "app/app_state.hpp"
#include "http/router.hpp"

#include <optional>
#include <string>

namespace tessary::web_api {

// The SessionInfo record: {authenticated, mode, user_id, user_role}.
http::Response session_info(const std::optional<app::AdminPrincipal>& principal);

// The Set-Cookie value for a session id; an empty id with Max-Age=0 clears it.
std::string session_cookie_header(const std::string& session_id, bool secure);

http::Handler get_session(app::AppState state);
http::Handler check_token(app::AppState state);
http::Handler sign_out(app::AppState state);
http::Handler get_bootstrap_token(app::AppState state);
http::Handler ack_bootstrap_token(app::AppState state);

}  // namespace tessary::web_api
