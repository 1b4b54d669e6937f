/*
 * Answers four GET routes with figures from the report database: each handler turns the query
 * string into typed arguments, calls one statistics command and leaves the response to json_route.
 * The handlers read the clock themselves and pass it in, so a command works from one fixed moment.
 */
#include "web_api/statistics_routes.hpp"

#include "commands/statistics.hpp"
#include "core/ids.hpp"
#include "http/extract.hpp"
#include "web_api/query_members.hpp"
#include "web_api/command_route.hpp"

namespace tessary::web_api {
namespace {

using http::Method;
using http::Request;

commands::StatsRange range_of(const http::Query& query) {
    return require_named(query, "range", commands::stats_range_names);
}

auto overall(const app::AppState& state, const Request& request) {
    return commands::overall_statistics(*state.report_db, range_of(http::query(request)), core::now_unix_ms());
}

auto daily_series(const app::AppState& state, const Request& request) {
    return commands::daily_series(*state.report_db, range_of(http::query(request)), core::now_unix_ms());
}

// The query is parsed once and kept, since two members are read from it; range is read before by.
auto breakdown(const app::AppState& state, const Request& request) {
    const auto query = http::query(request);
    const auto range = range_of(query);
    const auto by = require_named(query, "by", commands::breakdown_dimension_names);
    return commands::statistics_breakdown(*state.report_db, range, by, core::now_unix_ms());
}

// Takes a day count in place of a named range. What get_uint returns goes straight on, so this
// layer adds no default or upper bound.
auto heatmap(const app::AppState& state, const Request& request) {
    return commands::activity_heatmap(*state.report_db, http::query(request).get_uint("days"), core::now_unix_ms());
}

}  // namespace

void add_statistics_routes(http::Router::Group& group, const app::AppState& state) {
    group.route(Method::Get, "/api/statistics/overall", json_route(state, overall))
        .route(Method::Get, "/api/statistics/daily-series", json_route(state, daily_series))
        .route(Method::Get, "/api/statistics/breakdown", json_route(state, breakdown))
        .route(Method::Get, "/api/statistics/heatmap", json_route(state, heatmap));
}

}  // namespace tessary::web_api
