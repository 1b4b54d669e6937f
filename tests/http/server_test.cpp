#include "http/errors.hpp"
#include "http/extract.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "support/http_client.hpp"
#include "support/test_app.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <future>
#include <thread>

#include <sys/socket.h>
#include <sys/time.h>

namespace tessary::http {
namespace {

namespace asio = boost::asio;
using testing::HttpClient;
using testing::StreamReader;
using testing::TestServer;

// What the streaming producer saw, for the test to inspect.
struct StreamProbe {
    std::promise<void> release_second;  // the test lets the second chunk go
    // Initialised from release_second, so it must be declared after it. Being shared, it can be
    // copied into the coroutine that waits on it.
    std::shared_future<void> second_released = release_second.get_future().share();
    // Atomic because the producer adds to it while the test's own thread may be reading.
    std::atomic<int> writes_accepted{0};
    // A promise can be set once, so a probe serves a single /stream or /flood request; a second
    // would throw in the producer.
    std::promise<bool> producer_done;  // true when a write reported the client gone
};

// Polls every 5 ms instead of calling wait, which would block the thread that runs the server's
// coroutines. The future is taken by value, so the coroutine frame keeps its shared state alive
// across suspensions.
asio::awaitable<void> wait_future(std::shared_future<void> f) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// The streaming handlers and their producers hold the probe by shared pointer, so a detached
// producer can still use it after the handler has returned.
Router server_router(std::shared_ptr<StreamProbe> probe) {
    Router router;
    auto& g = router.group();
    g.route(Method::Post, "/echo", [](Request& req) -> asio::awaitable<Response> {
        // Answers with the size, so a test can post megabytes and compare a short number.
        co_return Response::text(200, std::to_string(req.body.size()));
    });
    g.route(Method::Post, "/mirror", [](Request& req) -> asio::awaitable<Response> {
        co_return Response::text(200, std::move(req.body));
    });
    g.route(Method::Get, "/throw/app", [](Request&) -> asio::awaitable<Response> {
        throw core::AppError::subscription_not_found("abc");
        // Not reached, but the co_return makes this lambda a coroutine. The exception is therefore
        // raised when the handler is awaited, not when it is called.
        co_return Response::empty(200);
    });
    g.route(Method::Get, "/throw/other", [](Request&) -> asio::awaitable<Response> {
        throw std::runtime_error("boom");
        co_return Response::empty(200);
    });
    g.route(Method::Post, "/json", [](Request& req) -> asio::awaitable<Response> {
        // A request that does not yield a 64-bit n leaves here by exception, so the next line runs
        // with a valid number.
        const auto n = json_record(req, [](const core::json::Record& r) { return r.require<std::int64_t>("n"); });
        co_return Response::text(200, std::to_string(n));
    });
    g.route(Method::Get, "/query", [](Request& req) -> asio::awaitable<Response> {
        const auto q = query(req);
        // Missing parameters fall back to "-" and 0, so a bare /query answers "-:0".
        co_return Response::text(200, std::string(q.get("name").value_or("-")) + ":" +
                                          std::to_string(q.get_uint("page").value_or(0)));
    });
    g.route(Method::Get, "/headers", [](Request&) -> asio::awaitable<Response> {
        auto response = Response::text(200, "ok");
        // Only x-kept is a valid header name here; the others hold a separator, a space or bytes
        // outside ASCII.
        for (const std::string name : {"x-kept", "x(paren)", "x@at", "x/slash", "x y", "x:colon", "\xc3\xa9"}) {
            response.headers.add(name, "1");
        }
        // The name is fine but the value holds a line break, which written as it stands would
        // start a second header, x-injected.
        response.headers.add("x-crlf", "a\r\nx-injected: 1");
        co_return response;
    });
    g.route(Method::Get, "/stream", [probe](Request&) -> asio::awaitable<Response> {
        auto ex = co_await asio::this_coro::executor;
        auto [response, writer] = Response::streaming(200, ex);
        response.headers.set("content-type", "text/event-stream");
        // The producer is detached, so the handler can return the response while chunks are still
        // being made. co_spawn is given the lambda itself, not the awaitable it returns, and so
        // keeps the closure, with the writer and probe in it, alive until the coroutine ends.
        asio::co_spawn(
            ex,
            [probe, w = std::move(writer)]() mutable -> asio::awaitable<void> {
                bool ok = co_await w.write("first\n");
                probe->writes_accepted += ok;
                // Waited for even when the first write failed, so a test must release the second
                // chunk before producer_done can be set.
                co_await wait_future(probe->second_released);
                // Keep writing until the client is gone or 200 chunks went out.
                for (int i = 0; ok && i < 200; ++i) {
                    ok = co_await w.write(std::string(1000, 'x'));
                    probe->writes_accepted += ok;
                }
                // Finishing marks the body as complete, which makes sense only if no write was
                // refused. The promise is set afterwards, so whoever waits on it knows the
                // producer has nothing more to send.
                if (ok) co_await w.finish();
                probe->producer_done.set_value(!ok);
            },
            asio::detached);
        // A structured binding is not moved implicitly on return, so the move has to be spelled
        // out.
        co_return std::move(response);
    });
    // 1 MiB chunks until the client is gone or 100 MiB went out.
    g.route(Method::Get, "/flood", [probe](Request&) -> asio::awaitable<Response> {
        auto ex = co_await asio::this_coro::executor;
        auto [response, writer] = Response::streaming(200, ex);
        asio::co_spawn(
            ex,
            [probe, w = std::move(writer)]() mutable -> asio::awaitable<void> {
                bool ok = true;
                for (int i = 0; ok && i < 100; ++i) {
                    // One accepted write is one mebibyte, so the counter reads as the MiB taken
                    // from this producer. Nothing here paces the loop except write itself, which
                    // has to hold it back when the client stops reading.
                    ok = co_await w.write(std::string(1024 * 1024, 'f'));
                    probe->writes_accepted += ok;
                }
                probe->producer_done.set_value(!ok);
            },
            asio::detached);
        co_return std::move(response);
    });
    // Declares a 10-byte body and then sends :n bytes.
    g.route(Method::Get, "/sized/:n", [](Request& req) -> asio::awaitable<Response> {
        auto ex = co_await asio::this_coro::executor;
        auto [response, writer] = Response::streaming(200, ex);
        // With a declared length the answer carries content-length instead of chunked framing, so
        // the client relies on exactly ten bytes following.
        response.stream_length = 10;
        const auto n = std::stoul(std::string(req.param("n")));
        asio::co_spawn(
            ex,
            [n, w = std::move(writer)]() mutable -> asio::awaitable<void> {
                // All n bytes go in one write: 5 finishes short of the declared length, 10 meets
                // it and 15 offers too many.
                if (co_await w.write(std::string(n, 'x'))) co_await w.finish();
            },
            asio::detached);
        co_return std::move(response);
    });
    return router;
}

class ServerTest : public ::testing::Test {
protected:
    // Declared before the server, whose router is built from it.
    std::shared_ptr<StreamProbe> probe = std::make_shared<StreamProbe>();
    TestServer server{server_router(probe), [] {
        ServerOptions options;
        // One second keeps the timeout tests short, but it also means a test that pauses longer
        // between requests loses its connection.
        options.idle_timeout = std::chrono::seconds(1);
        options.stream_write_timeout = std::chrono::seconds(1);
        options.body_grace = std::chrono::seconds(1);
        return options;
    }()};
    HttpClient client{server.port()};
};

TEST_F(ServerTest, BodyLimitIsTwoMebibytes) {
    // 2 * 1024 * 1024 is 2097152 bytes, the largest body accepted; the second post is one byte
    // longer.
    const std::string at_limit(2 * 1024 * 1024, 'a');
    EXPECT_EQ(client.post("/echo", at_limit).body, std::to_string(at_limit.size()));

    const auto over = client.post("/echo", at_limit + "a");
    EXPECT_EQ(over.status, 413u);
    EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
    EXPECT_EQ(over.header("content-type"), "text/plain; charset=utf-8");
    // Closing matters: unread bytes of the refused body would otherwise be taken for the next
    // request.
    EXPECT_FALSE(over.keep_alive);
}

TEST_F(ServerTest, ChunkedBodyOverTheLimitIs413) {
    std::string raw = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Each chunk is hexadecimal 100000 bytes, which is 1 MiB. Two of them reach the limit exactly
    // and the third passes it, so the server has to add up chunks; no header announces the total.
    for (int i = 0; i < 3; ++i) raw += "100000\r\n" + std::string(0x100000, 'b') + "\r\n";
    raw += "0\r\n\r\n";
    const auto answer = client.raw_exchange(raw);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer.substr(0, 80);
}

TEST_F(ServerTest, MalformedRequestsGet400AndAClosedConnection) {
    // In turn: no proper request line, an unknown version, a header line without a colon and a
    // length that is not a number. After such input the server can't tell where the next request
    // starts, so it has to close.
    for (const std::string raw : {"GARBAGE\r\n\r\n", "GET / HTTP/9.9\r\n\r\n", "GET /health HTTP/1.1\r\nBad Header\r\n\r\n",
                                  "POST /echo HTTP/1.1\r\nContent-Length: abc\r\n\r\n"}) {
        const auto answer = client.raw_exchange(raw);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << raw << " -> " << answer;
        EXPECT_NE(answer.find("connection: close"), std::string::npos) << raw;
    }
}

TEST_F(ServerTest, HostAndTransferCodingsAreChecked) {
    // HTTP/1.1 needs exactly one Host. Under 1.0 it may be missing, but two are refused there as
    // well. Chunked is the only transfer coding accepted: gzip gives 501 even with chunked after
    // it, and "Chunked" shows that case does not matter. A 1.0 request is answered with a 1.0
    // status line.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"GET /query HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
        {"GET /query HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 "},
        {"GET /query HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 "},
        {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 501 "},
        {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
         "HTTP/1.1 501 "},
        {"GET /query HTTP/1.0\r\n\r\n", "HTTP/1.0 200 "},
        {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\nConnection: close\r\n\r\n"
         "2\r\nab\r\n0\r\n\r\n",
         "HTTP/1.1 200 "},
    };
    for (const auto& [raw, expected] : cases) {
        const auto answer = client.raw_exchange(raw);
        EXPECT_TRUE(answer.starts_with(expected)) << raw << " -> " << answer;
    }
}

// A chunk extension that never ends is cut once the connection's buffer is
// full: the server stops reading long before the client is done sending.
TEST_F(ServerTest, AnEndlessChunkExtensionIsNotBuffered) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    // The "2;" opens a chunk of two bytes and its extension. No line end ever follows, so all that
    // is sent afterwards still belongs to the chunk header.
    asio::write(socket, asio::buffer(std::string("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2;")));
    const std::string piece(1024 * 1024, 'e');
    // The loop gives up at 64 MiB. A server that stops reading and closes makes a write fail well
    // before that.
    std::size_t sent = 0;
    boost::system::error_code ec;
    while (!ec && sent < 64 * piece.size()) sent += asio::write(socket, asio::buffer(piece), ec);
    EXPECT_TRUE(ec) << "the server took " << sent << " bytes of one chunk header";
    // The bound is loose because bytes waiting in the kernel's socket buffers count as sent
    // although the server has not read them.
    EXPECT_LT(sent, 32 * piece.size());
}

// The end of a chunked body may arrive a byte at a time; Beast 1.81 asserts
// on it, which must neither end the process nor lose the request.
TEST_F(ServerTest, AChunkedBodyWhoseEndArrivesByteByByteIsAnswered) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    // The zero-size chunk comes with the head, but the empty line that ends the body is split into
    // its two characters.
    for (const std::string piece : {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                                     "Connection: close\r\n\r\n0\r\n",
                                     "\r", "\n"}) {
        asio::write(socket, asio::buffer(piece));
        // Gives the server time to read each piece by itself; sent back to back, they could arrive
        // as one.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string answer;
    boost::system::error_code ec;
    // Reads until the server closes, as Connection: close asks, so ec ends up set even on success
    // and is not checked.
    asio::read(socket, asio::dynamic_buffer(answer), ec);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
    // The body was empty, so /echo answers its size, "0".
    EXPECT_TRUE(answer.ends_with("\r\n\r\n0")) << answer;
}

// A body that falls behind the floor rate after the grace period is cut
// like a slow head: the connection closes with no answer.
TEST_F(ServerTest, ABodySlowerThanTheFloorIsCut) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    // At 100 bytes every 100 ms the declared 100000 bytes would take about 100 seconds, so the
    // body can't complete within the loop's six.
    asio::write(socket, asio::buffer(std::string("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n")));
    const auto started = std::chrono::steady_clock::now();
    boost::system::error_code ec;
    // Once the server has closed, the next write is reset and the one after fails.
    while (!ec && std::chrono::steady_clock::now() - started < std::chrono::seconds(6)) {
        asio::write(socket, asio::buffer(std::string(100, 'a')), ec);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(ec) << "still open after 6 s";
    // The grace period is 1 s in this fixture. The rest up to 4 s leaves room for the rate check
    // and for the extra write it takes to notice the close.
    EXPECT_LT(elapsed, std::chrono::seconds(4));
}

TEST_F(ServerTest, ResponseHeadersThatCannotGoOnTheWireAreLeftOut) {
    const auto answer = client.raw_exchange("GET /headers HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // The two extra characters keep the line end of the last header, so a search for a header
    // between two line ends also works on the last one.
    const auto head = answer.substr(0, answer.find("\r\n\r\n") + 2);
    ASSERT_TRUE(head.starts_with("HTTP/1.1 200 ")) << answer;
    EXPECT_NE(head.find("\r\nx-kept: 1\r\n"), std::string::npos) << head;
    // x-crlf is on the list too: a header with a bad value is dropped whole, not cut at the line
    // break.
    for (const std::string_view left_out :
         {"x(paren)", "x@at", "x/slash", "x y", "x:colon", "\xc3\xa9", "x-crlf", "x-injected"}) {
        EXPECT_EQ(head.find(left_out), std::string::npos) << left_out << " in " << head;
    }
}

TEST_F(ServerTest, KeepAliveServesSeveralRequestsThenIdleTimeoutCloses) {
    EXPECT_EQ(client.post("/echo", "abc").body, "3");
    EXPECT_EQ(client.post("/echo", "abcd").body, "4");
    // 300 ms lies inside the 1 s idle timeout and 2500 ms well past it. Checking that the
    // connection is still open first shows that the timeout closed it, not the end of the second
    // answer.
    EXPECT_FALSE(client.connection_closed_by_server(std::chrono::milliseconds(300)));
    EXPECT_TRUE(client.connection_closed_by_server(std::chrono::milliseconds(2500)));
}

// The idle period and the head share one deadline: a head begun late in the
// idle period gets no second one.
TEST_F(ServerTest, AHeadBegunLateInTheIdlePeriodIsCutAtTheSameDeadline) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    // Taken before the pause, so the measured time includes the 700 ms of silence.
    const auto connected = std::chrono::steady_clock::now();
    const timeval read_limit{4, 0};
    ASSERT_EQ(setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &read_limit, sizeof read_limit), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    // Breaks off inside a header name, so the head stays incomplete and the server keeps waiting
    // for more.
    asio::write(socket, asio::buffer(std::string("GET /echo HTTP/1.1\r\nHo")));
    std::string answer;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(answer), ec);
    const auto closed_after = std::chrono::steady_clock::now() - connected;
    // A head that runs out of time gets no error answer: the connection ends in order, with
    // nothing sent.
    EXPECT_EQ(ec, asio::error::eof) << ec.message();
    EXPECT_EQ(answer, "");
    // The idle timeout is 1 s; a fresh period for the head would end at 1.7 s.
    EXPECT_LT(closed_after, std::chrono::milliseconds(1500));
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
    // Both requests leave in one write. Only the second asks for a close, so the server must keep
    // the bytes it read past the first body and go on with them.
    const auto answer = client.raw_exchange(
        "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\na"
        "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\nbb");
    // A blank line followed by the size identifies each answer by its body: 1 for "a" and 2 for
    // "bb".
    const auto first = answer.find("\r\n\r\n1");
    const auto second = answer.find("\r\n\r\n2");
    EXPECT_NE(first, std::string::npos) << answer;
    EXPECT_NE(second, std::string::npos) << answer;
    EXPECT_LT(first, second);
}

