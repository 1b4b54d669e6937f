// Importing ChatGPT sign-in data into a subscription: the service has no
// sign-in flow of its own, so the operator brings a refresh token and an
// account id, typed in or as the Codex CLI's sign-in file.
#pragma once

#include "app/app_state.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tessary::commands {

struct ChatgptCredentials {
    std::string refresh_token;
    std::string account_id;  // empty: the token endpoint's id token may name it
    std::optional<std::string> email;
};

// Either {"refresh_token", "account_id", "email"?} or the Codex CLI's file,
// whose `tokens` member holds refresh_token, account_id and id_token; there
// the id token gives the e-mail and, when account_id is missing or empty,
// the account id. Other members are ignored. Throws core::AppError
// bad_request; its message never quotes a value of the body.
ChatgptCredentials read_chatgpt_credentials(const boost::json::value& body);

// Checks the refresh token once at the token endpoint and only then stores
// the sign-in data (the rotated refresh token when the endpoint rotated it),
// caches the access token and lifts an auth failure. Answers the
// subscription's view. Throws core::AppError: bad_request for a bad id or
// body, a subscription that is not ChatGPT or a refused token;
// subscription_not_found.
boost::asio::awaitable<boost::json::object> import_chatgpt_credentials(const app::AppState& state,
                                                                       std::string_view id,
                                                                       const boost::json::value& body);

}  // namespace tessary::commands
