// The little of HTTP/1.1 the benchmark's own client and mock need: a read
// buffer over a socket, head fields, chunked bodies. Kept minimal so that
// neither side costs more than the proxies it measures.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bench::wire {

// Bytes read from a socket and not yet consumed.
class Inbox {
public:
    explicit Inbox(std::size_t capacity = 64 * 1024) : bytes_(capacity) {}

    std::string_view pending() const { return {bytes_.data() + start_, end_ - start_}; }
    void consume(std::size_t n);
    // Reads at least one more byte; false on end of stream or error.
    boost::asio::awaitable<bool> fill(boost::asio::ip::tcp::socket& socket);
    void clear() { start_ = end_ = 0; }

private:
    void make_room();

    std::vector<char> bytes_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

// Offset just past the blank line ending the head, or npos.
std::size_t head_end(std::string_view bytes);
// The value of field `name` (lower case) in `head`, matched case-insensitively.
std::optional<std::string_view> field(std::string_view head, std::string_view name);
bool contains_token(std::string_view value, std::string_view lower_token);
std::optional<std::size_t> parse_number(std::string_view digits, int base = 10);

// Decodes a chunked body as its bytes arrive.
class ChunkedDecoder {
public:
    // Appends the data of `in` to `out`; returns how much of `in` was used
    // (an incomplete size line waits for more bytes).
    std::size_t feed(std::string_view in, std::string& out);
    bool done() const { return state_ == State::Done; }
    bool failed() const { return state_ == State::Failed; }
    void reset() { *this = {}; }

private:
    enum class State { Size, Data, DataEnd, Trailer, Done, Failed };
    State state_ = State::Size;
    std::size_t remaining_ = 0;
};

// `data` as one chunk (nothing for empty data).
void append_chunk(std::string& out, std::string_view data);
inline constexpr std::string_view last_chunk = "0\r\n\r\n";

}  // namespace bench::wire
