/*
 * Drives one HTTP request as coroutines: start merges the headers and repeats exchange until an
 * answer is no redirect it may follow, then read_chunk hands out that answer's body piece by
 * piece. Within exchange, a connection comes from the pool or from open, and send_and_read_head
 * leaves the parsed head in parser_, which status, headers and the body calls read, so they need a
 * start that succeeded. A body that ends, fails or is abandoned sets finished_ and gives up
 * connection_, so the body code must check finished_ before it touches the connection.
 */
#include "http/client_transfer.hpp"

#include "http/percent.hpp"
#include "http/socket_write.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include <algorithm>
#include <array>
#include <type_traits>

namespace tessary::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Kind = ClientError::Kind;

// A failed operation yields its error code as a value instead of throwing, so the code below can
// sort stale connections, timeouts and ends of body itself.
constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr int max_redirects = 10;
constexpr std::size_t max_chunk_bytes = 16 * 1024;
// Under TLS an event stream's read waits, often for seconds, holding its
// chunk: small, so that thousands of open streams stay small.
constexpr std::size_t stream_chunk_bytes = 4 * 1024;
// A redirect's own body is read away to keep its connection; a longer one
// costs less as a new connection.
constexpr std::size_t max_discarded_bytes = 64 * 1024;
// Vendors behind CDNs send long cookie and policy headers.
constexpr std::uint32_t max_head_bytes = 100 * 1024;

bool is_redirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Headers the client frames itself, or that would make the server wait.
bool is_framing_header(std::string_view name) {
    return iequals(name, "content-length") || iequals(name, "transfer-encoding") || iequals(name, "expect");
}

// The header may list several tokens, compared without case: "keep-alive, Close" counts as close.
bool says_close(std::string_view connection) { return bhttp::token_list{connection}.exists("close"); }

// What a server does to a keep-alive connection it closed while idle.
bool is_closed_connection(const error_code& ec) {
    return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::broken_pipe || ec == asio::ssl::error::stream_truncated;
}

// Zero or a negative timeout means no limit: time_point::max() loses to a real deadline in the
// std::min in open.
Clock::time_point deadline_after(std::chrono::milliseconds timeout) {
    return timeout.count() > 0 ? Clock::now() + timeout : Clock::time_point::max();
}

std::string timeout_text(const ClientSettings& settings) {
    return std::to_string(settings.total_timeout.count()) + " ms";
}

}  // namespace

Transfer::Transfer(std::shared_ptr<ClientPool> pool, std::shared_ptr<const ClientSettings> settings,
                   ClientRequest request)
    : pool_(std::move(pool)), settings_(std::move(settings)), request_(std::move(request)) {}

Transfer::~Transfer() = default;

asio::awaitable<std::optional<ClientError>> Transfer::start() {
    // The shared pointer keeps this URL alive across the awaits below, even when the thread's
    // cache reuses its slot meanwhile.
    auto url = cached_client_url(request_.url);
    if (!url) co_return ClientError{Kind::BadUrl, "not an absolute http:// or https:// URL"};
    prepare_headers();
    // Set once for the whole transfer: redirects, a retry and the reading of the body all draw on
    // the same time.
    deadline_ = deadline_after(settings_->total_timeout);
    for (int redirects = 0;; ++redirects) {
        auto failure = co_await exchange(*url);
        if (failure) co_return failure;
        auto next = same_origin_redirect(*url);
        if (!next) {
            // The final answer has begun: nothing sends the body again, and a
            // stream would hold it for as long as it runs.
            std::string().swap(request_.body);
            co_return std::nullopt;
        }
        // Ten redirects are followed; the eleventh redirect answer arrives with the counter at 10
        // and ends in an error.
        if (redirects == max_redirects) {
            abandon();
            co_return ClientError{Kind::TooManyRedirects, "more than " + std::to_string(max_redirects) +
                                                              " redirects from " + where_};
        }
        // Must come before the next exchange, which replaces the parser and the connection this
        // body is read with. The old status can still be read afterwards.
        co_await discard_body();
        follow_redirect(status());
        url = std::make_shared<const ClientUrl>(std::move(*next));
    }
}

unsigned Transfer::status() const { return parser_->get().result_int(); }

// Uses add, not set, because a field such as Set-Cookie may occur several times.
Headers Transfer::headers() const {
    Headers out;
    const auto& fields = parser_->get().base();
    for (const auto& field : fields) out.add(std::string(field.name_string()), std::string(field.value()));
    return out;
}

