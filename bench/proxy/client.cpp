/*
 * Sends prepared request bytes over one reusable loopback connection and times the answer.
 * exchange() connects if needed, writes the request and hands over to read_answer(), which parses
 * the head and picks one of three body readers: by length, by chunks or until the server closes.
 * The readers take bytes from inbox_, append the body to body_ and report its first bytes through
 * note_body(). Both buffers belong to the connection, so only one exchange may run at a time. A
 * failed exchange closes the socket, and the next one reconnects.
 */
#include "client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

namespace bench {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Content-Length is written even for an empty body, as 0, while Content-Type appears only with a
// body. Nothing is escaped, so the arguments must not contain line breaks.
std::string prepared_request(std::string_view method, std::string_view path, std::string_view token,
                             std::string_view body) {
    std::string out = fmt::format(
        "{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nx-api-key: {}\r\nanthropic-version: 2023-06-01\r\n", method, path,
        token);
    if (!body.empty()) out += "Content-Type: application/json\r\n";
    fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n\r\n", body.size());
    out += body;
    return out;
}

std::string messages_request(std::string_view token, std::string_view body) {
    return prepared_request("POST", "/v1/messages?beta=true", token, body);
}

void Connection::close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
    // Leftover bytes belong to the old connection; kept, they would be read as the start of the
    // next connection's first answer.
    inbox_.clear();
}

asio::awaitable<bool> Connection::connect() {
    boost::system::error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port_);
    co_await socket_.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    // Sends small requests at once instead of holding them for an acknowledgement. A failure here
    // counts as a failed connect.
    if (!ec) socket_.set_option(tcp::no_delay(true), ec);
    co_return !ec;
}

// `request` is held by reference across suspensions, so the caller has to keep it alive until the
// exchange is done.
asio::awaitable<Exchange> Connection::exchange(const std::string& request, std::function<void()> on_first_byte) {
    Exchange x;
    // Ends the life of the previous Exchange's body view.
    body_.clear();
    if (!socket_.is_open()) {
        auto connecting = connect();
        if (!co_await std::move(connecting)) {
            close();
            co_return x;
        }
    }
    // Stamped after connecting, so the measured time leaves out the handshake.
    x.sent = Clock::now();
    boost::system::error_code ec;
    co_await asio::async_write(socket_, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
    auto reading = read_answer(x, on_first_byte);
    // The awaitable starts only when awaited, so after a write error no answer is read. ok means
    // that the answer came whole, whatever its status: a complete 404 is ok too.
    x.ok = !ec && co_await std::move(reading);
    x.done = Clock::now();
    x.body = body_;  // a broken answer's part, for the report
    if (!x.ok) close();
    co_return x;
}

asio::awaitable<bool> Connection::read_answer(Exchange& x, const std::function<void()>& on_first_byte) {
    std::size_t end;
    while ((end = wire::head_end(inbox_.pending())) == std::string_view::npos) {
        auto filling = inbox_.fill(socket_);
        if (!co_await std::move(filling)) co_return false;
    }
    const auto head = inbox_.pending().substr(0, end);
    // "HTTP/1.1 200 OK"
    x.status = head.size() > 12 ? static_cast<unsigned>(wire::parse_number(head.substr(9, 3)).value_or(0)) : 0;
    const auto length = wire::field(head, "content-length");
    const auto encoding = wire::field(head, "transfer-encoding");
    const auto connection = wire::field(head, "connection");
    const bool keep_alive = !(connection && wire::contains_token(*connection, "close"));
    // These statuses carry no body whatever the headers say. A status that could not be read is 0
    // and lands here too.
    const bool bodiless = x.status < 200 || x.status == 204 || x.status == 304;
    const bool chunked = encoding && wire::contains_token(*encoding, "chunked");
    const std::size_t size = length ? wire::parse_number(*length).value_or(0) : 0;
    // Only now, because head and the fields cut from it are views into the inbox.
    inbox_.consume(end);
    bool whole = true;
    if (bodiless) {
        whole = true;
    } else if (chunked) {
        auto reading = read_chunked(x, on_first_byte);
        whole = co_await std::move(reading);
    } else if (length) {
        auto reading = read_sized(size, x, on_first_byte);
        whole = co_await std::move(reading);
    } else {
        auto reading = read_to_end(x, on_first_byte);
        whole = co_await std::move(reading);
        co_return whole;  // the connection is spent either way
    }
    // The server announced that it will close, so the next exchange must open a new connection. A
    // broken answer is closed by exchange() instead.
    if (whole && !keep_alive) close();
    co_return whole;
}

void Connection::note_body(Exchange& x, const std::function<void()>& on_first_byte) {
    // A default time point means not yet stamped, so the callback runs at most once per exchange,
    // and not at all for an empty body.
    if (body_.empty() || x.first_byte != Clock::time_point{}) return;
    x.first_byte = Clock::now();
    if (on_first_byte) on_first_byte();
}

asio::awaitable<bool> Connection::read_sized(std::size_t size, Exchange& x,
                                             const std::function<void()>& on_first_byte) {
    for (;;) {
        const auto pending = inbox_.pending();
        // Takes no more than the body still lacks: with size 1000, 600 read and 700 pending, 400
        // are taken and 300 stay in the inbox.
        const auto n = std::min(size - body_.size(), pending.size());
        body_.append(pending.data(), n);
        inbox_.consume(n);
        note_body(x, on_first_byte);
        // Checked before filling, so a size of 0 or a body that came with the head returns without
        // waiting for the socket.
        if (body_.size() == size) co_return true;
        auto filling = inbox_.fill(socket_);
        if (!co_await std::move(filling)) co_return false;
    }
}

asio::awaitable<bool> Connection::read_chunked(Exchange& x, const std::function<void()>& on_first_byte) {
    // The decoder is a member and would otherwise carry its state over from the previous answer.
    chunks_.reset();
    for (;;) {
        // feed() appends the decoded bytes to body_ and returns how many raw bytes it used up.
        inbox_.consume(chunks_.feed(inbox_.pending(), body_));
        note_body(x, on_first_byte);
        if (chunks_.done()) co_return true;
        if (chunks_.failed()) co_return false;
        auto filling = inbox_.fill(socket_);
        if (!co_await std::move(filling)) co_return false;
    }
}

// An answer without length ends when the server closes.
asio::awaitable<bool> Connection::read_to_end(Exchange& x, const std::function<void()>& on_first_byte) {
    for (;;) {
        const auto pending = inbox_.pending();
        body_.append(pending.data(), pending.size());
        inbox_.consume(pending.size());
        note_body(x, on_first_byte);
        auto filling = inbox_.fill(socket_);
        if (!co_await std::move(filling)) break;
    }
    // Closed here so that the next exchange sees a closed socket and reconnects.
    close();
    co_return true;
}

}  // namespace bench
