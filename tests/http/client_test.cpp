/*
 * Runs the HTTP client over loopback sockets against scripted servers and compares what both ends
 * saw. The fixture holds a mock upstream, an event loop and one connection pool; a test makes a
 * client from its settings, blocks on the loop until a send finishes, then pulls the body chunk by
 * chunk or as a whole. A send succeeds once the response head is in, so a later failure shows only
 * in the body's error, checked after the body has ended. Where exact bytes or connection counts
 * matter, a raw socket server replaces the mock, and the TLS and proxy tests start their own
 * servers.
 */
#include "http/client.hpp"
#include "http/percent.hpp"
#include "support/mock_upstream.hpp"
#include "support/test_app.hpp"
#include "support/connect_proxy.hpp"
#include "support/tls_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace tessary::http {
namespace {

namespace asio = boost::asio;
using testing::EventLoop;

// Registers the routes that the tests share. The gate holds back the second chunk of /two-parts
// until a test opens it, so that test controls the order of events without relying on time.
void script_upstream(testing::MockUpstream& upstream, const std::shared_ptr<testing::Gate>& second_part) {
    using testing::Reply;
    // The body is echoed behind "got " so that a test can tell what the server received from the
    // response alone, and 201 shows that the status is passed on and not assumed to be 200.
    upstream.on(Method::Post, "/echo",
                [](const Request& req) { return Reply::text(201, "got " + req.body).header("x-upstream", "yes"); });
    upstream.on(Method::Get, "/redirect", Reply::empty(302).header("location", "/landing"));
    upstream.on(Method::Get, "/landing", Reply::text(200, "landed"));
    upstream.on(Method::Get, "/two-parts", Reply::sse({"first", "second"}).held(second_part, 1));
    // The three seconds before "late" must stay well above the 500 ms total timeout of the test
    // that reads this route, or the stream would end normally before the timeout strikes.
    upstream.on(Method::Get, "/stall", Reply::sse({"partial", "late"}).paced(std::chrono::seconds(3)));
    upstream.on(Method::Get, "/cut", Reply::sse({"partial"}).cut_off());
    // Each stream carries its own number in each event: /events/7 sends "data: 7-0" up to "data:
    // 7-19", each followed by a blank line. An event delivered to another stream, lost or repeated
    // therefore changes the body. The 1 ms pace keeps a stream open for a while, so that many
    // overlap.
    upstream.on(Method::Get, "/events/:n", [](const Request& req) {
        const std::string n(req.param("n"));
        std::vector<std::string> events;
        for (int i = 0; i < 20; ++i) events.push_back("data: " + n + "-" + std::to_string(i) + "\n\n");
        return Reply::stream(std::move(events)).paced(std::chrono::milliseconds(1));
    });
}

// 1 KiB chunks until 32 MiB went out or the client left.
void serve_firehose(testing::MockUpstream& upstream) {
    // The script is built in memory up front as 32,768 strings of 1,024 bytes. It is registered by
    // the tests that read it and not in script_upstream, which runs for each test of the fixture.
    upstream.on(Method::Get, "/firehose",
                testing::Reply::sse(std::vector<std::string>(32 * 1024, std::string(1024, 'f'))));
}

// GoogleTest builds a new fixture for each test, so routes, recorded requests, gate and pool start
// fresh and no connection is carried over from another test.
class ClientTest : public ::testing::Test {
protected:
    testing::MockUpstream upstream;
    std::shared_ptr<testing::Gate> second_part = std::make_shared<testing::Gate>();
    EventLoop loop;
    // Must be declared after the loop, since its initializer takes the loop's first executor.
    // Members are destroyed in reverse order, so the fixture also gives up its share of the pool
    // before the loop goes away.
    std::shared_ptr<ClientPool> multi = make_client_pool(loop.executors()[0]);

    void SetUp() override { script_upstream(upstream, second_part); }

