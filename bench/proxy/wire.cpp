/*
 * Buffers socket bytes and picks HTTP/1.1 messages apart in place. Inbox keeps the unread bytes
 * between two offsets, and the parsing functions take views, so a head or a chunked body can be
 * examined without copying it first. ChunkedDecoder copies only body data out and keeps its state
 * between calls, so a body may be split at any byte. Views into an Inbox must be used before its
 * next fill, which may move or reallocate the bytes.
 */
#include "wire.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

namespace bench::wire {

namespace asio = boost::asio;

void Inbox::consume(std::size_t n) {
    start_ += n;
    // Once everything is read, both offsets return to the front, so the next read gets the whole
    // buffer without a memmove.
    if (start_ == end_) start_ = end_ = 0;
}

// Moves pending bytes to the front, or grows when they fill the buffer.
void Inbox::make_room() {
    if (end_ < bytes_.size()) return;
    if (start_ > 0) {
        std::memmove(bytes_.data(), bytes_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
        return;
    }
    bytes_.resize(bytes_.size() * 2);
}

asio::awaitable<bool> Inbox::fill(asio::ip::tcp::socket& socket) {
    make_room();
    boost::system::error_code ec;
    const auto n = co_await socket.async_read_some(asio::buffer(bytes_.data() + end_, bytes_.size() - end_),
                                                   asio::redirect_error(asio::use_awaitable, ec));
    // A failed read reports zero bytes, so pending data stays intact.
    end_ += n;
    co_return !ec && n > 0;
}

std::size_t head_end(std::string_view bytes) {
    const auto at = bytes.find("\r\n\r\n");
    return at == std::string_view::npos ? at : at + 4;
}

namespace {

bool equals_lower(std::string_view text, std::string_view lower) {
    return text.size() == lower.size() && std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::optional<std::string_view> field(std::string_view head, std::string_view name) {
    // Starting at the first line break skips the request or status line. The first matching field
    // wins, and the returned view points into `head`.
    for (auto at = head.find("\r\n"); at != std::string_view::npos;) {
        const auto start = at + 2;
        const auto end = head.find("\r\n", start);
        const auto line = head.substr(start, end == std::string_view::npos ? end : end - start);
        const auto colon = line.find(':');
        if (colon != std::string_view::npos && equals_lower(line.substr(0, colon), name)) {
            return trimmed(line.substr(colon + 1));
        }
        at = end;
    }
    return std::nullopt;
}

bool contains_token(std::string_view value, std::string_view lower_token) {
    for (std::size_t i = 0; i + lower_token.size() <= value.size(); ++i) {
        if (equals_lower(value.substr(i, lower_token.size()), lower_token)) return true;
    }
    return false;
}

std::optional<std::size_t> parse_number(std::string_view digits, int base) {
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, base);
    // A value too large for size_t also ends here, as from_chars reports it out of range.
    if (ec != std::errc{} || end == digits.data()) return std::nullopt;
    return n;
}

// For "5\r\nhello\r\n0\r\n\r\n" the states run Size, Data, DataEnd, Size, Trailer, Done, and 15 is
// returned. Bytes after the end stay uncounted, so the caller must keep whatever was not used and
// pass it again with the next bytes.
std::size_t ChunkedDecoder::feed(std::string_view in, std::string& out) {
    std::size_t used = 0;
    while (used < in.size() && state_ != State::Done && state_ != State::Failed) {
        const auto rest = in.substr(used);
        if (state_ == State::Data) {
            const auto n = std::min(remaining_, rest.size());
            out.append(rest.data(), n);
            used += n;
            remaining_ -= n;
            if (remaining_ == 0) state_ = State::DataEnd;
            continue;
        }
        const auto eol = rest.find("\r\n");
        if (eol == std::string_view::npos) break;
        const auto line = rest.substr(0, eol);
        used += eol + 2;
        if (state_ == State::DataEnd) {
            // Data must be followed directly by a line break: size 3 before "hello" leaves "lo"
            // here and fails.
            state_ = line.empty() ? State::Size : State::Failed;
        } else if (state_ == State::Trailer) {
            // Trailer fields are read past and dropped until the empty line.
            if (line.empty()) state_ = State::Done;
        } else {
            // Anything from a semicolon on is a chunk extension and is ignored: "1a;x=y" gives 26.
            const auto size = parse_number(line.substr(0, line.find(';')), 16);
            if (!size) {
                state_ = State::Failed;
            } else {
                remaining_ = *size;
                state_ = *size == 0 ? State::Trailer : State::Data;
            }
        }
    }
    return used;
}

void append_chunk(std::string& out, std::string_view data) {
    // A zero-size chunk would end the body early.
    if (data.empty()) return;
    fmt::format_to(std::back_inserter(out), "{:x}\r\n", data.size());
    out += data;
    out += "\r\n";
}

}  // namespace bench::wire
