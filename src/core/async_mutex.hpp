// A mutex whose lock() suspends the coroutine instead of blocking the thread,
// for the few places that must hold a lock across I/O (a settings save, a
// subscription update). Fair enough for low contention: waiters are queued by
// the channel in arrival order.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessary::core {

class AsyncMutex {
public:
    class Guard {
    public:
        explicit Guard(AsyncMutex* m) : mutex_(m) {}
        Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (mutex_) mutex_->unlock();
        }

    private:
        AsyncMutex* mutex_;
    };

    explicit AsyncMutex(const boost::asio::any_io_executor& ex) : slot_(ex, 1) {}

    // The one buffered message in the channel is the held lock.
    boost::asio::awaitable<Guard> lock() {
        co_await slot_.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
        co_return Guard{this};
    }

private:
    void unlock() {
        slot_.try_receive([](boost::system::error_code) {});
    }

    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

}  // namespace tessary::core