    std::string url(std::string_view path) const { return upstream.url(path); }
    // Clients made here differ in their settings but share the fixture's pool, so a test can use
    // several of them, even temporary ones, on the same set of connections.
    HttpClient client(ClientSettings settings = {}) const { return HttpClient(multi, std::move(settings)); }
    // Blocks the test thread until the send has finished on the loop. The body is still unread at
    // that point, and each read of it needs a loop.run of its own.
    SendResult send(const HttpClient& c, ClientRequest request) { return loop.run(c.send(std::move(request))); }
};

TEST_F(ClientTest, RoundTripsStatusHeadersAndBody) {
    ClientSettings settings;
    settings.user_agent = "tessary/1.8.2";
    settings.default_headers.set("originator", "codex_cli_rs");
    // Set as a default and again on the request below: the request's value must win, and the
    // server must see "mine" and not "default".
    settings.default_headers.set("x-replaced", "default");
    const auto c = client(settings);

    // 300 KiB, or 307,200 bytes, is large enough that the body has to go out in many writes and
    // come back in many reads.
    ClientRequest request{.method = "POST", .url = url("/echo"), .body = std::string(300 * 1024, 'b')};
    request.headers.set("x-replaced", "mine");
    // The password contains a colon itself. Basic credentials are joined as "user:pa:ss" and split
    // at the first colon, so it needs no escaping.
    request.headers.set("authorization", basic_auth("user", "pa:ss"));
    auto result = send(c, std::move(request));
    // An assertion and not an expectation, because the lines below dereference the response, which
    // is there only on success.
    ASSERT_TRUE(result.ok()) << result.error.message;
    EXPECT_EQ(result.response->status, 201u);
    EXPECT_EQ(result.response->headers.get("x-upstream"), "yes");
    const auto body = loop.run(result.response->body.read_all());
    EXPECT_EQ(body, "got " + std::string(300 * 1024, 'b'));
    // Has to be checked next to the text: read_all also returns what it has when a stream breaks,
    // so matching bytes alone do not prove a proper end.
    EXPECT_FALSE(result.response->body.error());

    const auto seen = upstream.last_request();
    EXPECT_EQ(seen.headers.get("user-agent"), "tessary/1.8.2");
    EXPECT_EQ(seen.headers.get("originator"), "codex_cli_rs");
    EXPECT_EQ(seen.headers.get("x-replaced"), "mine");
    EXPECT_EQ(seen.headers.get("authorization"), "Basic dXNlcjpwYTpzcw==");
    EXPECT_FALSE(seen.headers.contains("expect"));  // large bodies must not wait for 100-continue
}

// The client gets pools for all the loop's executors, and the exchange is spawned on each executor
// directly instead of through loop.run, so each loop in turn starts a send and reads the body
// itself.
TEST_F(ClientTest, SendsFromEveryLoopThroughThatLoopsMultiHandle) {
    const HttpClient c(make_client_pools(loop.executors()), {});
    for (const auto& ex : loop.executors()) {
        // The coroutine uses the lambda's captures after it is suspended, so the lambda must
        // outlive it. The blocking get() below guarantees that, as it ends before the iteration
        // does.
        auto exchange = [&]() -> asio::awaitable<std::string> {
            ClientRequest request{.method = "POST", .url = url("/echo"), .body = "ping"};
            auto result = co_await c.send(std::move(request));
            // Returning the message as the result makes a failed send appear in the comparison
            // below in place of "got ping".
            if (!result.ok()) co_return result.error.message;
            co_return co_await result.response->body.read_all();
        };
        EXPECT_EQ(asio::co_spawn(ex, exchange(), asio::use_future).get(), "got ping");
    }
}

TEST_F(ClientTest, FormBodiesAndRedirects) {
    const auto c = client();
    ClientRequest form{.method = "POST", .url = url("/echo")};
    // The value holds the characters that would break a form if sent raw: the space becomes +, &
    // becomes %26, = becomes %3D, / becomes %2F, and é becomes its two UTF-8 bytes, %C3%A9.
    form.form = {{"grant_type", "refresh_token"}, {"token", "a b&c=d/é"}};
    auto posted = send(c, std::move(form));
    ASSERT_TRUE(posted.ok());
    EXPECT_EQ(loop.run(posted.response->body.read_all()), "got grant_type=refresh_token&token=a+b%26c%3Dd%2F%C3%A9");
    EXPECT_EQ(upstream.last_request().headers.get("content-type"), "application/x-www-form-urlencoded");

    // No method is given, and the route exists for GET only, so this also covers the default
    // method. The relative location is resolved against the request's URL, and the caller sees the
    // landing page's 200, not the 302.
    auto redirected = send(c, {.url = url("/redirect")});
    ASSERT_TRUE(redirected.ok());
    EXPECT_EQ(redirected.response->status, 200u);
    EXPECT_EQ(loop.run(redirected.response->body.read_all()), "landed");
}

TEST_F(ClientTest, HeadArrivesBeforeTheBodyAndChunksArriveAsSent) {
    const auto c = client();
    // The gate is still closed here. A client that waited for the complete body before returning
    // the head would never get past this line.
    auto result = send(c, {.url = url("/two-parts")});
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.response->headers.get("content-type"), "text/event-stream");
    // The first chunk is readable while the server still holds the second back.
    EXPECT_EQ(loop.run(result.response->body.next()), "first");
    second_part->open();
    EXPECT_EQ(loop.run(result.response->body.next()), "second");
    // The end of the body is an empty optional both after a proper finish and after a failure; the
    // error checked next tells the two apart.
    EXPECT_EQ(loop.run(result.response->body.next()), std::nullopt);
    EXPECT_FALSE(result.response->body.error());
}

