// The request log: one record per upstream attempt, written into `requests`
// in batches, each folded into the per-day usage table `request_stats_daily`
// in the same transaction (the writer lives in record_writer).
#pragma once

#include "observability/records.hpp"

#include <SQLiteCpp/Database.h>

namespace tessary::observability {

// Inserts the rows of one batch and upserts their daily aggregates, inside
// the caller's transaction. Failing rows and upserts are logged and skipped.
void insert_request_logs(SQLite::Database& db, const RequestLogBatch& batch);

// One batch in a transaction of its own. Throws only when the transaction
// cannot begin (nothing written); a failing commit is logged.
void write_request_logs(SQLite::Database& db, const RequestLogBatch& batch);

}  // namespace tessary::observability
