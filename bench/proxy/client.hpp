// The load client's connection: requests prepared once as bytes, written in
// one write, answers read by a minimal reader into a reused buffer.
#pragma once

#include "wire.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace bench {

using Clock = std::chrono::steady_clock;

struct Target {
    std::string name;
    std::uint16_t port = 0;
};

struct Exchange {
    bool ok = false;
    unsigned status = 0;
    std::string_view body;  // de-chunked; valid until the connection's next exchange
    Clock::time_point sent;
    Clock::time_point first_byte;  // of the body
    Clock::time_point done;
};

// The bytes of a request as the benchmark sends it.
std::string prepared_request(std::string_view method, std::string_view path, std::string_view token,
                             std::string_view body);
// A Messages request (the path Claude clients call).
std::string messages_request(std::string_view token, std::string_view body);

// One keep-alive HTTP/1.1 connection, reopened after a failure.
class Connection {
public:
    Connection(const boost::asio::any_io_executor& ex, const Target& target) : socket_(ex), port_(target.port) {}

    // `on_first_byte` runs when the first bytes of the answer's body arrive.
    // `on_first_byte` is taken by value: a coroutine must not hold a reference
    // to the caller's temporary.
    boost::asio::awaitable<Exchange> exchange(const std::string& request, std::function<void()> on_first_byte = {});
    void close();

private:
    boost::asio::awaitable<bool> connect();
    boost::asio::awaitable<bool> read_answer(Exchange& x, const std::function<void()>& on_first_byte);
    boost::asio::awaitable<bool> read_sized(std::size_t size, Exchange& x, const std::function<void()>& on_first_byte);
    boost::asio::awaitable<bool> read_chunked(Exchange& x, const std::function<void()>& on_first_byte);
    boost::asio::awaitable<bool> read_to_end(Exchange& x, const std::function<void()>& on_first_byte);
    void note_body(Exchange& x, const std::function<void()>& on_first_byte);

    boost::asio::ip::tcp::socket socket_;
    std::uint16_t port_;
    wire::Inbox inbox_;
    wire::ChunkedDecoder chunks_;
    std::string body_;
};

}  // namespace bench
