// The one writer of the request log and the event log. Producers submit
// without waiting; the writer buffers both kinds and writes them together,
// one transaction per batch: at 50 records of either kind, at every interval
// tick, on a flush request and when the queue ends.
//
// A batch of hundreds of rows takes milliseconds of CPU. Written at normal
// priority, it kept an event loop woken on the same core waiting that long,
// so batches go to a low-priority connection while the writer keeps up, and
// to the main pool once it falls behind, where they compete on equal terms
// rather than fill the queue until records are dropped.
#pragma once

#include "core/background.hpp"
#include "db/pool.hpp"
#include "observability/records.hpp"

#include <SQLiteCpp/Database.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <vector>

namespace tessary::observability {

struct RecordSenders {
    RequestLogSender requests;
    EventSender events;
    std::shared_ptr<const core::TaskEnd> ended;  // after close(), once all is written
};

struct WriterPools {
    // Without a background pool every batch goes to `main`.
    WriterPools(std::shared_ptr<db::Pool> main_pool, std::shared_ptr<db::Pool> background_pool = nullptr)
        : main(std::move(main_pool)), background(std::move(background_pool)) {}

    std::shared_ptr<db::Pool> main;
    std::shared_ptr<db::Pool> background;  // low priority, on the same file
};

// Creates the queue and starts its writer on `ex`.
RecordSenders start_record_writer(const boost::asio::any_io_executor& ex, WriterPools pools);

// The writer itself, for callers that choose the executor or the interval, or
// want to know when it has ended (after a close).
boost::asio::awaitable<void> run_record_writer(std::shared_ptr<RecordChannel> channel, WriterPools pools,
                                               WriterOptions options = {});

// Rows with their daily aggregates, then events, in one transaction. Throws
// only when the transaction cannot begin (nothing written); failing rows,
// upserts and a failing commit are logged.
void write_records(SQLite::Database& db, const RequestLogBatch& requests, const EventBatch& events);

}  // namespace tessary::observability
