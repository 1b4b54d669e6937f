#include "http/body_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessary::http {
namespace {

// The producer's end-of-body marker travels as a message so that chunks
// buffered before it are still delivered (closing the channel would drop them).
const boost::system::error_code end_marker = boost::asio::error::eof;

BodyChannel::Next classify(const boost::system::error_code& ec) {
    if (!ec) return BodyChannel::Next::Chunk;
    if (ec == end_marker) return BodyChannel::Next::End;
    return BodyChannel::Next::Aborted;
}

}  // namespace

boost::asio::awaitable<BodyChannel::Next> BodyChannel::receive(std::string& chunk) {
    auto [ec, data] = co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    chunk = std::move(data);
    taken(chunk.size());
    co_return classify(ec);
}

bool BodyChannel::try_receive(std::string& chunk, Next& next) {
    const bool got = channel_.try_receive([&](boost::system::error_code ec, std::string data) {
        chunk = std::move(data);
        next = classify(ec);
    });
    if (got) taken(chunk.size());
    return got;
}

void BodyChannel::taken(std::size_t bytes) {
    const auto before = queued_bytes_.fetch_sub(bytes, std::memory_order_acq_rel);
    // A signal already pending is enough: the producer re-checks the count.
    if (before > byte_limit && before - bytes <= byte_limit) room_.try_send(boost::system::error_code{});
}

boost::asio::awaitable<void> BodyChannel::wait_for_room() {
    while (queued_bytes_.load(std::memory_order_acquire) > byte_limit && !abandoned()) {
        auto [ec] = co_await room_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) co_return;
    }
}

void BodyChannel::abandon() {
    if (abandoned_.exchange(true, std::memory_order_acq_rel)) return;
    // There is one producer, so at most one write is in flight: release it if
    // it waits on a full buffer, empty the buffer so a write racing with us
    // completes instead of waiting, then refuse everything after.
    channel_.cancel();
    while (channel_.try_receive([](boost::system::error_code, std::string) {})) {
    }
    channel_.close();
    room_.cancel();
    room_.close();
}

boost::asio::awaitable<bool> BodyChannel::send(std::string chunk, bool last) {
    if (abandoned()) co_return false;
    co_await wait_for_room();
    if (abandoned()) co_return false;
    queued_bytes_.fetch_add(chunk.size(), std::memory_order_acq_rel);
    auto [ec] = co_await channel_.async_send(last ? end_marker : boost::system::error_code{}, std::move(chunk),
                                             boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !ec && !abandoned();
}

void BodyChannel::abort() {
    channel_.close();
}

BodyWriter& BodyWriter::operator=(BodyWriter&& other) noexcept {
    if (this != &other) {
        if (channel_ && !finished_) channel_->abort();
        channel_ = std::move(other.channel_);
        finished_ = other.finished_;
    }
    return *this;
}

BodyWriter::~BodyWriter() {
    if (channel_ && !finished_) channel_->abort();
}

boost::asio::awaitable<bool> BodyWriter::write(std::string chunk) {
    if (!channel_ || finished_) co_return false;
    co_return co_await channel_->send(std::move(chunk), false);
}

boost::asio::awaitable<void> BodyWriter::finish() {
    if (!channel_ || finished_) co_return;
    finished_ = true;
    co_await channel_->send({}, true);
}

}  // namespace tessary::http
