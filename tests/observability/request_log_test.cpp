#include "observability/request_log.hpp"
#include "observability/record_writer.hpp"

#include "core/log.hpp"
#include "db/migrate.hpp"
#include "observability_support.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

#include <SQLiteCpp/Database.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tessary::observability {
namespace {

using namespace std::chrono_literals;
using test::query;
using test::Rows;
using testing::EventLoop;
using testing::TempDir;

constexpr std::int64_t day_ms = 86'400'000;
constexpr std::int64_t leap_day = 1'709'164'800'000;  // 2024-02-29T00:00:00Z
constexpr auto sub_a = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr auto sub_b = "bbbbbbbb-0000-4000-8000-000000000002";

std::string record_id(int n) { return fmt::format("00000000-0000-4000-8000-{:012}", n); }

RequestLogRecord record(int n, std::int64_t timestamp, std::string virtual_model = "model-opus",
                        std::string subscription = sub_a) {
    RequestLogRecord r;
    r.id = record_id(n);
    r.timestamp = timestamp;
    r.virtual_model_name = std::move(virtual_model);
    r.subscription_id = std::move(subscription);
    r.provider_id = "zhipu";
    r.endpoint_id = "default";
    r.real_model_name = "glm-4.6";
    return r;
}

// A migrated database of the test's own and direct access to `write_request_logs`.
struct Database {
    TempDir dir;
    std::filesystem::path file = dir.path() / "config.db";
    EventLoop loop;
    std::shared_ptr<db::Pool> pool = loop.run(db::open_and_migrate(file));

