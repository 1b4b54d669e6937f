#include "http/client.hpp"
#include "http/percent.hpp"
#include "http/router.hpp"
#include "support/test_app.hpp"
#include "support/tls_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

namespace tessary::http {
namespace {

namespace asio = boost::asio;
using testing::EventLoop;
using testing::TestServer;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(d);
    co_await timer.async_wait(asio::use_awaitable);
}

// What the mock upstream saw and how far its streams got.
struct Upstream {
    std::mutex mutex;
    std::vector<Request> requests;
    std::atomic<std::size_t> bytes_accepted{0};
    std::atomic<bool> client_gone{false};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();

    void record(const Request& r) {
        std::lock_guard lock(mutex);
        requests.push_back(r);
    }
    Request last() {
        std::lock_guard lock(mutex);
        return requests.back();
    }
};

using StreamBody = std::function<asio::awaitable<void>(BodyWriter&, Upstream&)>;

Handler streaming(std::shared_ptr<Upstream> up, StreamBody produce) {
    return [up, produce](Request& req) -> asio::awaitable<Response> {
        up->record(req);
        auto ex = co_await asio::this_coro::executor;
        auto [response, writer] = Response::streaming(200, ex);
        response.headers.set("content-type", "text/event-stream");
        asio::co_spawn(
            ex,
            [up, produce, w = std::move(writer)]() mutable -> asio::awaitable<void> { co_await produce(w, *up); },
            asio::detached);
        co_return std::move(response);
    };
}

asio::awaitable<void> wait_released(Upstream& up) {
    while (up.released.wait_for(std::chrono::seconds(0)) != std::future_status::ready) co_await sleep_for(std::chrono::milliseconds(5));
}

Router upstream_router(std::shared_ptr<Upstream> up) {
    Router router;
    auto& g = router.group();
    g.route(Method::Post, "/echo", [up](Request& req) -> asio::awaitable<Response> {
        up->record(req);
        Response r = Response::text(201, "got " + req.body);
        r.headers.add("x-upstream", "yes");
        co_return r;
    });
    g.route(Method::Get, "/redirect", [](Request&) -> asio::awaitable<Response> {
        Response r = Response::empty(302);
        r.headers.add("location", "/landing");
        co_return r;
    });
    g.route(Method::Get, "/landing", [](Request&) -> asio::awaitable<Response> { co_return Response::text(200, "landed"); });
    g.route(Method::Get, "/two-parts", streaming(up, [](BodyWriter& w, Upstream& u) -> asio::awaitable<void> {
                co_await w.write("first");
                co_await wait_released(u);
                co_await w.write("second");
                co_await w.finish();
            }));
    // Writes 1 KiB chunks until 32 MiB went out or the client left.
    g.route(Method::Get, "/firehose", streaming(up, [](BodyWriter& w, Upstream& u) -> asio::awaitable<void> {
                const std::string chunk(1024, 'f');
                for (int i = 0; i < 32 * 1024; ++i) {
                    if (!co_await w.write(chunk)) {
                        u.client_gone = true;
                        co_return;
                    }
                    u.bytes_accepted += chunk.size();
                }
                co_await w.finish();
            }));
    g.route(Method::Get, "/stall", streaming(up, [](BodyWriter& w, Upstream&) -> asio::awaitable<void> {
                co_await w.write("partial");
                co_await sleep_for(std::chrono::seconds(3));
                co_await w.finish();
            }));
    g.route(Method::Get, "/cut", streaming(up, [](BodyWriter& w, Upstream&) -> asio::awaitable<void> {
                co_await w.write("partial");
                // Dropping the writer without finish() cuts the body.
                BodyWriter dropped = std::move(w);
            }));
    g.route(Method::Get, "/events/:n", [](Request& req) -> asio::awaitable<Response> {
        auto ex = co_await asio::this_coro::executor;
        auto [response, writer] = Response::streaming(200, ex);
        const std::string n(req.param("n"));
        asio::co_spawn(
            ex,
            [n, w = std::move(writer)]() mutable -> asio::awaitable<void> {
                for (int i = 0; i < 20; ++i) {
                    co_await w.write("data: " + n + "-" + std::to_string(i) + "\n\n");
                    co_await sleep_for(std::chrono::milliseconds(1));
                }
                co_await w.finish();
            },
            asio::detached);
        co_return std::move(response);
    });
    return router;
}

class ClientTest : public ::testing::Test {
protected:
    std::shared_ptr<Upstream> up = std::make_shared<Upstream>();
    TestServer upstream{upstream_router(up)};
    EventLoop loop;
    std::shared_ptr<CurlMulti> multi = make_curl_multi(loop.executors()[0]);

    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(upstream.port()) + std::string(path);
    }
    HttpClient client(ClientSettings settings = {}) const { return HttpClient(multi, std::move(settings)); }
    SendResult send(const HttpClient& c, ClientRequest request) { return loop.run(c.send(std::move(request))); }
};

