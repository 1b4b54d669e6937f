// The 503 answer given when no subscription of a virtual model can be tried:
// before scheduling finds one, or after every candidate has failed.
#pragma once

#include "http/message.hpp"
#include "virtual_model/scheduler.hpp"

#include <span>
#include <string>

namespace tessary::proxy {

// "All subscriptions for <name> are unavailable.\nDetails:\n<lines>", the
// lines joined by "\n", or "未绑定任何订阅" when there are none.
std::string overloaded_message(virtual_model::VirtualModel vm, std::span<const std::string> details = {});

// 503 with the Anthropic envelope, type "overloaded_error".
http::Response overloaded_response(virtual_model::VirtualModel vm, std::span<const std::string> details = {});

}  // namespace tessary::proxy
