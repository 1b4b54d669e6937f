// The request log: one record per upstream attempt, submitted without
// waiting; one writer task batches them into `requests` and folds each batch
// into the per-day usage table `request_stats_daily` in the same transaction.
#pragma once

#include "db/pool.hpp"
#include "observability/queue.hpp"

#include <SQLiteCpp/Database.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::observability {

enum class RequestStatus { Success, Error, Timeout };

// "success", "error", "timeout".
std::string_view to_string(RequestStatus status);

struct RequestLogRecord {
    std::string id;  // attempt id, also the request_id of its event
    std::int64_t timestamp = 0;  // Unix ms
    std::string virtual_model_name;  // "model-opus", "model-sonnet", "model-haiku", "model-fallback"
    std::string subscription_id;
    std::string provider_id;
    std::string endpoint_id;
    std::string real_model_name;  // sent upstream
    std::optional<std::string> response_model_name;  // reported by the upstream
    bool is_streaming = false;
    RequestStatus status = RequestStatus::Success;
    std::optional<std::uint16_t> http_status;
    std::optional<std::uint64_t> ttft_ms;
    std::optional<std::uint64_t> total_latency_ms;
    std::optional<std::uint32_t> input_tokens;
    std::optional<std::uint32_t> output_tokens;
    std::optional<std::uint32_t> cache_creation_tokens;
    std::optional<std::uint32_t> cache_read_tokens;
    std::uint32_t retry_count = 0;  // failed attempts before this one in the same dispatch
    std::optional<std::string> error_message;
    std::optional<std::string> upstream_response_body;  // truncated by the producer
};

inline constexpr std::size_t request_log_queue_capacity = 1024;

using RequestLogChannel = Queue<RequestLogRecord>;
// The producers' end (`request_log_tx`); a full or closed queue drops the
// record silently.
using RequestLogSender = Sender<RequestLogRecord>;

// Creates the queue and starts its single writer on `ex`.
RequestLogSender start_request_log_writer(const boost::asio::any_io_executor& ex, std::shared_ptr<db::Pool> pool,
                                          WriterOptions options = {});

// The writer itself, for callers that want to know when it has ended.
boost::asio::awaitable<void> run_request_log_writer(std::shared_ptr<RequestLogChannel> channel,
                                                    std::shared_ptr<db::Pool> pool, WriterOptions options = {});

// Writes one batch and its daily aggregates in one transaction on a pool
// connection. Throws only when the transaction cannot begin (nothing
// written); failing rows, upserts and a failing commit are logged.
void write_request_logs(SQLite::Database& db, const std::vector<RequestLogRecord>& batch);

}  // namespace tessary::observability
