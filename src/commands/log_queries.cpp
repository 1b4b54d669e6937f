#include "commands/log_queries.hpp"

#include "core/json.hpp"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <memory>
#include <vector>

namespace tessary::commands {
namespace {

namespace json = boost::json;

constexpr std::uint32_t max_page_size = 200;

struct Filter {
    std::string_view column;  // always one of the fixed names below, never input
    std::string value;
};

using ItemReader = json::object (*)(SQLite::Statement&);

struct PageSpec {
    std::string count_sql;
    std::string page_sql;
    std::vector<std::string> values;
    PageWindow window;
    ItemReader read_item;
};

void add_filter(std::vector<Filter>& filters, std::string_view column, const std::optional<std::string>& value) {
    if (value) filters.push_back({column, *value});
}

PageSpec page_spec(std::string_view table, std::string_view columns, const std::vector<Filter>& filters,
                   Paging paging, ItemReader read_item) {
    std::string where;
    for (const auto& f : filters) {
        where += where.empty() ? " WHERE " : " AND ";
        where += f.column;
        where += " = ?";
    }
    PageSpec spec{.count_sql = "SELECT COUNT(*) AS c FROM " + std::string(table) + where,
                  .page_sql = "SELECT " + std::string(columns) + " FROM " + std::string(table) + where +
                              " ORDER BY timestamp DESC LIMIT ? OFFSET ?",
                  .values = {},
                  .window = page_window(paging),
                  .read_item = read_item};
    for (const auto& f : filters) spec.values.push_back(f.value);
    return spec;
}

int bind_values(SQLite::Statement& st, const std::vector<std::string>& values) {
    int index = 1;
    for (const auto& v : values) st.bind(index++, v);
    return index;
}

json::object read_page(SQLite::Database& db, const PageSpec& spec) {
    auto& count = db::prepared(db, spec.count_sql);
    bind_values(count, spec.values);
    count.executeStep();
    const auto total = count.getColumn(0).getInt64();

    auto& page = db::prepared(db, spec.page_sql);
    const int next = bind_values(page, spec.values);
    page.bind(next, spec.window.limit);
    page.bind(next + 1, spec.window.offset);
    json::array items;
    while (page.executeStep()) items.push_back(spec.read_item(page));

    json::object out;
    out["items"] = std::move(items);
    out["total"] = total;
    return out;
}

boost::asio::awaitable<json::object> run_page(db::Pool& pool, PageSpec spec) {
    auto shared = std::make_shared<const PageSpec>(std::move(spec));
    return pool.run([shared](SQLite::Database& db) { return read_page(db, *shared); });
}

// Lenient readers: a row written by an older or foreign writer is shown with
// neutral values instead of failing the whole page.
std::string text_or_empty(const SQLite::Column& c) { return c.isText() ? c.getString() : std::string(); }

json::value text_or_null(const SQLite::Column& c) {
    if (!c.isText()) return nullptr;
    return json::value(c.getString());
}

json::value integer_or_null(const SQLite::Column& c) {
    if (!c.isInteger()) return nullptr;
    return json::value(c.getInt64());
}

std::int64_t integer_or_zero(const SQLite::Column& c) { return c.isInteger() ? c.getInt64() : 0; }

constexpr std::string_view request_columns =
    "id, timestamp, virtual_model_name, subscription_id, provider_id, endpoint_id, real_model_name, "
    "response_model_name, is_streaming, status, http_status, total_latency_ms, upstream_input_tokens, "
    "upstream_output_tokens, upstream_cache_creation, upstream_cache_read, error_message, upstream_response_body";

json::object read_request_item(SQLite::Statement& st) {
    json::object item;
    item["id"] = text_or_empty(st.getColumn(0));
    item["timestamp"] = integer_or_zero(st.getColumn(1));
    item["virtual_model_name"] = text_or_empty(st.getColumn(2));
    item["subscription_id"] = text_or_empty(st.getColumn(3));
    item["provider_id"] = text_or_empty(st.getColumn(4));
    item["endpoint_id"] = text_or_empty(st.getColumn(5));
    item["real_model_name"] = text_or_empty(st.getColumn(6));
    item["response_model_name"] = text_or_null(st.getColumn(7));
    item["is_streaming"] = integer_or_zero(st.getColumn(8)) != 0;
    item["status"] = text_or_empty(st.getColumn(9));
    item["http_status"] = integer_or_null(st.getColumn(10));
    item["total_latency_ms"] = integer_or_null(st.getColumn(11));
    item["input_tokens"] = integer_or_null(st.getColumn(12));
    item["output_tokens"] = integer_or_null(st.getColumn(13));
    item["cache_creation_tokens"] = integer_or_null(st.getColumn(14));
    item["cache_read_tokens"] = integer_or_null(st.getColumn(15));
    item["error_message"] = text_or_null(st.getColumn(16));
    item["upstream_response_body"] = text_or_null(st.getColumn(17));
    return item;
}

constexpr std::string_view event_columns = "id, timestamp, kind, severity, subscription_id, request_id, summary, payload";

// Kinds and severities outside the known sets read as the catch-all value.
std::string_view event_kind_of(const SQLite::Column& c) {
    using observability::EventKind;
    const auto stored = text_or_empty(c);
    for (const auto known : {EventKind::Request, EventKind::SubscriptionStateChange}) {
        if (stored == observability::to_string(known)) return observability::to_string(known);
    }
    return observability::to_string(EventKind::SystemError);
}

std::string_view severity_of(const SQLite::Column& c) {
    using observability::Severity;
    const auto stored = text_or_empty(c);
    for (const auto known : {Severity::Info, Severity::Warn}) {
        if (stored == observability::to_string(known)) return observability::to_string(known);
    }
    return observability::to_string(Severity::Error);
}

// Free-form JSON: members in key order inside the declared-order item.
json::value payload_of(const SQLite::Column& c) {
    if (!c.isText()) return nullptr;
    try {
        auto value = core::json::parse(c.getString());
        core::json::sort_keys(value);
        return value;
    } catch (const core::json::SyntaxError&) {
        return nullptr;
    }
}

json::object read_event_item(SQLite::Statement& st) {
    json::object item;
    item["id"] = text_or_empty(st.getColumn(0));
    item["timestamp"] = integer_or_zero(st.getColumn(1));
    item["kind"] = event_kind_of(st.getColumn(2));
    item["severity"] = severity_of(st.getColumn(3));
    item["subscription_id"] = text_or_null(st.getColumn(4));
    item["request_id"] = text_or_null(st.getColumn(5));
    item["summary"] = text_or_empty(st.getColumn(6));
    item["payload"] = payload_of(st.getColumn(7));
    return item;
}

std::vector<Filter> request_filters(const RequestLogQuery& query) {
    std::vector<Filter> filters;
    add_filter(filters, "virtual_model_name", query.virtual_model_name);
    add_filter(filters, "provider_id", query.provider_id);
    add_filter(filters, "status", query.status);
    add_filter(filters, "subscription_id", query.subscription_id);
    return filters;
}

std::vector<Filter> event_filters(const EventLogQuery& query) {
    std::vector<Filter> filters;
    if (query.kind) filters.push_back({"kind", std::string(observability::to_string(*query.kind))});
    add_filter(filters, "subscription_id", query.subscription_id);
    if (query.severity) filters.push_back({"severity", std::string(observability::to_string(*query.severity))});
    return filters;
}

}  // namespace

PageWindow page_window(Paging paging) {
    const auto limit = std::clamp<std::uint32_t>(paging.page_size, 1, max_page_size);
    const auto page = std::max<std::uint32_t>(paging.page, 1);
    return {limit, static_cast<std::int64_t>(limit) * (static_cast<std::int64_t>(page) - 1)};
}

boost::asio::awaitable<json::object> request_log_page(db::Pool& pool, const RequestLogQuery& query) {
    return run_page(pool, page_spec("requests", request_columns, request_filters(query), query.paging,
                                    read_request_item));
}

boost::asio::awaitable<json::object> event_log_page(db::Pool& pool, const EventLogQuery& query) {
    return run_page(pool,
                    page_spec("events", event_columns, event_filters(query), query.paging, read_event_item));
}

std::pair<std::string, std::string> request_log_statements(const RequestLogQuery& query) {
    auto spec = page_spec("requests", request_columns, request_filters(query), query.paging, read_request_item);
    return {std::move(spec.count_sql), std::move(spec.page_sql)};
}

}  // namespace tessary::commands
