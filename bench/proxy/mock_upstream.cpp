#include "mock_upstream.hpp"

#include "content.hpp"
#include "wire.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace bench {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// `status` holds code and reason, such as "200 OK". The length lets a keep-alive client find the
// end of the answer.
std::string sized_response(std::string_view status, std::string_view type, std::string_view body) {
    return fmt::format("HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n{}", status, type, body.size(),
                       body);
}

// Ends with the blank line, so the first chunk can follow directly.
constexpr std::string_view stream_head =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
    "Transfer-Encoding: chunked\r\n\r\n";

// A whole stream in one chunk and its terminator.
std::string whole_stream(const std::vector<std::string>& events) {
    std::string out(stream_head);
    wire::append_chunk(out, joined(events));
    out += wire::last_chunk;
    return out;
}

// The writes of a paced stream: the head with the opening events, then
// `per_tick` events a write, the last with the terminator. Vendors send the
// message's start together with its first content block's start, and tessary
// answers only once an event other than message_start has come (so that an
// error in its place can still fail over): a start sent alone would measure
// the mock's pause, not the proxy.
std::vector<std::string> paced_writes(const std::vector<std::string>& events, int per_tick) {
    // events[0] and events[1] are read unconditionally, so the list needs at least two entries.
    constexpr std::size_t opening_events = 2;
    std::vector<std::string> writes{std::string(stream_head)};
    wire::append_chunk(writes.back(), events[0] + events[1]);
    // i advances only in the inner loop, so per_tick has to be at least 1. With 200 events and 4 a
    // tick, the 198 after the opening make 49 full bursts and one of 2, which is 51 writes with
    // the first.
    for (std::size_t i = opening_events; i < events.size();) {
        std::string burst;
        for (int n = 0; n < per_tick && i < events.size(); ++n) burst += events[i++];
        writes.emplace_back();
        wire::append_chunk(writes.back(), burst);
    }
    // Joined to the last burst, so the end of the stream does not cost another tick.
    writes.back() += wire::last_chunk;
    return writes;
}

// Ready-made bytes for one model, heads included; `paced` has one entry per write.
struct ModelAnswers {
    std::string json;
    std::string short_stream;
    std::vector<std::string> paced;
};

// One per loop, so that nothing is shared between threads.
class Answers {
public:
    explicit Answers(const MockOptions& options)
        : options_(options), responses_(paced_writes(responses_events(), options.events_per_tick)) {}

    // Builds a model's answers on its first request and reuses them afterwards. The returned
    // reference stays valid while other connections add models: unordered_map does not move its
    // elements on a rehash, and nothing is erased.
    const ModelAnswers& for_model(const std::string& model) {
        auto found = by_model_.find(model);
        if (found != by_model_.end()) return found->second;
        ModelAnswers answers{sized_response("200 OK", "application/json", answer_json(model)),
                             whole_stream(short_sse_events(model)),
                             paced_writes(sse_events(model), options_.events_per_tick)};
        return by_model_.emplace(model, std::move(answers)).first->second;
    }
    const std::vector<std::string>& responses() const { return responses_; }
    const std::string& oauth_token() const { return oauth_token_; }
    const std::string& not_found() const { return not_found_; }
    const std::string& bad_request() const { return bad_request_; }
    std::chrono::milliseconds tick() const { return options_.tick; }

private:
    MockOptions options_;
    std::unordered_map<std::string, ModelAnswers> by_model_;
    std::vector<std::string> responses_;
    std::string oauth_token_ = sized_response("200 OK", "application/json", oauth_token_json);
    std::string not_found_ = sized_response("404 Not Found", "text/plain", "not found");
    std::string bad_request_ = sized_response("400 Bad Request", "text/plain", "chunked request bodies are refused");
};

// The views point into the connection's inbox and hold only until serve() consumes the request.
struct Request {
    std::string_view method;
    std::string_view path;  // without the query
    std::string_view body;
    bool keep_alive = true;
};

class MockConnection {
public:
    MockConnection(tcp::socket socket, Answers& answers) : socket_(std::move(socket)), answers_(answers) {}

    // Requests are handled strictly one after another. Returning ends the connection, whether the
    // peer left, a write failed or the request asked to close.
    asio::awaitable<void> serve() {
        for (;;) {
            auto reading = read_request();
            const auto request = co_await std::move(reading);
            if (!request) co_return;
            auto answering = answer(*request);
            if (!co_await std::move(answering) || !request->keep_alive) co_return;
            // Done after the answer, because the request's views point at these bytes. Anything
            // beyond them stays as the start of the next request.
            inbox_.consume(request_bytes_);
        }
    }

private:
    // nullopt when the peer closed or sent what the mock does not take (a
    // chunked body is answered 400 first).
    asio::awaitable<std::optional<Request>> read_request() {
        std::size_t end;
        while ((end = wire::head_end(inbox_.pending())) == std::string_view::npos) {
            auto filling = inbox_.fill(socket_);
            if (!co_await std::move(filling)) co_return std::nullopt;
        }
        const auto head = inbox_.pending().substr(0, end);
        if (const auto te = wire::field(head, "transfer-encoding"); te && wire::contains_token(*te, "chunked")) {
            auto refusing = write(answers_.bad_request());
            co_await std::move(refusing);
            // Ends the connection: the chunked body was not read and would otherwise be taken for
            // the next request.
            co_return std::nullopt;
        }
        const auto length = wire::field(head, "content-length");
        const std::size_t body_size = length ? wire::parse_number(*length).value_or(0) : 0;
        // pending() still includes the head: a head of 150 bytes with a length of 1024 waits for
        // 1174.
        while (inbox_.pending().size() < end + body_size) {
            auto filling = inbox_.fill(socket_);
            if (!co_await std::move(filling)) co_return std::nullopt;
        }
        // A fresh view is taken after the filling, instead of reusing head, which was cut before
        // it.
        co_return parse(inbox_.pending().substr(0, end + body_size), end);
    }