TEST_F(ClientTest, RoundTripsStatusHeadersAndBody) {
    ClientSettings settings;
    settings.user_agent = "tessary/1.8.2";
    settings.default_headers.set("originator", "codex_cli_rs");
    settings.default_headers.set("x-replaced", "default");
    const auto c = client(settings);

    ClientRequest request{.method = "POST", .url = url("/echo"), .body = std::string(300 * 1024, 'b')};
    request.headers.set("x-replaced", "mine");
    request.headers.set("authorization", basic_auth("user", "pa:ss"));
    auto result = send(c, std::move(request));
    ASSERT_TRUE(result.ok()) << result.error.message;
    EXPECT_EQ(result.response->status, 201u);
    EXPECT_EQ(result.response->headers.get("x-upstream"), "yes");
    const auto body = loop.run(result.response->body.read_all());
    EXPECT_EQ(body, "got " + std::string(300 * 1024, 'b'));
    EXPECT_FALSE(result.response->body.error());

    const auto seen = up->last();
    EXPECT_EQ(seen.headers.get("user-agent"), "tessary/1.8.2");
    EXPECT_EQ(seen.headers.get("originator"), "codex_cli_rs");
    EXPECT_EQ(seen.headers.get("x-replaced"), "mine");
    EXPECT_EQ(seen.headers.get("authorization"), "Basic dXNlcjpwYTpzcw==");
    EXPECT_FALSE(seen.headers.contains("expect"));  // large bodies must not wait for 100-continue
}

TEST_F(ClientTest, SendsFromEveryLoopThroughThatLoopsMultiHandle) {
    const HttpClient c(make_curl_multis(loop.executors()), {});
    for (const auto& ex : loop.executors()) {
        auto exchange = [&]() -> asio::awaitable<std::string> {
            ClientRequest request{.method = "POST", .url = url("/echo"), .body = "ping"};
            auto result = co_await c.send(std::move(request));
            if (!result.ok()) co_return result.error.message;
            co_return co_await result.response->body.read_all();
        };
        EXPECT_EQ(asio::co_spawn(ex, exchange(), asio::use_future).get(), "got ping");
    }
}

TEST_F(ClientTest, FormBodiesAndRedirects) {
    const auto c = client();
    ClientRequest form{.method = "POST", .url = url("/echo")};
    form.form = {{"grant_type", "refresh_token"}, {"token", "a b&c=d/é"}};
    auto posted = send(c, std::move(form));
    ASSERT_TRUE(posted.ok());
    EXPECT_EQ(loop.run(posted.response->body.read_all()), "got grant_type=refresh_token&token=a+b%26c%3Dd%2F%C3%A9");
    EXPECT_EQ(up->last().headers.get("content-type"), "application/x-www-form-urlencoded");

    auto redirected = send(c, {.url = url("/redirect")});
    ASSERT_TRUE(redirected.ok());
    EXPECT_EQ(redirected.response->status, 200u);
    EXPECT_EQ(loop.run(redirected.response->body.read_all()), "landed");
}

TEST_F(ClientTest, HeadArrivesBeforeTheBodyAndChunksArriveAsSent) {
    const auto c = client();
    auto result = send(c, {.url = url("/two-parts")});
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.response->headers.get("content-type"), "text/event-stream");
    // The first chunk is readable while the server still holds the second back.
    EXPECT_EQ(loop.run(result.response->body.next()), "first");
    up->release.set_value();
    EXPECT_EQ(loop.run(result.response->body.next()), "second");
    EXPECT_EQ(loop.run(result.response->body.next()), std::nullopt);
    EXPECT_FALSE(result.response->body.error());
}

