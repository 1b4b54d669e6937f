// Who is calling the management API, and the guard that admits only an
// identified caller: the platform's identity headers (when trusted), a browser
// session from an OIDC sign-in, or the management token.
#pragma once

#include "app/app_state.hpp"
#include "http/router.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::web_api {

inline constexpr std::string_view session_cookie_name = "tessary_admin_session";

// The first value of `name`: absent when it holds anything but printable
// ASCII or tab, trimmed, absent when empty.
std::optional<std::string_view> read_header(const http::Headers& headers, std::string_view name);

// The session id carried by the `cookie` header, if any.
std::optional<std::string_view> session_cookie(const http::Headers& headers);

// Platform headers (when trusted), then the session cookie, then the
// management token. An empty management token admits nobody.
std::optional<app::AdminPrincipal> resolve_principal(const app::AppState& state, const http::Headers& headers);

// Lets OPTIONS and identified callers through; anyone else gets 401.
http::Middleware require_admin(app::AppState state);

// The browser reached us over HTTPS, as the reverse proxy reports it.
bool is_https_request(const http::Headers& headers);

// "scheme://host" as the browser sees it.
std::string external_base_url(const http::Headers& headers, std::uint16_t default_port);

}  // namespace tessary::web_api
