/*
 * Answers the usage dashboards with SQL aggregates over request_stats_daily, plus one percentile
 * query over requests. The public functions turn a range or a day count and the clock into a UTC
 * midnight, then run a reader on a pool connection with that number captured. Most readers hand
 * their statement and a row converter to read_rows, which binds the start and collects one object
 * per row. Converters read columns by position, so a change to a SELECT list must be matched in
 * its converter.
 */
#include "commands/statistics.hpp"

#include "core/error.hpp"
#include "core/ids.hpp"

#include <boost/json/value.hpp>

#include <algorithm>
#include <string>

namespace tessary::commands {
namespace {

namespace json = boost::json;

// Unix time counts no leap seconds, so subtracting multiples of this from a UTC midnight lands on
// another UTC midnight.
constexpr std::int64_t day_ms = 86'400'000;
constexpr std::uint64_t default_heatmap_days = 90;
constexpr std::uint64_t max_heatmap_days = 730;

// Aggregates are counters: anything but an integer means the row is damaged,
// which is answered as a database failure rather than shown as a number.
std::int64_t integer(SQLite::Statement& st, int column) {
    const auto value = st.getColumn(column);
    // NULL fails this test too, so a SUM that may run over no rows needs a COALESCE in its SQL.
    if (!value.isInteger()) {
        throw core::AppError::database(std::string("column `") + st.getColumnName(column) +
                                       "` holds a value that is not an integer");
    }
    return value.getInt64();
}

// No samples give null, which keeps "nothing measured" apart from a mean of 0. The count is that
// of the recorded durations, not of the requests: a sum of 450 over 3 durations gives 150.0.
json::value mean(std::int64_t sum, std::int64_t count) {
    if (count < 1) return nullptr;
    return static_cast<double>(sum) / static_cast<double>(count);
}

// The counters shared by the daily series and the breakdown, in this order
// from the statement's column `first`.
constexpr std::string_view group_sums =
    "SUM(request_count) AS request_count, SUM(success_count) AS success_count, "
    "SUM(error_count) AS error_count, SUM(timeout_count) AS timeout_count, "
    "SUM(input_tokens) AS input_tokens, SUM(output_tokens) AS output_tokens, "
    "SUM(total_duration_ms_sum) AS total_duration_ms_sum, "
    "SUM(total_duration_ms_count) AS total_duration_ms_count";

// `first` is the number of key columns ahead of the sums: 1 for the daily and virtual model rows,
// 2 for subscriptions. With 2, request_count is column 2 and the duration sum and count are
// columns 8 and 9. Two output names differ from the SQL aliases: the token sums gain a total_
// prefix.
void put_group_sums(json::object& out, SQLite::Statement& st, int first) {
    out["request_count"] = integer(st, first);
    out["success_count"] = integer(st, first + 1);
    out["error_count"] = integer(st, first + 2);
    out["timeout_count"] = integer(st, first + 3);
    out["total_input_tokens"] = integer(st, first + 4);
    out["total_output_tokens"] = integer(st, first + 5);
    out["avg_duration_ms"] = mean(integer(st, first + 6), integer(st, first + 7));
}

// An aggregate without GROUP BY yields exactly one row even when no day matches, so the result of
// executeStep needs no check. The sums would be NULL in that row, and COALESCE makes them 0.
json::object read_overall(SQLite::Database& db, std::int64_t start) {
    auto& st = db::prepared(db,
                            "SELECT COALESCE(SUM(request_count), 0), COALESCE(SUM(success_count), 0), "
                            "COALESCE(SUM(error_count), 0), COALESCE(SUM(timeout_count), 0), "
                            "COALESCE(SUM(input_tokens), 0), COALESCE(SUM(output_tokens), 0), "
                            "COALESCE(SUM(cache_creation_tokens), 0), COALESCE(SUM(cache_read_tokens), 0), "
                            "COALESCE(SUM(total_duration_ms_sum), 0), COALESCE(SUM(total_duration_ms_count), 0) "
                            "FROM request_stats_daily WHERE date_utc >= ?");
    st.bind(1, start);
    st.executeStep();
    const auto total = integer(st, 0);
    const auto success = integer(st, 1);
    json::object out;
    out["total_requests"] = total;
    out["success_count"] = success;
    out["error_count"] = integer(st, 2);
    out["timeout_count"] = integer(st, 3);
    // The guard avoids 0 / 0, so an empty range reports 0.0; 45 successes of 60 requests give
    // 75.0.
    out["success_rate_pct"] = total < 1 ? 0.0 : static_cast<double>(success) / static_cast<double>(total) * 100.0;
    out["avg_duration_ms"] = mean(integer(st, 8), integer(st, 9));
    // This runs a separate statement on the same connection while `st` stays on its row for the
    // reads below. The value comes from the request log, so it is null when no logged request in
    // the range has a latency, whatever the totals say.
    const auto p95 = p95_latency_ms(db, start);
    out["p95_duration_ms"] = p95 ? json::value(*p95) : json::value(nullptr);
    out["total_input_tokens"] = integer(st, 4);
    out["total_output_tokens"] = integer(st, 5);
    out["total_cache_creation_tokens"] = integer(st, 6);
    out["total_cache_read_tokens"] = integer(st, 7);
    return out;
}

// One JSON object per result row, for the statements bound to the start day.
json::array read_rows(SQLite::Statement& st, std::int64_t start, json::object (*to_row)(SQLite::Statement&)) {
    // The start day must be parameter 1 of any statement passed in. Rows keep the order the SQL
    // gives them, and no rows give an empty array.
    st.bind(1, start);
    json::array out;
    while (st.executeStep()) out.push_back(to_row(st));
    return out;
}

json::object daily_point(SQLite::Statement& st) {
    json::object point;
    point["date_utc"] = integer(st, 0);
    put_group_sums(point, st, 1);
    return point;
}

// A virtual model is grouped by its name, so the name serves as both key and label.
json::object virtual_model_row(SQLite::Statement& st) {
    const auto name = st.getColumn(0).getString();
    json::object row;
    row["key"] = name;
    row["label"] = name;
    put_group_sums(row, st, 1);
    return row;
}

// Column 0 is the joined display name and column 1 the grouped id. When the join finds no
// subscription the name is NULL and the fixed label replaces it, while the key still carries the
// old id.
json::object subscription_row(SQLite::Statement& st) {
    const auto label = st.getColumn(0);
    json::object row;
    row["key"] = st.getColumn(1).getString();
    row["label"] = label.isNull() ? std::string(deleted_subscription_label) : label.getString();
    put_group_sums(row, st, 2);
    return row;
}

// The token total is input plus output; cache tokens are not part of it.
json::object heatmap_cell(SQLite::Statement& st) {
    json::object cell;
    cell["date_utc"] = integer(st, 0);
    cell["total_tokens"] = integer(st, 1);
    cell["request_count"] = integer(st, 2);
    return cell;
}

// Days without rows produce no point, so a chart that needs an unbroken axis has to fill the gaps
// itself.
json::array read_daily_series(SQLite::Database& db, std::int64_t start) {
    auto& st = db::prepared(db, std::string("SELECT date_utc, ") + std::string(group_sums) +
                                    " FROM request_stats_daily WHERE date_utc >= ? "
                                    "GROUP BY date_utc ORDER BY date_utc ASC");
    return read_rows(st, start, daily_point);
}

// Groups with equal request counts come in no defined order.
json::array read_breakdown_by_virtual_model(SQLite::Database& db, std::int64_t start) {
    auto& st = db::prepared(db, std::string("SELECT virtual_model_name, ") + std::string(group_sums) +
                                    " FROM request_stats_daily WHERE date_utc >= ? "
                                    "GROUP BY virtual_model_name ORDER BY SUM(request_count) DESC");
    return read_rows(st, start, virtual_model_row);
}

// Outer join: usage of a deleted subscription stays in the breakdown.
json::array read_breakdown_by_subscription(SQLite::Database& db, std::int64_t start) {
    // Grouping happens in the subquery, before the join, so the sums are finished when the names
    // are attached. g.* expands to subscription_id and then the sums, which is why they begin at
    // column 2.
    auto& st = db::prepared(db, std::string("SELECT s.display_name, g.* FROM (SELECT subscription_id, ") +
                                    std::string(group_sums) +
                                    " FROM request_stats_daily WHERE date_utc >= ? GROUP BY subscription_id) AS g "
                                    "LEFT JOIN subscriptions AS s ON s.id = g.subscription_id "
                                    "ORDER BY g.request_count DESC");
    return read_rows(st, start, subscription_row);
}

json::array read_heatmap(SQLite::Database& db, std::int64_t start) {
    auto& st = db::prepared(db,
                            "SELECT date_utc, SUM(input_tokens + output_tokens), SUM(request_count) "
                            "FROM request_stats_daily WHERE date_utc >= ? "
                            "GROUP BY date_utc ORDER BY date_utc ASC");
    return read_rows(st, start, heatmap_cell);
}

}  // namespace

// Largest values first: the top-N sorter then keeps the upper 5% of the
// rows instead of the lower 95%. The position counted from the top is
// N - 1 - max(trunc(0.95 N) - 1, 0); the same start bound is bound twice.
const std::string_view p95_latency_sql =
    "SELECT total_latency_ms FROM requests "
    "WHERE timestamp >= ?1 AND total_latency_ms IS NOT NULL "
    "ORDER BY total_latency_ms DESC LIMIT 1 OFFSET ("
    "SELECT COUNT(*) - 1 - MAX(CAST(0.95 * COUNT(*) AS INTEGER) - 1, 0) FROM requests "
    "WHERE timestamp >= ?2 AND total_latency_ms IS NOT NULL)";

// Today counts as one of the days, hence 6, 29 and 89: on a Wednesday at 15:00 UTC, Last7Days
// starts on the previous Thursday at 00:00.
std::int64_t range_start_ms(StatsRange range, std::int64_t now_ms) {
    const auto today = core::utc_day_start_ms(now_ms);
    switch (range) {
        case StatsRange::Today: return today;
        case StatsRange::Last7Days: return today - 6 * day_ms;
        case StatsRange::Last30Days: return today - 29 * day_ms;
        case StatsRange::Last90Days: return today - 89 * day_ms;
        case StatsRange::AllTime: return 0;
    }
    // Reached only by a value that matches no enumerator; it then reads like AllTime.
    return 0;
}

std::int64_t heatmap_start_ms(std::optional<std::uint64_t> days, std::int64_t now_ms) {
    // Clamping comes before the subtraction, so 0 becomes 1 and the unsigned n - 1 cannot wrap. A
    // request for 1000 days becomes 730 and starts 729 days before today.
    const auto n = std::clamp<std::uint64_t>(days.value_or(default_heatmap_days), 1, max_heatmap_days);
    return core::utc_day_start_ms(now_ms) - static_cast<std::int64_t>(n - 1) * day_ms;
}

// For N = 20 the ascending position is 19 - 1 = 18, so the offset from the top is 20 - 1 - 18 = 1,
// the second largest value. For N = 1 both are 0. For N = 0 no row matches and the step returns
// false.
std::optional<std::int64_t> p95_latency_ms(SQLite::Database& db, std::int64_t start_ms) {
    auto& st = db::prepared(db, p95_latency_sql);
    st.bind(1, start_ms);
    // Both bounds must be equal; otherwise the offset would be counted over a different set of
    // rows than the one it skips through.
    st.bind(2, start_ms);
    if (!st.executeStep()) return std::nullopt;
    return integer(st, 0);
}

// This is a plain function that returns the pool's awaitable, so the range is resolved at the
// call. The lambda captures `start` by value because it may run after this frame is gone.
boost::asio::awaitable<json::object> overall_statistics(db::Pool& pool, StatsRange range, std::int64_t now_ms) {
    const auto start = range_start_ms(range, now_ms);
    return pool.run([start](SQLite::Database& db) { return read_overall(db, start); });
}

boost::asio::awaitable<json::array> daily_series(db::Pool& pool, StatsRange range, std::int64_t now_ms) {
    const auto start = range_start_ms(range, now_ms);
    return pool.run([start](SQLite::Database& db) { return read_daily_series(db, start); });
}

boost::asio::awaitable<json::array> statistics_breakdown(db::Pool& pool, StatsRange range, BreakdownDimension by,
                                                         std::int64_t now_ms) {
    const auto start = range_start_ms(range, now_ms);
    // Any dimension other than Subscription falls through to the virtual model breakdown.
    if (by == BreakdownDimension::Subscription) {
        return pool.run([start](SQLite::Database& db) { return read_breakdown_by_subscription(db, start); });
    }
    return pool.run([start](SQLite::Database& db) { return read_breakdown_by_virtual_model(db, start); });
}

boost::asio::awaitable<json::array> activity_heatmap(db::Pool& pool, std::optional<std::uint64_t> days,
                                                     std::int64_t now_ms) {
    const auto start = heatmap_start_ms(days, now_ms);
    return pool.run([start](SQLite::Database& db) { return read_heatmap(db, start); });
}

}  // namespace tessary::commands