// Checks back pressure: when nobody reads the body, the client must stop taking bytes from its
// socket, so that the server's writes stall instead of the client's memory growing.
TEST_F(ClientTest, AReaderThatStopsBoundsTheBuffering) {
    serve_firehose(upstream);
    const auto c = client();
    auto result = send(c, {.url = url("/firehose")});
    ASSERT_TRUE(result.ok());
    // Gives the server time to push as much as the client will take while nothing reads the body.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    // Only socket buffers and a chunk or two sit between the ends.
    const auto accepted = upstream.bytes_streamed("/firehose");
    // The limit of 12 MiB leaves generous room for the socket buffers of both ends, yet stays far
    // below the 32 MiB that a client without a bound could swallow. The count is printed on
    // failure.
    EXPECT_LT(accepted, 12u * 1024 * 1024) << accepted;
    // Reading again must wake the stalled transfer, and the full size shows that the pause dropped
    // nothing.
    const auto body = loop.run(result.response->body.read_all());
    EXPECT_EQ(body.size(), 32u * 1024 * 1024);
    EXPECT_FALSE(result.response->body.error());
}

TEST_F(ClientTest, DroppingTheBodyClosesTheUpstreamConnection) {
    serve_firehose(upstream);
    const auto c = client();
    {
        // The result lives in this inner block only. Reading one chunk first makes sure that the
        // stream is running when the block's end destroys the body.
        auto result = send(c, {.url = url("/firehose")});
        ASSERT_TRUE(result.ok());
        ASSERT_TRUE(loop.run(result.response->body.next()).has_value());
    }
    // The server notices the departure only when it next touches the socket, so this waits up to
    // three seconds instead of checking once. The byte count then shows that it stopped before the
    // script was through.
    EXPECT_TRUE(upstream.wait_for_reader_gone("/firehose", std::chrono::seconds(3)));
    EXPECT_LT(upstream.bytes_streamed("/firehose"), 32u * 1024 * 1024);
}

TEST_F(ClientTest, FailuresAreValuesWithTheirKind) {
    // A port that was just free: nothing listens there.
    std::uint16_t closed_port;
    {
        asio::io_context io;
        // Port 0 lets the system choose a free port. The acceptor closes at the end of the block,
        // after the number was copied, so a connection to it is refused.
        asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
        closed_port = a.local_endpoint().port();
    }
    const auto c = client({.total_timeout = std::chrono::milliseconds(500)});
    struct Case {
        std::string url;
        ClientError::Kind kind;
    };
    // One case per way to fail before a response exists: a refused connection, text that is no
    // URL, and a URL with a scheme the client does not speak. The last two share one kind.
    const std::vector<Case> cases = {
        {"http://127.0.0.1:" + std::to_string(closed_port) + "/", ClientError::Kind::Connect},
        {"not a url", ClientError::Kind::BadUrl},
        {"gopher2://example/", ClientError::Kind::BadUrl},
    };
    for (const auto& c_ : cases) {
        const auto result = send(c, {.url = c_.url});
        ASSERT_FALSE(result.ok()) << c_.url;
        // Names are compared instead of enum values so that a mismatch prints readable words.
        EXPECT_EQ(kind_name(result.error.kind), kind_name(c_.kind)) << c_.url << ": " << result.error.message;
        EXPECT_FALSE(result.error.message.empty());
    }
}

