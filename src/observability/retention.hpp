// Retention cleanup of the request log: at start and then every period,
// deletes the `requests` rows older than the retention period. The daily
// statistics and the event log are never touched, so usage history outlives
// the rows it was folded from.
#pragma once

#include "core/ids.hpp"
#include "db/pool.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace tessary::observability {

// One bounded chunk: the subquery walks idx_timestamp, so a chunk costs its
// own rows, not a scan of the table.
inline constexpr std::string_view delete_chunk_sql =
    "DELETE FROM requests WHERE rowid IN (SELECT rowid FROM requests WHERE timestamp < ? LIMIT ?)";

struct RetentionContext {
    std::shared_ptr<db::Pool> pool;
    // `log_retention_days` of the current settings, read at every run (the
    // settings live outside this layer); 0 keeps everything.
    std::function<std::uint32_t()> retention_days;
    std::function<std::int64_t()> now_ms = core::now_unix_ms;
    std::chrono::milliseconds period{std::chrono::hours(6)};
    // Each chunk is its own short write transaction, so the request-log
    // writer never waits on the cleanup for long: every row costs a page of
    // the random-ordered id index, and 500 rows take some 10-40 ms.
    std::int64_t chunk_rows = 500;
};

// Rows with a timestamp below this are deleted; one exactly at it stays.
constexpr std::int64_t retention_cutoff(std::int64_t now_ms, std::uint32_t days) {
    return now_ms - static_cast<std::int64_t>(days) * 86'400'000;
}

// Deletes every row older than `cutoff` in chunks of at most `chunk_rows`,
// each on the pool, pausing between chunks so that other writers get the
// lock. Returns the rows deleted; a failing chunk throws, and the chunks
// before it stay deleted.
boost::asio::awaitable<std::int64_t> delete_requests_before(std::shared_ptr<db::Pool> pool, std::int64_t cutoff,
                                                            std::int64_t chunk_rows);

// One run: reads the retention, deletes, logs the outcome. Never throws for
// a database failure (logged WARN; the next run tries again).
boost::asio::awaitable<void> run_retention_once(const RetentionContext& ctx);

// Runs at start and then at start + k * period, for ever.
boost::asio::awaitable<void> run_retention_cleanup(RetentionContext ctx);

}  // namespace tessary::observability
