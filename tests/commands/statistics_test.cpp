/*
 * Tests the usage statistics in three layers: the pure range calculations, the queries run on a
 * real SQLite database, and the HTTP routes. Two tables are filled separately: request_stats_daily
 * supplies counts, tokens and averages, while requests supplies the latencies for the 95th
 * percentile. Direct calls take the current time as an argument, so their dates hang on the fixed
 * day d0; the routes take none, so their rows are dated from today. Many results are compared as
 * exact JSON text, which pins member order and number format too.
 */
#include "commands/statistics.hpp"

#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "support/http_client.hpp"
#include "support/test_app.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

// Cases name only the members they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tessary::commands {
namespace {

namespace json = boost::json;

const std::string token = "00112233445566778899aabbccddeeff";
// Dates and timestamps here are Unix milliseconds, 24 * 60 * 60 * 1000 to a day, so d0 - 6 * day
// is the midnight six days earlier.
constexpr std::int64_t day = 86'400'000;
// 2024-03-10 00:00:00 UTC.
constexpr std::int64_t d0 = 1'710'028'800'000;

// The defaults describe one successful request without tokens or timing. The counts are
// independent: a case that raises requests also sets success or errors itself, since nothing
// derives one from another.
struct DailyRow {
    std::int64_t date;
    std::string vm = "model-opus";
    std::string sub = "sub-a";
    std::int64_t requests = 1;
    std::int64_t success = 1;
    std::int64_t errors = 0;
    std::int64_t timeouts = 0;
    std::int64_t input = 0;
    std::int64_t output = 0;
    // The mean is sum over count, kept apart from requests; a count of 0 makes the average null.
    std::int64_t duration_sum = 0;
    std::int64_t duration_count = 0;
};

class Statistics : public ::testing::Test {
protected:
    // Must stay above app, whose initialiser uses the path; members are destroyed in reverse
    // order, so the app shuts down before the directory object goes.
    std::unique_ptr<testing::TempDir> data = testing::data_dir_keeping_every_row();
    testing::TestApp app{{{"TESSARY_PROXY_TOKEN", token}}, data->path()};

    void exec(const std::string& sql) {
        app.state().db->run_sync([&sql](SQLite::Database& db) { db.exec(sql); });
    }

    // Stores 7 cache creation and 11 cache read tokens in every row, so those totals tell how many
    // rows were summed: two rows give 14 and 22.
    void add_daily(const DailyRow& r) {
        exec(fmt::format(
            "INSERT INTO request_stats_daily (date_utc, virtual_model_name, subscription_id, provider_id, "
            "request_count, success_count, error_count, timeout_count, input_tokens, output_tokens, "
            "cache_creation_tokens, cache_read_tokens, total_duration_ms_sum, total_duration_ms_count) "
            "VALUES ({}, '{}', '{}', 'zhipu', {}, {}, {}, {}, {}, {}, 7, 11, {}, {})",
            r.date, r.vm, r.sub, r.requests, r.success, r.errors, r.timeouts, r.input, r.output, r.duration_sum,
            r.duration_count));
    }

    // Inserts one successful request for each latency, all at the same timestamp; a new id keeps
    // them distinct. An empty list inserts nothing.
    void add_latencies(std::int64_t timestamp, const std::vector<std::int64_t>& latencies) {
        for (const auto latency : latencies) {
            exec(fmt::format("INSERT INTO requests (id, timestamp, virtual_model_name, subscription_id, provider_id, "
                             "endpoint_id, real_model_name, is_streaming, status, total_latency_ms) VALUES "
                             "('{}', {}, 'model-opus', 's', 'p', 'e', 'm', 0, 'success', {})",
                             core::new_uuid(), timestamp, latency));
        }
    }

    std::optional<std::int64_t> p95(std::int64_t start) {
        return app.state().db->run_sync([start](SQLite::Database& db) { return p95_latency_ms(db, start); });
    }

