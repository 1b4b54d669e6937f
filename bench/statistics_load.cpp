// The statistics benchmark's data: a request log of months of traffic.
//   statistics_load generate DATA_DIR [ROWS] [DAYS]
// adds ROWS (1,000,000) `requests` rows spread evenly over the DAYS (90) days
// before now, with their `request_stats_daily` rows, and a few thousand
// `events` to DATA_DIR/config.db (migrated first). The rows go through the
// writers' own batch functions, in large batches.
// bench/statistics.sh seeds the bench subscriptions with `proxy_load seed`
// and runs this next.
#include "core/ids.hpp"
#include "db/migrate.hpp"
#include "db/pool.hpp"
#include "observability/events.hpp"
#include "observability/request_log.hpp"

#include <SQLiteCpp/Database.h>

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

using namespace tessary;
using observability::EventKind;
using observability::RequestLogRecord;
using observability::RequestStatus;

namespace {

// Fills a database with made-up traffic in one pass. main() reads the arguments; generate()
// migrates the file, opens the pool, draws records from one Generator and writes them batch by
// batch, then the events, and finally checkpoints. All random values come from a single engine
// with a fixed seed, so the order of the draws decides the data: an added or moved draw changes
// every record after it. Timestamps follow the clock of the run.
constexpr std::int64_t day_ms = 86'400'000;
// Bounds the records held in memory: 120,000 rows go out as 50,000, 50,000 and 20,000.
constexpr std::size_t batch_rows = 50'000;

// Kept together so that a row's provider and model always fit its subscription.
struct Subscription {
    const char* id;
    const char* provider_id;
    const char* real_model;
};

// The first two are the ones `proxy_load seed` stores; the others stand for
// subscriptions deleted since.
constexpr std::array<Subscription, 4> subscriptions{{
    {"0b6f1c1e-4d1a-4c52-9d43-5b7a1f0e2a11", "custom", "glm-4.6"},
    {"0b6f1c1e-4d1a-4c52-9d43-5b7a1f0e2a12", "chatgpt", "gpt-5-codex"},
    {"7d1e4c0a-2b3f-4e5d-8a9b-0c1d2e3f4a51", "zhipu", "glm-4.5"},
    {"7d1e4c0a-2b3f-4e5d-8a9b-0c1d2e3f4a52", "deepseek", "deepseek-chat"},
}};
constexpr std::array<const char*, 4> virtual_models{"model-opus", "model-sonnet", "model-haiku", "model-fallback"};

class Generator {
public:
    explicit Generator(std::uint64_t seed) : rng_(seed) {}

