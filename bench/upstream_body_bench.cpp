// The large-body path of an attempt: the client's body parsed into its arena,
// then written back with the model swapped. Two shapes: one long string (the
// proxy benchmark's body) and a coding agent's context of many messages with
// escapes and non-ASCII text.
#include "content.hpp"
#include "core/json.hpp"
#include "proxy/upstream.hpp"

#include <benchmark/benchmark.h>

#include <boost/json/monotonic_resource.hpp>

#include <string>

namespace {

std::string context_body(std::size_t bytes) {
    const std::string turn =
        R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_01","content":")"
        R"(diff --git a/src/main.cpp b/src/main.cpp\n@@ -1,4 +1,6 @@\n #include \"app.hpp\"\n)"
        R"(+    const auto résumé = load(\"config\");\t// 設定\n    return run(argc, argv);\n}\n"}]},)"
        R"({"role":"assistant","content":[{"type":"text","text":"The change loads the configuration )"
        R"(before the loop starts, so a bad file fails early."}]},)";
    std::string body = R"({"model":"claude-sonnet-4-5","max_tokens":32000,"stream":true,"system":"You are a coding agent.","messages":[)";
    while (body.size() + turn.size() < bytes) body += turn;
    body += R"({"role":"user","content":"go on"}]})";
    return body;
}

// As the intake does: one arena per body.
boost::json::value parse_client_body(const std::string& text) {
    return tessary::core::json::parse(text, boost::json::make_shared_resource<boost::json::monotonic_resource>());
}

void run(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        const auto body = parse_client_body(text);
        auto upstream = tessary::proxy::build_upstream_body(body, bench::upstream_model, text.size());
        benchmark::DoNotOptimize(upstream.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The parse alone, to tell its share from the writer's.
void BM_ClientBodyParseContext(benchmark::State& state) {
    const auto text = context_body(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto body = parse_client_body(text);
        benchmark::DoNotOptimize(&body);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_UpstreamBodyOneString(benchmark::State& state) {
    run(state, bench::request_body(static_cast<std::size_t>(state.range(0)), false));
}
void BM_UpstreamBodyContext(benchmark::State& state) {
    run(state, context_body(static_cast<std::size_t>(state.range(0))));
}

}  // namespace

BENCHMARK(BM_UpstreamBodyOneString)->Arg(1 << 10)->Arg(200 << 10)->Arg(2 << 20);
BENCHMARK(BM_UpstreamBodyContext)->Arg(200 << 10)->Arg(2 << 20);
BENCHMARK(BM_ClientBodyParseContext)->Arg(200 << 10);