    // Splits the request line at its first two spaces: "POST /v1/messages?beta=true HTTP/1.1"
    // gives the method POST and the path /v1/messages. It also records the message's size for
    // serve().
    Request parse(std::string_view message, std::size_t head_size) {
        request_bytes_ = message.size();
        const auto head = message.substr(0, head_size);
        Request r;
        const auto space = head.find(' ');
        r.method = head.substr(0, space);
        const auto target_end = head.find(' ', space + 1);
        const auto target = head.substr(space + 1, target_end - space - 1);
        // Without a query find() gives npos, and substr keeps the whole target.
        r.path = target.substr(0, target.find('?'));
        r.body = message.substr(head_size);
        const auto connection = wire::field(head, "connection");
        r.keep_alive = !(connection && wire::contains_token(*connection, "close"));
        return r;
    }

    // Plain function: hands back the awaitable of the answer's write(s).
    asio::awaitable<bool> answer(const Request& r) {
        if (r.method == "POST" && r.path == "/v1/messages") {
            // The body is examined here, before any writing starts; the awaitables returned below
            // refer only to strings kept in Answers.
            const auto& answers = answers_.for_model(requested_model(r.body));
            if (!asks_for_stream(r.body)) return write(answers.json);
            // Tested after the stream flag, so the marker has no effect on a request that wants
            // plain JSON.
            if (asks_for_short_stream(r.body)) return write(answers.short_stream);
            return paced(answers.paced);
        }
        if (r.method == "POST" && r.path == "/oauth/token") return write(answers_.oauth_token());
        if (r.method == "POST" && r.path == "/backend-api/codex/responses") return paced(answers_.responses());
        return write(answers_.not_found());
    }

    // `bytes` is a reference held across the suspension, so callers pass strings that outlive the
    // write. False means that the connection is no longer usable.
    asio::awaitable<bool> write(const std::string& bytes) {
        boost::system::error_code ec;
        co_await asio::async_write(socket_, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
        co_return !ec;
    }

    // `writes` lives in the loop's Answers for as long as the loop runs.
    asio::awaitable<bool> paced(const std::vector<std::string>& writes) {
        asio::steady_timer timer(socket_.get_executor());
        // Deadlines build on each other, not on the current time, so a slow write does not shift
        // the later ones. With a 10 ms tick the writes are due at 0, 10 and 20 ms; if the second
        // takes 4 ms, the third still goes at 20. A deadline already past fires at once.
        auto next = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < writes.size(); ++i) {
            if (i > 0) {
                next += answers_.tick();
                timer.expires_at(next);
                co_await timer.async_wait(asio::use_awaitable);
            }
            auto writing = write(writes[i]);
            if (!co_await std::move(writing)) co_return false;
        }
        co_return true;
    }

    tcp::socket socket_;
    Answers& answers_;
    wire::Inbox inbox_;
    // Head plus body of the current request, set by parse() and used up by serve().
    std::size_t request_bytes_ = 0;
};

// One thread runs each io_context, so the answers and the connections on it need no lock. The 1
// tells asio to expect a single thread.
struct Loop {
    explicit Loop(const MockOptions& options) : answers(options) {}
    asio::io_context io{1};
    Answers answers;
};

asio::awaitable<void> serve_connection(tcp::socket socket, Answers& answers) {
    // Lives in this coroutine's frame, so the socket and inbox last as long as serve() runs and
    // the socket closes when it ends.
    MockConnection connection(std::move(socket), answers);
    auto serving = connection.serve();
    co_await std::move(serving);
}

// One acceptor hands the sockets to the loops in turn.
asio::awaitable<void> accept(tcp::acceptor acceptor, std::vector<std::unique_ptr<Loop>>& loops) {
    // Two loops are served in the order 0, 1, 0, 1. A failed accept also moves on to the next
    // loop.
    for (std::size_t next = 0;; next = (next + 1) % loops.size()) {
        auto& loop = *loops[next];
        boost::system::error_code ec;
        // Accepting runs on the first loop, but the new socket is tied to the chosen loop's
        // context, where its reads and writes complete.
        auto socket = co_await acceptor.async_accept(loop.io, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) continue;
        // Small bursts leave at once; otherwise the kernel could hold them for an acknowledgement
        // and blur the pacing.
        socket.set_option(tcp::no_delay(true), ec);
        asio::co_spawn(loop.io, serve_connection(std::move(socket), loop.answers), asio::detached);
    }
}

}  // namespace

int run_mock(std::uint16_t port, MockOptions options) {
    std::vector<std::unique_ptr<Loop>> loops;
    for (int i = 0; i < std::max(1, options.threads); ++i) loops.push_back(std::make_unique<Loop>(options));
    // Accepting has a thread of its own: on a serving loop, a ramp of new
    // connections waited behind the ticks of hundreds of open streams.
    asio::io_context accepting(1);
    tcp::acceptor acceptor(accepting);
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(4096);
    asio::co_spawn(accepting, accept(std::move(acceptor), loops), asio::detached);
    std::vector<std::thread> threads;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    for (auto& loop : loops) guards.push_back(asio::make_work_guard(loop->io));
    for (auto& loop : loops) threads.emplace_back([&io = loop->io] { io.run(); });
    accepting.run();
    for (auto& t : threads) t.join();
    return 0;
}

}  // namespace bench
