// The two layers around the proxy routes: CORS (outermost) and the proxy
// token check. Each takes a settings snapshot per request, so a change
// applies to the next request, never to one in flight.
#pragma once

#include "http/router.hpp"
#include "http/server.hpp"
#include "settings/store.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

namespace tessary::proxy {

// The token a client presents: a usable `x-api-key`, else the rest of
// "Bearer <token>" in `authorization`; nullopt when there is none.
std::optional<std::string_view> presented_token(const http::Headers& headers);

// Whether the headers may reach a proxy route: auth off, or the token matches.
bool token_admits(const settings::Settings& settings, const http::Headers& headers);

// The proxy routes take bodies as large as the upstream APIs accept.
inline constexpr std::size_t proxy_body_limit = 32 * 1024 * 1024;

// The body policy of a proxy route with a body: an unknown caller's body is
// never read, and too large a body gets the Anthropic envelope.
http::BodyPolicy proxy_body_policy(const settings::Settings& settings, const http::Headers& headers);

http::Middleware proxy_token_guard(std::shared_ptr<settings::SettingsStore> settings);
http::Middleware proxy_cors(std::shared_ptr<settings::SettingsStore> settings);

}  // namespace tessary::proxy