// The user agent, then the defaults, then the request's own, each replacing
// the earlier by name.
void Transfer::prepare_headers() {
    Headers merged;
    merged.reserve(2 + settings_->default_headers.size() + request_.headers.size());
    if (!settings_->user_agent.empty()) merged.set("User-Agent", settings_->user_agent);
    merged.set("Accept", "*/*");
    for (const auto& [name, value] : settings_->default_headers) merged.set(name, value);
    for (const auto& [name, value] : request_.headers) merged.set(name, value);
    // A form takes the place of any body the request came with.
    if (request_.form) {
        request_.body = form_encode(*request_.form);
        if (!merged.contains("content-type")) merged.set("Content-Type", "application/x-www-form-urlencoded");
    }
    // Anything else would let a value end the head early.
    merged.remove_if([](const Headers::Entry& e) {
        return is_framing_header(e.first) || !is_valid_header_name(e.first) || !is_valid_header_value(e.second);
    });
    // Read from the merged headers, so either the defaults or the request can turn reuse off.
    keep_alive_ = !says_close(merged.get("connection").value_or(""));
    request_.headers = std::move(merged);
}

// POST, PUT and PATCH without a body still announce Content-Length: 0. HEAD sends no body even if
// one is set, and other methods send one only when it is not empty.
bool Transfer::sends_body() const {
    const auto& method = request_.method;
    if (method == "HEAD") return false;
    return !request_.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
}

// Composed anew for each exchange, since a redirect can change the method, target and body, but
// shared by both attempts of one exchange. The proxy's credentials go into this head only in
// absolute form.
std::string Transfer::compose_head(const ClientUrl& url, const ClientRoute& route) const {
    std::string head;
    head.reserve(256 + request_.headers.size() * 64);
    head.append(request_.method).append(" ").append(route.absolute_form() ? url.absolute : url.target);
    head.append(" HTTP/1.1\r\n");
    if (!request_.headers.contains("host")) head.append("Host: ").append(url.host_header).append("\r\n");
    for (const auto& [name, value] : request_.headers) head.append(name).append(": ").append(value).append("\r\n");
    if (sends_body()) head.append("Content-Length: ").append(std::to_string(request_.body.size())).append("\r\n");
    if (route.absolute_form() && !route.proxy->authorization.empty()) {
        head.append("Proxy-Authorization: ").append(route.proxy->authorization).append("\r\n");
    }
    head.append("\r\n");
    return head;
}

// Gives a direct route when the host is exempt or no proxy applies, and none when the proxy URL
// cannot be parsed. The latter becomes an error in exchange, not a silent direct connection.
std::optional<ClientRoute> Transfer::route_for(const ClientUrl& url) const {
    ClientRoute route{url.origin, std::nullopt};
    const auto& proxy = settings_->proxy;
    if (is_exempt_from_proxy(proxy.no_proxy, url.origin.host)) return route;
    const auto proxy_url = proxy_for(proxy, url.absolute);
    if (proxy_url.empty()) return route;
    route.proxy = parse_proxy_url(proxy_url);
    if (!route.proxy) return std::nullopt;
    return route;
}

asio::awaitable<std::optional<ClientError>> Transfer::exchange(const ClientUrl& url) {
    where_ = url.origin.authority();
    finished_ = false;
    const auto route = route_for(url);
    if (!route) co_return ClientError{Kind::BadUrl, "the proxy for " + where_ + " is not an http:// URL"};
    const auto head = compose_head(url, *route);
    // A reused connection the server has closed gets one retry on a new one.
    for (int attempt = 0;; ++attempt) {
        // Only the first attempt may take a parked connection. The second has reused false, so it
        // cannot come back stale and the loop ends there.
        connection_ = attempt == 0 ? pool_->take_idle(route->pool_key()) : nullptr;
        const bool reused = connection_ != nullptr;
        if (!reused) {
            if (auto failure = co_await open(*route)) co_return failure;
        }
        // Replaces the connect deadline set in open, or arms a connection that park had disarmed.
        connection_->arm(deadline_);
        auto outcome = co_await send_and_read_head(head, reused);
        if (!outcome.failure) co_return std::nullopt;
        connection_->close();
        connection_.reset();
        if (!outcome.stale) co_return outcome.failure;
    }
}

asio::awaitable<std::optional<ClientError>> Transfer::open(const ClientRoute& route) {
    asio::ssl::context* tls = nullptr;
    if (route.origin.https) {
        tls = pool_->tls_context(settings_->ca_file);
        if (!tls) co_return ClientError{Kind::Tls, "cannot read the CA file " + settings_->ca_file};
    }
    connection_ = std::make_shared<ClientConnection>(pool_->executor(), route.pool_key());
    // Connecting has its own limit but stays within the transfer's: with 5 s allowed to connect
    // and 2 s left overall, it gets 2 s.
    connection_->arm(std::min(deadline_after(settings_->connect_timeout), deadline_));
    auto failure = co_await connection_->establish(route, tls);
    if (failure) connection_.reset();
    co_return failure;
}

