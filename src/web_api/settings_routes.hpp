// The settings, token, proxy-status, client-snippet and onboarding routes of
// the management API (mounted behind the administrator guard).
#pragma once

#include "app/app_state.hpp"
#include "http/router.hpp"

namespace tessary::web_api {

void add_settings_routes(http::Router::Group& group, const app::AppState& state);

}  // namespace tessary::web_api
