// Sign-in through the platform's OpenID Connect provider: the start route
// sends the browser to the provider, the callback exchanges the code, reads
// the user info and opens a browser session.
#pragma once

#include "app/app_state.hpp"
#include "http/router.hpp"

#include <boost/json/fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tessary::web_api {

struct OidcConfig {
    std::string client_id;
    std::string client_secret;  // never logged or answered
    std::string auth_uri;
    std::string token_uri;
    std::string userinfo_uri;
};

// Read afresh on each sign-in. Throws an internal AppError naming the two
// variables of the first value that is missing or blank.
OidcConfig read_oidc_config(const app::Environment& env);

// `next` when it is a same-site relative path, else "/virtual-models".
std::string choose_return_path(std::optional<std::string_view> next);

// The principal's id and role from a user-info answer (already a record);
// throws a bad-request AppError when it names no user.
app::AdminPrincipal principal_from_userinfo(const boost::json::value& userinfo);

http::Handler oidc_start(app::AppState state);
http::Handler oidc_callback(app::AppState state);

}  // namespace tessary::web_api
