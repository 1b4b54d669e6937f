#include "http/server.hpp"

#include "core/descriptors.hpp"
#include "core/log.hpp"
#include "http/errors.hpp"
#include "http/loop_assigner.hpp"
#include "http/socket_write.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/range/iterator_range.hpp>

#include <array>
#include <charconv>

namespace tessary::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

const core::log::Logger log{"tessary_lib::http::server"};

constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t max_coalesced_bytes = 64 * 1024;
constexpr std::size_t linger_drain_limit = 8 * 1024 * 1024;
constexpr std::chrono::seconds linger_timeout{2};

bool status_has_no_body(unsigned status) { return status < 200 || status == 204 || status == 304; }

// Headers the server writes itself.
bool is_framing_header(std::string_view name) {
    return iequals(name, "content-length") || iequals(name, "transfer-encoding") || iequals(name, "connection");
}

void append_status_line(std::string& out, unsigned version, unsigned status) {
    out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    out += std::to_string(status);
    out += ' ';
    out += reason_phrase(status);
    out += "\r\n";
}

// Length: the fixed body's size; Declared: the stream's declared length.
enum class Framing { Length, Declared, Chunked, CloseDelimited };

std::string serialize_head(const Response& res, unsigned version, bool keep_alive, Framing framing) {
    std::string head;
    head.reserve(256);
    append_status_line(head, version, res.status);
    for (const auto& [name, value] : res.headers) {
        if (is_framing_header(name) || !is_valid_header_name(name) || !is_valid_header_value(value)) continue;
        head.append(name).append(": ").append(value).append("\r\n");
    }
    if (!keep_alive) {
        head += "connection: close\r\n";
    } else if (version == 10) {
        head += "connection: keep-alive\r\n";
    }
    if (framing == Framing::Chunked) {
        head += "transfer-encoding: chunked\r\n";
    } else if (framing != Framing::CloseDelimited && !status_has_no_body(res.status)) {
        const std::uint64_t length = framing == Framing::Declared ? *res.stream_length : res.body.size();
        head += "content-length: ";
        head += std::to_string(length);
        head += "\r\n";
    }
    head += "\r\n";
    return head;
}

void append_chunk(std::string& out, std::string_view data) {
    char size[16];
    const auto end = std::to_chars(size, size + sizeof size, data.size(), 16).ptr;
    out.append(size, end).append("\r\n").append(data).append("\r\n");
}

