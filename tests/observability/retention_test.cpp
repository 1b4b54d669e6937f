#include "observability/retention.hpp"

#include "core/log.hpp"
#include "db/migrate.hpp"
#include "observability_support.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace tessary::observability {
namespace {

using namespace std::chrono_literals;
using test::count_rows;
using test::query;
using test::Rows;
using testing::EventLoop;
using testing::TempDir;

constexpr std::int64_t day_ms = 86'400'000;
constexpr std::int64_t now = 1'760'000'000'000;  // 2025-10-09T08:53:20Z

struct Database {
    TempDir dir;
    std::filesystem::path file = dir.path() / "config.db";
    EventLoop loop;
    std::shared_ptr<db::Pool> pool = loop.run(db::open_and_migrate(file));
    int next_id = 0;

    void add_requests(const std::vector<std::int64_t>& timestamps) {
        pool->run_sync([&](SQLite::Database& db) {
            SQLite::Statement insert(db,
                                     "INSERT INTO requests (id, timestamp, virtual_model_name, subscription_id, "
                                     "provider_id, endpoint_id, real_model_name, is_streaming, status) "
                                     "VALUES (?, ?, 'model-opus', 'sub', 'zhipu', 'default', 'glm', 0, 'success')");
            for (const auto timestamp : timestamps) {
                insert.bind(1, fmt::format("00000000-0000-4000-8000-{:012}", next_id++));
                insert.bind(2, timestamp);
                insert.exec();
                insert.reset();
            }
        });
    }

    Rows timestamps() { return query(file, "SELECT timestamp FROM requests ORDER BY timestamp"); }

    RetentionContext context(std::uint32_t days, std::int64_t chunk_rows = 2000) {
        return RetentionContext{
            .pool = pool,
            .retention_days = [days] { return days; },
            .now_ms = [] { return now; },
            .chunk_rows = chunk_rows,
        };
    }

    void run_once(const RetentionContext& ctx) { loop.run(run_retention_once(ctx)); }
};

std::vector<std::string> as_text(const std::vector<std::int64_t>& values) {
    std::vector<std::string> out;
    for (const auto v : values) out.push_back(std::to_string(v));
    return out;
}

TEST(RetentionCleanup, KeepsRowsAtOrAfterTheCutoffAndDeletesOlderOnes) {
    const std::int64_t cutoff30 = now - 30 * day_ms;
    struct Case {
        std::uint32_t days;
        std::vector<std::int64_t> rows;
        std::vector<std::int64_t> kept;
        const char* logged;
    } cases[] = {
        {30, {cutoff30 - 1, cutoff30, cutoff30 + 1, now}, {cutoff30, cutoff30 + 1, now}, "cleaned up old request logs"},
        {30, {cutoff30, now}, {cutoff30, now}, "cleanup ran, no rows deleted"},
        {0, {-5, 0, cutoff30 - 1, now}, {-5, 0, cutoff30 - 1, now}, "log_retention_days=0, skipping cleanup (永久保留)"},
        // The largest retention reaches before 1970 without overflowing.
        {4'294'967'295u, {-5, 0, now}, {-5, 0, now}, "cleanup ran, no rows deleted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "days " << c.days << ", " << c.rows.size() << " rows");
        Database db;
        db.add_requests(c.rows);
        core::log::Capture capture;
        db.run_once(db.context(c.days));
        EXPECT_EQ(db.timestamps(), as_text(c.kept));
        EXPECT_TRUE(capture.contains(c.logged));
    }
}

TEST(RetentionCleanup, ReportsTheRowsOfEveryChunkTogether) {
    struct Case {
        int old_rows;
        std::int64_t chunk_rows;
    } cases[] = {{30, 7}, {21, 7}, {6, 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.old_rows << " old rows, chunks of " << c.chunk_rows);
        Database db;
        std::vector<std::int64_t> rows(static_cast<std::size_t>(c.old_rows), now - 40 * day_ms);
        for (int i = 0; i < c.old_rows; ++i) rows[static_cast<std::size_t>(i)] -= i;
        rows.push_back(now - 29 * day_ms);
        rows.push_back(now);
        db.add_requests(rows);
        core::log::Capture capture;
        db.run_once(db.context(30, c.chunk_rows));
        EXPECT_EQ(db.timestamps(), as_text({now - 29 * day_ms, now}));
        EXPECT_TRUE(capture.contains(fmt::format("rows={} retention_days=30", c.old_rows)));
    }
}

TEST(RetentionCleanup, LeavesDailyStatisticsAndEventsAlone) {
    Database db;
    db.add_requests({now - 60 * day_ms, now});
    db.pool->run_sync([](SQLite::Database& sql) {
        sql.exec(fmt::format("INSERT INTO request_stats_daily (date_utc, virtual_model_name, subscription_id, "
                             "provider_id, request_count) VALUES ({}, 'model-opus', 'sub', 'zhipu', 1)",
                             now - 60 * day_ms - (now - 60 * day_ms) % day_ms));
        sql.exec(fmt::format("INSERT INTO events (id, timestamp, kind, severity, summary) "
                             "VALUES ('e1', {}, 'request', 'info', 'old')",
                             now - 60 * day_ms));
    });
    db.run_once(db.context(30));
    EXPECT_EQ(count_rows(db.file, "requests"), 1);
    EXPECT_EQ(count_rows(db.file, "request_stats_daily"), 1);
    EXPECT_EQ(count_rows(db.file, "events"), 1);
}

TEST(RetentionCleanup, ChunkQueryWalksTheTimestampIndex) {
    Database db;
    const auto plan = db.pool->run_sync([](SQLite::Database& sql) {
        SQLite::Statement explain(sql, "EXPLAIN QUERY PLAN " + std::string(delete_chunk_sql));
        std::string details;
        while (explain.executeStep()) details += explain.getColumn(3).getString() + "\n";
        return details;
    });
    EXPECT_NE(plan.find("USING COVERING INDEX idx_timestamp (timestamp<?)"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("SCAN requests"), std::string::npos) << plan;
}

TEST(RetentionCleanup, ReadsTheRetentionAgainAtEveryRun) {
    Database db;
    db.add_requests({now - 2 * day_ms, now});
    auto days = std::make_shared<std::atomic<std::uint32_t>>(0);
    auto runs = std::make_shared<std::atomic<int>>(0);
    auto ctx = db.context(0);
    ctx.retention_days = [days, runs] {
        ++*runs;
        return days->load();
    };
    ctx.period = 100ms;
    boost::asio::co_spawn(db.loop.context(), run_retention_cleanup(std::move(ctx)), boost::asio::detached);

    // The first run comes at start and keeps everything.
    ASSERT_TRUE(test::eventually([&] { return *runs >= 1; }));
    EXPECT_EQ(db.timestamps().size(), 2u);
    *days = 1;
    ASSERT_TRUE(test::eventually([&] { return db.timestamps().size() == 1; }));
    EXPECT_GE(*runs, 2);
    EXPECT_EQ(db.timestamps(), as_text({now}));
    db.loop.shutdown();
}

}  // namespace
}  // namespace tessary::observability
