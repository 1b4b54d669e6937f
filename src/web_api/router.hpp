// The one route table of the service.
#pragma once

#include "app/app_state.hpp"
#include "http/router.hpp"

namespace tessary::web_api {

http::Router build_router(const app::AppState& state);

}  // namespace tessary::web_api