Request request_head(const bhttp::request<bhttp::string_body>& msg, const std::string& remote) {
    Request req;
    const auto method = msg.method_string();
    req.method_text.assign(method.data(), method.size());
    req.method = parse_method(req.method_text);
    const auto target = msg.target();
    req.target.assign(target.data(), target.size());
    req.version = msg.version() == 10 ? 10 : 11;
    req.remote_address = remote;
    req.headers.reserve(16);
    for (const auto& field : msg) {
        const auto name = field.name_string();
        const auto value = field.value();
        req.headers.add(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
    }
    return req;
}

// What the parser accepts but we refuse: HTTP/1.1 needs exactly one Host
// (1.0 at most one), and the only transfer coding we take is chunked.
std::optional<unsigned> refused_head_status(const bhttp::request<bhttp::string_body>& msg) {
    const auto hosts = msg.count(bhttp::field::host);
    if (hosts > 1 || (hosts == 0 && msg.version() >= 11)) return status::bad_request;
    std::size_t codings = 0;
    bool chunked_only = true;
    for (const auto& field : boost::make_iterator_range(msg.equal_range(bhttp::field::transfer_encoding))) {
        for (const auto& coding : bhttp::token_list{field.value()}) {
            ++codings;
            chunked_only = chunked_only && iequals(coding, "chunked");
        }
    }
    if (msg.count(bhttp::field::transfer_encoding) > 0 && (codings != 1 || !chunked_only)) return 501u;
    return std::nullopt;
}

class Connection final : public ConnectionTracker::Member {
public:
    Connection(tcp::socket socket, std::shared_ptr<const Router> router, std::shared_ptr<const ServerOptions> options)
        : stream_(std::move(socket)),
          buffer_(options->header_limit + buffered_body_room),
          router_(std::move(router)),
          options_(std::move(options)) {
        error_code ec;
        const auto remote = stream_.socket().remote_endpoint(ec);
        if (!ec) remote_ = format_endpoint(remote);
    }

    asio::any_io_executor executor() override { return stream_.get_executor(); }

    void close() override {
        closing_ = true;
        if (streaming_) streaming_->abandon();
        shutdown();
    }

    asio::awaitable<void> run() {
        while (!closing_) {
            bhttp::request_parser<bhttp::string_body> parser;
            parser.header_limit(options_->header_limit);
            // The route decides the body limit once the head is known.
            parser.body_limit(boost::none);

            // One deadline for the wait and the head: a head trickled in after
            // a long idle gets no second idle period.
            const auto head_deadline = std::chrono::steady_clock::now() + options_->idle_timeout;
            if (auto ec = co_await wait_for_request(head_deadline)) co_return co_await fail_read(ec, nullptr);
            // Each read takes as much as the buffer has room for: left at its
            // 512-byte default, a 1 KB request takes three system calls.
            buffer_.reserve(head_read_size);
            if (auto ec = co_await read_head(parser, head_deadline)) co_return co_await fail_read(ec, nullptr);

            if (const auto refused = refused_head_status(parser.get())) {
                co_await write_fixed(Response::empty(*refused), 11, false, false);
                co_return co_await linger_close();
            }
            Request request = request_head(parser.get(), remote_);
            const BodyPolicy policy = body_policy_for(request);
            if (!policy.read_body && !parser.is_done()) co_return co_await answer_unread(request);
            const auto length = parser.content_length();
            if (length && *length > policy.limit) co_return co_await fail_read(bhttp::error::body_limit, policy.too_large);
            parser.body_limit(policy.limit);

            if (!parser.is_done() && expects_continue(parser.get())) {
                static constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";
                auto [wec, wn] = co_await asio::async_write(stream_, asio::buffer(continue_line), as_tuple_awaitable);
                if (wec) co_return;
            }
            std::string sized_body;
            if (!parser.is_done()) {
                error_code ec;
                if (length) {
                    ec = co_await read_sized_body(sized_body, static_cast<std::size_t>(*length));
                } else {
                    ec = co_await read_chunked_body(parser);
                }
                if (ec) co_return co_await fail_read(ec, policy.too_large);
            }
            buffer_.shrink_to_fit();  // an open stream holds no read buffer

            const bool client_keep_alive = parser.get().keep_alive();
            request.body = length ? std::move(sized_body) : std::move(parser.release().body());
            Response response = co_await dispatch(request);
            const bool keep_alive = client_keep_alive && !response_closes(response);
            if (!co_await write_response(request, response, keep_alive) || !keep_alive) {
                shutdown();
                co_return;
            }
        }
    }

private:
    // Unparsed bytes beyond the head that one connection may hold: room for
    // a body read and a chunk header, never a whole body.
    static constexpr std::size_t buffered_body_room = 128 * 1024;
    // Room for a head and a small body in one read.
    static constexpr std::size_t head_read_size = 4 * 1024;

    // Until the next request starts to arrive the connection holds no read
    // buffer (a thousand idle or just-opened connections cost no 4 KiB each),
    // and the read that follows finds its bytes at the first system call.
    asio::awaitable<error_code> wait_for_request(std::chrono::steady_clock::time_point deadline) {
        if (buffer_.size() > 0) co_return error_code{};  // pipelined: already here
        idle_timer_.expires_at(deadline);
        // Closing the socket ends the wait; a cancelled timer leaves it alone.
        idle_timer_.async_wait([this](const error_code& ec) {
            if (!ec) shutdown();
        });
        auto [ec] = co_await stream_.socket().async_wait(tcp::socket::wait_read, as_tuple_awaitable);
        const bool idled_out = idle_timer_.cancel() == 0;
        if (idled_out) co_return beast::error::timeout;
        co_return ec;
    }

    // The wait said bytes are here: the head is read and parsed at once, on
    // the non-blocking socket, without a trip through the event loop; only a
    // head that arrives in pieces waits for the rest.
    asio::awaitable<error_code> read_head(bhttp::request_parser<bhttp::string_body>& parser,
                                          std::chrono::steady_clock::time_point deadline) {
        error_code ec;
        if (stream_.socket().non_blocking()) bhttp::read_header(stream_.socket(), buffer_, parser, ec);
        if (!stream_.socket().non_blocking() || ec == asio::error::would_block || ec == asio::error::try_again) {
            stream_.expires_at(deadline);
            auto [read_ec, n] = co_await bhttp::async_read_header(stream_, buffer_, parser, as_tuple_awaitable);
            ec = read_ec;
        }
        co_return ec;
    }

    // The body must keep up with the floor rate once the grace period is
    // over: each read's deadline grows with the bytes received so far.
    class BodyDeadline {
    public:
        explicit BodyDeadline(const ServerOptions& options)
            : started_(std::chrono::steady_clock::now()),
              options_(options),
              floor_(std::max<std::size_t>(options.body_floor_bytes_per_second, 1)) {}
        std::chrono::steady_clock::time_point after(std::uint64_t received) const {
            const auto earned = std::chrono::milliseconds(received * 1000 / floor_);
            return std::min(started_ + options_.body_grace + earned, started_ + options_.body_timeout);
        }

    private:
        std::chrono::steady_clock::time_point started_;
        const ServerOptions& options_;
        std::size_t floor_;
    };

    // A body of declared length goes straight from the socket into its
    // string, each read taking all the socket holds: through the parser
    // every read was capped by the buffer's room and every byte copied once
    // more. Bytes of the body already buffered with the head come first;
    // anything beyond the body stays buffered for the next request.
    asio::awaitable<error_code> read_sized_body(std::string& body, std::size_t length) {
        body.resize(length);
        std::size_t received = asio::buffer_copy(asio::buffer(body), buffer_.data());
        buffer_.consume(received);
        const BodyDeadline deadline(*options_);
        while (received < length) {
            stream_.expires_at(deadline.after(received));
            auto [ec, n] = co_await stream_.async_read_some(asio::buffer(body.data() + received, length - received),
                                                            as_tuple_awaitable);
            if (ec) co_return ec;
            received += n;
        }
        stream_.expires_never();
        co_return error_code{};
    }

    asio::awaitable<error_code> read_chunked_body(bhttp::request_parser<bhttp::string_body>& parser) {
        const BodyDeadline deadline(*options_);
        std::uint64_t received = 0;
        while (!parser.is_done()) {
            stream_.expires_at(deadline.after(received));
            auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, parser, as_tuple_awaitable);
            if (ec) co_return ec;
            received += n;
        }
        stream_.expires_never();
        co_return error_code{};
    }

    static bool expects_continue(const bhttp::request<bhttp::string_body>& msg) {
        const auto it = msg.find(bhttp::field::expect);
        return msg.version() == 11 && it != msg.end() && iequals(it->value(), "100-continue");
    }

    static bool response_closes(const Response& res) {
        const auto connection = res.headers.get("connection");
        return connection && iequals(*connection, "close");
    }

    asio::awaitable<Response> dispatch(Request& request) {
        try {
            co_return co_await router_->handle(request);
        } catch (...) {
            auto failure = std::current_exception();
            try {
                std::rethrow_exception(failure);
            } catch (const Rejection&) {
            } catch (const core::AppError&) {
            } catch (const std::exception& e) {
                log.error("request handler failed", core::log::kv("path", request.path()), core::log::kv("e", e.what()));
            } catch (...) {
            }
            co_return error_response(failure);
        }
    }

    BodyPolicy body_policy_for(const Request& head) const {
        if (options_->body_policy) return options_->body_policy(head);
        return BodyPolicy{.limit = options_->body_limit, .read_body = true, .too_large = nullptr};
    }

    // A caller whose body we will not read: answered on its head alone, then
    // the connection closes, since the unread body still stands in the way.
    asio::awaitable<void> answer_unread(Request& head) {
        Response response = co_await dispatch(head);
        if (response.stream) response.stream->abandon();
        response.stream.reset();
        co_await write_fixed(response, head.version, false, head.method == Method::Head);
        co_await linger_close();
    }

    // A request that could not be read: a size limit gets its answer, a
    // malformed request 400; a timeout or a client that left just ends.
    asio::awaitable<void> fail_read(const error_code& ec, const std::shared_ptr<const Response>& too_large) {
        if (ec == bhttp::error::body_limit) {
            const Response res =
                too_large ? *too_large : Response::text(status::payload_too_large, std::string(body_limit_text));
            co_await write_fixed(res, 11, false, false);
            co_await linger_close();
            co_return;
        }
        if (ec == bhttp::error::header_limit) {
            co_await write_fixed(Response::empty(431), 11, false, false);
            co_await linger_close();
            co_return;
        }
        const bool client_left = ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
                                 ec == beast::error::timeout || ec == asio::error::eof ||
                                 ec == asio::error::connection_reset || ec == asio::error::operation_aborted;
        if (!client_left && ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category()) {
            co_await write_fixed(Response::empty(status::bad_request), 11, false, false);
        }
        shutdown();
    }

    asio::awaitable<bool> write_response(const Request& request, Response& response, bool keep_alive) {
        const bool head_only = request.method == Method::Head;
        if (!response.stream) co_return co_await write_fixed(response, request.version, keep_alive, head_only);
        if (head_only) {
            response.stream->abandon();
            co_return co_await write_fixed(response, request.version, keep_alive, true);
        }
        co_return co_await write_streamed(response, request.version, keep_alive);
    }

    asio::awaitable<bool> write_fixed(const Response& res, unsigned version, bool keep_alive, bool head_only) {
        const auto framing = !res.stream ? Framing::Length : res.stream_length ? Framing::Declared : Framing::Chunked;
        const std::string head = serialize_head(res, version, keep_alive, framing);
        const bool with_body = !head_only && !status_has_no_body(res.status) && !res.body.empty();
        stream_.expires_after(options_->write_timeout);
        const std::array<asio::const_buffer, 2> buffers{asio::buffer(head),
                                                         with_body ? asio::buffer(res.body) : asio::const_buffer{}};
        auto [ec, n] = co_await write_all(stream_, stream_.socket(), buffers);
        stream_.expires_never();
        co_return !ec;
    }

    // Chunks are written as they arrive, several at once when the producer is
    // ahead; HTTP/1.0 clients get a body that ends with the connection. A
    // stream of declared length goes out raw after a content-length, and the
    // connection is kept only when exactly that many bytes came.
    asio::awaitable<bool> write_streamed(Response& res, unsigned version, bool keep_alive) {
        BodyChannel& channel = *res.stream;
        streaming_ = res.stream.get();
        const auto written = co_await write_stream_body(res, channel, version, keep_alive);
        streaming_ = nullptr;
        co_return written;
    }

    asio::awaitable<bool> write_stream_body(Response& res, BodyChannel& channel, unsigned version, bool keep_alive) {
        const bool sized = res.stream_length.has_value();
        const bool chunked = !sized && version == 11;
        if (!sized && !chunked) keep_alive = false;
        const auto framing = sized ? Framing::Declared : chunked ? Framing::Chunked : Framing::CloseDelimited;
        std::string out = serialize_head(res, version, keep_alive, framing);
        stream_.expires_never();
        std::string chunk;
        BodyChannel::Next next = BodyChannel::Next::Chunk;
        bool head_pending = true;
        std::uint64_t body_bytes = 0;
        for (;;) {
            if (!head_pending) {
                out.clear();
                next = co_await channel.receive(chunk);
                body_bytes += add_piece(out, chunk, next, chunked);
            }
            head_pending = false;
            while (next == BodyChannel::Next::Chunk && out.size() < max_coalesced_bytes &&
                   channel.try_receive(chunk, next)) {
                body_bytes += add_piece(out, chunk, next, chunked);
            }
            if (sized && body_bytes > *res.stream_length) {
                // More than declared would corrupt the next response.
                channel.abandon();
                co_return false;
            }
            if (!out.empty()) {
                stream_.expires_after(options_->stream_write_timeout);
                const auto piece = asio::buffer(out);
                auto [ec, n] = co_await write_all(stream_, stream_.socket(), piece);
                stream_.expires_never();
                if (ec) {
                    channel.abandon();
                    co_return false;
                }
            }
            if (next == BodyChannel::Next::End) co_return keep_alive && (!sized || body_bytes == *res.stream_length);
            if (next == BodyChannel::Next::Aborted) co_return false;
        }
    }

    // Returns the body bytes added.
    static std::size_t add_piece(std::string& out, const std::string& chunk, BodyChannel::Next next, bool chunked) {
        if (next == BodyChannel::Next::Chunk) {
            if (chunk.empty()) return 0;  // an empty chunk would end the body
            if (chunked) {
                append_chunk(out, chunk);
            } else {
                out += chunk;
            }
            return chunk.size();
        }
        if (next == BodyChannel::Next::End && chunked) out += "0\r\n\r\n";
        return 0;
    }

    // After an early answer the client may still be sending: stop writing,
    // drain for a moment so the answer is not lost to a reset, then close.
    asio::awaitable<void> linger_close() {
        error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream_.expires_after(linger_timeout);
        std::array<char, 16 * 1024> sink;
        std::size_t drained = 0;
        while (drained < linger_drain_limit) {
            auto [rec, n] = co_await stream_.async_read_some(asio::buffer(sink), as_tuple_awaitable);
            if (rec) break;
            drained += n;
        }
        stream_.socket().close(ec);
    }

    void shutdown() {
        error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.socket().close(ec);
    }

    beast::tcp_stream stream_;
    asio::steady_timer idle_timer_{stream_.get_executor()};
    bool closing_ = false;
    BodyChannel* streaming_ = nullptr;  // the stream being written, if any
    beast::flat_buffer buffer_;
    std::shared_ptr<const Router> router_;
    std::shared_ptr<const ServerOptions> options_;
    std::string remote_;
};

