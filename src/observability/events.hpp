// The event log: records emitted without waiting, written into the `events`
// table in batches (the writer lives in record_writer).
#pragma once

#include "observability/records.hpp"

#include <SQLiteCpp/Database.h>

namespace tessary::observability {

// Inserts one batch inside the caller's transaction; failing rows are logged
// and skipped.
void insert_events(SQLite::Database& db, const EventBatch& batch);

// One batch in a transaction of its own. Throws only when the transaction
// cannot begin (nothing written); a failing commit is logged.
void write_events(SQLite::Database& db, const EventBatch& batch);

}  // namespace tessary::observability