TEST_F(ClientTest, OverallTimeoutAndCutStreamsEndTheBodyWithAnError) {
    // The total timeout covers the body as well as the head: the head and "partial" arrive within
    // the 500 ms, and the clock runs out while the next chunk is awaited.
    const auto c = client({.total_timeout = std::chrono::milliseconds(500)});
    auto stalled = send(c, {.url = url("/stall")});
    ASSERT_TRUE(stalled.ok());
    EXPECT_EQ(loop.run(stalled.response->body.next()), "partial");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(loop.run(stalled.response->body.next()), std::nullopt);
    // Two seconds lies between the 500 ms timeout and the 3 s at which "late" would be sent, so
    // passing proves that the timeout ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    ASSERT_TRUE(stalled.response->body.error());
    EXPECT_EQ(kind_name(stalled.response->body.error()->kind), "timeout");

    // The client is a temporary that is gone after this statement, so the body is read without it.
    // It has no 500 ms limit either, which leaves the broken connection as the only cause of the
    // error.
    auto cut = send(client(), {.url = url("/cut")});
    ASSERT_TRUE(cut.ok());
    // What arrived before the break is handed over and not discarded; the caller learns from the
    // error that it is incomplete.
    EXPECT_EQ(loop.run(cut.response->body.read_all()), "partial");
    ASSERT_TRUE(cut.response->body.error());
    EXPECT_EQ(kind_name(cut.response->body.error()->kind), "body_broken");
}

// Runs 200 exchanges at once. The fixture's pool is built on the first executor, while the
// coroutines are spread over all of them, so requests also come from loops other than the pool's
// own.
TEST_F(ClientTest, TwoHundredConcurrentStreamsArriveIntact) {
    const auto c = client();
    // Atomic because coroutines on different executors may finish at the same moment.
    std::atomic<int> intact{0};
    std::vector<std::future<void>> done;
    const auto executors = loop.executors();
    for (int n = 0; n < 200; ++n) {
        // Spreads the streams round-robin; with four executors, streams 0, 4 and 8 would share the
        // first. The stream number is captured by value since the loop changes it, and the rest by
        // reference, which holds because all futures are awaited before the test returns.
        done.push_back(asio::co_spawn(
            executors[n % executors.size()],
            [&, n]() -> asio::awaitable<void> {
                // A named request: GCC 12 mishandles braced temporaries passed
                // by value inside a co_await expression.
                ClientRequest request{.url = url("/events/" + std::to_string(n))};
                auto result = co_await c.send(std::move(request));
                // A failed send leaves without counting, so it shows up as a total below 200.
                if (!result.ok()) co_return;
                const auto body = co_await result.response->body.read_all();
                std::string expected;
                // Must build the same twenty events as the /events/:n route in script_upstream; a
                // change to one needs the same change in the other.
                for (int i = 0; i < 20; ++i) expected += "data: " + std::to_string(n) + "-" + std::to_string(i) + "\n\n";
                if (body == expected && !result.response->body.error()) ++intact;
            },
            asio::use_future));
    }
    // Waits for each coroutine before the locals they refer to go away, and rethrows an exception
    // that escaped from one.
    for (auto& f : done) f.get();
    EXPECT_EQ(intact.load(), 200);
}

TEST_F(ClientTest, TlsIsVerifiedAgainstTheTrustedCertificates) {
    testing::TlsServer tls;
    const std::string https = "https://127.0.0.1:" + std::to_string(tls.port()) + "/";

    // With default settings the server's certificate leads to no trusted root, so the handshake
    // must fail, and with the kind "tls" instead of a general connection error.
    const auto untrusted = send(client(), {.url = https});
    ASSERT_FALSE(untrusted.ok());
    EXPECT_EQ(kind_name(untrusted.error.kind), "tls") << untrusted.error.message;

    // The same server is accepted once its own certificate is given as the trusted file, so it was
    // only the missing trust that failed the first request.
    auto trusted = send(client({.ca_file = tls.certificate_file().string()}), {.url = https});
    ASSERT_TRUE(trusted.ok()) << trusted.error.message;
    EXPECT_EQ(trusted.response->status, 200u);
    EXPECT_EQ(loop.run(trusted.response->body.read_all()), "ok");
}

