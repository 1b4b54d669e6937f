#include "core/background.hpp"

#include "core/error.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessary::core {

boost::asio::awaitable<bool> wait_until(std::function<bool()> done, std::chrono::milliseconds limit) {
    constexpr std::chrono::milliseconds poll{5};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        timer.expires_after(poll);
        co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    co_return done();
}

boost::asio::awaitable<bool> TaskEnd::wait(std::chrono::milliseconds limit) const {
    return wait_until([this] { return ended(); }, limit);
}

std::shared_ptr<const TaskEnd> spawn_background(const boost::asio::any_io_executor& ex,
                                                boost::asio::awaitable<void> task, const log::Logger& log,
                                                std::string name) {
    auto end = std::make_shared<TaskEnd>();
    boost::asio::co_spawn(ex, std::move(task), [&log, name = std::move(name), end](std::exception_ptr error) {
        if (error) log.warn(name + " stopped", log::kv("e", to_app_error(error).message()));
        end->set();
    });
    return end;
}

}  // namespace tessary::core
