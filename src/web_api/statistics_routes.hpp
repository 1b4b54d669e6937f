// The statistics routes of the management API (mounted behind the
// administrator guard by the router).
#pragma once

#include "app/app_state.hpp"
#include "http/router.hpp"

namespace tessary::web_api {

void add_statistics_routes(http::Router::Group& group, const app::AppState& state);

}  // namespace tessary::web_api