    // Runs the coroutine to its end on the app's loop and serialises the result, so callers can
    // compare text. An exception from the work reaches the caller, which the database error test
    // relies on.
    template <class T>
    std::string run(boost::asio::awaitable<T> work) {
        return core::json::record_to_string(json::value(app.loop().run(std::move(work))));
    }
    std::string overall(StatsRange range, std::int64_t now) {
        return run(overall_statistics(*app.state().db, range, now));
    }
    std::int64_t total_requests(StatsRange range, std::int64_t now) {
        return core::json::parse(overall(range, now)).at("total_requests").as_int64();
    }
};

TEST(StatisticsRanges, StartAtUtcMidnights) {
    struct Case {
        const char* name;
        StatsRange range;
        std::int64_t now;
        std::int64_t start;
    };
    // A range counts today as one of its days, so last7_days goes back 6 days from midnight, not
    // 7. For now = -1 a truncating division would give day 0, but the start must be -day. all_time
    // starts at 0 whatever the time.
    const Case cases[] = {
        {"today at midnight", StatsRange::Today, d0, d0},
        {"today at 00:30", StatsRange::Today, d0 + 1'800'000, d0},
        {"today one ms before midnight", StatsRange::Today, d0 - 1, d0 - day},
        {"last7_days", StatsRange::Last7Days, d0 + 5, d0 - 6 * day},
        {"last30_days", StatsRange::Last30Days, d0 + day - 1, d0 - 29 * day},
        {"last90_days", StatsRange::Last90Days, d0, d0 - 89 * day},
        {"all_time", StatsRange::AllTime, d0, 0},
        {"today before 1970 floors down", StatsRange::Today, -1, -day},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(range_start_ms(c.range, c.now), c.start);
    }
}

TEST(StatisticsRanges, HeatmapDaysAreClampedToOneAndSevenHundredThirty) {
    const std::int64_t now = d0 + 1234;
    EXPECT_EQ(heatmap_start_ms(std::nullopt, now), d0 - 89 * day);
    EXPECT_EQ(heatmap_start_ms(0, now), d0);
    EXPECT_EQ(heatmap_start_ms(1, now), d0);
    EXPECT_EQ(heatmap_start_ms(7, now), d0 - 6 * day);
    EXPECT_EQ(heatmap_start_ms(730, now), d0 - 729 * day);
    EXPECT_EQ(heatmap_start_ms(1000, now), d0 - 729 * day);
    // Clamping has to happen before any signed conversion: as a signed value this would be -1 and
    // end up as one day instead of 730.
    EXPECT_EQ(heatmap_start_ms(UINT64_MAX, now), d0 - 729 * day);
}

TEST_F(Statistics, EmptyTablesAnswerZerosNullsAndEmptyArrays) {
    // With no requests the rate is 0.0, while the mean and percentile are null because there is
    // nothing to measure.
    EXPECT_EQ(overall(StatsRange::AllTime, d0),
              R"({"total_requests":0,"success_count":0,"error_count":0,"timeout_count":0,)"
              R"("success_rate_pct":0.0,"avg_duration_ms":null,"p95_duration_ms":null,"total_input_tokens":0,)"
              R"("total_output_tokens":0,"total_cache_creation_tokens":0,"total_cache_read_tokens":0})");
    EXPECT_EQ(run(daily_series(*app.state().db, StatsRange::AllTime, d0)), "[]");
    EXPECT_EQ(run(statistics_breakdown(*app.state().db, StatsRange::AllTime, BreakdownDimension::Subscription, d0)),
              "[]");
    EXPECT_EQ(run(activity_heatmap(*app.state().db, std::nullopt, d0)), "[]");
}

// Each day carries a distinct power of two, so a total names its days.
TEST_F(Statistics, RangesTakeTheDaysFromTheirStartAtUtcMidnight) {
    // Holds the last day inside and the first day outside for the 7, 30 and 90 day ranges, a
    // future day, and 0 and -day around the all_time start.
    const std::int64_t days[] = {d0 + day, d0, d0 - day, d0 - 6 * day, d0 - 7 * day, d0 - 29 * day,
                                 d0 - 30 * day, d0 - 89 * day, d0 - 90 * day, 0, -day};
    std::int64_t bit = 1;
    for (const auto date : days) {
        add_daily({.date = date, .requests = bit, .success = bit});
        bit <<= 1;
    }
    // Names follow the order of days. The eleventh row, -day with 1024, has no name because no
    // total may contain it.
    const std::int64_t future = 1, today = 2, yesterday = 4, d6 = 8, d7 = 16, d29 = 32, d30 = 64, d89 = 128,
                       d90 = 256, epoch = 512;
    struct Case {
        const char* name;
        StatsRange range;
        std::int64_t now;
        std::int64_t total;
    };
    // Ranges have a start but no end, so the future row is counted throughout. For last7_days the
    // sum is 1 + 2 + 4 + 8 = 15; a result of 31 would mean the day 7 back had slipped in.
    const Case cases[] = {
        {"today at 00:30 excludes yesterday", StatsRange::Today, d0 + 1'800'000, future + today},
        {"today at midnight", StatsRange::Today, d0, future + today},
        {"a ms before midnight is still yesterday", StatsRange::Today, d0 - 1, future + today + yesterday},
        {"last7_days", StatsRange::Last7Days, d0 + 1, future + today + yesterday + d6},
        {"last30_days", StatsRange::Last30Days, d0 + day - 1, future + today + yesterday + d6 + d7 + d29},
        {"last90_days", StatsRange::Last90Days, d0,
         future + today + yesterday + d6 + d7 + d29 + d30 + d89},
        {"all_time keeps non-negative days", StatsRange::AllTime, d0,
         future + today + yesterday + d6 + d7 + d29 + d30 + d89 + d90 + epoch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(total_requests(c.range, c.now), c.total);
    }
}

TEST_F(Statistics, OverallSumsTheDaysAndDerivesRateMeanAndPercentile) {
    // Together the two rows of today give 2 successes out of 4, so 50.0, and a mean of (900 + 100)
    // / (3 + 1) = 250.0. Averaging the two row means, 300 and 100, would give 200.
    add_daily({.date = d0, .requests = 3, .success = 2, .errors = 1, .input = 100, .output = 50,
               .duration_sum = 900, .duration_count = 3});
    add_daily({.date = d0, .sub = "sub-b", .requests = 1, .success = 0, .timeouts = 1, .input = 5, .output = 1,
               .duration_sum = 100, .duration_count = 1});
    add_daily({.date = d0 - day, .requests = 100, .success = 100});
    // For N = 4, trunc(3.8) - 1 = 2 picks the third smallest, 300.
    add_latencies(d0 + 10, {300, 100, 200, 400});
    add_latencies(d0 - 10, {9999});
    add_latencies(d0 + 20, {});
    // A request without a latency must not count towards N: with N = 5 the position would be
    // trunc(4.75) - 1 = 3, which is 400 among the four latencies.
    exec(fmt::format("INSERT INTO requests (id, timestamp, virtual_model_name, subscription_id, provider_id, "
                     "endpoint_id, real_model_name, is_streaming, status) VALUES "
                     "('no-latency', {}, 'model-opus', 's', 'p', 'e', 'm', 0, 'error')",
                     d0 + 30));
    EXPECT_EQ(overall(StatsRange::Today, d0 + 60'000),
              R"({"total_requests":4,"success_count":2,"error_count":1,"timeout_count":1,)"
              R"("success_rate_pct":50.0,"avg_duration_ms":250.0,"p95_duration_ms":300,"total_input_tokens":105,)"
              R"("total_output_tokens":51,"total_cache_creation_tokens":14,"total_cache_read_tokens":22})");
}

TEST_F(Statistics, PercentileTakesPositionTruncOfNinetyFivePercentMinusOne) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> latencies;
        std::optional<std::int64_t> p95;
    };
    // Positions count from 0 in ascending order: N = 10 gives trunc(9.5) - 1 = 8, N = 20 gives 19
    // - 1 = 18. N = 1 would give -1 and is raised to 0. The longer inputs are not ascending, so
    // the query has to do the ordering.
    const Case cases[] = {
        {"no row", {}, std::nullopt},
        {"N = 1", {42}, 42},
        {"N = 10: 9th smallest", {100, 90, 80, 70, 60, 50, 40, 30, 20, 10}, 90},
        {"N = 20: 19th smallest",
         {200, 10, 190, 20, 180, 30, 170, 40, 160, 50, 150, 60, 140, 70, 130, 80, 120, 90, 110, 100},
         190},
        {"ties", {5, 5, 5, 7}, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases share one database, so rows of the previous case would raise N.
        exec("DELETE FROM requests");
        add_latencies(d0, c.latencies);
        // In the first case this is the sole row, so nullopt there also proves the lower bound.
        add_latencies(d0 - 1, {1'000'000});  // before the start: never counted
        EXPECT_EQ(p95(d0), c.p95);
    }
}

// The statement counts from the top; compare with the position counted from
// the bottom for every N up to 120.
TEST_F(Statistics, PercentileMatchesTheAscendingPositionForEveryCount) {
    std::mt19937 random(7);
    std::vector<std::int64_t> values;
    for (int n = 1; n <= 120; ++n) {
        values.push_back(static_cast<std::int64_t>(random() % 5000));
        add_latencies(d0 + n, {values.back()});
        auto sorted = values;
        std::sort(sorted.begin(), sorted.end());
        // For n = 7, trunc(6.65) - 1 = 5 is the sixth smallest, which a count from the top reaches
        // after skipping 1 row. The max matters for n = 1.
        const auto position = std::max<std::int64_t>(static_cast<std::int64_t>(std::trunc(0.95 * n)) - 1, 0);
        ASSERT_EQ(p95(d0), sorted[static_cast<std::size_t>(position)]) << "N = " << n;
    }
}

TEST_F(Statistics, PercentileQueryWalksTheTimestampIndex) {
    const auto plan = app.state().db->run_sync([](SQLite::Database& db) {
        // Explains the SQL constant itself rather than a copy, so a change to the statement is
        // checked here. Column 3 holds the readable detail of a plan step.
        SQLite::Statement st(db, "EXPLAIN QUERY PLAN " + std::string(p95_latency_sql));
        std::string out;
        while (st.executeStep()) out += st.getColumn(3).getString() + "\n";
        return out;
    });
    // The text is matched as SQLite prints it, so renaming idx_timestamp or making it a covering
    // index fails this check too.
    EXPECT_NE(plan.find("SEARCH requests USING INDEX idx_timestamp (timestamp>?)"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("SCAN requests"), std::string::npos) << plan;
}

TEST_F(Statistics, DailySeriesAndHeatmapGroupByDayAscending) {
    // Merges with the model-haiku row of the same day: 3 requests, 11 and 22 tokens, and 30 / 2 =
    // 15.0 ms, as the other row has no timed requests.
    add_daily({.date = d0, .requests = 2, .success = 1, .errors = 1, .input = 10, .output = 20,
               .duration_sum = 30, .duration_count = 2});
    add_daily({.date = d0, .vm = "model-haiku", .requests = 1, .success = 1, .input = 1, .output = 2});
    add_daily({.date = d0 - 6 * day, .requests = 5, .success = 5, .input = 3, .output = 4});
    add_daily({.date = d0 - 7 * day, .requests = 9, .success = 9});
    // 730 days with today included reach back to d0 - 729 * day; the row one day earlier must be
    // cut off.
    add_daily({.date = d0 - 729 * day, .requests = 1, .success = 1});
    add_daily({.date = d0 - 730 * day, .requests = 1, .success = 1});
    auto& pool = *app.state().db;
    const auto now = d0 + 3'600'000;

    // Days without rows are left out, not filled with zeros, and an untimed day has a null
    // average.
    EXPECT_EQ(run(daily_series(pool, StatsRange::Last7Days, now)),
              fmt::format(R"([{{"date_utc":{},"request_count":5,"success_count":5,"error_count":0,)"
                          R"("timeout_count":0,"total_input_tokens":3,"total_output_tokens":4,"avg_duration_ms":null}},)"
                          R"({{"date_utc":{},"request_count":3,"success_count":2,"error_count":1,"timeout_count":0,)"
                          R"("total_input_tokens":11,"total_output_tokens":22,"avg_duration_ms":15.0}}])",
                          d0 - 6 * day, d0));

    struct Case {
        const char* name;
        std::optional<std::uint64_t> days;
        std::vector<std::int64_t> dates;
    };
    const Case cases[] = {
        {"default 90 days", std::nullopt, {d0 - 7 * day, d0 - 6 * day, d0}},
        {"days = 0 is today", 0, {d0}},
        {"days = 1 is today", 1, {d0}},
        {"days = 7", 7, {d0 - 6 * day, d0}},
        {"days = 1000 stops at 730", 1000, {d0 - 729 * day, d0 - 7 * day, d0 - 6 * day, d0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto cells = app.loop().run(activity_heatmap(pool, c.days, now));
        std::vector<std::int64_t> dates;
        for (const auto& cell : cells) dates.push_back(cell.at("date_utc").as_int64());
        EXPECT_EQ(dates, c.dates);
    }
    // The tokens are 10 + 20 + 1 + 2 = 33, so cache tokens are not part of the heatmap total.
    EXPECT_EQ(run(activity_heatmap(pool, 1, now)),
              fmt::format(R"([{{"date_utc":{},"total_tokens":33,"request_count":3}}])", d0));
}

TEST_F(Statistics, BreakdownsOrderByRequestsAndLabelDeletedSubscriptions) {
    const auto kept = core::new_uuid();
    // Gets no row in subscriptions, so its statistics outlive it and the breakdown needs a
    // substitute label.
    const auto deleted = core::new_uuid();
    exec(fmt::format("INSERT INTO subscriptions (id, provider_id, endpoint_id, display_name, model_slot_opus, "
                     "model_slot_sonnet, model_slot_haiku, created_at, updated_at, base_url, messages_path, "
                     "auth_header_name, auth_header_format, provider_display_name) VALUES ('{}', 'zhipu', 'cn', "
                     "'智谱 main', 'a', 'b', 'c', 1, 1, 'https://x', '/v1/messages', 'Authorization', 'bearer', 'Z')",
                     kept));
    // Over last7_days the kept subscription adds up to 2 + 4 = 6 requests. Its mean is 10 / 2 =
    // 5.0, since yesterday's row has no timed requests.
    add_daily({.date = d0, .vm = "model-opus", .sub = kept, .requests = 2, .success = 2, .duration_sum = 10,
               .duration_count = 2});
    add_daily({.date = d0, .vm = "model-haiku", .sub = deleted, .requests = 3, .success = 1, .errors = 2});
    add_daily({.date = d0 - day, .vm = "model-opus", .sub = kept, .requests = 4, .success = 4, .input = 8});
    add_daily({.date = d0 - 30 * day, .vm = "model-haiku", .sub = deleted, .requests = 50, .success = 50});
    auto& pool = *app.state().db;

    // Larger request counts come first. The x delimiter in the raw string is needed because the
    // label ends in a bracket followed by a quote, which would close a plain one.
    EXPECT_EQ(run(statistics_breakdown(pool, StatsRange::Last7Days, BreakdownDimension::Subscription, d0)),
              R"([{"key":")" + kept +
                  R"(","label":"智谱 main","request_count":6,"success_count":6,"error_count":0,"timeout_count":0,)"
                  R"("total_input_tokens":8,"total_output_tokens":0,"avg_duration_ms":5.0},)"
                  R"({"key":")" + deleted +
                  R"x(","label":"(已删除订阅)","request_count":3,"success_count":1,"error_count":2,"timeout_count":0,)x"
                  R"("total_input_tokens":0,"total_output_tokens":0,"avg_duration_ms":null}])");

    const auto by_model = [&](StatsRange range) {
        std::vector<std::string> keys;
        for (const auto& row : app.loop().run(statistics_breakdown(pool, range, BreakdownDimension::VirtualModel, d0))) {
            keys.push_back(std::string(row.at("key").as_string()) + "=" + std::string(row.at("label").as_string()) +
                           ":" + std::to_string(row.at("request_count").as_int64()));
        }
        return keys;
    };
    EXPECT_EQ(by_model(StatsRange::Today), (std::vector<std::string>{"model-haiku=model-haiku:3",
                                                                     "model-opus=model-opus:2"}));
    // The row 30 days back now counts: 3 + 50 = 53.
    EXPECT_EQ(by_model(StatsRange::AllTime), (std::vector<std::string>{"model-haiku=model-haiku:53",
                                                                       "model-opus=model-opus:6"}));
}

TEST_F(Statistics, AStoredValueThatIsNotAnIntegerIsADatabaseError) {
    add_daily({.date = d0});
    // SQLite stores the text as given, so the bad value surfaces at reading time.
    exec(fmt::format("UPDATE request_stats_daily SET request_count = 'many' WHERE date_utc = {}", d0));
    try {
        overall(StatsRange::Today, d0);
        FAIL() << "expected a database error";
    } catch (const core::AppError& e) {
        EXPECT_EQ(e.kind(), core::AppError::Kind::Database);
        EXPECT_EQ(e.status(), 500u);
    }
}

class StatisticsRoutes : public Statistics {
protected:
    testing::HttpClient client{app.port()};

