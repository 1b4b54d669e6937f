// The records of the request log and the event log, and the one bounded queue
// that carries both to their writer: an attempt's row and its event reach the
// database in the same transaction, with one wake-up and one commit per batch.
#pragma once

#include "observability/queue.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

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

enum class EventKind { Request, SubscriptionStateChange, SystemError };
enum class Severity { Info, Warn, Error };

// "request", "subscription_state_change", "system_error"; "info", "warn", "error".
std::string_view to_string(EventKind kind);
std::string_view to_string(Severity severity);

struct EventRecord {
    std::string id;          // new UUID made by the producer
    std::int64_t timestamp;  // Unix ms
    EventKind kind;
    Severity severity;
    std::optional<std::string> subscription_id;
    std::optional<std::string> request_id;
    std::string summary;
    std::optional<boost::json::value> payload;  // stored as compact JSON, keys ascending
};

using ObservedRecord = std::variant<RequestLogRecord, EventRecord>;

// Records written in one transaction. A deque: the writer's buffer becomes
// the batch without moving a record.
using RequestLogBatch = std::deque<RequestLogRecord>;
using EventBatch = std::deque<EventRecord>;

// Room for each kind's own share, so that a burst of one kind cannot take the
// other's. Under load the writer lets records gather between flushes, and a
// flush may wait for a checkpoint: at 5,000 answers a second this holds
// about 800 ms of both kinds.
inline constexpr std::size_t request_log_queue_capacity = 4096;
inline constexpr std::size_t event_queue_capacity = 4096;
inline constexpr std::size_t record_queue_capacity = request_log_queue_capacity + event_queue_capacity;

using RecordChannel = Queue<ObservedRecord>;

// The producers' end for request rows (`request_log_tx`); a full or closed
// queue drops the record silently. Copies share the queue.
class RequestLogSender : public Sender<ObservedRecord> {
public:
    using Sender::Sender;
    bool submit(RequestLogRecord record) const { return Sender::submit(ObservedRecord{std::move(record)}); }
};

// The producers' end for events (`events_tx`). Copies share the queue.
class EventSender : public Sender<ObservedRecord> {
public:
    using Sender::Sender;

    // Never waits: a full or closed queue drops the record with the WARN line
    // "events channel 写入失败, 丢弃".
    void emit(EventRecord record) const;
};

}  // namespace tessary::observability
