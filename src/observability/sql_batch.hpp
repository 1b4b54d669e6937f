// Database side of the record writer: one transaction per batch.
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

}  // namespace tessary::observability
