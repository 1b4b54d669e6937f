// A small thread pool for blocking work (file writes) so that event-loop
// threads never wait on the disk.
#pragma once

#include "core/offload.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>

namespace tessary::core {

boost::asio::thread_pool& blocking_pool();

// Runs fn() on the blocking pool and resumes on the caller's executor with its
// result (or its exception). The coroutine itself never runs on the pool: only
// fn does, and the completion is posted back while an OffloadTicket is held.
template <class F>
auto run_blocking(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
    Slot result{};
    std::exception_ptr failure;
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [&](auto handler) {
            boost::asio::post(blocking_pool(), [&, handler = std::move(handler), ticket = OffloadTicket{}]() mutable {
                try {
                    if constexpr (std::is_void_v<R>) {
                        fn();
                    } else {
                        result.emplace(fn());
                    }
                } catch (...) {
                    failure = std::current_exception();
                }
                boost::asio::post(std::move(handler));
            });
        },
        boost::asio::use_awaitable);
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace tessary::core
