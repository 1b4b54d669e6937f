// A streamed response body: a bounded channel of chunks between one producer
// task (a relay) and the connection that writes them. When the channel is
// full the producer waits, which is how a slow client slows the upstream read.
// When the client goes away the connection abandons the channel and the
// producer's next write returns false.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <memory>
#include <string>

namespace tessary::http {

class BodyChannel {
public:
    static constexpr std::size_t capacity = 64;
    // Bytes waiting for a slow client before the producer waits; one chunk
    // larger than this still goes in alone.
    static constexpr std::size_t byte_limit = 1024 * 1024;

    explicit BodyChannel(const boost::asio::any_io_executor& ex) : channel_(ex, capacity), room_(ex, 1) {}

    enum class Next { Chunk, End, Aborted };
    // Consumer side. Waits for the next chunk; End after the producer
    // finished, Aborted when the producer went away without finishing.
    boost::asio::awaitable<Next> receive(std::string& chunk);
    // Takes an already buffered chunk without waiting; false when none.
    bool try_receive(std::string& chunk, Next& next);
    // Consumer side: the client is gone. Releases a waiting producer and
    // makes every later write fail.
    void abandon();
    bool abandoned() const { return abandoned_.load(std::memory_order_acquire); }

private:
    friend class BodyWriter;
    using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

    using RoomSignal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

    boost::asio::awaitable<bool> send(std::string chunk, bool last);
    boost::asio::awaitable<void> wait_for_room();
    void taken(std::size_t bytes);
    void abort();

    Channel channel_;
    // Signalled by the consumer when the queued bytes fall to the limit.
    RoomSignal room_;
    std::atomic<std::size_t> queued_bytes_{0};
    std::atomic<bool> abandoned_{false};
};

// Producer handle (one producer per channel). Dropping it without finish()
// aborts the body: the connection closes without the final chunk, so the
// client sees a cut stream rather than a complete-looking one.
class BodyWriter {
public:
    BodyWriter() = default;
    explicit BodyWriter(std::shared_ptr<BodyChannel> channel) : channel_(std::move(channel)) {}
    BodyWriter(BodyWriter&&) noexcept = default;
    BodyWriter& operator=(BodyWriter&& other) noexcept;
    BodyWriter(const BodyWriter&) = delete;
    BodyWriter& operator=(const BodyWriter&) = delete;
    ~BodyWriter();

    // False when the client is gone (nothing more will be delivered).
    boost::asio::awaitable<bool> write(std::string chunk);
    // Ends the body normally.
    boost::asio::awaitable<void> finish();
    bool client_gone() const { return channel_ && channel_->abandoned(); }

private:
    std::shared_ptr<BodyChannel> channel_;
    bool finished_ = false;
};

}  // namespace tessary::http
