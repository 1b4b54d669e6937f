#include "observability/events.hpp"
#include "observability/record_writer.hpp"

#include "core/json.hpp"
#include "core/log.hpp"
#include "db/migrate.hpp"
#include "observability_support.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <string>
#include <vector>

namespace tessary::observability {
namespace {

using namespace std::chrono_literals;
using test::query;
using test::Rows;
using testing::EventLoop;
using testing::TempDir;

constexpr auto sub_a = "aaaaaaaa-0000-4000-8000-000000000001";

std::string event_id(int n) { return fmt::format("00000000-0000-4000-8000-{:012}", n); }

EventRecord event(int n, EventKind kind, Severity severity) {
    return EventRecord{event_id(n), 1'700'000'000'000 + n, kind, severity, std::nullopt, std::nullopt,
                       fmt::format("event {}", n), std::nullopt};
}

TEST(EventWriter, ClosingWritesEveryEventInEmissionOrderWithNullsAndCompactPayload) {
    TempDir dir;
    const auto file = dir.path() / "config.db";
    EventLoop loop;
    core::log::Capture capture;
    const auto pool = loop.run(db::open_and_migrate(file));
    auto channel = std::make_shared<RecordChannel>(loop.context().get_executor(), event_queue_capacity);
    EventSender sender{channel};
    auto done = test::spawn(loop, run_record_writer(channel, pool, WriterOptions{1h}));

    auto bare = event(0, EventKind::SystemError, Severity::Error);
    auto full = event(1, EventKind::Request, Severity::Info);
    full.subscription_id = sub_a;
    full.request_id = event_id(100);
    full.payload = core::json::parse(R"({"status": 529, "attempt": {"retry": 0, "latency_ms": 0.7}, "body": null})");
    auto transition = event(2, EventKind::SubscriptionStateChange, Severity::Warn);
    transition.subscription_id = sub_a;
    transition.payload = boost::json::string{"healthy"};
    sender.emit(bare);
    sender.emit(full);
    sender.emit(transition);
    // Older than the rest but emitted last: the order of rows is the order of emission.
    for (int n = 3; n < 20; ++n) sender.emit(event(n, EventKind::Request, Severity::Info));

    sender.close();
    ASSERT_TRUE(test::ends_within(done));
    const auto rows = query(file,
                            "SELECT id, timestamp, kind, severity, subscription_id, request_id, summary, payload "
                            "FROM events ORDER BY rowid");
    // The writer's log says why, should rows be missing.
    ASSERT_EQ(rows.size(), 20u) << fmt::format("{}", fmt::join(capture.lines(), "\n"));
    EXPECT_EQ(rows[0], event_id(0) + "|1700000000000|system_error|error|NULL|NULL|event 0|NULL");
    EXPECT_EQ(rows[1], event_id(1) + "|1700000000001|request|info|" + sub_a + "|" + event_id(100) +
                           R"(|event 1|{"attempt":{"latency_ms":0.7,"retry":0},"body":null,"status":529})");
    EXPECT_EQ(rows[2], event_id(2) + "|1700000000002|subscription_state_change|warn|" + sub_a +
                           R"(|NULL|event 2|"healthy")");
    for (int n = 3; n < 20; ++n) EXPECT_EQ(rows[n].substr(0, 36), event_id(n));
}

TEST(EventWriter, TickWritesPendingEvents) {
    TempDir dir;
    const auto file = dir.path() / "config.db";
    EventLoop loop;
    const auto pool = loop.run(db::open_and_migrate(file));
    core::log::Capture capture;
    test::WriterLoop writer_loop;
    auto channel = std::make_shared<RecordChannel>(writer_loop.executor(), event_queue_capacity);
    EventSender sender{channel};
    auto done = writer_loop.start(run_record_writer(channel, pool, WriterOptions{500ms}));

    for (int n = 0; n < 20; ++n) sender.emit(event(n, EventKind::Request, Severity::Info));
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(test::count_rows(file, "events"), 0);
    EXPECT_TRUE(test::eventually([&] { return test::count_rows(file, "events") == 20; }));
    EXPECT_TRUE(capture.wait_for("flushing events count=20"));

    sender.close();
    ASSERT_TRUE(test::ends_within(done));
}

TEST(EventSender, DropsWithOneWarningWhenTheQueueCannotTakeTheEvent) {
    TempDir dir;
    EventLoop loop;
    const auto pool = loop.run(db::open_and_migrate(dir.path() / "config.db"));

    // Nobody reads this queue: it fills up.
    auto stalled = std::make_shared<RecordChannel>(loop.context().get_executor(), event_queue_capacity);
    // This one's writer has ended after a close.
    auto ended = std::make_shared<RecordChannel>(loop.context().get_executor(), event_queue_capacity);
    auto done = test::spawn(loop, run_record_writer(ended, pool));
    EventSender{ended}.close();
    ASSERT_TRUE(test::ends_within(done));

    struct Case {
        const char* name;
        EventSender sender;
        std::size_t accepted_before;
        const char* reason;
    };
    const Case cases[] = {
        {"full", EventSender{stalled}, event_queue_capacity, R"(e="channel full")"},
        {"writer ended", EventSender{ended}, 0, R"(e="channel closed")"},
        {"never started", EventSender{}, 0, R"(e="channel closed")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core::log::Capture capture;
        for (std::size_t n = 0; n < c.accepted_before; ++n) c.sender.emit(event(0, EventKind::Request, Severity::Info));
        const auto start = std::chrono::steady_clock::now();
        for (int n = 0; n < 3; ++n) c.sender.emit(event(n, EventKind::Request, Severity::Info));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
        ASSERT_TRUE(test::eventually([&] { return test::count_lines(capture.lines(), "events channel") >= 3; }));
        std::this_thread::sleep_for(20ms);
        const auto lines = capture.lines();
        EXPECT_EQ(test::count_lines(lines, "events channel 写入失败, 丢弃"), 3u);
        EXPECT_EQ(test::count_lines(lines, c.reason), 3u);
    }
}

}  // namespace
}  // namespace tessary::observability