    // The rows and upserts the flush changed (SQLite's change counter).
    int flush(const RequestLogBatch& batch) {
        return pool->run_sync([&batch](SQLite::Database& db) {
            const int before = db.getTotalChanges();
            write_request_logs(db, batch);
            return db.getTotalChanges() - before;
        });
    }
};

TEST(RequestLogFlush, WritesEveryFieldToItsColumn) {
    Database db;
    auto full = record(1, leap_day + 5);
    full.response_model_name = "glm-4.6-0925";
    full.is_streaming = true;
    full.status = RequestStatus::Timeout;
    full.http_status = 504;
    full.ttft_ms = 120;
    full.total_latency_ms = 3400;
    full.input_tokens = 11;
    full.output_tokens = 22;
    full.cache_creation_tokens = 33;
    full.cache_read_tokens = 44;
    full.retry_count = 2;
    full.error_message = "upstream timed out";
    full.upstream_response_body = "{\"error\":\"slow\"}";
    const auto bare = record(2, leap_day + 6, "model-haiku", sub_b);

    EXPECT_EQ(db.flush({full, bare}), 2 + 2);
    EXPECT_EQ(query(db.file,
                    "SELECT id, timestamp, virtual_model_name, subscription_id, provider_id, endpoint_id, "
                    "real_model_name, response_model_name, is_streaming, status, http_status, ttft_ms, "
                    "total_latency_ms, upstream_input_tokens, upstream_output_tokens, upstream_cache_creation, "
                    "upstream_cache_read, retry_count, error_message, upstream_response_body "
                    "FROM requests ORDER BY timestamp"),
              (Rows{
                  record_id(1) + "|1709164800005|model-opus|" + sub_a +
                      "|zhipu|default|glm-4.6|glm-4.6-0925|1|timeout|504|120|3400|11|22|33|44|2|"
                      "upstream timed out|{\"error\":\"slow\"}",
                  record_id(2) + "|1709164800006|model-haiku|" + sub_b +
                      "|zhipu|default|glm-4.6|NULL|0|success|NULL|NULL|NULL|NULL|NULL|NULL|NULL|0|NULL|NULL",
              }));
}

TEST(RequestLogFlush, FoldsTheBatchIntoOneUpsertPerDayModelAndSubscription) {
    struct Case {
        const char* name;
        RequestLogBatch batch;
        Rows stored_ids;
        Rows stats;  // date_utc|virtual model|subscription|request_count
        int changes;  // requests rows + upserts
        std::size_t insert_warnings;
    };
    const auto day = std::to_string(leap_day);
    const auto day_before = std::to_string(leap_day - day_ms);
    const std::vector<Case> cases{
        {"same key twice, other model and other subscription apart",
         {record(1, leap_day + 10), record(2, leap_day + day_ms - 1), record(3, leap_day, "model-sonnet"),
          record(4, leap_day, "model-opus", sub_b)},
         {record_id(1), record_id(2), record_id(3), record_id(4)},
         {day + "|model-opus|" + sub_a + "|2", day + "|model-opus|" + sub_b + "|1",
          day + "|model-sonnet|" + sub_a + "|1"},
         4 + 3,
         0},
        {"either side of midnight UTC",
         {record(1, leap_day - 1), record(2, leap_day)},
         {record_id(1), record_id(2)},
         {day_before + "|model-opus|" + sub_a + "|1", day + "|model-opus|" + sub_a + "|1"},
         2 + 2,
         0},
        {"before 1970 the day still starts at the floor",
         {record(1, -1), record(2, 0)},
         {record_id(1), record_id(2)},
         {"-86400000|model-opus|" + std::string{sub_a} + "|1", "0|model-opus|" + std::string{sub_a} + "|1"},
         2 + 2,
         0},
        {"a duplicate id is not stored but still counted",
         {record(1, leap_day), record(2, leap_day), record(1, leap_day + 1)},
         {record_id(1), record_id(2)},
         {day + "|model-opus|" + sub_a + "|3"},
         2 + 1,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Database db;
        core::log::Capture capture;
        EXPECT_EQ(db.flush(c.batch), c.changes);
        EXPECT_EQ(query(db.file, "SELECT id FROM requests ORDER BY id"), c.stored_ids);
        EXPECT_EQ(query(db.file,
                        "SELECT date_utc, virtual_model_name, subscription_id, request_count "
                        "FROM request_stats_daily ORDER BY date_utc, virtual_model_name, subscription_id"),
                  c.stats);
        if (c.insert_warnings > 0) {
            ASSERT_TRUE(capture.wait_for("写入单条请求日志失败"));
        }
        EXPECT_EQ(test::count_lines(capture.lines(), "写入单条请求日志失败"), c.insert_warnings);
    }
}

TEST(RequestLogFlush, CountersAddToTheStoredDayAndKeepItsProvider) {
    Database db;
    {
        SQLite::Database direct{db.file, SQLite::OPEN_READWRITE};
        direct.exec("INSERT INTO request_stats_daily VALUES (" + std::to_string(leap_day) + ", 'model-opus', '" +
                    sub_a + "', 'stored', 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1)");
    }
    auto success = record(1, leap_day + 1);
    success.provider_id = "first";
    success.input_tokens = 10;
    success.output_tokens = 20;
    success.cache_creation_tokens = 3;
    success.cache_read_tokens = 4;
    success.total_latency_ms = 100;
    success.ttft_ms = 40;
    auto error = record(2, leap_day + 2);
    error.status = RequestStatus::Error;
    error.total_latency_ms = 50;
    error.retry_count = 2;
    auto timeout = record(3, leap_day + 3);
    timeout.status = RequestStatus::Timeout;
    timeout.input_tokens = 5;
    timeout.retry_count = 1;
    auto new_key_first = record(4, leap_day + 4, "model-opus", sub_b);
    new_key_first.provider_id = "first";
    auto new_key_second = record(5, leap_day + 5, "model-opus", sub_b);
    new_key_second.provider_id = "second";

    db.flush({success, error, timeout, new_key_first, new_key_second});
    EXPECT_EQ(query(db.file,
                    "SELECT subscription_id, provider_id, request_count, success_count, error_count, "
                    "timeout_count, input_tokens, output_tokens, cache_creation_tokens, cache_read_tokens, "
                    "total_duration_ms_sum, total_duration_ms_count, ttft_ms_sum, ttft_ms_count, retry_count_sum "
                    "FROM request_stats_daily ORDER BY subscription_id"),
              (Rows{
                  std::string{sub_a} + "|stored|4|2|2|2|16|21|4|5|151|3|41|2|4",
                  std::string{sub_b} + "|first|2|2|0|0|0|0|0|0|0|0|0|0|0",
              }));
}

WriterOptions every(std::chrono::milliseconds interval) { return WriterOptions{interval}; }

// A writer on a loop of its own, fed through `sender`, its log captured.
class RequestLogWriter : public ::testing::Test {
protected:
    std::future<void> start(std::shared_ptr<db::Pool> pool, std::chrono::milliseconds interval) {
        return loop.start(run_record_writer(channel, std::move(pool), every(interval)));
    }

    core::log::Capture capture;
    test::WriterLoop loop;
    std::shared_ptr<RecordChannel> channel =
        std::make_shared<RecordChannel>(loop.executor(), request_log_queue_capacity);
    RequestLogSender sender{channel};
};

TEST_F(RequestLogWriter, FiftiethRecordFlushesAtOnceAndClosingFlushesTheRest) {
    Database db;
    auto done = start(db.pool, 1h);

    for (int n = 0; n < 49; ++n) ASSERT_TRUE(sender.submit(record(n, leap_day + n)));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(test::count_rows(db.file, "requests"), 0);

    ASSERT_TRUE(sender.submit(record(49, leap_day + 49)));
    EXPECT_TRUE(test::eventually([&] { return test::count_rows(db.file, "requests") == 50; }));
    EXPECT_TRUE(capture.wait_for("flushing request logs count=50"));

    for (int n = 50; n < 57; ++n) ASSERT_TRUE(sender.submit(record(n, leap_day + n)));
    sender.close();
    ASSERT_TRUE(test::ends_within(done));
    EXPECT_EQ(test::count_rows(db.file, "requests"), 57);
    EXPECT_TRUE(capture.wait_for("flushing request logs count=7"));
    EXPECT_EQ(query(db.file, "SELECT request_count FROM request_stats_daily"), Rows{"57"});
    EXPECT_FALSE(sender.submit(record(57, leap_day))) << "the queue is closed once the writer has ended";
}

TEST_F(RequestLogWriter, ABacklogIsWrittenInOneTransaction) {
    Database db;
    // Queued before the writer runs, as when a flush kept it busy.
    for (int n = 0; n < 700; ++n) ASSERT_TRUE(sender.submit(record(n, leap_day + n)));
    auto done = start(db.pool, 1h);

    EXPECT_TRUE(test::eventually([&] { return test::count_rows(db.file, "requests") == 700; }));
    EXPECT_TRUE(capture.wait_for("flushing request logs count=700"));
    sender.close();
    ASSERT_TRUE(test::ends_within(done));
}

// Records that wait in the queue behind a full buffer are written at once,
// batch after batch: a gap between those batches only lets the queue overflow.
TEST_F(RequestLogWriter, ABacklogLargerThanTheBufferIsWrittenWithoutWaitingTheGap) {
    Database db;
    constexpr int total = 3 * static_cast<int>(buffer_limit);
    for (int n = 0; n < total; ++n) ASSERT_TRUE(sender.submit(record(n, leap_day + n)));
    auto done = loop.start(run_record_writer(channel, db.pool, WriterOptions{.interval = 1h, .flush_gap = 5s}));

    EXPECT_TRUE(test::eventually([&] { return test::count_rows(db.file, "requests") == total; }, 3s))
        << "rows after 3 s: " << test::count_rows(db.file, "requests");
    sender.close();
    ASSERT_TRUE(test::ends_within(done, 10s));
}

// Each attempt's row and its event share the queue and the transaction; a
// second full batch soon after a flush waits for more (the gap), and closing
// writes what waited.
TEST_F(RequestLogWriter, RowsAndEventsShareTransactionsAndNothingWaitingIsLostAtClose) {
    Database db;
    const auto submit_attempts = [&](int from, int to) {
        EventSender events{channel};
        for (int n = from; n < to; ++n) {
            ASSERT_TRUE(sender.submit(record(n, leap_day + n)));
            events.emit(EventRecord{record_id(n), leap_day + n, EventKind::Request, Severity::Info, sub_a,
                                    record_id(n), "attempt", std::nullopt});
        }
    };
    // Queued before the writer runs: submitted while it runs, the 50th row
    // may wake it before the 50th event arrives.
    submit_attempts(0, 50);
    auto done = loop.start(run_record_writer(channel, db.pool, WriterOptions{.interval = 1h, .flush_gap = 2s}));

    EXPECT_TRUE(test::eventually([&] { return test::count_rows(db.file, "events") == 50; }));
    EXPECT_EQ(test::count_rows(db.file, "requests"), 50) << "rows and events are committed together";
    EXPECT_TRUE(capture.wait_for("flushing request logs count=50"));

    submit_attempts(50, 120);  // a full batch again, but within the gap
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(test::count_rows(db.file, "requests"), 50);

    sender.close();
    ASSERT_TRUE(test::ends_within(done, 6s)) << "the writer waits out the gap, then writes what waited";
    EXPECT_EQ(test::count_rows(db.file, "requests"), 120);
    EXPECT_EQ(test::count_rows(db.file, "events"), 120);
    EXPECT_TRUE(capture.wait_for("flushing events count=70"));
}

// Two files stand for the two pools, so each row shows which one wrote it.
TEST_F(RequestLogWriter, BatchesGoToTheBackgroundPoolUntilRecordsBackUpAndClosingUsesTheMainOne) {
    Database main_db;
    Database background_db;
    const auto submit = [&](int from, int to) {
        for (int n = from; n < to; ++n) ASSERT_TRUE(sender.submit(record(n, leap_day + n)));
    };
    const auto counts_become = [&](int in_main, int in_background) {
        return test::eventually([&] {
            return test::count_rows(main_db.file, "requests") == in_main &&
                   test::count_rows(background_db.file, "requests") == in_background;
        });
    };
    auto done = loop.start(run_record_writer(channel, WriterPools{main_db.pool, background_db.pool},
                                             WriterOptions{.interval = 1h, .flush_gap = 500ms}));

    submit(0, 50);
    EXPECT_TRUE(counts_become(0, 50)) << "the writer keeps up";

    // Queued during the gap after that full batch: more than one batch holds.
    submit(50, 50 + static_cast<int>(buffer_limit) + 100);
    EXPECT_TRUE(counts_become(static_cast<int>(buffer_limit) + 100, 50))
        << "the full buffer and the batch right after it";

    submit(1150, 1200);
    EXPECT_TRUE(counts_become(static_cast<int>(buffer_limit) + 100, 100)) << "caught up again";

    submit(1200, 1207);
    sender.close();
    ASSERT_TRUE(test::ends_within(done));
    EXPECT_TRUE(counts_become(static_cast<int>(buffer_limit) + 107, 100));
}

TEST_F(RequestLogWriter, TickWritesAPartialBatch) {
    Database db;
    auto done = start(db.pool, 600ms);

    for (int n = 0; n < 49; ++n) ASSERT_TRUE(sender.submit(record(n, leap_day + n)));
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(test::count_rows(db.file, "requests"), 0);
    EXPECT_TRUE(test::eventually([&] { return test::count_rows(db.file, "requests") == 49; }));
    EXPECT_TRUE(capture.wait_for("flushing request logs count=49"));
    EXPECT_EQ(test::count_lines(capture.lines(), "flushing request logs"), 1u);

    sender.close();
    ASSERT_TRUE(test::ends_within(done));
}

// The tick is an hour away and the batch is short of fifty: only the flush
// request can explain the rows.
TEST(RequestLogWriterFlush, AFlushRequestWritesAPartialBatchAtOnce) {
    struct Case {
        const char* name;
        bool records_taken_first;  // the writer holds them before the request comes
    };
    const Case cases[] = {
        {"request after the writer took the records", true},
        {"request queued right behind the records", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Database db;
        core::log::Capture capture;
        test::WriterLoop loop;
        auto channel = std::make_shared<RecordChannel>(loop.executor(), request_log_queue_capacity);
        RequestLogSender sender{channel};
        auto done = loop.start(run_record_writer(channel, db.pool, every(1h)));

        for (int n = 0; n < 7; ++n) ASSERT_TRUE(sender.submit(record(n, leap_day + n)));
        if (c.records_taken_first) {
            ASSERT_TRUE(test::eventually([&] { return !channel->ready(); }));
            EXPECT_EQ(test::count_rows(db.file, "requests"), 0);
        }
        sender.flush_now();
        EXPECT_TRUE(test::eventually([&] { return test::count_rows(db.file, "requests") == 7; }));
        EXPECT_TRUE(capture.wait_for("flushing request logs count=7"));

        // A flush request does not end the writer.
        for (int n = 7; n < 10; ++n) ASSERT_TRUE(sender.submit(record(n, leap_day + n)));
        sender.close();
        ASSERT_TRUE(test::ends_within(done));
        EXPECT_EQ(test::count_rows(db.file, "requests"), 10);
    }
}

TEST_F(RequestLogWriter, TheQueueTakesRecordsWhileATickFlushWaitsForTheDatabase) {
    Database db;
    SQLite::Database holder{db.file, SQLite::OPEN_READWRITE};
    holder.exec("BEGIN IMMEDIATE");
    auto done = start(db.pool, 100ms);

    ASSERT_TRUE(sender.submit(record(0, leap_day)));
    // The tick's flush now waits for the lock, up to the pool's busy timeout.
    ASSERT_TRUE(capture.wait_for("flushing request logs count=1"));
    EXPECT_TRUE(sender.submit(record(1, leap_day + 1))) << "the queue is empty, not full";

    holder.exec("COMMIT");
    sender.close();
    ASSERT_TRUE(test::ends_within(done));
    EXPECT_EQ(test::count_rows(db.file, "requests"), 2);
}

TEST_F(RequestLogWriter, LockedDatabaseKeepsTheNewestThousandRecords) {
    TempDir dir;
    const auto file = dir.path() / "config.db";
    // One connection that gives up on a lock at once, so that every failed
    // begin costs no busy wait.
    auto pool = db::Pool::open(file, db::PoolOptions{.max_connections = 1});
    pool->run_sync([](SQLite::Database& db) {
        db::migrate(db);
        db.exec("PRAGMA busy_timeout = 0");
    });
    SQLite::Database holder{file, SQLite::OPEN_READWRITE};
    holder.exec("BEGIN IMMEDIATE");
    auto done = start(pool, 1h);

    constexpr int total = 1200;
    for (int n = 0; n < total; ++n) {
        while (!sender.submit(record(n, leap_day + n))) std::this_thread::sleep_for(1ms);
    }
    // Once a batch is due, every arrival retries it and cannot begin; the
    // writer still takes every record off the queue.
    EXPECT_TRUE(test::eventually([&] { return !channel->ready(); }, 10s));
    EXPECT_TRUE(capture.wait_for("无法开启事务, 放回 buffer"));
    EXPECT_TRUE(capture.contains("err="));
    EXPECT_EQ(test::count_rows(file, "requests"), 0);

    holder.exec("COMMIT");
    sender.close();
    ASSERT_TRUE(test::ends_within(done));
    EXPECT_EQ(query(file, "SELECT COUNT(*), MIN(timestamp) - " + std::to_string(leap_day) + ", MAX(timestamp) - " +
                              std::to_string(leap_day) + " FROM requests"),
              Rows{"1000|200|1199"});
    EXPECT_EQ(query(file, "SELECT request_count FROM request_stats_daily"), Rows{"1000"});
}

}  // namespace
}  // namespace tessary::observability
