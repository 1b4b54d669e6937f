// The one route table of the service.
#pragma once

#include "app/app_state.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

namespace tessary::web_api {

http::Router build_router(const app::AppState& state);

// Body limits by route: the proxy's Messages routes take up to 32 MiB and
// only from a caller whose token is good; every other route 2 MiB.
http::BodyPolicyFn body_policy(const app::AppState& state);

}  // namespace tessary::web_api
