// Database side of the batch writers: one transaction per batch on a pooled
// connection.
#pragma once

#include "core/log.hpp"
#include "db/pool.hpp"

#include <SQLiteCpp/Database.h>

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::observability {

// IMMEDIATE takes the write lock up front, so a busy database fails here with
// nothing written (and the batch is kept) rather than on every row.
inline void begin_batch(SQLite::Database& db) { db.exec("BEGIN IMMEDIATE"); }

// The error text when the commit failed. The transaction is then rolled back
// so that the connection does not go back to the pool holding the lock.
inline std::optional<std::string> commit_batch(SQLite::Database& db) {
    try {
        db.exec("COMMIT");
        return std::nullopt;
    } catch (const std::exception& e) {
        std::string error = e.what();
        try {
            db.exec("ROLLBACK");
        } catch (const std::exception&) {
            // Already ended by SQLite; the pool checks again before reuse.
        }
        return error;
    }
}

// A BatchWriter flush step: runs write(db, batch) on the pool. A write that
// throws (transaction not begun) or a pool that hands out no connection keeps
// the batch: logged as `begin_failed` with field `field`, result false.
template <class Record>
boost::asio::awaitable<bool> flush_on_pool(std::shared_ptr<db::Pool> pool,
                                           void (*write)(SQLite::Database&, const std::vector<Record>&),
                                           const std::vector<Record>& batch, const core::log::Logger& log,
                                           std::string_view begin_failed, std::string_view field) {
    std::string error;
    try {
        co_await pool->run([write, &batch](SQLite::Database& db) { write(db, batch); });
        co_return true;
    } catch (const std::exception& e) {
        error = e.what();
    }
    log.warn(begin_failed, core::log::kv(field, error));
    co_return false;
}

}  // namespace tessary::observability
