// The queue and batching loop shared by the observability writers: producers
// try_send into a bounded channel; one writer keeps a bounded buffer and hands
// it to a flush step at 50 records, on every interval tick, and at close.
#pragma once

#include "core/log.hpp"
#include "observability/queue.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <string_view>
#include <vector>

namespace tessary::observability {

// Buffers records from `queue` and hands them to `flush` in batches. `flush`
// returns false when it wrote nothing (its transaction did not begin); the
// batch then goes back into the buffer for the next trigger.
template <class Record>
class BatchWriter {
public:
    using Flush = std::function<boost::asio::awaitable<bool>(const std::vector<Record>&)>;

    BatchWriter(std::shared_ptr<Queue<Record>> queue, WriterOptions options, const core::log::Logger& log,
                std::string_view flushing_message, Flush flush)
        : queue_(std::move(queue)),
          options_(options),
          log_(log),
          flushing_message_(flushing_message),
          flush_(std::move(flush)) {}

    boost::asio::awaitable<void> run() {
        namespace asio = boost::asio;
        const auto ex = co_await asio::this_coro::executor;
        // Ticks reach the receive loop through the queue, so that its one wait
        // is never cancelled: after a cancelled receive, Boost 1.81's channel
        // refuses try_send until the next receive starts, which dropped every
        // record submitted during a tick's flush. Named, not temporaries of the
        // co_await (GCC 12).
        auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, receive(), asio::deferred),
                                                             asio::co_spawn(ex, tick(), asio::deferred));
        auto first_to_end = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        auto [order, receive_error, tick_error] = co_await std::move(first_to_end);
        (void)order;
        (void)tick_error;  // the tick loop ends only when cancelled
        if (receive_error) std::rethrow_exception(receive_error);
    }

private:
    boost::asio::awaitable<void> receive() {
        namespace asio = boost::asio;
        for (;;) {
            auto [receive_ec, record] = co_await queue_->async_receive(asio::as_tuple(asio::use_awaitable));
            bool ended = is_end_of_queue(receive_ec);
            if (is_flush_request(receive_ec)) co_await flush_buffer();
            if (!receive_ec) {
                const bool batch_waiting = buffer_.size() >= flush_batch_size;
                buffer(std::move(record));
                Taken taken;
                if (!batch_waiting) taken = take_queued();
                ended = taken.ended || ended;
                if (buffer_.size() >= flush_batch_size || taken.flush_requested) co_await flush_buffer();
            }
            if (ended) {
                co_await flush_buffer();
                queue_->close();  // later senders see a closed queue
                co_return;
            }
        }
    }

    // A flush request every interval, the first at start; a full queue drops
    // one (the writer is busy then anyway). Runs until cancelled.
    boost::asio::awaitable<void> tick() {
        namespace asio = boost::asio;
        asio::steady_timer timer{co_await asio::this_coro::executor};
        auto next_tick = std::chrono::steady_clock::now();
        for (;;) {
            timer.expires_at(next_tick);
            co_await timer.async_wait(asio::use_awaitable);
            Sender<Record>{queue_}.flush_now();
            // Ticks missed while the loop was busy come back to back.
            next_tick += options_.interval;
        }
    }

    void buffer(Record record) {
        if (buffer_.size() >= buffer_limit) buffer_.pop_front();
        buffer_.push_back(std::move(record));
    }

    // Moves the records already queued into the buffer (up to its bound), so
    // that under load one wait and one transaction serve many records. Not
    // while a batch that could not be written waits: then every arrival
    // retries it on its own.
    struct Taken {
        bool ended = false;
        bool flush_requested = false;
    };

    Taken take_queued() {
        Taken taken;
        while (!taken.ended && !taken.flush_requested && buffer_.size() < buffer_limit &&
               queue_->try_receive([&](boost::system::error_code ec, Record record) {
                   if (is_end_of_queue(ec)) {
                       taken.ended = true;
                   } else if (is_flush_request(ec)) {
                       taken.flush_requested = true;
                   } else if (!ec) {
                       buffer(std::move(record));
                   }
               })) {
        }
        return taken;
    }

    boost::asio::awaitable<void> flush_buffer() {
        if (buffer_.empty()) co_return;
        std::vector<Record> batch(std::make_move_iterator(buffer_.begin()), std::make_move_iterator(buffer_.end()));
        buffer_.clear();
        log_.debug(flushing_message_, core::log::kv("count", batch.size()));
        if (!co_await flush_(batch)) {
            for (auto& record : batch) buffer_.push_back(std::move(record));
        }
    }

    std::shared_ptr<Queue<Record>> queue_;
    WriterOptions options_;
    const core::log::Logger& log_;
    std::string_view flushing_message_;
    Flush flush_;
    std::deque<Record> buffer_;
};

}  // namespace tessary::observability
