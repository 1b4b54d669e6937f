// Cost of a count_tokens call answered by estimate: parsing the body (as the
// intake does) and walking it, per kilobyte of a coding agent's context.
#include "core/json.hpp"
#include "proxy/count_tokens.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// A conversation of `turns` user/assistant pairs with a tool list, about
// 1 KB per turn.
std::string context_body(int turns) {
    std::string body = R"({"model":"model-opus","system":"You are a coding agent.","tools":[{"name":"read_file",)"
                       R"("description":"Reads a file","input_schema":{"type":"object"}}],"messages":[)";
    for (int i = 0; i < turns; ++i) {
        if (i) body += ",";
        body += R"({"role":"user","content":[{"type":"text","text":")" + std::string(400, 'q') + R"("}]},)";
        body += R"({"role":"assistant","content":[{"type":"text","text":")" + std::string(500, 'a') + R"("}]})";
    }
    return body + "]}";
}

void EstimateInputTokens(benchmark::State& state) {
    const auto body = context_body(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const auto value = tessary::core::json::parse(body);
        benchmark::DoNotOptimize(tessary::proxy::estimate_input_tokens(value));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    state.counters["body_kb"] = static_cast<double>(body.size()) / 1024.0;
}
BENCHMARK(EstimateInputTokens)->Arg(10)->Arg(200);

void EstimateWalkOnly(benchmark::State& state) {
    const auto value = tessary::core::json::parse(context_body(static_cast<int>(state.range(0))));
    const auto bytes = tessary::core::json::to_string(value).size();
    for (auto _ : state) benchmark::DoNotOptimize(tessary::proxy::estimate_input_tokens(value));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(EstimateWalkOnly)->Arg(200);

}  // namespace
