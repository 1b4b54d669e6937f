#include "core/background.hpp"

#include "core/error.hpp"

#include <boost/asio/co_spawn.hpp>

namespace tessary::core {

void spawn_background(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task,
                      const log::Logger& log, std::string name) {
    boost::asio::co_spawn(ex, std::move(task), [&log, name = std::move(name)](std::exception_ptr error) {
        if (error) log.warn(name + " stopped", log::kv("e", to_app_error(error).message()));
    });
}

}  // namespace tessary::core
