/*
 * Builds the JSON bodies and event streams of the benchmark as exact text, and recognizes them
 * again by plain substring search instead of parsing JSON. The event builders return one string
 * per event, so that a sender can pace them or join them into a single write. The checks at the
 * end rely on compact JSON with no blank after a colon. Event counts derive from stream_events,
 * and is_translated_answer() expects the number of deltas that responses_events() produces, so
 * these two have to change together.
 */
#include "content.hpp"

#include <fmt/format.h>

namespace bench {

namespace {

// message_start's data is compact with keys in ascending order, the form the
// proxy writes back after its model rewrite, so the same bytes are expected
// straight from the mock and through the proxy.
std::string message_start(std::string_view model) {
    return fmt::format(
        "event: message_start\ndata: {{\"message\":{{\"content\":[],\"id\":\"msg_bench\",\"model\":\"{}\","
        "\"role\":\"assistant\",\"stop_reason\":null,\"type\":\"message\",\"usage\":{{\"input_tokens\":2048,"
        "\"output_tokens\":1}}}},\"type\":\"message_start\"}}\n\n",
        model);
}

constexpr std::string_view block_start =
    "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":"
    "{\"type\":\"text\",\"text\":\"\"}}\n\n";
constexpr std::string_view block_stop =
    "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n";
constexpr std::string_view message_stop = "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";

// The number makes each delta's text distinct. Doubled braces are fmt's escape for single ones.
std::string text_delta(int i) {
    return fmt::format(
        "event: content_block_delta\ndata: {{\"type\":\"content_block_delta\",\"index\":0,\"delta\":"
        "{{\"type\":\"text_delta\",\"text\":\"token {} of the answer \"}}}}\n\n",
        i);
}

std::string message_delta(int output_tokens) {
    return fmt::format(
        "event: message_delta\ndata: {{\"type\":\"message_delta\",\"delta\":{{\"stop_reason\":\"end_turn\"}},"
        "\"usage\":{{\"output_tokens\":{}}}}}\n\n",
        output_tokens);
}

}  // namespace

std::vector<std::string> sse_events(std::string_view model) {
    std::vector<std::string> events{message_start(model), std::string(block_start)};
    for (int i = 0; events.size() < stream_events - 3; ++i) events.push_back(text_delta(i));
    events.push_back(message_delta(197));
    events.emplace_back(message_stop);
    return events;
}

// Two opening events, three deltas and three closing ones make 8; the usage of 3 tokens matches
// the deltas.
std::vector<std::string> short_sse_events(std::string_view model) {
    std::vector<std::string> events{message_start(model), std::string(block_start)};
    for (int i = 0; i < 3; ++i) events.push_back(text_delta(i));
    events.emplace_back(block_stop);
    events.push_back(message_delta(3));
    events.emplace_back(message_stop);
    return events;
}

// Two opening events, then deltas up to 198 entries, then two closing events: 200 in all, 196 of
// them deltas. The model name is fixed, so one list serves every request.
std::vector<std::string> responses_events() {
    std::vector<std::string> events;
    events.push_back(
        "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"id\":\"resp_bench\","
        "\"model\":\"gpt-5-codex\",\"status\":\"in_progress\"}}\n\n");
    events.push_back(
        "event: response.output_item.added\ndata: {\"type\":\"response.output_item.added\",\"output_index\":0,"
        "\"item\":{\"type\":\"message\",\"id\":\"msg_1\",\"role\":\"assistant\",\"content\":[]}}\n\n");
    // The bound leaves room for the two closing events; i numbers the deltas from 0 to 195.
    for (int i = 0; events.size() < stream_events - 2; ++i) {
        events.push_back(fmt::format(
            "event: response.output_text.delta\ndata: {{\"type\":\"response.output_text.delta\",\"output_index\":0,"
            "\"item_id\":\"msg_1\",\"delta\":\"token {} of the answer \"}}\n\n",
            i));
    }
    events.push_back(
        "event: response.output_item.done\ndata: {\"type\":\"response.output_item.done\",\"output_index\":0,"
        "\"item\":{\"type\":\"message\"}}\n\n");
    events.push_back(
        "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"status\":\"completed\","
        "\"usage\":{\"input_tokens\":2048,\"output_tokens\":197}}}\n\n");
    return events;
}

// Every text delta, the block closed, the message ended.
bool is_translated_answer(std::string_view body) {
    // Counts by event name only; the text of the deltas is not compared.
    std::size_t deltas = 0;
    for (auto at = body.find("event: content_block_delta"); at != std::string_view::npos;
         at = body.find("event: content_block_delta", at + 1)) {
        ++deltas;
    }
    // 200 - 4 is the 196 deltas that responses_events() sends. A lost or doubled delta fails, and
    // so does a stream cut before message_stop, whose bytes must match exactly at the end.
    return deltas == stream_events - 4 && body.starts_with("event: message_start") &&
           body.find("event: content_block_stop") != std::string_view::npos && body.ends_with(message_stop);
}

// No separator is needed, since each event already ends with its blank line.
std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += p;
    return out;
}

