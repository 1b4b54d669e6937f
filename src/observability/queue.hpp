// The bounded record queues of the observability writers: producers never
// wait (a full queue drops), each queue has one consumer.
#pragma once

#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <chrono>
#include <memory>

namespace tessary::observability {

struct WriterOptions {
    std::chrono::milliseconds interval{std::chrono::seconds{5}};
    // A full batch waits this long after the previous flush, so that under
    // load one transaction takes hundreds of records: each commit rewrites
    // the index pages it touched, whatever the number of rows.
    std::chrono::milliseconds flush_gap{100};
};

inline constexpr std::size_t flush_batch_size = 50;
inline constexpr std::size_t buffer_limit = 1000;

template <class Record>
using Queue = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Record)>;

// Asks the queue's consumer to finish once it has taken everything queued
// before this call. Asio's close() would discard the queued records, so the
// end travels through the queue as a record carrying `eof`.
template <class Record>
void request_close(Queue<Record>& queue) {
    queue.async_send(boost::asio::error::eof, Record{}, boost::asio::detached);
}

// A flush request travels through the queue as a record carrying `try_again`.
inline bool is_flush_request(const boost::system::error_code& ec) { return ec == boost::asio::error::try_again; }

// One receive: a record, or nothing when the queue has ended (end marker or
// closed channel).
inline bool is_end_of_queue(const boost::system::error_code& ec) {
    return ec && ec != boost::asio::experimental::error::channel_cancelled && !is_flush_request(ec);
}

// The producers' end of a record queue. Copies share the queue.
template <class Record>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<Queue<Record>> channel) : channel_(std::move(channel)) {}

    // Never waits: a full or closed queue drops the record. False when it
    // was dropped.
    bool submit(Record record) const {
        return channel_ && channel_->try_send(boost::system::error_code{}, std::move(record));
    }

    // The writer stops after writing everything submitted before this call.
    void close() const {
        if (channel_) request_close<Record>(*channel_);
    }

    // The writer writes what it holds now instead of at its next batch or
    // tick (its ticks and tests use it). Dropped when the queue is full: the
    // writer is busy writing then anyway.
    void flush_now() const {
        if (channel_) channel_->try_send(boost::asio::error::try_again, Record{});
    }

protected:
    std::shared_ptr<Queue<Record>> channel_;
};

}  // namespace tessary::observability
