#include "observability/retention.hpp"

#include "core/log.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>

namespace tessary::observability {
namespace {

namespace asio = boost::asio;
using core::log::kv;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const core::log::Logger log{"tessary_lib::observability::retention"};

std::int64_t delete_chunk(SQLite::Database& db, std::int64_t cutoff, std::int64_t chunk_rows) {
    auto& statement = db::prepared(db, delete_chunk_sql);
    statement.bind(1, cutoff);
    statement.bind(2, chunk_rows);
    return statement.exec();
}

// The gap between chunks lets the writers that waited for the lock in: the
// pool's connections try again within a millisecond, a connection with
// SQLite's own busy handler (the checkpointer's) only every 100 ms at worst.
// A slow chunk (a busy disk) gets a gap as long as itself.
Clock::duration pause_after(Clock::duration chunk) { return std::max<Clock::duration>(chunk, 100ms); }

std::int64_t elapsed_ms(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

}  // namespace

asio::awaitable<std::int64_t> delete_requests_before(std::shared_ptr<db::Pool> pool, std::int64_t cutoff,
                                                     std::int64_t chunk_rows) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    std::int64_t total = 0;
    for (;;) {
        const auto started = Clock::now();
        const auto deleted = co_await pool->run(
            [cutoff, chunk_rows](SQLite::Database& db) { return delete_chunk(db, cutoff, chunk_rows); });
        total += deleted;
        if (deleted < chunk_rows) co_return total;
        pause.expires_after(pause_after(Clock::now() - started));
        co_await pause.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<void> run_retention_once(const RetentionContext& ctx) {
    const auto days = ctx.retention_days();
    if (days == 0) {
        log.debug("log_retention_days=0, skipping cleanup (永久保留)");
        co_return;
    }
    const auto cutoff = retention_cutoff(ctx.now_ms(), days);
    const auto started = Clock::now();
    std::string error;
    try {
        const auto rows = co_await delete_requests_before(ctx.pool, cutoff, ctx.chunk_rows);
        if (rows == 0) {
            log.debug("cleanup ran, no rows deleted", kv("retention_days", days));
        } else {
            log.info("cleaned up old request logs", kv("rows", rows), kv("retention_days", days),
                     kv("elapsed_ms", elapsed_ms(started)));
        }
        co_return;
    } catch (const std::exception& e) {
        error = e.what();
    }
    log.warn("cleanup query failed", kv("e", error));
}

asio::awaitable<void> run_retention_cleanup(RetentionContext ctx) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto due = Clock::now();
    for (;;) {
        co_await run_retention_once(ctx);
        // The next tick of the fixed schedule; one already past fires at once.
        due += ctx.period;
        timer.expires_at(due);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace tessary::observability