// Where a connection runs: a loop counted by the assigner, or (without
// loops) a strand of the acceptor's executor.
struct ConnectionPlace {
    asio::any_io_executor executor;
    std::shared_ptr<LoopAssigner> assigner;
    std::size_t loop = 0;

    void release() const {
        if (assigner) assigner->release(loop);
    }
};

// Counted from its accept, so that the cap holds before the connection's
// loop gets to it.
asio::awaitable<void> run_connection(std::shared_ptr<Connection> connection, std::shared_ptr<ConnectionTracker> tracker,
                                     ConnectionPlace place) {
    try {
        co_await connection->run();
    } catch (const std::exception& e) {
        log.warn("connection failed", core::log::kv("e", e.what()));
    }
    place.release();
    tracker->remove(connection.get());
}

// Waits while the connection cap is reached; says so once per episode.
asio::awaitable<void> wait_below_cap(const ConnectionTracker& tracker, asio::steady_timer& timer) {
    if (tracker.open() < tracker.limit()) co_return;
    log.warn("connection limit reached, new connections wait", core::log::kv("limit", tracker.limit()));
    while (tracker.open() >= tracker.limit() && !tracker.closing()) {
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(as_tuple_awaitable);
    }
}

// The waiting connection was reset before we took it: nothing to accept.
bool is_gone_before_accept(const error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::connection_aborted;
}

