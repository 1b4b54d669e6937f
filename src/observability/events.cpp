/*
 * Queues event records and writes them as rows of the events table. emit hands a record to the
 * channel and logs when it is dropped. On the database side, write_events wraps a batch in one
 * transaction, while insert_events neither begins nor commits one, which leaves that to its
 * caller.
 */
#include "observability/events.hpp"

#include "core/json.hpp"
#include "core/log.hpp"
#include "observability/sql_batch.hpp"

#include <exception>

namespace tessary::observability {
namespace {

const core::log::Logger log{"tessary_lib::observability::events"};

constexpr std::string_view insert_sql =
    "INSERT INTO events (id, timestamp, kind, severity, subscription_id, request_id, summary, payload) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)";

// The text is bound without a copy, so `value` must stay alive and unchanged until the statement
// has run. An absent value is bound as NULL.
void bind_optional(SQLite::Statement& statement, int index, const std::optional<std::string>& value) {
    if (value) {
        statement.bindNoCopy(index, *value);
    } else {
        statement.bind(index);
    }
}

}  // namespace

std::string_view to_string(EventKind kind) {
    switch (kind) {
        case EventKind::Request: return "request";
        case EventKind::SubscriptionStateChange: return "subscription_state_change";
        case EventKind::SystemError: return "system_error";
    }
    return "system_error";
}

std::string_view to_string(Severity severity) {
    switch (severity) {
        case Severity::Info: return "info";
        case Severity::Warn: return "warn";
        case Severity::Error: return "error";
    }
    return "error";
}

void EventSender::emit(EventRecord record) const {
    if (submit(std::move(record))) return;
    // Looked up after the failed submit, so a queue that was full and closed in between is logged
    // as closed. A sender without a channel counts as closed.
    const bool closed = !channel_ || !channel_->is_open();
    log.warn("events channel 写入失败, 丢弃", core::log::kv("e", closed ? "channel closed" : "channel full"));
}

void insert_events(SQLite::Database& db, const EventBatch& batch) {
    auto& insert = db::prepared(db, insert_sql);
    for (const auto& record : batch) {
        // The try sits inside the loop so that one failing record is logged and the rest of the
        // batch is still inserted.
        try {
            // The prepared statement is reused, and SQLite refuses new bindings on one that has
            // been stepped and not reset. Resetting at the start also covers a previous record
            // that threw halfway.
            insert.reset();
            insert.clearBindings();
            insert.bindNoCopy(1, record.id);
            insert.bind(2, static_cast<std::int64_t>(record.timestamp));
            // NUL-terminated literals (the pointer-and-size form would bind a blob).
            insert.bindNoCopy(3, to_string(record.kind).data());
            insert.bindNoCopy(4, to_string(record.severity).data());
            bind_optional(insert, 5, record.subscription_id);
            bind_optional(insert, 6, record.request_id);
            insert.bindNoCopy(7, record.summary);
            if (record.payload) {
                // This one uses the copying bind: the serialized JSON is a temporary that is gone
                // before exec runs.
                insert.bind(8, core::json::to_string(*record.payload));
            } else {
                insert.bind(8);
            }
            insert.exec();
        } catch (const std::exception& e) {
            log.warn("写入单条事件失败", core::log::kv("e", e.what()));
        }
    }
}

void write_events(SQLite::Database& db, const EventBatch& batch) {
    begin_batch(db);
    insert_events(db, batch);
    // A failed commit is logged here and not passed on to the caller.
    if (auto error = commit_batch(db)) log.warn("提交事件事务失败", core::log::kv("e", *error));
}

}  // namespace tessary::observability
