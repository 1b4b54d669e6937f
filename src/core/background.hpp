// Long-lived background tasks: they never take the process down; if one ever
// ends with an exception, a WARN line says which and why.
#pragma once

#include "core/log.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace tessary::core {

// Whether a background task has ended, for a shutdown that waits for it.
class TaskEnd {
public:
    bool ended() const { return ended_.load(std::memory_order_acquire); }
    void set() { ended_.store(true, std::memory_order_release); }
    // Resumes once the task has ended or `limit` has passed; true when it ended.
    boost::asio::awaitable<bool> wait(std::chrono::milliseconds limit) const;

private:
    std::atomic<bool> ended_{false};
};

// Resumes once `done()` holds or `limit` has passed, and returns `done()`.
// For rare waits such as a stop: polling spares the watched side any
// wake-up machinery on its hot path.
boost::asio::awaitable<bool> wait_until(std::function<bool()> done, std::chrono::milliseconds limit);

// Starts `task` on `ex`; a failure logs WARN "<name> stopped" with field `e`.
std::shared_ptr<const TaskEnd> spawn_background(const boost::asio::any_io_executor& ex,
                                                boost::asio::awaitable<void> task, const log::Logger& log,
                                                std::string name);

}  // namespace tessary::core