    // Fields are filled in stages, and a failed request returns early with the rest at their
    // defaults: a timeout has neither latency nor HTTP status, an error has both but no tokens,
    // retries or response model.
    RequestLogRecord request(std::int64_t timestamp) {
        RequestLogRecord r;
        r.id = uuid();
        r.timestamp = timestamp;
        // Weights match the array by position, here 45% for the first subscription; a weight
        // without an entry would index past the end.
        const auto& sub = subscriptions[pick({45, 25, 20, 10})];
        r.virtual_model_name = virtual_models[pick({35, 40, 20, 5})];
        r.subscription_id = sub.id;
        r.provider_id = sub.provider_id;
        r.endpoint_id = "default";
        r.real_model_name = sub.real_model;
        r.is_streaming = chance(0.7);
        r.status = std::array{RequestStatus::Success, RequestStatus::Error, RequestStatus::Timeout}[pick({92, 7, 1})];
        if (r.status == RequestStatus::Timeout) {
            r.error_message = "upstream timed out";
            return r;
        }
        // Mostly 300 to 2,000 ms; one answer in five is ten times slower, 3,000 to 20,000 ms,
        // which gives the latencies a long tail.
        r.total_latency_ms = uniform(300, 2000) * (chance(0.2) ? 10 : 1);
        if (r.status == RequestStatus::Error) {
            r.http_status = std::array<std::uint16_t, 4>{429, 500, 502, 529}[pick({40, 30, 10, 20})];
            r.error_message = fmt::format("upstream answered {}", *r.http_status);
            return r;
        }
        r.retry_count = chance(0.05) ? 1 : 0;
        r.http_status = 200;
        r.response_model_name = sub.real_model;
        if (r.is_streaming) r.ttft_ms = uniform(150, 2500);
        r.input_tokens = static_cast<std::uint32_t>(uniform(200, 60'000));
        r.output_tokens = static_cast<std::uint32_t>(uniform(20, 4'000));
        if (chance(0.6)) r.cache_read_tokens = static_cast<std::uint32_t>(uniform(1'000, 50'000));
        if (chance(0.2)) r.cache_creation_tokens = static_cast<std::uint32_t>(uniform(500, 10'000));
        return r;
    }

    // One index picks the kind, severity and summary, so the three arrays must keep the same
    // order. from must lie below to: uniform() includes both ends, and to - 1 keeps the event
    // before to.
    observability::EventRecord event(std::int64_t from, std::int64_t to) {
        constexpr std::array summaries{"request served", "healthy -> rate_limited", "database write failed"};
        const auto kind = pick({80, 15, 5});
        observability::EventRecord e{
            .id = uuid(),
            .timestamp = uniform(from, to - 1),
            .kind = std::array{EventKind::Request, EventKind::SubscriptionStateChange, EventKind::SystemError}[kind],
            .severity = std::array{observability::Severity::Info, observability::Severity::Warn,
                                   observability::Severity::Error}[kind],
            .subscription_id = subscriptions[pick({45, 25, 20, 10})].id,
            .request_id = std::nullopt,
            .summary = summaries[kind],
            .payload = std::nullopt,
        };
        // A freshly drawn id, not one of a generated request row.
        if (e.kind == EventKind::Request) e.request_id = uuid();
        return e;
    }

private:
    // Lays 128 random bits out as a version 4 UUID. The version digit is a literal 4, and the
    // variant digit is 8 plus the top two bits of b, so 8 to b: top bits 10 give 8 + 2, printed as
    // a.
    std::string uuid() {
        const auto a = rng_(), b = rng_();
        return fmt::format("{:08x}-{:04x}-4{:03x}-{:x}{:03x}-{:012x}", a >> 32, (a >> 16) & 0xffff, a & 0xfff,
                           8 + (b >> 62), (b >> 48) & 0xfff, b & 0xffffffffffffULL);
    }
    // Both ends are included; lo must not exceed hi.
    std::int64_t uniform(std::int64_t lo, std::int64_t hi) {
        return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng_);
    }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
    // Returns an index with a probability of its weight over the sum, so the weights need not add
    // up to 100.
    std::size_t pick(std::initializer_list<double> weights) {
        std::discrete_distribution<std::size_t> d(weights);
        return d(rng_);
    }

    std::mt19937_64 rng_;
};

// For this connection only: the id index is written in random order, which
// a small page cache turns into disk reads; nothing here needs durability
// before the final checkpoint.
void speed_up_bulk_load(SQLite::Database& db) {
    db.exec("PRAGMA cache_size=-262144");  // 256 MB
    // SQLite refuses this change inside a transaction, so it has to run before the batch is
    // written.
    db.exec("PRAGMA synchronous=OFF");
    // The write-ahead log now grows until generate() checkpoints it at the end.
    db.exec("PRAGMA wal_autocheckpoint=0");
}

int generate(const std::filesystem::path& data_dir, std::int64_t rows, std::int64_t days) {
    const auto started = std::chrono::steady_clock::now();
    std::filesystem::create_directories(data_dir);
    {
        // The migration has its own connection, closed at the end of this block before the pool
        // opens the file.
        SQLite::Database db(data_dir / "config.db", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db::migrate(db);
    }
    auto pool = db::Pool::open(data_dir / "config.db");

    const auto to = core::now_unix_ms();
    const auto from = to - days * day_ms;
    // 90 days and 1,000,000 rows give 7,776,000,000 / 1,000,000 = 7,776 ms between rows. With no
    // rows the value goes unused, as the loop never runs.
    const double spacing = static_cast<double>(to - from) / static_cast<double>(rows);
    Generator gen(20251215);
    observability::RequestLogBatch batch;
    for (std::int64_t i = 0; i < rows; ++i) {
        // Computed from i rather than by adding up spacings, so rounding errors do not accumulate.
        batch.push_back(gen.request(from + static_cast<std::int64_t>(static_cast<double>(i) * spacing)));
        // The second condition writes the last, possibly shorter batch.
        if (batch.size() == batch_rows || i + 1 == rows) {
            pool->run_sync([&batch](SQLite::Database& db) {
                // These settings belong to a connection, so each batch applies them to the one it
                // is given.
                speed_up_bulk_load(db);
                observability::write_request_logs(db, batch);
            });
            batch.clear();
        }
    }
    constexpr int events = 3000;
    observability::EventBatch event_batch;
    for (int i = 0; i < events; ++i) event_batch.push_back(gen.event(from, to));
    pool->run_sync([&event_batch](SQLite::Database& db) { observability::write_events(db, event_batch); });
    const auto daily = pool->run_sync([](SQLite::Database& db) {
        // After all writes: moves the whole log into config.db and cuts the log file to zero
        // length.
        db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        return db.execAndGet("SELECT COUNT(*) FROM request_stats_daily").getInt64();
    });

    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    fmt::print("generated {} requests rows over {} days ({} daily rows, {} events) in {:.1f} s; newest at {} ms\n",
               rows, days, daily, events, took.count(), to);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    // The program name is already dropped, so "generate DIR 5000" is three arguments: 5,000 rows
    // over the default 90 days.
    if (args.size() >= 2 && args.size() <= 4 && args[0] == "generate") {
        const auto rows = args.size() > 2 ? std::stoll(args[2]) : 1'000'000;
        const auto days = args.size() > 3 ? std::stoll(args[3]) : 90;
        return generate(args[1], rows, days);
    }
    fmt::print(stderr, "usage: statistics_load generate DATA_DIR [ROWS] [DAYS]\n");
    return 2;
}
