/*
 * Serves the request log and the event log as paged, filtered reads. Each route turns the query
 * string into a query struct and hands it to a command on the reporting database, whose value
 * json_route awaits and answers. The struct is complete before the command is called, so a refused
 * member ends the request without touching the database.
 */
#include "web_api/log_routes.hpp"

#include "commands/log_queries.hpp"
#include "http/extract.hpp"
#include "web_api/query_members.hpp"
#include "web_api/command_route.hpp"

namespace tessary::web_api {
namespace {

using http::Method;
using http::Request;

// Other members of the query string are ignored.
commands::Paging paging_of(const http::Query& query) {
    commands::Paging paging;
    // An absent member keeps the default that Paging was constructed with.
    paging.page = get_u32(query, "page").value_or(paging.page);
    paging.page_size = get_u32(query, "page_size").value_or(paging.page_size);
    return paging;
}

std::optional<std::string> text_member(const http::Query& query, std::string_view key) {
    const auto value = query.get(key);
    if (!value) return std::nullopt;
    // The copy lets the filter outlive the caller's local Query, from which the view was taken.
    return std::string(*value);
}

commands::RequestLogQuery request_log_query(const Request& request) {
    const auto query = http::query(request);
    commands::RequestLogQuery out;
    out.paging = paging_of(query);
    out.virtual_model_name = text_member(query, "virtual_model_name");
    out.provider_id = text_member(query, "provider_id");
    out.status = text_member(query, "status");
    out.subscription_id = text_member(query, "subscription_id");
    return out;
}

commands::EventLogQuery event_log_query(const Request& request) {
    const auto query = http::query(request);
    commands::EventLogQuery out;
    out.paging = paging_of(query);
    // Unlike the text filters, these two are closed sets: an unlisted name is refused, while an
    // absent one leaves the filter unset.
    out.kind = get_named(query, "kind", commands::event_kind_names);
    out.severity = get_named(query, "severity", commands::severity_names);
    out.subscription_id = text_member(query, "subscription_id");
    return out;
}

auto requests(const app::AppState& state, const Request& request) {
    return commands::request_log_page(*state.report_db, request_log_query(request));
}

auto events(const app::AppState& state, const Request& request) {
    return commands::event_log_page(*state.report_db, event_log_query(request));
}

}  // namespace

void add_log_routes(http::Router::Group& group, const app::AppState& state) {
    group.route(Method::Get, "/api/requests", json_route(state, requests))
        .route(Method::Get, "/api/events", json_route(state, events));
}

}  // namespace tessary::web_api
