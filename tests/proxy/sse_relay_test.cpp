/*
 * Drives the SSE relay end to end: a loopback server plays the upstream, a real HTTP client
 * fetches from it, and the relay copies the body into a streaming response that the test reads as
 * the client. start() wires these together and launches the relay, read_client() drains the
 * client's side, and row() and the harness's drain_events() show what the attempt reported. Each
 * test picks an upstream path, consumes the client's stream first and then checks the records,
 * because the relay works concurrently with the test thread. An atomic flag shared with the
 * upstream tells when its endless writer was stopped.
 */
#include "proxy/sse_relay.hpp"

#include "core/log.hpp"
#include "http/router.hpp"
#include "support/subscription_harness.hpp"
#include "support/test_app.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>

namespace tessary::proxy {
namespace {

namespace asio = boost::asio;
using subscription::testing::Harness;

// Suspends the calling coroutine on a timer of its own executor, so other work on that executor
// continues during the pause.
asio::awaitable<void> pause_ms(int ms) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(std::chrono::milliseconds(ms));
    co_await t.async_wait(asio::use_awaitable);
}

// Carries 12 input and 3 cache-read tokens but no cache-creation counter; the recorded rows are
// checked against exactly these values.
const std::string start_event =
    "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"model\":\"glm-4.6\","
    "\"usage\":{\"input_tokens\":12,\"cache_read_input_tokens\":3}}}\n\n";
const std::string text_event = "event: content_block_delta\ndata: {\"delta\":{\"text\":\"hi\"}}\n\n";
const std::string delta_event = "event: message_delta\ndata: {\"usage\":{\"output_tokens\":40}}\n\n";

// Upstream answers: /ok in pieces that split an event, /cut breaks off,
// /endless writes until the relay closes the connection.
http::Router upstream_router(std::shared_ptr<std::atomic<bool>> endless_stopped) {
    http::Router r;
    auto& g = r.group();
    // Turns a body producer into a route handler. The handler returns the response at once and a
    // separate coroutine writes the body, so the client can read while the producer is still
    // pausing or writing.
    const auto stream = [](std::function<asio::awaitable<void>(http::BodyWriter&)> produce) {
        return [produce](http::Request&) -> asio::awaitable<http::Response> {
            auto ex = co_await asio::this_coro::executor;
            auto [response, writer] = http::Response::streaming(200, ex);
            // The spawned lambda owns a copy of the producer and the writer itself. Both must
            // outlive the handler, which returns before the body is written.
            asio::co_spawn(
                ex, [produce, w = std::move(writer)]() mutable -> asio::awaitable<void> { co_await produce(w); },
                asio::detached);
            co_return std::move(response);
        };
    };
    g.route(http::Method::Get, "/ok", stream([](http::BodyWriter& w) -> asio::awaitable<void> {
        // The first 20 characters of text_event are "event: content_block", so this write ends
        // inside the event's name and the relay has to hold that piece until the rest arrives.
        co_await w.write(start_event + text_event.substr(0, 20));
        // Gives the relay time to read the first piece by itself; without the pause both writes
        // could arrive in one read and the chunk counts would change.
        co_await pause_ms(20);
        co_await w.write(text_event.substr(20) + delta_event + "trailing");
        co_await w.finish();
    }));
    g.route(http::Method::Get, "/cut", stream([](http::BodyWriter& w) -> asio::awaitable<void> {
        co_await w.write(start_event);
        http::BodyWriter dropped = std::move(w);  // no finish: the stream breaks off
        co_return;
    }));
    g.route(http::Method::Get, "/oversized", stream([](http::BodyWriter& w) -> asio::awaitable<void> {
        co_await w.write(start_event);
        const std::string piece(1024 * 1024, 'x');  // one event that never ends
        for (int i = 0; i < 40; ++i) {
            // A write yields false once the reader is gone. The 40 pieces make 40 MiB, so the
            // relay gives up long before the loop would end by itself.
            if (!co_await w.write(piece)) co_return;
        }
        co_await w.finish();
    }));
    g.route(http::Method::Get, "/endless", stream([endless_stopped](http::BodyWriter& w) -> asio::awaitable<void> {
        co_await w.write(start_event);
        while (co_await w.write(text_event)) co_await pause_ms(2);
        *endless_stopped = true;
    }));
    return r;
}

// Members are built in declaration order: the harness comes first because the client, subscription
// and channel take parts of it, and the flag precedes the server whose routes capture it.
class SseRelay : public ::testing::Test {
protected:
    Harness h;
    std::shared_ptr<std::atomic<bool>> endless_stopped = std::make_shared<std::atomic<bool>>(false);
    testing::TestServer upstream{upstream_router(endless_stopped)};
    http::HttpClient client{http::make_client_pool(h.loop.executors()[0]), {}};
    subscription::SubscriptionPtr sub = h.registry.insert(subscription::testing::sample_subscription());
    // Room for 16 records lets a row wait here until row() polls for it.
    std::shared_ptr<observability::RecordChannel> rows =
        std::make_shared<observability::RecordChannel>(h.loop.context().get_executor(), 16);

