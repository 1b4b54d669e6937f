// Usage dashboards: totals, per-day series, breakdowns and the activity
// heatmap from the per-day aggregate table; the 95th-percentile latency from
// the request log. Read-only; every function takes the clock as `now_ms`.
#pragma once

#include "db/pool.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace tessary::commands {

enum class StatsRange { Today, Last7Days, Last30Days, Last90Days, AllTime };
enum class BreakdownDimension { VirtualModel, Subscription };

// The wire names, for reading query strings.
inline constexpr std::array<std::pair<std::string_view, StatsRange>, 5> stats_range_names{{
    {"today", StatsRange::Today},
    {"last7_days", StatsRange::Last7Days},
    {"last30_days", StatsRange::Last30Days},
    {"last90_days", StatsRange::Last90Days},
    {"all_time", StatsRange::AllTime},
}};
inline constexpr std::array<std::pair<std::string_view, BreakdownDimension>, 2> breakdown_dimension_names{{
    {"virtual_model", BreakdownDimension::VirtualModel},
    {"subscription", BreakdownDimension::Subscription},
}};

// Label of a breakdown row whose subscription no longer exists.
inline constexpr std::string_view deleted_subscription_label = "(已删除订阅)";

// First UTC midnight (Unix ms) inside the range; 0 for all_time.
std::int64_t range_start_ms(StatsRange range, std::int64_t now_ms);

// First UTC midnight of the heatmap: `days` days including today, 90 when
// absent, at least 1 and at most 730.
std::int64_t heatmap_start_ms(std::optional<std::uint64_t> days, std::int64_t now_ms);

// The 95th-percentile latency: with N requests since `start_ms` that carry a
// latency, the value at 0-based ascending position max(trunc(0.95 N) - 1, 0).
// Runs on a pool connection; nullopt when N is 0.
std::optional<std::int64_t> p95_latency_ms(SQLite::Database& db, std::int64_t start_ms);

// The statement of p95_latency_ms, for plan checks.
extern const std::string_view p95_latency_sql;

// OverallStats.
boost::asio::awaitable<boost::json::object> overall_statistics(db::Pool& pool, StatsRange range,
                                                               std::int64_t now_ms);
// DailyStatsPoint per day with data, ascending.
boost::asio::awaitable<boost::json::array> daily_series(db::Pool& pool, StatsRange range, std::int64_t now_ms);
// BreakdownRow per group, by summed request count descending.
boost::asio::awaitable<boost::json::array> statistics_breakdown(db::Pool& pool, StatsRange range,
                                                                BreakdownDimension by, std::int64_t now_ms);
// HeatmapCell per day with data, ascending.
boost::asio::awaitable<boost::json::array> activity_heatmap(db::Pool& pool, std::optional<std::uint64_t> days,
                                                            std::int64_t now_ms);

}  // namespace tessary::commands
