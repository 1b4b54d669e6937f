/*
 * Serves one page of the request log or the event log as JSON, together with the total number of
 * matching rows. Each query becomes a PageQuery, made of a fixed table description, equality
 * filters and a clamped window, which run_page hands to the pool. There read_page counts the
 * matches, chooses between two ways of walking the table and turns each row into an item with the
 * table's own reader. Filter values are bound, not written into the SQL, so text and bindings must
 * follow the same filter order.
 */
#include "commands/log_queries.hpp"

#include "core/json.hpp"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

namespace tessary::commands {
namespace {

namespace json = boost::json;

constexpr std::uint32_t max_page_size = 200;

// One equality condition. The value is an owned copy, so it stays valid after the caller's query
// object is gone.
struct Filter {
    std::string_view column;  // always one of the fixed names below, never input
    std::string value;
};

using ItemReader = json::object (*)(SQLite::Statement&);

// Describes one log table. read_item fetches cells by position, so it must agree with the order of
// the names in columns.
struct LogTable {
    std::string_view name;
    std::string_view columns;
    // Filter columns indexed together with `timestamp`: their index serves
    // the filter and the order at once.
    std::span<const std::string_view> time_ordered_filters;
    ItemReader read_item;
};

// The table pointer refers to one of the constants below, so it stays valid wherever the query is
// moved.
struct PageQuery {
    const LogTable* table;
    std::vector<Filter> filters;
    PageWindow window;
};

void add_filter(std::vector<Filter>& filters, std::string_view column, const std::optional<std::string>& value) {
    // An unset filter adds nothing, but an empty string is still a filter and matches rows whose
    // column is empty.
    if (value) filters.push_back({column, *value});
}

// "column = ?" per filter. With `keep_timestamp_order`, a column whose index
// would drive the plan is written "+column": the same comparison (the values
// are bound as text either way), but SQLite walks the timestamp order instead.
std::string where_clause(const PageQuery& page_query, bool keep_timestamp_order) {
    const auto& ordered = page_query.table->time_ordered_filters;
    std::string where;
    for (const auto& f : page_query.filters) {
        where += where.empty() ? " WHERE " : " AND ";
        // Filtering requests by virtual_model_name and status gives " WHERE virtual_model_name = ?
        // AND +status = ?". The unary plus keeps SQLite from using an index for that term.
        if (keep_timestamp_order && std::find(ordered.begin(), ordered.end(), f.column) == ordered.end()) {
            where += '+';
        }
        where += f.column;
        where += " = ?";
    }
    return where;
}

std::string count_sql(const PageQuery& page_query) {
    // Counting needs no order, so the columns stay plain and any index on them may serve.
    return "SELECT COUNT(*) AS c FROM " + std::string(page_query.table->name) + where_clause(page_query, false);
}

std::string page_sql(const PageQuery& page_query, bool keep_timestamp_order) {
    return "SELECT " + std::string(page_query.table->columns) + " FROM " + std::string(page_query.table->name) +
           where_clause(page_query, keep_timestamp_order) + " ORDER BY timestamp DESC LIMIT ? OFFSET ?";
}

// SQLite numbers parameters from 1. Returns the first index still free: with two filters, 1 and 2
// are bound and 3 is returned, which is where LIMIT goes.
int bind_filters(SQLite::Statement& st, const std::vector<Filter>& filters) {
    int index = 1;
    for (const auto& f : filters) st.bind(index++, f.value);
    return index;
}

std::int64_t count_rows(SQLite::Database& db, const std::string& sql, const std::vector<Filter>& filters) {
    auto& count = db::prepared(db, sql);
    bind_filters(count, filters);
    // COUNT(*) without GROUP BY yields exactly one row, even for an empty table, so the step
    // result needs no check.
    count.executeStep();
    return count.getColumn(0).getInt64();
}

// Only a filtered page has a choice of plan, and only when the matches fill
// more than the page.
bool walk_timestamp_order(SQLite::Database& db, const PageQuery& page_query, std::int64_t matches) {
    // Also spares the full table count below: 40 matches with a window ending at 50 return here,
    // since all of them up to the last are needed anyway.
    if (page_query.filters.empty() || matches <= page_query.window.offset + page_query.window.limit) return false;
    const auto rows = count_rows(db, "SELECT COUNT(*) AS c FROM " + std::string(page_query.table->name), {});
    return prefer_timestamp_walk(rows, matches, page_query.window);
}

json::object read_page(SQLite::Database& db, const PageQuery& page_query) {
    const auto total = count_rows(db, count_sql(page_query), page_query.filters);
    json::array items;
    // A page past the end skips the second query: with 40 matches and offset 50, items is empty
    // while total still says 40.
    if (total > page_query.window.offset) {
        auto& page = db::prepared(db, page_sql(page_query, walk_timestamp_order(db, page_query, total)));
        // LIMIT and OFFSET are the last two placeholders in page_sql, so they follow the filters
        // in that order.
        const int next = bind_filters(page, page_query.filters);
        page.bind(next, page_query.window.limit);
        page.bind(next + 1, page_query.window.offset);
        while (page.executeStep()) items.push_back(page_query.table->read_item(page));
    }
    json::object out;
    out["items"] = std::move(items);
    out["total"] = total;
    return out;
}

boost::asio::awaitable<json::object> run_page(db::Pool& pool, PageQuery page_query) {
    // Not a coroutine: it returns the pool's awaitable directly. The job therefore shares
    // ownership of the query, which must outlive this call.
    auto shared = std::make_shared<const PageQuery>(std::move(page_query));
    return pool.run([shared](SQLite::Database& db) { return read_page(db, *shared); });
}

// Lenient readers: a row written by an older or foreign writer is shown with
// neutral values instead of failing the whole page.
std::string text_or_empty(const SQLite::Column& c) { return c.isText() ? c.getString() : std::string(); }

json::value text_or_null(const SQLite::Column& c) {
    // Covers SQL NULL as well as a number or blob stored in a text column.
    if (!c.isText()) return nullptr;
    return json::value(c.getString());
}

json::value integer_or_null(const SQLite::Column& c) {
    if (!c.isInteger()) return nullptr;
    return json::value(c.getInt64());
}

std::int64_t integer_or_zero(const SQLite::Column& c) { return c.isInteger() ? c.getInt64() : 0; }

// read_request_item reads these by index, so a column added or moved here shifts the numbers
// there.
constexpr std::string_view request_columns =
    "id, timestamp, virtual_model_name, subscription_id, provider_id, endpoint_id, real_model_name, "
    "response_model_name, is_streaming, status, http_status, total_latency_ms, upstream_input_tokens, "
    "upstream_output_tokens, upstream_cache_creation, upstream_cache_read, error_message, upstream_response_body";

// Token counts and latency stay null when absent, so the reader can tell an unknown value from a
// real 0.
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
    // Non-zero integers read as true; NULL or a non-integer cell becomes 0 and so false.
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

// The order is tied to the indexes in read_event_item.
constexpr std::string_view event_columns = "id, timestamp, kind, severity, subscription_id, request_id, summary, payload";

// Kinds and severities outside the known sets read as the catch-all value.
template <class E>
std::string_view known_or(const SQLite::Column& c, std::initializer_list<E> known, E fallback) {
    // Only compared, never returned: the result is a view, and this local string ends with the
    // call.
    const auto stored = text_or_empty(c);
    for (const auto k : known) {
        if (stored == observability::to_string(k)) return observability::to_string(k);
    }
    return observability::to_string(fallback);
}

std::string_view event_kind_of(const SQLite::Column& c) {
    using observability::EventKind;
    // SystemError need not be listed, because the fallback yields the same text for it.
    return known_or(c, {EventKind::Request, EventKind::SubscriptionStateChange}, EventKind::SystemError);
}

std::string_view severity_of(const SQLite::Column& c) {
    using observability::Severity;
    return known_or(c, {Severity::Info, Severity::Warn}, Severity::Error);
}

// Free-form JSON: members in key order inside the declared-order item.
json::value payload_of(const SQLite::Column& c) {
    if (!c.isText()) return nullptr;
    try {
        auto value = core::json::parse(c.getString());
        core::json::sort_keys(value);
        return value;
    } catch (const core::json::SyntaxError&) {
        // Text that is not valid JSON shows as null, so one bad payload does not cost the page.
        // Other exceptions still pass through.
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

// A column listed here keeps its plain form in the timestamp walk, so its index stays usable. List
// one only if its index also covers timestamp, or SQLite may pick an index that leaves the rows to
// be sorted.
constexpr std::string_view request_time_ordered[] = {"virtual_model_name"};
constexpr std::string_view event_time_ordered[] = {"kind", "subscription_id"};
constexpr LogTable request_table{"requests", request_columns, request_time_ordered, read_request_item};
constexpr LogTable event_table{"events", event_columns, event_time_ordered, read_event_item};

// The order here fixes the order of conditions in the SQL and of the bound values alike.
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
    // The enum is bound as its to_string text, the same spelling known_or compares stored cells
    // with.
    if (query.kind) filters.push_back({"kind", std::string(observability::to_string(*query.kind))});
    add_filter(filters, "subscription_id", query.subscription_id);
    if (query.severity) filters.push_back({"severity", std::string(observability::to_string(*query.severity))});
    return filters;
}

}  // namespace

// Turns a page number counted from 1 into limit and offset: page 3 of size 50 gives 50 and 100.
// Page 0 reads as page 1, size 0 becomes 1 and size 1000 becomes 200. The product is taken in 64
// bits, so even the largest page number cannot overflow.
PageWindow page_window(Paging paging) {
    const auto limit = std::clamp<std::uint32_t>(paging.page_size, 1, max_page_size);
    const auto page = std::max<std::uint32_t>(paging.page, 1);
    return {limit, static_cast<std::int64_t>(limit) * (static_cast<std::int64_t>(page) - 1)};
}

// Estimates how many rows a walk in timestamp order passes before the window is full, taking
// matches as evenly spread, and prefers it when that is fewer than the matches. With 100000 rows
// and a window ending at 50, 50000 matches mean about 100 rows walked, so true; 100 matches mean
// about 50000, so false.
bool prefer_timestamp_walk(std::int64_t table_rows, std::int64_t matches, PageWindow window) {
    // Keeps the division below away from zero.
    if (matches < 1) return false;
    // Computed in double because the product of offset and row count could exceed 64 bits.
    const auto walked = static_cast<double>(window.offset + window.limit) * static_cast<double>(table_rows) /
                        static_cast<double>(matches);
    return walked < static_cast<double>(matches);
}

boost::asio::awaitable<json::object> request_log_page(db::Pool& pool, const RequestLogQuery& query) {
    // Filters and window are copied out of the query before the awaitable is returned, so the
    // query itself need not live until it is awaited.
    return run_page(pool, {&request_table, request_filters(query), page_window(query.paging)});
}

boost::asio::awaitable<json::object> event_log_page(db::Pool& pool, const EventLogQuery& query) {
    return run_page(pool, {&event_table, event_filters(query), page_window(query.paging)});
}

// Builds the SQL that read_page would prepare without running it: the count, the page by filter
// index and the page by timestamp walk. Only which filters are set shapes the text; their values
// and the paging do not.
RequestLogStatements request_log_statements(const RequestLogQuery& query) {
    const PageQuery page_query{&request_table, request_filters(query), page_window(query.paging)};
    return {count_sql(page_query), page_sql(page_query, false), page_sql(page_query, true)};
}

}  // namespace tessary::commands