// Compact with keys in ascending order, as the proxy writes the answer back
// after its model rewrite: the same bytes are expected from the mock, nginx
// and tessary.
std::string answer_json(std::string_view model) {
    return fmt::format(
        "{{\"content\":[{{\"text\":\"{}\",\"type\":\"text\"}}],\"id\":\"msg_bench\",\"model\":\"{}\","
        "\"role\":\"assistant\",\"stop_reason\":\"end_turn\",\"stop_sequence\":null,\"type\":\"message\","
        "\"usage\":{{\"cache_read_input_tokens\":1024,\"input_tokens\":2048,\"output_tokens\":180}}}}",
        std::string(800, 'a'), model);
}

// Pads the text with 'x' up to the wanted size. For "model-opus" with stream true and no
// text_start, the part before the text takes 92 bytes and the tail 4, so 1024 asks for 928 bytes
// of padding. text_start goes in unescaped and must be valid inside a JSON string.
std::string request_body(std::size_t bytes, bool stream, std::string_view model, std::string_view text_start) {
    std::string body = fmt::format(R"({{"model":"{}","max_tokens":1024,"stream":{},"messages":[)", model,
                                   stream ? "true" : "false");
    body += R"({"role":"user","content":")";
    body += text_start;
    const std::size_t tail = 4;  // "}]}
    // Compared before subtracting, because the unsigned difference would wrap. A size below the
    // fixed parts gives the unpadded body, longer than asked.
    if (bytes > body.size() + tail) body.append(bytes - body.size() - tail, 'x');
    body += R"("}]})";
    return body;
}

// Returns a copy, so the name outlives the request buffer it was found in.
std::string requested_model(std::string_view body) {
    constexpr std::string_view key = "\"model\":\"";
    const auto at = body.find(key);
    if (at == std::string_view::npos) return "unknown";
    const auto start = at + key.size();
    // In {"model":"glm-4.6"} the key is found at 1 and is 9 long, so the name runs from 10 to the
    // next quote. Without a closing quote substr stops at the end of the body.
    return std::string(body.substr(start, body.find('"', start) - start));
}

// Matches the compact form only; a blank after the colon would read as no stream.
bool asks_for_stream(std::string_view body) { return body.find("\"stream\":true") != std::string_view::npos; }

// The first message's text, as the benchmark writes it or the proxy
// re-serializes it (compact either way).
bool asks_for_short_stream(std::string_view body) {
    constexpr std::string_view key = "\"content\":\"";
    const auto at = body.find(key);
    // Looks at the first content given as a plain string; the marker has to open it, not just
    // occur in it.
    return at != std::string_view::npos && body.substr(at + key.size()).starts_with(short_stream_marker);
}

}  // namespace bench
