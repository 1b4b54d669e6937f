// A small thread pool for blocking work (file writes) so that event-loop
// threads never wait on the disk.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>

namespace tessary::core {

boost::asio::thread_pool& blocking_pool();

// Runs fn() on the blocking pool and resumes on the caller's executor with its
// result (or its exception).
template <class F>
auto run_blocking(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto home = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(blocking_pool().get_executor(), boost::asio::use_awaitable);
    std::exception_ptr failure;
    if constexpr (std::is_void_v<R>) {
        try {
            fn();
        } catch (...) {
            failure = std::current_exception();
        }
        co_await boost::asio::post(home, boost::asio::use_awaitable);
        if (failure) std::rethrow_exception(failure);
    } else {
        std::optional<R> result;
        try {
            result.emplace(fn());
        } catch (...) {
            failure = std::current_exception();
        }
        co_await boost::asio::post(home, boost::asio::use_awaitable);
        if (failure) std::rethrow_exception(failure);
        co_return std::move(*result);
    }
}

}  // namespace tessary::core