// The buffers only refer to the head and the body, so both must stay in place and unchanged until
// the write has ended.
asio::awaitable<Transfer::Attempt> Transfer::send_and_read_head(const std::string& head, bool reused) {
    // Head and body in one write: no round trip, no Expect.
    const std::string_view body = sends_body() ? std::string_view(request_.body) : std::string_view();
    const std::array<asio::const_buffer, 2> request{asio::buffer(head), asio::buffer(body)};
    auto writing = connection_->on_stream([&](auto& stream) {
        if constexpr (std::is_same_v<std::decay_t<decltype(stream)>, asio::ip::tcp::socket>) {
            return write_all(stream, stream, request);
        } else {
            return asio::async_write(stream, request, WholeWrite{}, as_tuple_awaitable);
        }
    });
    auto [write_error, written] = co_await std::move(writing);
    if (write_error) co_return failed_before_answer(write_error, reused, true);
    connection_->reserve_read_buffer();
    // Interim answers (100 Continue, 103 Early Hints) come before the real one.
    do {
        // A Beast parser handles a single message, so each head needs a new one. Bytes already
        // read beyond an interim head stay in the connection's buffer for the next parser.
        reset_parser();
        auto reading = connection_->on_stream([&](auto& stream) {
            return bhttp::async_read_header(stream, connection_->buffer(), *parser_, as_tuple_awaitable);
        });
        auto [read_error, read] = co_await std::move(reading);
        // Once part of this head has arrived, the failure no longer counts as stale, so the
        // request is not sent a second time.
        if (read_error) co_return failed_before_answer(read_error, reused && !parser_->got_some(), false);
    } while (status() >= 100 && status() < 200 && status() != 101);
    // An answer without a body, such as a 204 or one to HEAD, is complete here, and its connection
    // is parked or closed before start returns.
    if (parser_->is_done()) finish_body();
    co_return Attempt{};
}

// The deadline is checked first, so that a timeout is not retried as a stale connection. A
// connection reset, for example, comes back stale on a reused connection but as a plain failure on
// a new one.
Transfer::Attempt Transfer::failed_before_answer(const error_code& ec, bool reused, bool sending) const {
    if (connection_->expired()) return {ClientError{Kind::Timeout, "no answer from " + where_ + " within " + timeout_text(*settings_)}};
    if (reused && is_closed_connection(ec)) return {ClientError{Kind::Other, ec.message()}, true};
    if (ec == bhttp::error::end_of_stream) return {ClientError{Kind::Other, where_ + " closed the connection without answering"}};
    const std::string doing = sending ? "sending the request to " : "reading the answer from ";
    return {ClientError{Kind::Other, doing + where_ + " failed: " + ec.message()}};
}

void Transfer::reset_parser() {
    parser_.emplace();
    parser_->header_limit(max_head_bytes);
    // Beast's default limit would fail large answers; here the body passes through in chunks and
    // is not held whole.
    parser_->body_limit(boost::none);
    // An answer to HEAD may state a Content-Length yet carry no body; without skip the parser
    // would wait for those bytes.
    if (request_.method == "HEAD") parser_->skip(true);
}

std::optional<ClientUrl> Transfer::same_origin_redirect(const ClientUrl& current) const {
    if (!is_redirect(status())) return std::nullopt;
    const auto& fields = parser_->get().base();
    const auto location = fields.find(bhttp::field::location);
    if (location == fields.end()) return std::nullopt;
    auto next = resolve_location(current.absolute, location->value());
    // Another origin must not get this request's credentials: its answer is the redirect itself.
    if (!next || next->origin != current.origin) return std::nullopt;
    return next;
}

void Transfer::follow_redirect(unsigned status) {
    auto& method = request_.method;
    // 303 turns every method but HEAD into GET, while 301 and 302 do so only for POST. 307 and 308
    // keep method and body, so a redirected POST is posted again.
    const bool becomes_get = status == 303 ? method != "HEAD" : (status == 301 || status == 302) && method == "POST";
    if (!becomes_get) return;
    method = "GET";
    request_.body.clear();
}

asio::awaitable<void> Transfer::discard_body() {
    std::size_t discarded = 0;
    // Checked between chunks, so the total may pass the limit: after four full chunks of 16384
    // bytes the count is exactly 65536 and a fifth is still read.
    while (discarded <= max_discarded_bytes) {
        auto chunk = co_await read_chunk();
        if (!chunk.bytes) break;
        discarded += chunk.bytes->size();
    }
    // If the body was read to its end, the connection is already given up and this closes nothing;
    // otherwise it closes a connection with unread bytes.
    abandon();
}

// With 20000 bytes left by Content-Length, the chunks hold up to 16384 and then 3616 bytes.
// Without a known length, as in a chunked event stream, the size is 4096.
std::size_t Transfer::chunk_capacity() const {
    const auto remaining = parser_->content_length_remaining();
    return remaining ? static_cast<std::size_t>(std::min<std::uint64_t>(*remaining, max_chunk_bytes)) : stream_chunk_bytes;
}

