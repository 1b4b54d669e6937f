// The event log: producers emit records without waiting; one writer task
// batches them into the `events` table.
#pragma once

#include "db/pool.hpp"
#include "observability/queue.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::observability {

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

inline constexpr std::size_t event_queue_capacity = 1024;

using EventChannel = Queue<EventRecord>;

// The producers' end of the queue (`events_tx`). Copies share the queue.
class EventSender : public Sender<EventRecord> {
public:
    using Sender::Sender;

    // Never waits: a full or closed queue drops the record with the WARN line
    // "events channel 写入失败, 丢弃".
    void emit(EventRecord record) const;
};

// Creates the queue and starts its single writer on `ex`.
EventSender start_event_writer(const boost::asio::any_io_executor& ex, std::shared_ptr<db::Pool> pool);

// The writer itself, for callers that choose the executor, the interval or
// want to know when it has ended (after a close).
boost::asio::awaitable<void> run_event_writer(std::shared_ptr<EventChannel> channel, std::shared_ptr<db::Pool> pool,
                                              WriterOptions options = {});

// Inserts one batch in one transaction on a pool connection. Throws only when
// the transaction cannot begin (nothing written); failing rows and a failing
// commit are logged.
void write_events(SQLite::Database& db, const std::vector<EventRecord>& batch);

}  // namespace tessary::observability