// Upstreams behind a firewall are reached through the operator's proxy;
// hosts named in no_proxy go direct.
TEST_F(ClientTest, GoesThroughTheConfiguredProxyUnlessTheHostIsExempt) {
    testing::TlsServer tls;
    testing::ConnectProxy proxy;
    const auto target = "127.0.0.1:" + std::to_string(tls.port());
    const std::string https = "https://" + target + "/";
    // The last field is the number of entries that the case adds to the proxy's list of targets:
    // one if the request went through it, none if it went direct.
    struct Case {
        const char* name;
        ProxySettings settings;
        std::size_t tunnels;
    };
    // All four proxy fields are written out in each case, so that no default decides the outcome.
    // The last case shows that a proxy for plain http is not used for an https URL.
    const Case cases[] = {
        {"https proxy", {.https = proxy.url(), .http = "", .all = "", .no_proxy = ""}, 1},
        {"all-schemes proxy", {.https = "", .http = "", .all = proxy.url(), .no_proxy = ""}, 1},
        {"host exempt", {.https = proxy.url(), .http = "", .all = "", .no_proxy = "localhost,127.0.0.1"}, 0},
        {"only an http proxy", {.https = "", .http = proxy.url(), .all = "", .no_proxy = ""}, 0},
    };
    // A running total, as one proxy serves all cases and its list keeps growing: 1, 2, 2, 2.
    std::size_t expected_targets = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own client, but the pool is shared. The second proxied case must still
        // open a tunnel of its own, and the exempt case must leave the proxy's list unchanged.
        auto answer = send(client({.ca_file = tls.certificate_file().string(), .proxy = c.settings}), {.url = https});
        ASSERT_TRUE(answer.ok()) << answer.error.message;
        EXPECT_EQ(loop.run(answer.response->body.read_all()), "ok");
        expected_targets += c.tunnels;
        // Compares the whole list, so both the number of tunnels and the host and port asked for
        // in each have to match.
        EXPECT_EQ(proxy.targets(), std::vector<std::string>(expected_targets, target));
    }
}