// Part of the body comes with the head, the rest in pieces, and the next
// request follows the body in the same write: every byte lands in its place.
TEST_F(ServerTest, ABodyOfDeclaredLengthArrivesWholeWhateverThePieces) {
    std::string body(300 * 1024, '\0');
    // 251 is prime, so the pattern doesn't line up with buffers sized in powers of two, and a
    // shifted or repeated block shows.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i % 251);
    const std::string head = "POST /mirror HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    const std::string next = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\nbb";
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    asio::write(socket, asio::buffer(head + body.substr(0, 100)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The body has 307200 bytes: 100 went with the head, 70000 go here, and the last 237100 share
    // a write with the next request.
    asio::write(socket, asio::buffer(body.substr(100, 70000)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    asio::write(socket, asio::buffer(body.substr(70100) + next));

    std::string answer;
    boost::system::error_code ec;
    // When the connection ends, read_some returns 0 along with the error, so the last append in
    // the loop adds nothing.
    std::array<char, 64 * 1024> chunk;
    while (!ec) answer.append(chunk.data(), socket.read_some(asio::buffer(chunk), ec));
    const auto first_body = answer.find("\r\n\r\n") + 4;
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer.substr(0, 200);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 300 KiB bodies on a mismatch.
    EXPECT_TRUE(answer.substr(first_body, body.size()) == body) << "the mirrored body differs";
    // The second answer must begin right after the mirrored body; a byte too many or too few would
    // shift its status line.
    const auto rest = answer.substr(first_body + body.size());
    EXPECT_TRUE(rest.starts_with("HTTP/1.1 200 ")) << rest;
    EXPECT_TRUE(rest.ends_with("\r\n\r\n2")) << rest;
}

TEST_F(ServerTest, ExpectContinueIsHonoured) {
    const auto answer =
        client.raw_exchange("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi");
    // The client sends "hi" without waiting for permission, and the interim answer must still come
    // first, followed directly by the final one.
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK")) << answer;
}

TEST_F(ServerTest, HandlerFailuresAreRendered) {
    // The application's own error type brings its status and code with it. The runtime_error below
    // becomes a 500 with code "internal" and its text in the message.
    const auto app = client.get("/throw/app");
    EXPECT_EQ(app.status, 404u);
    EXPECT_EQ(app.header("content-type"), "application/json");
    EXPECT_EQ(app.body, R"({"error":{"code":"subscription_not_found","message":"未找到订阅: abc"}})");

    const auto other = client.get("/throw/other");
    EXPECT_EQ(other.status, 500u);
    EXPECT_EQ(other.body, R"({"error":{"code":"internal","message":"内部错误: boom"}})");
}

TEST_F(ServerTest, JsonAndQueryExtractorsAnswerPlainText) {
    struct Case {
        std::string target;
        testing::HeaderList headers;
        std::string body;
        unsigned status;
        std::string answer_prefix;
    };
    const testing::HeaderList json = {{"Content-Type", "application/json"}};
    // 415 concerns the content type, 400 a body that is not JSON, and 422 valid JSON without a
    // usable n: a string, a missing field or a doubled one. A type ending in +json counts as JSON,
    // parameters after it are ignored. In queries a plus sign is a space, and a bad number or a
    // broken percent escape gives 400.
    const std::vector<Case> cases = {
        {"/json", json, R"({"n":7})", 200, "7"},
        {"/json", {{"Content-Type", "application/vnd.x+json; charset=utf-8"}}, R"({"n":8})", 200, "8"},
        {"/json", {}, R"({"n":7})", 415, "Expected request with `Content-Type: application/json`"},
        {"/json", {{"Content-Type", "text/plain"}}, R"({"n":7})", 415, "Expected request"},
        {"/json", json, R"({"n":)", 400, "Failed to parse the request body as JSON: "},
        {"/json", json, R"({"n":"7"})", 422, "Failed to deserialize the JSON body into the target type: "},
        {"/json", json, R"({"m":1})", 422, "Failed to deserialize the JSON body into the target type: "},
        {"/json", json, R"({"n":1,"n":2})", 422, "Failed to deserialize the JSON body into the target type: "},
        {"/query?name=a+b%21&page=3", {}, "", 200, "a b!:3"},
        {"/query", {}, "", 200, "-:0"},
        {"/query?page=x", {}, "", 400, "Failed to deserialize query string: "},
        {"/query?page=-1", {}, "", 400, "Failed to deserialize query string: "},
        {"/query?name=%zz", {}, "", 400, "Failed to deserialize query string: "},
    };
    for (const auto& c : cases) {
        // An empty body selects GET, so a row can't describe a POST without a body.
        const auto res = c.body.empty() ? client.get(c.target, c.headers) : client.post(c.target, c.body, c.headers);
        EXPECT_EQ(res.status, c.status) << c.target << " " << c.body << " -> " << res.body;
        EXPECT_TRUE(res.body.starts_with(c.answer_prefix)) << c.target << " " << c.body << " -> " << res.body;
        if (c.status != 200) {
            EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");
        }
    }
}

TEST_F(ServerTest, StreamedBodyArrivesChunkByChunk) {
    StreamReader reader(server.port(), "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(reader.status(), 200u);
    EXPECT_EQ(reader.header("transfer-encoding"), "chunked");
    EXPECT_EQ(reader.header("content-type"), "text/event-stream");
    // The first chunk is readable while the producer still holds the rest back.
    EXPECT_EQ(reader.next(), "first\n");
    probe->release_second.set_value();
    // next yields an empty optional at the end of the body, which ends the loop below.
    std::size_t rest = 0;
    while (auto piece = reader.next()) rest += piece->size();
    EXPECT_EQ(rest, 200u * 1000u);
    // False means no write was refused. get also waits for the producer, which may still be
    // finishing when the last chunk has been read.
    EXPECT_FALSE(probe->producer_done.get_future().get());
}

TEST_F(ServerTest, ClientThatLeavesMakesTheProducerStop) {
    // Taken once and kept, since a second get_future on the same promise throws.
    auto done = probe->producer_done.get_future();
    {
        StreamReader reader(server.port(), "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(reader.next(), "first\n");
        reader.close();
    }
    // Released only after the close. Released earlier, the producer could get all its chunks out
    // before the client left.
    probe->release_second.set_value();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // True means a write was refused. A full run would count 1 + 200 = 201 accepted writes, the
    // first chunk included.
    EXPECT_TRUE(done.get());
    // Fewer than all 200 writes were accepted: the failure reached the producer.
    EXPECT_LT(probe->writes_accepted.load(), 201);
}

// A client that stops reading holds at most the socket buffers and about a
// mebibyte of the stream, and is dropped once it takes nothing for the
// stream write timeout.
TEST_F(ServerTest, AClientThatStopsReadingBoundsTheStreamAndIsDropped) {
    auto done = probe->producer_done.get_future();
    StreamReader reader(server.port(), "GET /flood HTTP/1.1\r\nHost: x\r\n\r\n");
    // One read shows that the stream has started. After it the reader stays connected but takes
    // nothing, so the server has to end the stream by its 1 s write timeout.
    ASSERT_TRUE(reader.next());
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(done.get());
    // 24 of the 100 MiB leaves room for what the kernel's socket buffers take in on both sides.
    EXPECT_LT(probe->writes_accepted.load(), 24) << "MiB taken from the producer";
}

TEST_F(ServerTest, Http10StreamEndsWithTheConnection) {
    // Released up front because raw_exchange blocks this thread until the exchange is over.
    probe->release_second.set_value();
    const auto answer = client.raw_exchange("GET /stream HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.0 200 OK\r\n")) << answer.substr(0, 100);
    // HTTP/1.0 has no chunked coding, so the body goes out bare and the close marks its end.
    EXPECT_EQ(answer.find("transfer-encoding"), std::string::npos);
    const auto body = answer.substr(answer.find("\r\n\r\n") + 4);
    EXPECT_EQ(body, "first\n" + std::string(200 * 1000, 'x'));
}

TEST_F(ServerTest, StreamOfDeclaredLengthKeepsTheConnectionOnlyWhenTheLengthIsMet) {
    // Ten bytes meet the declared length, so the connection can carry the second request. After 5
    // the client would take the next answer for the missing bytes, and after 15 the surplus for an
    // answer, so in both cases the connection must end.
    for (const auto& [sent, second_answered] : std::vector<std::pair<int, bool>>{{10, true}, {5, false}, {15, false}}) {
        const auto answer = client.raw_exchange("GET /sized/" + std::to_string(sent) +
                                                " HTTP/1.1\r\nHost: x\r\n\r\n"
                                                "GET /sized/10 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(answer.find("transfer-encoding"), std::string::npos) << sent;
        // Starting at position 1 skips the first answer's own status line.
        const auto second = answer.find("HTTP/1.1 200", 1);
        EXPECT_EQ(second != std::string::npos, second_answered) << sent << ": " << answer;
        if (second_answered) {
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nxxxxxxxxxxHTTP/1.1 200"))
                << answer;
        }
    }
}

// At the cap a new connection waits in the backlog until one closes; a
// stop closes the open ones and accepts no more.
TEST(ServerConnections, CapHoldsNewConnectionsAndCloseAllEndsTheOpenOnes) {
    auto tracker = std::make_shared<ConnectionTracker>(2);
    // Built with its own options instead of the fixture's, whose one-second idle timeout could
    // free a place while the test expects both to be taken.
    TestServer server{server_router(std::make_shared<StreamProbe>()), [&] {
        ServerOptions options;
        options.connections = tracker;
        return options;
    }()};
    HttpClient client{server.port()};
    const std::string ask = "GET /query HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    asio::io_context io;
    std::vector<asio::ip::tcp::socket> idle;
    for (int i = 0; i < 2; ++i) {
        idle.emplace_back(io).connect({asio::ip::make_address("127.0.0.1"), server.port()});
    }
    // connect returns when the kernel has completed the handshake, possibly before the server has
    // accepted, so this polls for up to 200 * 5 ms = 1 s until both are counted.
    for (int i = 0; i < 200 && tracker->open() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // With both places taken, the request gets no byte of an answer within 300 ms.
    EXPECT_EQ(client.raw_exchange(ask, std::chrono::milliseconds(300)), "");

    // Destroying the sockets closes them, which frees their places, and the next request is
    // served.
    idle.clear();
    EXPECT_TRUE(client.raw_exchange(ask).starts_with("HTTP/1.1 200 "));

    asio::ip::tcp::socket open(io);
    open.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    for (int i = 0; i < 200 && tracker->open() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    tracker->close_all();
    char byte;
    boost::system::error_code ec;
    // Blocks until the server's close arrives; an orderly end and a reset both count.
    open.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    // After the stop a connection attempt may be refused, which throws, or be left without an
    // answer. Either shows that nothing was accepted.
    const auto refused_or_unanswered = [&] {
        try {
            return client.raw_exchange(ask, std::chrono::milliseconds(300)).empty();
        } catch (const std::exception&) {
            return true;
        }
    };
    EXPECT_TRUE(refused_or_unanswered());
}

// Which thread served a request on each of several kept-alive connections.
Router thread_router() {
    Router router;
    router.group().route(Method::Get, "/thread", [](Request&) -> asio::awaitable<Response> {
        co_return Response::text(200, std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())));
    });
    return router;
}

// Connections fill one loop up to its share before the next loop takes
// any, and a closed connection makes room again on its own loop.
TEST(ServerConnections, FillEachLoopToItsShareBeforeTheNext) {
    auto tracker = std::make_shared<ConnectionTracker>(100);
    TestServer server{thread_router(), [&] {
        ServerOptions options;
        options.connections = tracker;
        options.connections_per_loop = 2;
        return options;
    }()};
    std::vector<std::unique_ptr<HttpClient>> clients;
    const auto thread_of_new_connection = [&] {
        clients.push_back(std::make_unique<HttpClient>(server.port()));
        return clients.back()->get("/thread").body;
    };
    const auto first = thread_of_new_connection();
    EXPECT_EQ(thread_of_new_connection(), first);
    const auto third = thread_of_new_connection();
    EXPECT_NE(third, first);

    clients.front().reset();
    for (int i = 0; i < 200 && tracker->open() > 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(tracker->open(), 2u);
    EXPECT_EQ(thread_of_new_connection(), first);
    // Both loops hold their share: the next goes to the one with fewer.
    EXPECT_EQ(thread_of_new_connection(), third);
}

TEST(BindListener, ReportsTheAddressAndTheOsError) {
    testing::EventLoop loop;
    // Port 0 lets the system pick a free port, and local_endpoint tells which. The first listener
    // stays in scope, so the port is still taken when the second bind is tried.
    auto first = bind_listener(loop.context().get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
    const auto taken = first.local_endpoint();
    try {
        // Address reuse does not let two listeners share a port.
        bind_listener(loop.context().get_executor(), taken);
        // FAIL records the failure and returns from the test; it doesn't throw, so the catch below
        // can't swallow it.
        FAIL() << "second bind succeeded";
    } catch (const std::exception& e) {
        // The chain runs from the outer message to its cause: the address being bound, then the
        // system's reason.
        const auto chain = core::error_chain(e);
        ASSERT_EQ(chain.size(), 2u);
        EXPECT_EQ(chain[0], "failed to bind " + format_endpoint(taken));
        EXPECT_NE(chain[1].find("Address already in use"), std::string::npos) << chain[1];
    }
}

}  // namespace
}  // namespace tessary::http
