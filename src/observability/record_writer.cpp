#include "observability/record_writer.hpp"

#include "core/background.hpp"
#include "core/log.hpp"
#include "observability/events.hpp"
#include "observability/request_log.hpp"
#include "observability/sql_batch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <exception>
#include <utility>

namespace tessary::observability {
namespace {

namespace asio = boost::asio;

const core::log::Logger log{"tessary_lib::observability::record_writer"};

template <class Record>
void append_bounded(std::deque<Record>& buffer, Record record) {
    if (buffer.size() >= buffer_limit) buffer.pop_front();
    buffer.push_back(std::move(record));
}

template <class Record>
void put_back(std::deque<Record>& buffer, std::deque<Record>& batch) {
    for (auto& record : batch) append_bounded(buffer, std::move(record));
}

class RecordWriter {
public:
    RecordWriter(std::shared_ptr<RecordChannel> queue, WriterPools pools, WriterOptions options)
        : queue_(std::move(queue)), pools_(std::move(pools)), options_(options) {}

    asio::awaitable<void> run() {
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
    asio::awaitable<void> receive() {
        asio::steady_timer pause{co_await asio::this_coro::executor};
        for (;;) {
            // Records that arrive while nobody waits on the queue wake no
            // thread: a producer's send is then a plain enqueue. So after
            // each wake-up the writer lets records gather for a gap (after a
            // full batch, counted from its flush) instead of being woken, on
            // another loop, by every record of every request. A batch that
            // could not be written is retried by every arrival instead, and
            // a backlog is written batch after batch: a pause then only
            // fills the queue until it drops records.
            pause.expires_at(under_load_ ? last_flush_ + options_.flush_gap : last_wake_ + options_.flush_gap);
            under_load_ = false;
            if (!write_failed_ && !backlog_ && pause.expiry() > std::chrono::steady_clock::now()) {
                co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            auto [receive_ec, record] = co_await queue_->async_receive(asio::as_tuple(asio::use_awaitable));
            last_wake_ = std::chrono::steady_clock::now();
            const bool batch_waiting = batch_due();
            Taken taken{.ended = is_end_of_queue(receive_ec), .flush_requested = is_flush_request(receive_ec)};
            if (!receive_ec) buffer(std::move(record));
            if (!taken.ended && !batch_waiting) take_queued(taken);
            if (batch_due() || taken.flush_requested) co_await flush();
            if (taken.ended) {
                behind_ = true;  // shutdown waits for this batch
                co_await flush();
                queue_->close();  // later senders see a closed queue
                co_return;
            }
        }
    }

    // A flush request every interval, the first at start; a full queue drops
    // one (the writer is busy then anyway). Runs until cancelled.
    asio::awaitable<void> tick() {
        asio::steady_timer timer{co_await asio::this_coro::executor};
        auto next_tick = std::chrono::steady_clock::now();
        for (;;) {
            timer.expires_at(next_tick);
            co_await timer.async_wait(asio::use_awaitable);
            Sender<ObservedRecord>{queue_}.flush_now();
            // Ticks missed while the loop was busy come back to back.
            next_tick += options_.interval;
        }
    }

    bool batch_due() const {
        if (buffer_full()) return true;
        const bool full_batch = requests_.size() >= flush_batch_size || events_.size() >= flush_batch_size;
        return full_batch && (backlog_ || std::chrono::steady_clock::now() - last_flush_ >= options_.flush_gap);
    }
    bool holds_nothing() const { return requests_.empty() && events_.empty(); }
    bool buffer_full() const { return requests_.size() >= buffer_limit || events_.size() >= buffer_limit; }

    void buffer(ObservedRecord record) {
        if (auto* row = std::get_if<RequestLogRecord>(&record)) {
            append_bounded(requests_, std::move(*row));
        } else {
            append_bounded(events_, std::get<EventRecord>(std::move(record)));
        }
    }

    // Moves the records already queued into the buffers, so that under load
    // one wait and one transaction serve many records. Flush requests among
    // them count as one: stopping at each would leave the records behind a
    // pile of requests that grows faster than one a wake-up is taken. Not
    // while a batch that could not be written waits: then every arrival
    // retries it on its own.
    struct Taken {
        bool ended = false;
        bool flush_requested = false;
    };

    void take_queued(Taken& taken) {
        while (!taken.ended && !buffer_full() &&
               queue_->try_receive([&](boost::system::error_code ec, ObservedRecord record) {
                   if (is_end_of_queue(ec)) {
                       taken.ended = true;
                   } else if (is_flush_request(ec)) {
                       taken.flush_requested = true;
                   } else if (!ec) {
                       buffer(std::move(record));
                   }
               })) {
        }
    }

    asio::awaitable<void> flush() {
        if (holds_nothing()) co_return;
        const bool backlog = buffer_full();  // records wait in the queue
        behind_ = behind_ || backlog;
        last_flush_ = std::chrono::steady_clock::now();
        auto requests = std::exchange(requests_, {});
        auto events = std::exchange(events_, {});
        if (!requests.empty()) log.debug("flushing request logs", core::log::kv("count", requests.size()));
        if (!events.empty()) log.debug("flushing events", core::log::kv("count", events.size()));
        const bool full_batch = requests.size() >= flush_batch_size || events.size() >= flush_batch_size;
        std::string error;
        try {
            co_await pool_for_batch().run([&](SQLite::Database& db) {
                write_records(db, requests, events);
                // Freed on the writer's thread: hundreds of records are no
                // work for the loop to do between requests.
                requests.clear();
                events.clear();
            });
            write_failed_ = false;
            backlog_ = backlog;
            under_load_ = full_batch;
            behind_ = backlog || std::chrono::steady_clock::now() - last_flush_ > options_.flush_gap;
            co_return;
        } catch (const std::exception& e) {
            error = e.what();
        }
        // Nothing was written: both kinds wait for the next trigger.
        write_failed_ = true;
        if (!requests.empty()) log.warn("无法开启事务, 放回 buffer", core::log::kv("err", error));
        if (!events.empty()) log.warn("无法开启事件事务, 放回 buffer", core::log::kv("e", error));
        put_back(requests_, requests);
        put_back(events_, events);
    }

    db::Pool& pool_for_batch() const { return behind_ || !pools_.background ? *pools_.main : *pools_.background; }

    std::shared_ptr<RecordChannel> queue_;
    WriterPools pools_;
    WriterOptions options_;
    std::deque<RequestLogRecord> requests_;
    std::deque<EventRecord> events_;
    std::chrono::steady_clock::time_point last_flush_{};
    std::chrono::steady_clock::time_point last_wake_{};
    bool under_load_ = false;  // the last flush wrote a full batch
    bool write_failed_ = false;  // the last batch could not be written
    bool backlog_ = false;       // records waited in the queue at the last batch
    // Batches go to the main pool: records wait in the queue now or did at
    // the last batch, or the last batch took longer than the gap between
    // batches (its low-priority thread was starved).
    bool behind_ = false;
};

}  // namespace

void write_records(SQLite::Database& db, const RequestLogBatch& requests, const EventBatch& events) {
    begin_batch(db);
    insert_request_logs(db, requests);
    insert_events(db, events);
    if (auto error = commit_batch(db)) {
        if (!requests.empty()) log.warn("提交请求日志事务失败", core::log::kv("err", *error));
        if (!events.empty()) log.warn("提交事件事务失败", core::log::kv("e", *error));
    }
}

asio::awaitable<void> run_record_writer(std::shared_ptr<RecordChannel> channel, WriterPools pools,
                                        WriterOptions options) {
    RecordWriter writer{std::move(channel), std::move(pools), options};
    co_await writer.run();
}

RecordSenders start_record_writer(const asio::any_io_executor& ex, WriterPools pools) {
    auto channel = std::make_shared<RecordChannel>(ex, record_queue_capacity);
    auto ended = core::spawn_background(ex, run_record_writer(channel, std::move(pools)), log, "record writer");
    return RecordSenders{RequestLogSender{channel}, EventSender{std::move(channel)}, std::move(ended)};
}

}  // namespace tessary::observability