// Answers the first request of each connection with `pieces`, written one by
// one a few milliseconds apart, and then closes the connection, or with
// `holds_open` leaves it open until the client closes it.
class ScriptedServer {
public:
    // The acceptor is already listening when this body runs, so url() is valid and clients can
    // connect as soon as the constructor returns. The accept coroutine is spawned before the
    // thread starts, because run() returns at once when it finds no work.
    explicit ScriptedServer(std::vector<std::string> pieces, bool holds_open = false)
        : pieces_(std::move(pieces)), holds_open_(holds_open) {
        asio::co_spawn(io_, accept(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    // The accept loop never ends by itself, so run() returns only when stopped. The join must
    // follow before the members the thread uses are destroyed, and a std::thread destroyed while
    // joinable terminates the program.
    ~ScriptedServer() {
        io_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }
    int connections() const { return connections_.load(); }

private:
    // Each connection is answered in a coroutine of its own, so one that is held open does not
    // keep the next from being accepted. The count goes up before the answer starts, so a client
    // holding an answer has been counted.
    asio::awaitable<void> accept() {
        for (;;) {
            auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
            ++connections_;
            asio::co_spawn(io_, answer_once(std::move(socket)), asio::detached);
        }
    }
    // Takes the socket by value: the coroutine owns it, and returning closes the connection.
    asio::awaitable<void> answer_once(asio::ip::tcp::socket socket) {
        std::string head;
        // Reads up to the blank line that ends the request head. A request body would not be
        // waited for, which suffices for the GET requests sent to this server.
        co_await asio::async_read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n", asio::use_awaitable);
        asio::steady_timer pause{io_};
        for (const auto& piece : pieces_) {
            co_await asio::async_write(socket, asio::buffer(piece), asio::use_awaitable);
            // The pause after each write makes it likely that the client receives the pieces in
            // separate reads; without it, TCP could deliver several together and the cuts would go
            // untested.
            pause.expires_after(std::chrono::milliseconds(5));
            co_await pause.async_wait(asio::use_awaitable);
        }
        if (!holds_open_) co_return;
        char byte = 0;
        // The wait ends when the client closes or sends another byte. With as_tuple the close
        // comes back as an error value and not as an exception.
        co_await socket.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    }

    std::vector<std::string> pieces_;
    bool holds_open_;
    asio::io_context io_;
    // Must come after io_, which it is built on. Port 0 gives each server a free port of its own,
    // so several can exist at the same time.
    asio::ip::tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
    // Written on the server's thread and read by the test's, hence atomic.
    std::atomic<int> connections_{0};
    std::thread thread_;
};

TEST_F(ClientTest, AReusedConnectionCarriesNothingOfThePreviousRequest) {
    const auto c = client();
    ClientRequest first{.method = "POST", .url = url("/echo"), .body = "secret body"};
    first.headers.set("authorization", bearer_auth("first-caller"));
    auto answered = send(c, std::move(first));
    ASSERT_TRUE(answered.ok()) << answered.error.message;
    // Reading to the end matters beyond the comparison: an HTTP/1.1 connection can take another
    // request only after the previous response has been consumed.
    EXPECT_EQ(loop.run(answered.response->body.read_all()), "got secret body");

    auto second = send(c, {.url = url("/landing")});
    ASSERT_TRUE(second.ok()) << second.error.message;
    EXPECT_EQ(loop.run(second.response->body.read_all()), "landed");

    const auto seen = upstream.requests();
    ASSERT_EQ(seen.size(), 2u);
    // An equal peer address shows that both requests came over one connection. Without this check,
    // the ones below could pass on a new connection, where nothing could be left over.
    EXPECT_EQ(seen[1].remote_address, seen[0].remote_address) << "the connection was not reused";
    EXPECT_EQ(seen[1].method, Method::Get);
    EXPECT_FALSE(seen[1].headers.contains("authorization"));
    // The first request had an 11-byte body. A length left over from it would make the server wait
    // for bytes that a GET never sends.
    EXPECT_FALSE(seen[1].headers.contains("content-length"));
    EXPECT_EQ(seen[1].body, "");
}

TEST_F(ClientTest, APooledConnectionTheServerClosedIsRetriedOnANewOne) {
    // Answers the first request of each connection and then closes it, as a
    // server does with a keep-alive connection it let sit idle too long.
    ScriptedServer server({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"});
    const auto c = client();
    // The answers do not announce the close, so the client may keep each connection for the next
    // request. The second request can then meet a connection that is closed or about to be, and
    // must succeed without the caller noticing.
    for (int n = 0; n < 3; ++n) {
        auto result = send(c, {.url = server.url()});
        ASSERT_TRUE(result.ok()) << n << ": " << result.error.message;
        EXPECT_EQ(loop.run(result.response->body.read_all()), "ok");
    }
    // Exactly one connection per request: none was answered twice, and no retry opened more than
    // it needed.
    EXPECT_EQ(server.connections(), 3);
}

// Bytes buffered with a head or a previous piece are parsed without a read,
// and a read is awaited only when they cannot be parsed further: no cut
// loses, repeats or waits forever on a byte.
TEST_F(ClientTest, ABodyCutAnywhereArrivesWhole) {
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Connections stay open by default so that a client which waits for bytes past the end of the
    // body is found out; a close would end its wait and hide the mistake. Only the body without a
    // length needs the close, since nothing else marks its end.
    const struct {
        const char* name;
        std::vector<std::string> pieces;
        bool holds_open = true;
    } cases[] = {
        {"chunk data with its head, size lines and line ends cut apart",
         {chunked + "5\r\nhel", "lo", "\r\n", "6\r", "\n wor", "ld\r\n0\r\n", "\r\n"}},
        {"every chunk with the head", {chunked + "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"}},
        {"chunks whole, then the last chunk alone", {chunked + "5\r\nhello\r\n6\r\n world\r\n", "0\r\n\r\n"}},
        {"a length, the body cut in two", {"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhel", "lo world"}},
        {"no length, the body ends with the connection",
         {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello", " world"},
         false},
    };
    // A wait for bytes that never come ends here instead of hanging the suite.
    const auto c = client({.total_timeout = std::chrono::seconds(2)});
    for (const auto& [name, pieces, holds_open] : cases) {
        ScriptedServer server(pieces, holds_open);
        const auto started = std::chrono::steady_clock::now();
        auto result = send(c, {.url = server.url()});
        ASSERT_TRUE(result.ok()) << name << ": " << result.error.message;
        EXPECT_EQ(loop.run(result.response->body.read_all()), "hello world") << name;
        EXPECT_FALSE(result.response->body.error()) << name;
        // The pieces take about 35 ms at most, seven pauses of 5 ms, while a needless wait would
        // last until the 2 s timeout. One second separates the two clearly.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << name << ": waited";
    }
}

TEST_F(ClientTest, RedirectsAreFollowedWithinTheOriginOnly) {
    // A second mock on another port, which makes it a different origin although the host is the
    // same.
    testing::MockUpstream elsewhere;
    elsewhere.on(Method::Get, "/landing", testing::Reply::text(200, "elsewhere"));
    using testing::Reply;
    upstream.on(Method::Post, "/see-other", Reply::empty(303).header("location", "/landing"));
    upstream.on(Method::Post, "/temporary", Reply::empty(307).header("location", "/echo"));
    upstream.on(Method::Get, "/loop", Reply::empty(302).header("location", "/loop"));
    upstream.on(Method::Get, "/away", Reply::empty(302).header("location", elsewhere.url("/landing")));
    // The last two fields describe the final request that reached the first upstream, which is the
    // redirected one if the redirect was followed and the original one if it was not.
    struct Case {
        const char* path;
        std::string method;
        unsigned status;
        std::string body;
        Method method_seen_last;
        std::string body_seen_last;
    };
    const Case cases[] = {
        {"/see-other", "POST", 200, "landed", Method::Get, ""},  // 303: GET without the body
        {"/temporary", "POST", 201, "got payload", Method::Post, "payload"},  // 307: same method and body
        {"/away", "GET", 302, "", Method::Get, ""},  // another origin: the 302 itself
    };
    const auto c = client();
    for (const auto& case_ : cases) {
        SCOPED_TRACE(case_.path);
        ClientRequest request{.method = case_.method, .url = url(case_.path), .body = case_.method == "POST" ? "payload" : ""};
        // Sent with each case to see that the credentials stay on the request when a redirect
        // within the origin is followed.
        request.headers.set("authorization", bearer_auth("subscription-key"));
        auto result = send(c, std::move(request));
        ASSERT_TRUE(result.ok()) << result.error.message;
        EXPECT_EQ(result.response->status, case_.status);
        EXPECT_EQ(loop.run(result.response->body.read_all()), case_.body);
        EXPECT_EQ(upstream.last_request().method, case_.method_seen_last);
        EXPECT_EQ(upstream.last_request().body, case_.body_seen_last);
        EXPECT_EQ(upstream.last_request().headers.get("authorization"), "Bearer subscription-key");
    }
    // The other origin must not have been contacted at all, so the authorization header cannot
    // have reached it.
    EXPECT_TRUE(elsewhere.requests().empty());
    // Clears the record so that the count below covers the looping request alone.
    upstream.take_requests();

    const auto looping = send(c, {.url = url("/loop")});
    ASSERT_FALSE(looping.ok());
    EXPECT_EQ(kind_name(looping.error.kind), "too_many_redirects") << looping.error.message;
    EXPECT_EQ(upstream.take_requests().size(), 11u);  // the first request and ten redirects
}

TEST(ClientHelpers, EncodeAsCommonClientsDo) {
    // The inputs differ in length to cover the base64 padding: "a:" is two bytes and needs one =,
    // "ab:c" is four bytes and needs two. An empty password keeps its colon.
    EXPECT_EQ(basic_auth("a", ""), "Basic YTo=");
    EXPECT_EQ(basic_auth("ab", "c"), "Basic YWI6Yw==");
    EXPECT_EQ(bearer_auth("t0k"), "Bearer t0k");
    EXPECT_EQ(form_encode({{"a", "1"}, {"b c", "x~y"}}), "a=1&b+c=x%7Ey");
}

}  // namespace
}  // namespace tessary::http
