// The server's request reading: a Beast request_parser set up as a server
// connection sets it up (the server's header limit, no body limit until the
// head is known, then the route's limit; chunked bodies decoded), fed from a
// buffer in pieces of an input-chosen size as socket reads would deliver
// them. The head then goes through the helpers handlers read it with.
#include "http/extract.hpp"
#include "http/message.hpp"
#include "http/server.hpp"
#include "support.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>

namespace {

namespace bhttp = boost::beast::http;
using namespace tessary;

using Parser = bhttp::request_parser<bhttp::string_body>;

// The head as handlers see it (the server's own conversion is private to it).
http::Request to_request(const bhttp::request<bhttp::string_body>& msg) {
    http::Request req;
    req.method_text = std::string(msg.method_string());
    req.method = http::parse_method(req.method_text);
    req.target = std::string(msg.target());
    req.version = msg.version() == 10 ? 10 : 11;
    for (const auto& field : msg) req.headers.add(std::string(field.name_string()), std::string(field.value()));
    return req;
}

void read_head_like_a_handler(const http::Request& req) {
    (void)req.path();
    (void)http::has_json_content_type(req);
    (void)http::is_valid_header_value(req.target);
    try {
        (void)http::query(req);
    } catch (const http::Rejection&) {
    }
}

// Appends the next piece of the wire to the buffer; false at the end.
bool receive(boost::beast::flat_buffer& buffer, std::string_view& wire, std::size_t piece) {
    if (wire.empty()) return false;
    const auto n = std::min(piece, wire.size());
    auto room = buffer.prepare(n);
    std::memcpy(room.data(), wire.data(), n);
    buffer.commit(n);
    wire.remove_prefix(n);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::size_t route_limit = input.ConsumeBool() ? 64 : http::ServerOptions{}.body_limit;
    const auto piece = input.ConsumeIntegralInRange<std::size_t>(1, 2048);
    const std::string bytes = input.ConsumeRemainingBytesAsString();
    std::string_view wire = bytes;

    Parser parser;
    parser.header_limit(http::ServerOptions{}.header_limit);
    parser.body_limit(boost::none);
    parser.eager(false);  // as async_read_header reads
    boost::beast::flat_buffer buffer;
    boost::beast::error_code ec;
    bool head_seen = false;
    while (!parser.is_done()) {
        // As Beast's reads do: read when the buffer is empty or the parser
        // can take nothing more from what it holds.
        const std::size_t used = buffer.size() > 0 ? parser.put(buffer.data(), ec) : 0;
        buffer.consume(used);
        if (ec && ec != bhttp::error::need_more) break;
        if (parser.is_header_done() && !head_seen) {
            head_seen = true;
            read_head_like_a_handler(to_request(parser.get()));
            const auto length = parser.content_length();
            if (length && *length > route_limit) return 0;
            parser.body_limit(route_limit);
            parser.eager(true);  // as async_read reads the body
        }
        if (parser.is_done()) break;
        if (used == 0 || buffer.size() == 0 || ec == bhttp::error::need_more) {
            ec = {};
            if (receive(buffer, wire, piece)) continue;
            // The client closed: before any byte that is a plain end of stream.
            if (parser.got_some()) parser.put_eof(ec);
            break;
        }
    }
    if (!ec && parser.is_done()) {
        const auto& msg = parser.get();
        // A body the parser accepted respects the limit it was given.
        fuzz::check(msg.body().size() <= route_limit);
        (void)msg.keep_alive();
    }
    return 0;
}
