// Request-log flush throughput: records per second written into `requests`
// with their daily aggregates, in batches of 50 as the writer flushes them,
// on a file database through the pool.
#include "core/ids.hpp"
#include "db/migrate.hpp"
#include "db/pool.hpp"
#include "observability/request_log.hpp"

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tessary::observability::RequestLogBatch;
using tessary::observability::RequestLogRecord;
using tessary::observability::RequestStatus;

class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (fs::temp_directory_path() / "tessary-bench-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A plausible mix: four virtual models over three subscriptions, streamed
// successes with usage and the odd error with a body.
RequestLogBatch batch_template(std::size_t size) {
    static const char* models[] = {"model-opus", "model-sonnet", "model-haiku", "model-fallback"};
    RequestLogBatch batch(size);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        auto& r = batch[i];
        r.virtual_model_name = models[i % 4];
        r.subscription_id = fmt::format("5ab5c0de-0000-4000-8000-00000000000{}", i % 3);
        r.provider_id = "zhipu";
        r.endpoint_id = "default";
        r.real_model_name = "glm-4.6";
        r.response_model_name = "glm-4.6";
        r.is_streaming = true;
        r.http_status = 200;
        r.ttft_ms = 350 + i;
        r.total_latency_ms = 4200 + i;
        r.input_tokens = 12000;
        r.output_tokens = 800;
        r.cache_read_tokens = 9000;
        if (i % 10 == 9) {
            r.status = RequestStatus::Error;
            r.http_status = 529;
            r.error_message = "upstream overloaded";
            r.upstream_response_body = R"({"type":"error","error":{"type":"overloaded_error"}})";
        }
    }
    return batch;
}

void BM_RequestLogFlush(benchmark::State& state) {
    ScratchDir dir;
    const auto pool = tessary::db::Pool::open(dir.path() / "config.db");
    pool->run_sync([](SQLite::Database& db) { tessary::db::migrate(db); });

    const bool random_ids = state.range(0) != 0;
    // 50 is a flush on its own; under load a flush takes everything buffered
    // meanwhile, so batches grow towards the 1000-record bound.
    auto batch = batch_template(static_cast<std::size_t>(state.range(1)));
    std::int64_t next = 0;
    const std::int64_t start_ms = 1'746'088'387'123;
    for (auto _ : state) {
        for (auto& r : batch) {
            // Random ids, as in production, scatter the primary-key inserts
            // over the index; sequential ones show the append-only bound.
            r.id = random_ids ? tessary::core::new_uuid() : fmt::format("00000000-0000-4000-8000-{:012}", next);
            r.timestamp = start_ms + next * 37;  // crosses a UTC midnight every ~2.3 million records
            ++next;
        }
        pool->run_sync([&batch](SQLite::Database& db) { tessary::observability::write_request_logs(db, batch); });
    }
    state.SetItemsProcessed(next);
}
BENCHMARK(BM_RequestLogFlush)
    ->ArgNames({"random_ids", "batch"})
    ->ArgsProduct({{1, 0}, {50, 200, 1000}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace
