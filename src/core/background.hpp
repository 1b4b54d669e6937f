// Long-lived background tasks: they never take the process down; if one ever
// ends with an exception, a WARN line says which and why.
#pragma once

#include "core/log.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <string>

namespace tessary::core {

// Starts `task` on `ex`; a failure logs WARN "<name> stopped" with field `e`.
void spawn_background(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task,
                      const log::Logger& log, std::string name);

}  // namespace tessary::core
