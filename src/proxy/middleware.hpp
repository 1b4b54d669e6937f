// The two layers around the proxy routes: CORS (outermost) and the proxy
// token check. Each takes a settings snapshot per request, so a change
// applies to the next request, never to one in flight.
#pragma once

#include "http/router.hpp"
#include "settings/store.hpp"

#include <memory>
#include <optional>
#include <string_view>

namespace tessary::proxy {

// The token a client presents: a usable `x-api-key`, else the rest of
// "Bearer <token>" in `authorization`; nullopt when there is none.
std::optional<std::string_view> presented_token(const http::Headers& headers);

http::Middleware proxy_token_guard(std::shared_ptr<settings::SettingsStore> settings);
http::Middleware proxy_cors(std::shared_ptr<settings::SettingsStore> settings);

}  // namespace tessary::proxy