    // Starts the relay on `path`; the returned response is the client's side.
    // `process` replaces the relay's event processing.
    http::Response start(const std::string& path, EventProcessor process = {}) {
        h.sql([&](SQLite::Database& db) { subscription::insert_row(db, sub->snapshot()); });
        http::ClientRequest request{.url = "http://127.0.0.1:" + std::to_string(upstream.port()) + path};
        // Returns while the body is still streaming; it has to, since /endless does not finish
        // until its reader goes away.
        auto sent = h.loop.run(client.send(std::move(request)));
        EXPECT_TRUE(sent.ok());
        // The two ends of one body: the relay gets the writer, the test keeps the response and
        // reads from it.
        auto [response, writer] = http::Response::streaming(200, h.loop.executors()[1]);
        // The dispatch id is the text the failure test later looks for in the log.
        auto info = std::make_shared<const DispatchInfo>(DispatchInfo{.dispatch_id = "dispatch-under-test",
                                                                      .virtual_model = "model-opus",
                                                                      .started = Clock::now(),
                                                                      .debug = false,
                                                                      .streaming = true});
        AttemptSinks sinks{.request_log = observability::RequestLogSender{rows},
                           .events = observability::EventSender{h.channel},
                           .body_dump = {},
                           .health = h.ctx};
        // An empty processor selects the usual one, which replaces the upstream's model name with
        // "model-opus".
        if (!process) {
            process = [](std::string event, Usage& usage) {
                return process_event(std::move(event), std::string("model-opus"), usage);
            };
        }
        // The upstream body, client writer, sinks and processor are moved in, so the relay owns
        // them after start() returns. The attempt's last argument, 1, is the retry_count expected
        // in the row.
        RelayContext ctx{.upstream = std::move(sent.response->body),
                         .client = std::move(writer),
                         .attempt = Attempt(std::move(info), std::move(sinks), sub, sub->snapshot(), "glm-4.6", 1),
                         .process = std::move(process),
                         .opening = {}};
        spawn_sse_relay(h.loop.context().get_executor(), std::move(ctx));
        return std::move(response);
    }

    // Everything the client receives, until the body ends or `limit` chunks.
    std::vector<std::string> read_client(http::Response& response, std::size_t limit = 1000) {
        // The closure is a temporary and the coroutine refers to its captures, so run() has to
        // finish within this same expression, which it does by blocking until the result is there.
        return h.loop.run([&]() -> asio::awaitable<std::vector<std::string>> {
            std::vector<std::string> got;
            std::string chunk;
            // The limit is tested before receiving, so a limit of 3 leaves a fourth chunk
            // untouched. One chunk corresponds to one write by the relay, which is why the tests
            // can count writes.
            while (got.size() < limit && co_await response.stream->receive(chunk) == http::BodyChannel::Next::Chunk) {
                got.push_back(chunk);
            }
            co_return got;
        }());
    }

    // Polls every 10 ms, so the default 3000 ms means at most 300 tries. Running out of tries
    // gives nullopt, which also serves to show that no row was written.
    std::optional<observability::RequestLogRecord> row(int wait_ms = 3000) {
        std::optional<observability::RequestLogRecord> out;
        for (int i = 0; i < wait_ms / 10 && !out; ++i) {
            rows->try_receive([&](boost::system::error_code, observability::ObservedRecord r) {
                // Records of other kinds are taken from the channel and dropped.
                if (auto* row = std::get_if<observability::RequestLogRecord>(&r)) out = std::move(*row);
            });
            if (!out) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return out;
    }
};

TEST_F(SseRelay, RelaysEventsRewritesTheModelAndRecordsUsage) {
    auto response = start("/ok");
    const auto got = read_client(response);
    ASSERT_EQ(got.size(), 3u);
    // Searched rather than compared whole, because rewriting the model serializes the JSON anew
    // and reorders its keys.
    EXPECT_NE(got[0].find("\"model\":\"model-opus\""), std::string::npos) << got[0];
    // Split across two upstream reads, relayed once, in one write with the
    // event that completed in the same read.
    EXPECT_EQ(got[1], text_event + delta_event);
    EXPECT_EQ(got[2], "trailing");  // bytes after the last blank line

    const auto r = row();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, observability::RequestStatus::Success);
    EXPECT_EQ(r->http_status, 200);
    EXPECT_TRUE(r->is_streaming);
    // The row keeps the name the upstream reported, although the client saw the replaced one.
    EXPECT_EQ(r->response_model_name, "glm-4.6");
    EXPECT_EQ(r->input_tokens, 12u);
    EXPECT_EQ(r->output_tokens, 40u);
    EXPECT_EQ(r->cache_creation_tokens, std::nullopt);
    EXPECT_EQ(r->cache_read_tokens, 3u);
    EXPECT_TRUE(r->ttft_ms.has_value());
    EXPECT_EQ(r->retry_count, 1u);
    const auto events = h.drain_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].summary, "model-opus · Zhipu main · glm-4.6 (SSE)");
    EXPECT_EQ(events[0].severity, observability::Severity::Info);
    EXPECT_EQ(events[0].request_id, r->id);
}

