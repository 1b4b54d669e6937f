#include "web_api/statistics_routes.hpp"

#include "commands/statistics.hpp"
#include "core/ids.hpp"
#include "http/extract.hpp"
#include "web_api/query_members.hpp"

#include <boost/json/value.hpp>

namespace tessary::web_api {
namespace {

namespace asio = boost::asio;
using http::Method;
using http::Request;
using http::Response;

commands::StatsRange range_of(const http::Query& query) {
    return require_named(query, "range", commands::stats_range_names);
}

http::Handler overall(app::AppState state) {
    return [state = std::move(state)](Request& request) -> asio::awaitable<Response> {
        const auto range = range_of(http::query(request));
        auto reading = commands::overall_statistics(*state.db, range, core::now_unix_ms());
        auto stats = co_await std::move(reading);
        co_return Response::json_record(http::status::ok, boost::json::value(std::move(stats)));
    };
}

http::Handler daily_series(app::AppState state) {
    return [state = std::move(state)](Request& request) -> asio::awaitable<Response> {
        const auto range = range_of(http::query(request));
        auto reading = commands::daily_series(*state.db, range, core::now_unix_ms());
        auto points = co_await std::move(reading);
        co_return Response::json_record(http::status::ok, boost::json::value(std::move(points)));
    };
}

http::Handler breakdown(app::AppState state) {
    return [state = std::move(state)](Request& request) -> asio::awaitable<Response> {
        const auto query = http::query(request);
        const auto range = range_of(query);
        const auto by = require_named(query, "by", commands::breakdown_dimension_names);
        auto reading = commands::statistics_breakdown(*state.db, range, by, core::now_unix_ms());
        auto rows = co_await std::move(reading);
        co_return Response::json_record(http::status::ok, boost::json::value(std::move(rows)));
    };
}

http::Handler heatmap(app::AppState state) {
    return [state = std::move(state)](Request& request) -> asio::awaitable<Response> {
        const auto days = http::query(request).get_uint("days");
        auto reading = commands::activity_heatmap(*state.db, days, core::now_unix_ms());
        auto cells = co_await std::move(reading);
        co_return Response::json_record(http::status::ok, boost::json::value(std::move(cells)));
    };
}

}  // namespace

void add_statistics_routes(http::Router::Group& group, const app::AppState& state) {
    group.route(Method::Get, "/api/statistics/overall", overall(state))
        .route(Method::Get, "/api/statistics/daily-series", daily_series(state))
        .route(Method::Get, "/api/statistics/breakdown", breakdown(state))
        .route(Method::Get, "/api/statistics/heatmap", heatmap(state));
}

}  // namespace tessary::web_api
