// Writing to a TCP socket with as few system calls and event-loop trips as
// the bytes allow.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <limits>
#include <tuple>

namespace tessary::http {

// A completion condition for asio::async_write that offers the socket all
// that is left in each call. Asio's default hands over at most 64 KiB a
// call, so a 200 KB request body took four sendmsg calls where one does.
struct WholeWrite {
    std::size_t operator()(const boost::system::error_code& ec, std::size_t) const {
        return ec ? 0 : std::numeric_limits<std::size_t>::max();
    }
};

// Hands `buffers` to a non-blocking `socket` at once; returns the bytes it
// took (0 when it would block, or when the socket is in blocking mode, where
// a send could stall the loop). `ec` is set only by a real failure.
template <class Buffers>
std::size_t write_now(boost::asio::ip::tcp::socket& socket, const Buffers& buffers, boost::system::error_code& ec) {
    if (!socket.non_blocking()) return 0;
    const std::size_t n = socket.write_some(buffers, ec);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) ec = {};
    return ec ? 0 : n;
}

// Writes all of `buffers`: what `socket` takes at once goes out without a
// trip through the event loop (an asynchronous write that completes at once
// still waits for the loop's next round), the rest through `stream`, whose
// own time-outs then apply. `socket` is the stream's TCP socket.
template <class AsyncStream, class Buffers>
boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> write_all(
    AsyncStream& stream, boost::asio::ip::tcp::socket& socket, const Buffers& buffers) {
    boost::system::error_code ec;
    const std::size_t total = boost::asio::buffer_size(buffers);
    const std::size_t sent = write_now(socket, buffers, ec);
    if (ec || sent == total) co_return std::tuple{ec, sent};
    boost::beast::buffers_suffix<Buffers> rest(buffers);
    rest.consume(sent);
    auto [rest_ec, rest_sent] = co_await boost::asio::async_write(
        stream, rest, WholeWrite{}, boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return std::tuple{rest_ec, sent + rest_sent};
}

}  // namespace tessary::http
