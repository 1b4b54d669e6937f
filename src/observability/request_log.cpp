/*
 * Turns a batch of attempt records into one row each in `requests` and one set of totals per day,
 * virtual model and subscription in `request_stats_daily`. insert_request_logs walks the batch
 * once, folding each record into an in-memory map and inserting its row, then upserts the map's
 * totals. It neither begins nor commits a transaction, so its caller must hold one;
 * write_request_logs does both around it. The map's keys and the row text bound without copying
 * point into the batch, which must stay unchanged until the call returns.
 */
#include "observability/request_log.hpp"

#include "core/ids.hpp"
#include "core/log.hpp"
#include "observability/sql_batch.hpp"

#include <array>
#include <exception>
#include <map>
#include <tuple>

namespace tessary::observability {
namespace {

const core::log::Logger log{"tessary_lib::observability::request_log"};

// insert_row binds by position, 1 to 20, so a column added or moved here must move there too.
constexpr std::string_view insert_sql =
    "INSERT INTO requests (id, timestamp, virtual_model_name, subscription_id, provider_id, endpoint_id, "
    "real_model_name, response_model_name, is_streaming, status, http_status, ttft_ms, total_latency_ms, "
    "upstream_input_tokens, upstream_output_tokens, upstream_cache_creation, upstream_cache_read, retry_count, "
    "error_message, upstream_response_body) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// A conflict adds the batch's totals to the stored ones: request_count 10 and a batch of 3 give
// 13. provider_id is neither in the conflict key nor updated, so an existing row keeps the
// provider it was created with.
constexpr std::string_view upsert_sql =
    "INSERT INTO request_stats_daily (date_utc, virtual_model_name, subscription_id, provider_id, "
    "request_count, success_count, error_count, timeout_count, input_tokens, output_tokens, "
    "cache_creation_tokens, cache_read_tokens, total_duration_ms_sum, total_duration_ms_count, "
    "ttft_ms_sum, ttft_ms_count, retry_count_sum) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (date_utc, virtual_model_name, subscription_id) DO UPDATE SET "
    "request_count = request_count + excluded.request_count, "
    "success_count = success_count + excluded.success_count, "
    "error_count = error_count + excluded.error_count, "
    "timeout_count = timeout_count + excluded.timeout_count, "
    "input_tokens = input_tokens + excluded.input_tokens, "
    "output_tokens = output_tokens + excluded.output_tokens, "
    "cache_creation_tokens = cache_creation_tokens + excluded.cache_creation_tokens, "
    "cache_read_tokens = cache_read_tokens + excluded.cache_read_tokens, "
    "total_duration_ms_sum = total_duration_ms_sum + excluded.total_duration_ms_sum, "
    "total_duration_ms_count = total_duration_ms_count + excluded.total_duration_ms_count, "
    "ttft_ms_sum = ttft_ms_sum + excluded.ttft_ms_sum, "
    "ttft_ms_count = ttft_ms_count + excluded.ttft_ms_count, "
    "retry_count_sum = retry_count_sum + excluded.retry_count_sum";

// (date_utc, virtual model, subscription); the views point into the batch.
using DailyStatsKey = std::tuple<std::int64_t, std::string_view, std::string_view>;

struct DailyStats {
    std::string_view provider_id;  // of the key's first record in the batch
    // request, success, error, timeout, input, output, cache creation, cache
    // read, duration sum, duration count, ttft sum, ttft count, retry sum:
    // the column order of the upsert.
    std::array<std::int64_t, 13> counters{};
};

// Unscoped, so that the names index `counters` without a cast.
enum Counter : std::size_t {
    Requests, Successes, Errors, Timeouts, InputTokens, OutputTokens, CacheCreation, CacheRead,
    DurationSum, DurationCount, TtftSum, TtftCount, RetrySum,
};

// Durations keep a sum and a count so that batches can be added and a mean still taken: latencies
// of 100, none and 300 give sum 400 and count 2, a mean of 200 over the two measured attempts,
// while Requests grows by 3.
void fold(DailyStats& stats, const RequestLogRecord& record) {
    auto& c = stats.counters;
    c[Requests] += 1;
    switch (record.status) {
        case RequestStatus::Success: c[Successes] += 1; break;
        case RequestStatus::Error: c[Errors] += 1; break;
        case RequestStatus::Timeout: c[Timeouts] += 1; break;
    }
    // A missing token count adds 0 and, unlike a missing duration, leaves no trace in the totals.
    c[InputTokens] += record.input_tokens.value_or(0);
    c[OutputTokens] += record.output_tokens.value_or(0);
    c[CacheCreation] += record.cache_creation_tokens.value_or(0);
    c[CacheRead] += record.cache_read_tokens.value_or(0);
    if (record.total_latency_ms) {
        c[DurationSum] += static_cast<std::int64_t>(*record.total_latency_ms);
        c[DurationCount] += 1;
    }
    if (record.ttft_ms) {
        c[TtftSum] += static_cast<std::int64_t>(*record.ttft_ms);
        c[TtftCount] += 1;
    }
    // Summed per attempt: three attempts of one dispatch under the same key add 0 + 1 + 2 = 3.
    c[RetrySum] += record.retry_count;
}

// The statement keeps only a pointer to the text, so `value` must outlive the exec. An empty
// optional becomes NULL, an empty string stays an empty string.
void bind_text(SQLite::Statement& statement, int index, const std::optional<std::string>& value) {
    if (value) {
        statement.bindNoCopy(index, *value);
    } else {
        statement.bind(index);
    }
}

template <class T>
void bind_integer(SQLite::Statement& statement, int index, const std::optional<T>& value) {
    if (value) {
        statement.bind(index, static_cast<std::int64_t>(*value));
    } else {
        statement.bind(index);
    }
}

void insert_row(SQLite::Statement& insert, const RequestLogRecord& r) {
    // One statement serves the whole batch, and SQLite refuses new bindings on a statement that
    // was stepped and not reset. Clearing then drops the pointers into the previous record.
    insert.reset();
    insert.clearBindings();
    insert.bindNoCopy(1, r.id);
    insert.bind(2, static_cast<std::int64_t>(r.timestamp));
    insert.bindNoCopy(3, r.virtual_model_name);
    insert.bindNoCopy(4, r.subscription_id);
    insert.bindNoCopy(5, r.provider_id);
    insert.bindNoCopy(6, r.endpoint_id);
    insert.bindNoCopy(7, r.real_model_name);
    bind_text(insert, 8, r.response_model_name);
    insert.bind(9, r.is_streaming ? 1 : 0);
    insert.bindNoCopy(10, to_string(r.status).data());  // NUL-terminated literal
    bind_integer(insert, 11, r.http_status);
    bind_integer(insert, 12, r.ttft_ms);
    bind_integer(insert, 13, r.total_latency_ms);
    bind_integer(insert, 14, r.input_tokens);
    bind_integer(insert, 15, r.output_tokens);
    bind_integer(insert, 16, r.cache_creation_tokens);
    bind_integer(insert, 17, r.cache_read_tokens);
    insert.bind(18, static_cast<std::int64_t>(r.retry_count));
    bind_text(insert, 19, r.error_message);
    bind_text(insert, 20, r.upstream_response_body);
    insert.exec();
}

void upsert_stats(SQLite::Statement& upsert, const DailyStatsKey& key, const DailyStats& stats) {
    const auto& [date_utc, virtual_model, subscription] = key;
    upsert.reset();
    upsert.clearBindings();
    upsert.bind(1, date_utc);
    // Copies: the pointer-and-size form of bindNoCopy binds a blob.
    upsert.bind(2, std::string{virtual_model});
    upsert.bind(3, std::string{subscription});
    upsert.bind(4, std::string{stats.provider_id});
    // The counters follow the four key and provider parameters: counters[0] goes to parameter 5,
    // counters[12] to 17.
    for (std::size_t i = 0; i < stats.counters.size(); ++i) upsert.bind(static_cast<int>(5 + i), stats.counters[i]);
    upsert.exec();
}

}  // namespace

// Each result must stay a string literal, because insert_row binds its data() uncopied and reads
// up to the NUL.
std::string_view to_string(RequestStatus status) {
    switch (status) {
        case RequestStatus::Success: return "success";
        case RequestStatus::Error: return "error";
        case RequestStatus::Timeout: return "timeout";
    }
    return "error";
}

void insert_request_logs(SQLite::Database& db, const RequestLogBatch& batch) {
    // Grouping first saves upserts: 50 records under two keys cost 50 inserts but two upserts.
    std::map<DailyStatsKey, DailyStats> daily;
    auto& insert = db::prepared(db, insert_sql);
    for (const auto& record : batch) {
        const DailyStatsKey key{core::utc_day_start_ms(record.timestamp), record.virtual_model_name,
                                record.subscription_id};
        // A new entry starts with all counters at zero. Later records of the key leave its
        // provider as it is, even when theirs differs.
        auto [it, created] = daily.try_emplace(key);
        if (created) it->second.provider_id = record.provider_id;
        fold(it->second, record);
        // Caught inside the loop, so that the remaining records are still folded and the upserts
        // still run. The fold came first, so the totals include a record whose insert throws.
        try {
            insert_row(insert, record);
        } catch (const std::exception& e) {
            log.warn("写入单条请求日志失败", core::log::kv("e", e.what()));
        }
    }
    auto& upsert = db::prepared(db, upsert_sql);
    for (const auto& [key, stats] : daily) {
        try {
            upsert_stats(upsert, key, stats);
        } catch (const std::exception& e) {
            log.warn("UPSERT 统计聚合失败", core::log::kv("e", e.what()));
        }
    }
}

// For request rows alone; write_records puts the same inserts and the events into one transaction.
// A failed commit comes back as a value, not an exception, so the caller sees a normal return.
void write_request_logs(SQLite::Database& db, const RequestLogBatch& batch) {
    begin_batch(db);
    insert_request_logs(db, batch);
    if (auto error = commit_batch(db)) log.warn("提交请求日志事务失败", core::log::kv("err", *error));
}

}  // namespace tessary::observability