// Out of descriptors and the like: pause, longer while it lasts, and log
// the first failure of a run instead of every one.
class AcceptBackoff {
public:
    asio::awaitable<void> after_failure(const error_code& ec, asio::steady_timer& timer) {
        if (failures_++ == 0) log.warn("accept failed", core::log::kv("e", ec.message()));
        timer.expires_after(pause_);
        pause_ = std::min(pause_ * 2, max_pause);
        co_await timer.async_wait(as_tuple_awaitable);
    }
    void after_success() {
        if (failures_ > 1) log.info("accepting again", core::log::kv("failures", failures_));
        failures_ = 0;
        pause_ = first_pause;
    }

private:
    static constexpr std::chrono::milliseconds first_pause{10};
    static constexpr std::chrono::milliseconds max_pause{500};
    std::size_t failures_ = 0;
    std::chrono::milliseconds pause_ = first_pause;
};

}  // namespace

std::string format_endpoint(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
    return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

tcp::acceptor bind_listener(const asio::any_io_executor& ex, const tcp::endpoint& endpoint, int backlog) {
    tcp::acceptor acceptor(ex);
    error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(backlog, ec);
    if (ec) {
        try {
            throw std::runtime_error(fmt::format("{} (os error {})", ec.message(), ec.value()));
        } catch (...) {
            std::throw_with_nested(std::runtime_error("failed to bind " + format_endpoint(endpoint)));
        }
    }
    return acceptor;
}

std::size_t connection_limit_for(std::uint64_t descriptor_limit) {
    constexpr std::uint64_t reserved = 64;
    constexpr std::uint64_t smallest = 16;
    const auto usable = descriptor_limit > reserved ? descriptor_limit - reserved : 0;
    return static_cast<std::size_t>(std::max(usable / 2, smallest));
}

std::size_t ConnectionTracker::open() const {
    std::lock_guard lock{mutex_};
    return members_.size();
}

bool ConnectionTracker::add(const std::shared_ptr<Member>& member) {
    std::lock_guard lock{mutex_};
    if (closing()) return false;
    members_.emplace(member.get(), member);
    return true;
}

void ConnectionTracker::remove(const Member* member) {
    std::lock_guard lock{mutex_};
    members_.erase(member);
}

void ConnectionTracker::on_close(std::function<void()> stop_accepting) {
    std::lock_guard lock{mutex_};
    stop_accepting_ = std::move(stop_accepting);
}

void ConnectionTracker::close_all() {
    std::vector<std::shared_ptr<Member>> open_members;
    std::function<void()> stop_accepting;
    {
        std::lock_guard lock{mutex_};
        closing_.store(true, std::memory_order_release);
        stop_accepting = std::move(stop_accepting_);
        for (const auto& [key, weak] : members_) {
            if (auto member = weak.lock()) open_members.push_back(std::move(member));
        }
    }
    if (stop_accepting) stop_accepting();
    for (auto& member : open_members) {
        auto executor = member->executor();
        asio::post(executor, [member = std::move(member)] { member->close(); });
    }
}

asio::awaitable<void> serve(tcp::acceptor acceptor_in, std::shared_ptr<const Router> router, ServerOptions options_in,
                            std::vector<asio::any_io_executor> loops) {
    auto acceptor = std::make_shared<tcp::acceptor>(std::move(acceptor_in));
    if (!options_in.connections) {
        options_in.connections = std::make_shared<ConnectionTracker>(connection_limit_for(core::descriptor_limit()));
    }
    const auto options = std::make_shared<const ServerOptions>(std::move(options_in));
    ConnectionTracker& tracker = *options->connections;
    tracker.on_close([weak = std::weak_ptr(acceptor)] {
        auto open = weak.lock();
        if (!open) return;
        asio::post(open->get_executor(), [open] {
            error_code ignored;
            open->close(ignored);
        });
    });
    asio::steady_timer timer(acceptor->get_executor());
    AcceptBackoff backoff;
    const auto assigner =
        loops.empty() ? nullptr : std::make_shared<LoopAssigner>(loops.size(), options->connections_per_loop);
    const auto next_place = [&]() -> ConnectionPlace {
        if (!assigner) return {.executor = asio::make_strand(acceptor->get_executor()), .assigner = nullptr, .loop = 0};
        const auto loop = assigner->assign();
        return {.executor = loops[loop], .assigner = assigner, .loop = loop};
    };
    // The loop is chosen once a connection waits, so the count it goes by is
    // the one of that moment; the accept itself then cannot block.
    error_code mode_ec;
    acceptor->non_blocking(true, mode_ec);
    if (mode_ec) log.warn("listener stays blocking", core::log::kv("e", mode_ec.message()));
    while (!tracker.closing()) {
        co_await wait_below_cap(tracker, timer);
        auto [wait_ec] = co_await acceptor->async_wait(tcp::acceptor::wait_read, as_tuple_awaitable);
        if (wait_ec == asio::error::operation_aborted || !acceptor->is_open() || tracker.closing()) co_return;
        if (wait_ec) {
            co_await backoff.after_failure(wait_ec, timer);
            continue;
        }
        auto place = next_place();
        error_code ec;
        auto socket = acceptor->accept(place.executor, ec);
        if (ec) {
            place.release();
            if (is_gone_before_accept(ec)) continue;
            co_await backoff.after_failure(ec, timer);
            continue;
        }
        backoff.after_success();
        socket.set_option(tcp::no_delay(true), ec);
        // Reads and writes are tried at once before they wait (see read_head).
        socket.non_blocking(true, ec);
        auto connection = std::make_shared<Connection>(std::move(socket), router, options);
        if (!tracker.add(connection)) {  // stopping
            place.release();
            co_return;
        }
        auto executor = place.executor;
        asio::co_spawn(executor, run_connection(std::move(connection), options->connections, std::move(place)),
                       asio::detached);
    }
}

}  // namespace tessary::http