TEST_F(ClientTest, AReaderThatStopsBoundsTheBuffering) {
    const auto c = client();
    auto result = send(c, {.url = url("/firehose")});
    ASSERT_TRUE(result.ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    // Only socket buffers and a chunk or two sit between the ends.
    const auto accepted = up->bytes_accepted.load();
    EXPECT_LT(accepted, 12u * 1024 * 1024) << accepted;
    const auto body = loop.run(result.response->body.read_all());
    EXPECT_EQ(body.size(), 32u * 1024 * 1024);
    EXPECT_FALSE(result.response->body.error());
}

TEST_F(ClientTest, DroppingTheBodyClosesTheUpstreamConnection) {
    const auto c = client();
    {
        auto result = send(c, {.url = url("/firehose")});
        ASSERT_TRUE(result.ok());
        ASSERT_TRUE(loop.run(result.response->body.next()).has_value());
    }
    for (int i = 0; i < 300 && !up->client_gone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(up->client_gone.load());
    EXPECT_LT(up->bytes_accepted.load(), 32u * 1024 * 1024);
}

TEST_F(ClientTest, FailuresAreValuesWithTheirKind) {
    // A port that was just free: nothing listens there.
    std::uint16_t closed_port;
    {
        asio::io_context io;
        asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
        closed_port = a.local_endpoint().port();
    }
    const auto c = client({.total_timeout = std::chrono::milliseconds(500)});
    struct Case {
        std::string url;
        ClientError::Kind kind;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:" + std::to_string(closed_port) + "/", ClientError::Kind::Connect},
        {"not a url", ClientError::Kind::BadUrl},
        {"gopher2://example/", ClientError::Kind::BadUrl},
    };
    for (const auto& c_ : cases) {
        const auto result = send(c, {.url = c_.url});
        ASSERT_FALSE(result.ok()) << c_.url;
        EXPECT_EQ(kind_name(result.error.kind), kind_name(c_.kind)) << c_.url << ": " << result.error.message;
        EXPECT_FALSE(result.error.message.empty());
    }
}

TEST_F(ClientTest, OverallTimeoutAndCutStreamsEndTheBodyWithAnError) {
    const auto c = client({.total_timeout = std::chrono::milliseconds(500)});
    auto stalled = send(c, {.url = url("/stall")});
    ASSERT_TRUE(stalled.ok());
    EXPECT_EQ(loop.run(stalled.response->body.next()), "partial");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(loop.run(stalled.response->body.next()), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    ASSERT_TRUE(stalled.response->body.error());
    EXPECT_EQ(kind_name(stalled.response->body.error()->kind), "timeout");

    auto cut = send(client(), {.url = url("/cut")});
    ASSERT_TRUE(cut.ok());
    EXPECT_EQ(loop.run(cut.response->body.read_all()), "partial");
    ASSERT_TRUE(cut.response->body.error());
    EXPECT_EQ(kind_name(cut.response->body.error()->kind), "body_broken");
}

TEST_F(ClientTest, TwoHundredConcurrentStreamsArriveIntact) {
    const auto c = client();
    std::atomic<int> intact{0};
    std::vector<std::future<void>> done;
    const auto executors = loop.executors();
    for (int n = 0; n < 200; ++n) {
        done.push_back(asio::co_spawn(
            executors[n % executors.size()],
            [&, n]() -> asio::awaitable<void> {
                // A named request: GCC 12 mishandles braced temporaries passed
                // by value inside a co_await expression.
                ClientRequest request{.url = url("/events/" + std::to_string(n))};
                auto result = co_await c.send(std::move(request));
                if (!result.ok()) co_return;
                const auto body = co_await result.response->body.read_all();
                std::string expected;
                for (int i = 0; i < 20; ++i) expected += "data: " + std::to_string(n) + "-" + std::to_string(i) + "\n\n";
                if (body == expected && !result.response->body.error()) ++intact;
            },
            asio::use_future));
    }
    for (auto& f : done) f.get();
    EXPECT_EQ(intact.load(), 200);
}

TEST_F(ClientTest, TlsIsVerifiedAgainstTheTrustedCertificates) {
    testing::TlsServer tls;
    const std::string https = "https://127.0.0.1:" + std::to_string(tls.port()) + "/";

    const auto untrusted = send(client(), {.url = https});
    ASSERT_FALSE(untrusted.ok());
    EXPECT_EQ(kind_name(untrusted.error.kind), "tls") << untrusted.error.message;

    auto trusted = send(client({.ca_file = tls.certificate_file().string()}), {.url = https});
    ASSERT_TRUE(trusted.ok()) << trusted.error.message;
    EXPECT_EQ(trusted.response->status, 200u);
    EXPECT_EQ(loop.run(trusted.response->body.read_all()), "ok");
}

TEST(ClientHelpers, EncodeAsCommonClientsDo) {
    EXPECT_EQ(basic_auth("a", ""), "Basic YTo=");
    EXPECT_EQ(basic_auth("ab", "c"), "Basic YWI6Yw==");
    EXPECT_EQ(bearer_auth("t0k"), "Bearer t0k");
    EXPECT_EQ(form_encode({{"a", "1"}, {"b c", "x~y"}}), "a=1&b+c=x%7Ey");
}

}  // namespace
}  // namespace tessary::http