// Returns as soon as there are body bytes, trying the buffer before the socket. A round that
// yields none, such as a read of chunk framing alone, goes on to the next. An end or failure met
// together with bytes shows only in the following call, which skips the loop.
asio::awaitable<BodyChunk> Transfer::read_chunk() {
    while (!finished_) {
        if (auto bytes = parse_buffered()) co_return BodyChunk{std::move(*bytes), std::nullopt};
        // The buffered bytes may have ended the body without adding to it; connection_ is then
        // null and must not be used below.
        if (finished_) break;
        // The chunk is allocated once bytes are there: an event stream waits
        // between events, often for seconds.
        co_await connection_->wait_for_bytes();
        std::string chunk = body_target(chunk_capacity());
        auto reading = connection_->on_stream([&](auto& stream) {
            return bhttp::async_read_some(stream, connection_->buffer(), *parser_, as_tuple_awaitable);
        });
        auto [ec, read] = co_await std::move(reading);
        // Servers that end a body by closing often skip TLS's close_notify.
        if (ec == asio::ssl::error::stream_truncated) parser_->put_eof(ec);
        // put_eof clears the error only where closing is what ends the body. With a Content-Length
        // not reached or chunks unfinished it sets partial_message, which take_body records as a
        // failure.
        if (auto bytes = take_body(chunk, ec)) co_return BodyChunk{std::move(*bytes), std::nullopt};
    }
    co_return BodyChunk{std::nullopt, body_error_};
}

// What the bytes already read hold of the body, without a read: nothing when
// the parser needs more from the socket.
std::optional<std::string> Transfer::parse_buffered() {
    auto& buffer = connection_->buffer();
    if (buffer.size() == 0) return std::nullopt;
    // The body is never longer than the bytes that carry it.
    std::string chunk = body_target(std::min(chunk_capacity(), buffer.size()));
    error_code ec;
    std::size_t used = 0;
    do {  // a chunk's size line may come before its first byte
        // The parser lowers body.size as it writes, so a size still equal to the chunk's means no
        // body byte yet. The loop stops at the first one, leaving the rest in the buffer for the
        // next call.
        used = parser_->put(buffer.data(), ec);
        buffer.consume(used);
    } while (!ec && used > 0 && buffer.size() > 0 && !parser_->is_done() &&
             parser_->get().body().size == chunk.size());
    // Here need_more only says that the buffer ran dry; read_chunk then reads from the socket.
    if (ec == bhttp::error::need_more) ec = {};
    return take_body(chunk, ec);
}

std::string Transfer::body_target(std::size_t size) {
    std::string chunk(size, '\0');
    auto& body = parser_->get().body();
    body.data = chunk.data();
    body.size = chunk.size();
    body.more = true;
    return chunk;
}

std::optional<std::string> Transfer::take_body(std::string& chunk, error_code ec) {
    // need_buffer means the chunk is full, not that the body is broken.
    if (ec == bhttp::error::need_buffer) ec = {};
    // If 4000 of 4096 bytes are still free, 96 were written; the string is cut to 96 and, being
    // under a quarter full, asked to give back its spare memory.
    const auto got = chunk.size() - parser_->get().body().size;
    if (ec) {
        // Bytes written before the failure are still returned below; the error waits in
        // body_error_ for the next read_chunk.
        fail_body(ec);
    } else if (parser_->is_done()) {
        finish_body();
    }
    if (got == 0) return std::nullopt;
    chunk.resize(got);
    // Small events would otherwise each hold a whole chunk's allocation.
    if (got < chunk.capacity() / 4) chunk.shrink_to_fit();
    return std::move(chunk);
}

void Transfer::finish_body() {
    finished_ = true;
    // Both sides must agree to keep the connection, and the buffer must be empty: leftover bytes
    // would be taken for the start of the next request's answer.
    const bool reusable = keep_alive_ && parser_->keep_alive() && connection_->buffer().size() == 0;
    if (reusable) {
        pool_->park(std::move(connection_));
    } else {
        connection_->close();
    }
    connection_.reset();
}

void Transfer::fail_body(const error_code& ec) {
    // Has to come before abandon, which drops the connection that is asked here whether its
    // deadline passed.
    body_error_ = connection_->expired()
                      ? ClientError{Kind::Timeout, "the answer from " + where_ + " took longer than " + timeout_text(*settings_)}
                      : ClientError{Kind::BodyBroken, "the answer from " + where_ + " broke off: " + ec.message()};
    abandon();
}

// May be called repeatedly or after the end of the body: without a connection it only sets
// finished_.
void Transfer::abandon() {
    finished_ = true;
    if (!connection_) return;
    connection_->close();
    connection_.reset();
}

}  // namespace tessary::http
