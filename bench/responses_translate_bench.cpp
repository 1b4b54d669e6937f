// Per-event cost of relaying a Responses stream to a Messages client: each
// upstream event text is parsed, translated and encoded as the relay does.
// The stream has the shape the backend sends: a start, one message item,
// 2,000 short text deltas, the item's end and the completion.
#include "proxy/transform/openai_responses.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using namespace tessary::proxy::transform;

// Builds a synthetic event stream in memory once, then times replaying it from start to finish in
// each benchmark iteration. Every text is parsed, passed through a translator that lives for one
// replay, and each event that comes out is encoded as an SSE frame. The events must be fed in
// order, with the finishing call after the last one. Throughput is reported as upstream events
// consumed and encoded bytes produced.
std::vector<std::string> recorded_stream(int deltas) {
    // Spliced into the middle of each delta object, so it has no braces; its id and index match
    // the item announced below.
    const std::string item = R"("item_id":"msg_68a1f0c2d4e8819a9b3c5e7f01234567","output_index":1)";
    std::vector<std::string> events;
    events.push_back(
        "event: response.created\ndata: "
        R"({"type":"response.created","sequence_number":0,"response":{"id":"resp_68a1f0c1b2c38190a1b2c3d4e5f60718",)"
        R"("object":"response","created_at":1755443393,"status":"in_progress","model":"gpt-5-codex","output":[]}})");
    events.push_back("event: response.output_item.added\ndata: "
                     R"({"type":"response.output_item.added","sequence_number":1,"output_index":1,)"
                     R"("item":{"id":"msg_68a1f0c2d4e8819a9b3c5e7f01234567","type":"message","status":"in_progress",)"
                     R"("content":[],"role":"assistant"}})");
    const char* pieces[] = {" the", " request", " is", " routed", ",", " then", " retried", "\n"};
    for (int i = 0; i < deltas; ++i) {
        // Numbering continues after the two opening events: i = 7 gives sequence number 9 and the
        // newline piece. That piece is written as a backslash and an n, since a raw line break is
        // invalid inside a JSON string and would end the SSE data line.
        events.push_back("event: response.output_text.delta\ndata: "
                         R"({"type":"response.output_text.delta","sequence_number":)" +
                         std::to_string(i + 2) + "," + item + R"(,"content_index":0,"delta":")" +
                         (pieces[i % 8][0] == '\n' ? std::string("\\n") : std::string(pieces[i % 8])) +
                         R"(","logprobs":[]})");
    }
    events.push_back("event: response.output_item.done\ndata: "
                     R"({"type":"response.output_item.done","output_index":1,"item":{"type":"message"}})");
    events.push_back("event: response.completed\ndata: "
                     R"({"type":"response.completed","response":{"status":"completed",)"
                     R"("usage":{"input_tokens":1520,"output_tokens":2000,"total_tokens":3520}}})");
    return events;
}

void BM_ResponsesStreamRelay(benchmark::State& state) {
    // Built outside the timed loop; 2,000 deltas plus four framing events make 2,004 texts.
    const auto stream = recorded_stream(2000);
    std::size_t bytes = 0;
    for (auto _ : state) {
        // A new translator per iteration keeps one replay's state out of the next.
        ResponsesStreamTranslator translator;
        for (const auto& text : stream) {
            const auto event = parse_responses_event(text);
            for (const auto& produced : translate_event(translator, event->name, event->data)) {
                const auto frame = encode_sse_frame(produced);
                bytes += frame.size();
                benchmark::DoNotOptimize(frame.data());
            }
        }
        for (const auto& produced : finish_stream(translator)) bytes += encode_sse_frame(produced).size();
    }
    // Items are scaled by the iteration count, while bytes already accumulates across iterations.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ResponsesStreamRelay)->Unit(benchmark::kMillisecond);

}  // namespace