// A stream that breaks off and one whose event never ends (past 16 MiB)
// end the same way: an error frame, a row, one network failure.
class SseRelayBroken : public SseRelay, public ::testing::WithParamInterface<const char*> {};

TEST_P(SseRelayBroken, EndsWithAnErrorFrameAndReportsTheNetworkError) {
    auto response = start(GetParam());
    const auto got = read_client(response);
    // The start event, the error frame and the terminator. The unfinished event of /oversized is
    // not forwarded, so it adds no chunk.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(got[1].starts_with("event: error\ndata: {\"error\":{\"message\":\"")) << got[1];
    EXPECT_NE(got[1].find("\"type\":\"upstream_error\""), std::string::npos);
    EXPECT_EQ(got[2], "data: [DONE]\n\n");

    const auto r = row();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, observability::RequestStatus::Error);
    // The 200 was already received when the stream broke, so only the status field and message
    // mark the error.
    EXPECT_EQ(r->http_status, 200);
    ASSERT_TRUE(r->error_message);
    EXPECT_TRUE(r->error_message->starts_with("流式中断: ")) << *r->error_message;
    // The break counted as one network failure (three in a row would cool it down).
    EXPECT_EQ(sub->snapshot().consecutive_failures, 1u);
    EXPECT_EQ(sub->snapshot().last_error_message, "network error");
}

INSTANTIATE_TEST_SUITE_P(CutOrOversized, SseRelayBroken, ::testing::Values("/cut", "/oversized"));

// A fault of the relay itself (here: its event processing throws) is logged
// with the dispatch id; the client still gets an error event and the end of
// its stream, the attempt still gets its row and event, and the subscription
// is not blamed.
TEST_F(SseRelay, AFailureInsideTheRelayStillEndsTheStreamAndWritesTheRow) {
    // Installed before the relay starts, so that its log lines are captured.
    core::log::Capture logs;
    int seen = 0;
    auto response = start("/ok", [&seen](std::string event, Usage& usage) {
        // The start event passes and the text event, second in the stream, throws.
        if (++seen == 2) throw std::runtime_error("processing broke");
        return process_event(std::move(event), std::nullopt, usage);
    });
    const auto got = read_client(response);
    ASSERT_EQ(got.size(), 3u);
    // Equal byte for byte because this processor passes no replacement model.
    EXPECT_EQ(got[0], start_event);
    EXPECT_TRUE(got[1].starts_with("event: error\ndata: ")) << got[1];
    EXPECT_NE(got[1].find("processing broke"), std::string::npos) << got[1];
    EXPECT_EQ(got[2], "data: [DONE]\n\n");

    const auto r = row();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, observability::RequestStatus::Error);
    EXPECT_EQ(r->error_message, "流式中断: processing broke");
    EXPECT_EQ(r->input_tokens, 12u);  // what was seen before the failure still counts
    const auto events = h.drain_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].severity, observability::Severity::Error);
    EXPECT_EQ(sub->snapshot().consecutive_failures, 0u);
    // Waits for the line, as it is logged by the relay's task and not by this thread.
    EXPECT_TRUE(logs.wait_for("relay task failed dispatch_id=dispatch-under-test"));
}

TEST_F(SseRelay, AClientThatLeavesStopsTheUpstreamAndLeavesNoRow) {
    auto response = start("/endless");
    // The limit is needed here: the upstream would keep this read going forever.
    EXPECT_EQ(read_client(response, 3).size(), 3u);
    response.stream->abandon();
    // Allows up to 300 × 10 ms = 3 s for the client's departure to travel through the relay to the
    // upstream's next write.
    for (int i = 0; i < 300 && !*endless_stopped; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(*endless_stopped);  // the upstream connection was closed
    // Absence can only be shown by waiting, so a short window of 300 ms replaces the default.
    EXPECT_FALSE(row(300));
    EXPECT_TRUE(h.drain_events().empty());
}

}  // namespace
}  // namespace tessary::proxy