    testing::HttpResponse get(const std::string& target) { return client.get(target, {{"x-api-key", token}}); }
};

TEST_F(StatisticsRoutes, AnswerThroughHttp) {
    // The routes take no time argument, so the rows must be dated by the real clock.
    const auto today = core::utc_day_start_ms(core::now_unix_ms());
    add_daily({.date = today, .requests = 2, .success = 2, .input = 3, .output = 4, .duration_sum = 50,
               .duration_count = 2});
    // Inside last30_days but outside last7_days, so it appears in the series and not in the
    // breakdown.
    add_daily({.date = today - 10 * day, .requests = 1, .success = 1});
    // N = 2 gives trunc(1.9) - 1 = 0, so the percentile is 10.
    add_latencies(today, {10, 20});

    struct Case {
        std::string target;
        std::string body;
    };
    // Unknown members such as extra are ignored, and the order of the members does not matter.
    const Case cases[] = {
        {"/api/statistics/overall?range=today",
         R"({"total_requests":2,"success_count":2,"error_count":0,"timeout_count":0,"success_rate_pct":100.0,)"
         R"("avg_duration_ms":25.0,"p95_duration_ms":10,"total_input_tokens":3,"total_output_tokens":4,)"
         R"("total_cache_creation_tokens":7,"total_cache_read_tokens":11})"},
        {"/api/statistics/daily-series?range=last30_days&extra=1",
         fmt::format(R"([{{"date_utc":{},"request_count":1,"success_count":1,"error_count":0,"timeout_count":0,)"
                     R"("total_input_tokens":0,"total_output_tokens":0,"avg_duration_ms":null}},)"
                     R"({{"date_utc":{},"request_count":2,"success_count":2,"error_count":0,"timeout_count":0,)"
                     R"("total_input_tokens":3,"total_output_tokens":4,"avg_duration_ms":25.0}}])",
                     today - 10 * day, today)},
        {"/api/statistics/breakdown?by=virtual_model&range=last7_days",
         R"([{"key":"model-opus","label":"model-opus","request_count":2,"success_count":2,"error_count":0,)"
         R"("timeout_count":0,"total_input_tokens":3,"total_output_tokens":4,"avg_duration_ms":25.0}])"},
        {"/api/statistics/heatmap?days=1", fmt::format(R"([{{"date_utc":{},"total_tokens":7,"request_count":2}}])", today)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto answer = get(c.target);
        EXPECT_EQ(answer.status, 200u);
        EXPECT_EQ(answer.header("content-type").value_or(""), "application/json");
        EXPECT_EQ(answer.body, c.body);
    }
    EXPECT_EQ(client.get("/api/statistics/overall?range=today").status, 401u);
}

TEST_F(StatisticsRoutes, RefuseMissingOrUnknownQueryMembers) {
    const std::string prefix = "Failed to deserialize query string: ";
    const std::string ranges = "`today`, `last7_days`, `last30_days`, `last90_days`, `all_time`";
    struct Case {
        std::string target;
        std::string body;
    };
    // Missing and empty are told apart, names are case-sensitive, and a bad number is refused
    // where 0 or 1000 would be clamped. The message names the member at fault.
    const Case cases[] = {
        {"/api/statistics/overall", prefix + "missing field `range`"},
        {"/api/statistics/overall?range=yesterday", prefix + "range: unknown variant `yesterday`, expected one of " + ranges},
        {"/api/statistics/overall?range=", prefix + "range: unknown variant ``, expected one of " + ranges},
        {"/api/statistics/daily-series?range=Today", prefix + "range: unknown variant `Today`, expected one of " + ranges},
        {"/api/statistics/breakdown?range=today", prefix + "missing field `by`"},
        {"/api/statistics/breakdown?range=today&by=provider",
         prefix + "by: unknown variant `provider`, expected one of `virtual_model`, `subscription`"},
        {"/api/statistics/breakdown?by=subscription", prefix + "missing field `range`"},
        {"/api/statistics/heatmap?days=-1", prefix + "days: invalid value `-1`, expected a non-negative integer"},
        {"/api/statistics/heatmap?days=1.5", prefix + "days: invalid value `1.5`, expected a non-negative integer"},
        {"/api/statistics/heatmap?days=abc", prefix + "days: invalid value `abc`, expected a non-negative integer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto answer = get(c.target);
        EXPECT_EQ(answer.status, 400u);
        EXPECT_EQ(answer.body, c.body);
    }
}

TEST_F(StatisticsRoutes, DamagedRowsAnswerTheDatabaseError) {
    // In SQLite text compares greater than any integer, so this row passes the all_time start of 0
    // and the failure comes when its date is read as a number.
    exec("INSERT INTO request_stats_daily (date_utc, virtual_model_name, subscription_id, provider_id) "
         "VALUES ('not a day', 'model-opus', 's', 'p')");
    const auto answer = get("/api/statistics/daily-series?range=all_time");
    EXPECT_EQ(answer.status, 500u);
    const auto error = core::json::parse(answer.body).at("error");
    EXPECT_EQ(error.at("code"), "database");
    EXPECT_TRUE(std::string(error.at("message").as_string()).starts_with("sqlite 错误: ")) << answer.body;
}

}  // namespace
}  // namespace tessary::commands
