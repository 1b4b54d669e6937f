/*
 * Checks the translation between the Messages protocol spoken by the client and the Responses
 * protocol spoken by the upstream. A request body is translated in one step; the answer comes back
 * as text events that are parsed, fed to a stateful translator and encoded as SSE frames, or
 * gathered into a single message. The translator remembers the open items, the stop reason and how
 * the stream ended, so events must be fed in order and finish_stream() called last. Small builders
 * below produce upstream events, and most tests run tables of such streams against the expected
 * JSON.
 */
#include "proxy/transform/openai_responses.hpp"

#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"

#include <gtest/gtest.h>

namespace tessary::proxy::transform {
namespace {

namespace bj = boost::json;

bj::value json(std::string_view text) { return core::json::parse(text); }
// Comparisons are made on text, so the expected strings list object keys in ascending order,
// whatever order the input had.
std::string compact(const bj::value& v) { return core::json::to_string(v); }

// ---------------------------------------------------------------- request

// The member of the translated body as compact JSON, or "<absent>".
std::string translated_member(std::string_view body, std::string_view member) {
    // The result is kept in a local because the member pointer below points into it.
    const auto out = translate_request(json(body));
    const auto* v = out.as_object().if_contains(member);
    // The marker tells a member that was left out from one that is null or empty: no messages at
    // all give "<absent>", an empty messages array gives "[]".
    return v ? compact(*v) : "<absent>";
}

TEST(TranslateRequest, FixedMembersAndNothingElseOfTheBody) {
    // The limit, metadata and stop sequences are dropped, and "stream":false still becomes true:
    // the upstream is asked to stream even when the client did not.
    const auto out = translate_request(
        json(R"({"model":"gpt-5","max_tokens":1024,"stream":false,"metadata":{"user_id":"u"},"stop_sequences":["x"]})"));
    // Instructions are present as an empty string although the body has no system prompt.
    EXPECT_EQ(compact(out),
              R"({"include":["reasoning.encrypted_content"],"instructions":"","model":"gpt-5","store":false,)"
              R"("stream":true})");
}

TEST(TranslateRequest, MembersFromTheMessagesBody) {
    // One row names a Messages body, the member to look at and its expected JSON. Unusable parts
    // are skipped and the rest is kept: the system list with text A, an image, the number 7 and
    // text B yields "A\n\nB". Text inside a tool result is joined with a single LF instead, giving
    // "A\nB".
    struct Case {
        std::string_view body, member, expected;
    };
    // A message without a string role counts as the user's, and one with null content yields no
    // item. Assistant text becomes output_text, user text input_text. A tool_use input turns into
    // a string of JSON with sorted keys, so {"q":"x","a":[1,0.5]} is sent as
    // "{\"a\":[1,0.5],\"q\":\"x\"}".
    const Case cases[] = {
        // instructions
        {R"({"model":"m","system":"Be brief."})", "instructions", R"("Be brief.")"},
        {R"({"model":"m","system":[{"type":"text","text":"A"},{"type":"image"},7,{"text":"B"}]})", "instructions",
         R"("A\n\nB")"},
        {R"({"model":"m","system":[{"type":"image"}]})", "instructions", R"("")"},
        {R"({"model":"m","system":42})", "instructions", R"("")"},
        // input
        {R"({"model":"m"})", "input", "<absent>"},
        {R"({"model":"m","messages":{}})", "input", "<absent>"},
        {R"({"model":"m","messages":[]})", "input", "[]"},
        {R"({"model":"m","messages":[{"role":"user","content":"hi"}]})", "input",
         R"([{"content":[{"text":"hi","type":"input_text"}],"role":"user","type":"message"}])"},
        {R"({"model":"m","messages":[3,{"content":"x"},{"role":7,"content":[{"type":"text","text":"y"}]},)"
         R"({"role":"user","content":null}]})",
         "input",
         R"([{"content":[{"text":"x","type":"input_text"}],"role":"user","type":"message"},)"
         R"({"content":[{"text":"y","type":"input_text"}],"role":"user","type":"message"}])"},
        {R"({"model":"m","messages":[{"role":"assistant","content":[{"type":"text","text":"T"},)"
         R"({"type":"tool_use","id":"I","name":"N","input":{"q":"x","a":[1,0.5]}}]}]})",
         "input",
         R"([{"content":[{"text":"T","type":"output_text"}],"role":"assistant","type":"message"},)"
         R"({"arguments":"{\"a\":[1,0.5],\"q\":\"x\"}","call_id":"I","name":"N","type":"function_call"}])"},
        {R"({"model":"m","messages":[{"role":"assistant","content":[{"type":"tool_use"}]}]})", "input",
         R"([{"arguments":"{}","call_id":"","name":"","type":"function_call"}])"},
        {R"({"model":"m","messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"I",)"
         R"("content":[{"type":"text","text":"A"},{"type":"image"},{"type":"text","text":"B"}]}]}]})",
         "input", R"([{"call_id":"I","output":"A\nB","type":"function_call_output"}])"},
        {R"({"model":"m","messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"I","content":"ok"},)"
         R"({"type":"tool_result","content":5}]}]})",
         "input",
         R"([{"call_id":"I","output":"ok","type":"function_call_output"},)"
         R"({"call_id":"","output":"","type":"function_call_output"}])"},
        // Text around a tool block splits into two message items; images and thinking vanish.
        {R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"image"},)"
         R"({"type":"thinking","thinking":"t"},{"type":"tool_result","tool_use_id":"I","content":"r"},)"
         R"({"type":"text","text":"b"},{"type":"text"}]}]})",
         "input",
         R"([{"content":[{"text":"a","type":"input_text"}],"role":"user","type":"message"},)"
         R"({"call_id":"I","output":"r","type":"function_call_output"},)"
         R"({"content":[{"text":"b","type":"input_text"}],"role":"user","type":"message"}])"},
        {R"({"model":"m","messages":[{"role":"user","content":[{"type":"image"},{"type":"thinking"}]}]})", "input",
         "[]"},
        // tools
        {R"({"model":"m","tools":[{"name":"get","description":"d","input_schema":{"type":"object"}},)"
         R"({"description":"nameless"},{"name":"bare"},"x"]})",
         "tools",
         R"([{"description":"d","name":"get","parameters":{"type":"object"},"type":"function"},)"
         R"({"description":null,"name":"bare","parameters":{},"type":"function"}])"},
        {R"({"model":"m","tools":[{"description":"nameless"},{"name":5}]})", "tools", "<absent>"},
        // tool_choice
        {R"({"model":"m","tool_choice":{"type":"tool","name":"N"}})", "tool_choice", R"({"name":"N","type":"function"})"},
        {R"({"model":"m","tool_choice":{"type":"auto"}})", "tool_choice", R"("auto")"},
        {R"({"model":"m","tool_choice":{"type":"any","disable_parallel_tool_use":true}})", "tool_choice",
         R"("required")"},
        {R"({"model":"m","tool_choice":{"type":"none"}})", "tool_choice", R"("none")"},
        {R"({"model":"m","tool_choice":"auto"})", "tool_choice", R"("auto")"},
        {R"({"model":"m","tool_choice":"any"})", "tool_choice", R"("any")"},
        {R"({"model":"m","tool_choice":"none"})", "tool_choice", R"("none")"},
        {R"({"model":"m","tool_choice":{"type":"tool"}})", "tool_choice", "<absent>"},
        {R"({"model":"m","tool_choice":{"type":"function","name":"N"}})", "tool_choice", "<absent>"},
        {R"({"model":"m","tool_choice":"required"})", "tool_choice", "<absent>"},
        // sampling
        {R"({"model":"m","temperature":0.7})", "temperature", "0.7"},
        {R"({"model":"m","temperature":"hot"})", "temperature", R"("hot")"},
        {R"({"model":"m","top_p":1})", "top_p", "1"},
    };
    // The form of tool_choice matters: an object of type "any" becomes "required", but the plain
    // string "any" is passed as it is, and the string "required" is dropped. Tools without a
    // string name are left out, and when none remains the member is missing rather than an empty
    // list. Sampling values are not validated, so "hot" passes as a temperature.
    for (const auto& c : cases) {
        // The body is printed on failure, as the rows have no names.
        EXPECT_EQ(translated_member(c.body, c.member), c.expected) << c.body;
    }
}

TEST(TranslateRequest, RefusesABodyWithoutStringModel) {
    // An array, an object without the member, a model of the wrong type, and a bare string: the
    // last shows that a string at the top level is not mistaken for the model.
    for (const auto* body : {R"([])", R"({})", R"({"model":5})", R"("m")"}) {
        try {
            (void)translate_request(json(body));
            // Reached only when no exception was thrown, which would otherwise let the test pass
            // silently.
            ADD_FAILURE() << body << " was translated";
        } catch (const core::AppError& e) {
            // The kind marks the request itself as bad, and the detail has the same wording for
            // all four bodies.
            EXPECT_EQ(e.kind(), core::AppError::Kind::BadRequest) << body;
            EXPECT_EQ(e.detail(), "请求 body 缺少 model") << body;
        }
    }
}

// ---------------------------------------------------------------- upstream events

TEST(ParseResponsesEvent, NameAndDataOrNothing) {
    // The text is a single event without its closing blank line, the way it looks after the stream
    // has been cut at separators. An expected nullopt means the event is to be skipped.
    struct Case {
        std::string_view text;
        std::optional<std::pair<std::string_view, std::string_view>> expected;
    };
    // Of several event lines the last one wins, and blanks and a CR around the name are removed.
    // Data lines are joined with LF before parsing: "[1," and "2]" form a valid array because a
    // line break may stand between JSON tokens, whereas the same break inside a string is invalid
    // and the event is refused.
    const Case cases[] = {
        {"event: response.created\ndata: {\"a\":1}", std::pair{"response.created", R"({"a":1})"}},
        {"event:  spaced \t\r\ndata:{\"a\":1}\r\n", std::pair{"spaced", R"({"a":1})"}},
        {": comment\nevent: first\nid: 3\nevent: second\ndata: [1,\ndata: 2]", std::pair{"second", "[1,2]"}},
        {"event: x\ndata: \"a\ndata: b\"", std::nullopt},  // joined with a newline: a raw LF inside a string
        {"data: {\"a\":1}", std::nullopt},
        {"event:   \ndata: {}", std::nullopt},
        {"event: x\ndata: {not json", std::nullopt},
        {"event: x", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto event = parse_responses_event(c.text);
        // Has to be an assertion that stops the test, since the lines below dereference both
        // optionals.
        ASSERT_EQ(event.has_value(), c.expected.has_value()) << c.text;
        if (!event) continue;
        EXPECT_EQ(event->name, c.expected->first) << c.text;
        EXPECT_EQ(compact(event->data), c.expected->second) << c.text;
    }
}

// ---------------------------------------------------------------- frames

TEST(EncodeSseFrame, TypeFirstThenFieldsInOrderNestedKeysAscending) {
    // The expected text is the complete frame, including the event line and the closing blank
    // line, so a change in a single byte shows.
    struct Case {
        AnthropicStreamEvent event;
        std::string_view expected;
    };
    // The outer members keep a fixed order with "type" in front, while objects nested in them are
    // sorted: "usage" goes in with output_tokens first and comes out with input_tokens first. The
    // index 4294967295 is the largest 32-bit unsigned value and must not be printed as -1.
    const Case cases[] = {
        {message_start{json(R"({"usage":{"output_tokens":0,"input_tokens":0},"id":"m","content":[]})")},
         "event: message_start\n"
         R"(data: {"type":"message_start","message":{"content":[],"id":"m","usage":{"input_tokens":0,"output_tokens":0}}})"
         "\n\n"},
        {content_block_start{1, json(R"({"type":"text","text":""})")},
         "event: content_block_start\n"
         R"(data: {"type":"content_block_start","index":1,"content_block":{"text":"","type":"text"}})"
         "\n\n"},
        {content_block_delta{0, json(R"({"type":"text_delta","text":"hi"})")},
         "event: content_block_delta\n"
         R"(data: {"type":"content_block_delta","index":0,"delta":{"text":"hi","type":"text_delta"}})"
         "\n\n"},
        {content_block_stop{4294967295u},
         "event: content_block_stop\n"
         R"(data: {"type":"content_block_stop","index":4294967295})"
         "\n\n"},
        {message_delta{json(R"({"stop_sequence":null,"stop_reason":"end_turn"})"),
                       json(R"({"output_tokens":5,"input_tokens":3})")},
         "event: message_delta\n"
         R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},)"
         R"("usage":{"input_tokens":3,"output_tokens":5}})"
         "\n\n"},
        {message_stop{}, "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_sse_frame(c.event), c.expected);
    }
}

// ---------------------------------------------------------------- stream translation

std::string upstream(std::string_view name, std::string_view data) {
    // Ends without a blank line, because parse_responses_event() expects the text between two
    // separators.
    return "event: " + std::string(name) + "\ndata: " + std::string(data);
}

const std::string created = upstream("response.created", R"({"response":{"id":"resp_1","model":"gpt-5-codex"}})");
// The item is inserted as raw JSON, so callers must pass a valid object.
std::string added(int index, std::string_view item) {
    return upstream("response.output_item.added",
                    R"({"output_index":)" + std::to_string(index) + R"(,"item":)" + std::string(item) + "}");
}
std::string added_message(int index) { return added(index, R"({"type":"message"})"); }
std::string added_call(int index) { return added(index, R"({"type":"function_call","call_id":"call_7","name":"get"})"); }
// The piece goes through the serializer to be quoted and escaped, which the argument fragments
// need: {"ci becomes "{\"ci".
std::string delta(std::string_view name, int index, std::string_view piece) {
    return upstream(name, R"({"output_index":)" + std::to_string(index) + R"(,"delta":)" + compact(bj::value(piece)) + "}");
}
std::string text(int index, std::string_view piece) { return delta("response.output_text.delta", index, piece); }
std::string args(int index, std::string_view piece) {
    return delta("response.function_call_arguments.delta", index, piece);
}
// Carries just the output index; the translator has to know from the earlier "added" event what
// kind of item ends here.
std::string done(int index) {
    return upstream("response.output_item.done", R"({"output_index":)" + std::to_string(index) + "}");
}
// Reports 9 input and 4 output tokens whatever the status is, so the tables can share one expected
// usage.
std::string completed(std::string_view status) {
    return upstream("response.completed", R"({"response":{"status":")" + std::string(status) +
                                              R"(","usage":{"input_tokens":9,"output_tokens":4}}})");
}
// Its usage lacks input_tokens on purpose: the translation is expected to forward
// {"output_tokens":64} without filling in the missing counter.
const std::string incomplete =
    upstream("response.incomplete", R"({"response":{"status":"incomplete","usage":{"output_tokens":64}}})");

// The translator is passed by reference and keeps its state between calls, so a test can feed a
// stream in several steps and inspect it in between.
std::vector<AnthropicStreamEvent> feed(ResponsesStreamTranslator& t, const std::vector<std::string>& texts) {
    std::vector<AnthropicStreamEvent> out;
    for (const auto& event_text : texts) {
        const auto event = parse_responses_event(event_text);
        // Text that is not an event is skipped, so a mistake in a builder shows up as missing
        // output and not as an error here.
        if (!event) continue;
        for (auto& e : translate_event(t, event->name, event->data)) out.push_back(std::move(e));
    }
    return out;
}

// The data line of each frame, without the frame's own event line.
std::vector<std::string> frames_data(const std::vector<AnthropicStreamEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        const auto frame = encode_sse_frame(e);
        const auto data = frame.find("data: ");
        // Skips the 6 characters of "data: " and leaves off the two final LFs, hence 8 in the
        // length. For message_stop the event line takes 20 characters and the frame 51, so the
        // result is the 23 characters from position 26.
        out.push_back(frame.substr(data + 6, frame.size() - data - 8));
    }
    return out;
}

TEST(ResponsesStreamTranslator, TranslatesEachUpstreamStream) {
    // Usage is zero at the start because the upstream reports its counts only with the completion;
    // they follow in message_delta.
    const std::string start =
        R"({"type":"message_start","message":{"content":[],"id":"resp_1","model":"gpt-5-codex","role":"assistant",)"
        R"("stop_reason":null,"stop_sequence":null,"type":"message","usage":{"input_tokens":0,"output_tokens":0}}})";
    const std::string text_start = R"({"type":"content_block_start","index":0,"content_block":{"text":"","type":"text"}})";
    // The piece is inserted without escaping, so it must not contain quotes or backslashes.
    const auto text_delta = [](int index, std::string_view piece) {
        return R"({"type":"content_block_delta","index":)" + std::to_string(index) + R"(,"delta":{"text":")" +
               std::string(piece) + R"(","type":"text_delta"}})";
    };
    const auto stop = [](int index) { return R"({"type":"content_block_stop","index":)" + std::to_string(index) + "}"; };
    const auto end = [](std::string_view reason, std::string_view usage) {
        return R"({"type":"message_delta","delta":{"stop_reason":")" + std::string(reason) +
               R"(","stop_sequence":null},"usage":)" + std::string(usage) + "}";
    };
    const std::string usage = R"({"input_tokens":9,"output_tokens":4})";
    const std::string message_end = R"({"type":"message_stop"})";

    // The stream holds the upstream's events and expected holds the data line of each resulting
    // frame, so both the order and the absence of extra frames are checked.
    struct Case {
        std::string_view name;
        std::vector<std::string> stream;
        std::vector<std::string> expected;
    };
    // Block indexes count what the client sees, not the upstream's items: after a hidden reasoning
    // item 0, message item 1 becomes block 0. If an output index is added twice, later deltas go
    // to the newer block, here block 1. Deltas that do not fit the kind of their item, such as
    // text for a function call, produce nothing.
    const Case cases[] = {
        {"text answer",
         {created, added_message(0), text(0, "Hel"), text(0, "lo"), done(0), completed("completed")},
         {start, text_start, text_delta(0, "Hel"), text_delta(0, "lo"), stop(0), end("end_turn", usage), message_end}},
        {"reasoning item takes no block index",
         {created, added(0, R"({"type":"reasoning"})"), text(0, "hidden"), done(0), added_message(1), text(1, "A"),
          done(1), completed("completed")},
         {start, text_start, text_delta(0, "A"), stop(0), end("end_turn", usage), message_end}},
        {"function call arguments in pieces end with tool_use",
         {created, added_message(0), text(0, "Let me look."), done(0), added_call(1), args(1, R"({"ci)"),
          args(1, R"(ty":"Paris"})"), done(1), completed("completed")},
         {start, text_start, text_delta(0, "Let me look."), stop(0),
          R"({"type":"content_block_start","index":1,"content_block":{"id":"call_7","input":{},"name":"get","type":"tool_use"}})",
          R"({"type":"content_block_delta","index":1,"delta":{"partial_json":"{\"ci","type":"input_json_delta"}})",
          R"({"type":"content_block_delta","index":1,"delta":{"partial_json":"ty\":\"Paris\"}","type":"input_json_delta"}})",
          stop(1), end("tool_use", usage), message_end}},
        {"status incomplete", {created, completed("incomplete")}, {start, end("max_tokens", usage), message_end}},
        {"status cancelled", {created, completed("cancelled")}, {start, end("stop_sequence", usage), message_end}},
        {"unknown status", {created, completed("queued")}, {start, end("end_turn", usage), message_end}},
        {"tool call cut by the limit is max_tokens",
         {created, added_call(0), args(0, "{"), incomplete},
         {start,
          R"({"type":"content_block_start","index":0,"content_block":{"id":"call_7","input":{},"name":"get","type":"tool_use"}})",
          R"({"type":"content_block_delta","index":0,"delta":{"partial_json":"{","type":"input_json_delta"}})",
          end("max_tokens", R"({"output_tokens":64})"), message_end}},
        {"completion without response",
         {created, upstream("response.completed", "{}")},
         {start, end("end_turn", R"({"input_tokens":0,"output_tokens":0})"), message_end}},
        {"only the first start and the first completion count",
         {created, created, completed("completed"), completed("incomplete"), incomplete},
         {start, end("end_turn", usage), message_end}},
        {"nothing follows message_stop",
         {created, added_message(0), completed("completed"), text(0, "late"), done(0)},
         {start, text_start, end("end_turn", usage), message_end}},
        {"unknown events and deltas of unknown or other items",
         {created, upstream("response.in_progress", "{}"), upstream("ping", "{}"), text(3, "x"), added_call(0),
          text(0, "x"), added_message(1), args(1, "x"), done(9), upstream("response.output_text.done", "{}")},
         {start,
          R"({"type":"content_block_start","index":0,"content_block":{"id":"call_7","input":{},"name":"get","type":"tool_use"}})",
          R"({"type":"content_block_start","index":1,"content_block":{"text":"","type":"text"}})"}},
        {"defaults for missing members",
         {upstream("response.created", R"({"response":{"model":""}})"), added(0, R"({"type":"function_call"})"),
          upstream("response.function_call_arguments.delta", R"({"output_index":-1})")},
         {R"({"type":"message_start","message":{"content":[],"id":"msg_unknown","model":"","role":"assistant",)"
          R"("stop_reason":null,"stop_sequence":null,"type":"message","usage":{"input_tokens":0,"output_tokens":0}}})",
          R"({"type":"content_block_start","index":0,"content_block":{"id":"call_unknown","input":{},"name":"","type":"tool_use"}})",
          R"({"type":"content_block_delta","index":0,"delta":{"partial_json":"","type":"input_json_delta"}})"}},
        {"a repeated output index takes a new block",
         {created, added_message(0), added_message(0), text(0, "x")},
         {start, text_start, R"({"type":"content_block_start","index":1,"content_block":{"text":"","type":"text"}})",
          text_delta(1, "x")}},
    };
    // The stop reason is max_tokens for "incomplete", even after a tool call, and stop_sequence
    // for "cancelled". A stream completed with a tool call ends in tool_use, otherwise in
    // end_turn, which also covers an unknown status. Completion does not close a block left open:
    // no content_block_stop is expected there.
    for (const auto& c : cases) {
        // A new translator for each row, since one that has completed ignores whatever follows.
        ResponsesStreamTranslator t;
        EXPECT_EQ(frames_data(feed(t, c.stream)), c.expected) << c.name;
    }
}

TEST(ResponsesStreamTranslator, FinishStreamClosesOnlyAnOpenedUnfinishedStream) {
    // Each row gives a stream, the number of events expected from finishing it, and whether the
    // answer counts as complete afterwards.
    struct Case {
        std::string_view name;
        std::vector<std::string> stream;
        std::size_t stops;
        bool complete;
    };
    // Whether there is anything to close depends on response.created: without it finish_stream()
    // returns nothing, even though text was fed. In the completed row message_stop was already
    // emitted by the completion.
    const Case cases[] = {
        {"cut after text", {created, added_message(0), text(0, "Hel")}, 1, false},
        {"never started", {added_message(0), text(0, "Hel")}, 0, false},
        {"completed", {created, completed("completed")}, 0, true},
    };
    for (const auto& c : cases) {
        ResponsesStreamTranslator t;
        feed(t, c.stream);
        const auto closing = finish_stream(t);
        ASSERT_EQ(closing.size(), c.stops) << c.name;
        if (c.stops == 1) {
            // The closing is a bare message_stop, with no message_delta and no stop for the open
            // block, so no stop reason is invented for a cut answer.
            EXPECT_TRUE(std::holds_alternative<message_stop>(closing[0])) << c.name;
        }
        // A second call has nothing left to send, so finishing twice cannot produce two
        // message_stop events.
        EXPECT_TRUE(finish_stream(t).empty()) << c.name;
        // Closing the client's stream does not turn a cut answer into a completed one; callers can
        // still tell them apart.
        EXPECT_EQ(t.completed(), c.complete) << c.name;
        EXPECT_FALSE(t.failed()) << c.name;
    }
}

TEST(ResponsesStreamTranslator, FailedResponseFailsTheAttemptWithoutEndingTheMessage) {
    // The rows pair the data of a response.failed event with the message to be reported. A fixed
    // text steps in when the error is null, its message is empty or the response is missing.
    struct Case {
        std::string_view data;
        std::string_view message;
    };
    const Case cases[] = {
        {R"({"response":{"status":"failed","error":{"code":"server_error","message":"The model crashed."}}})",
         "The model crashed."},
        {R"({"response":{"status":"failed","error":null}})", "upstream response failed"},
        {R"({"response":{"error":{"message":""}}})", "upstream response failed"},
        {"{}", "upstream response failed"},
    };
    for (const auto& c : cases) {
        ResponsesStreamTranslator t;
        // Opens the message first, so that failure and finishing are tested on a stream the client
        // has already begun to receive.
        feed(t, {created, added_message(0), text(0, "Hel")});
        // The failure itself sends nothing to the client; it is only recorded in the translator
        // for the caller to query.
        EXPECT_TRUE(feed(t, {upstream("response.failed", c.data)}).empty()) << c.data;
        EXPECT_TRUE(t.failed()) << c.data;
        EXPECT_EQ(t.failure_message(), c.message) << c.data;
        EXPECT_FALSE(t.completed()) << c.data;
        // The attempt is over: a later completion does not turn it into a success.
        EXPECT_TRUE(feed(t, {text(0, "lo"), completed("completed")}).empty()) << c.data;
        EXPECT_FALSE(t.completed()) << c.data;
        // A message that was opened still gets its message_stop after a failure, but without a
        // stop reason before it.
        EXPECT_EQ(frames_data(finish_stream(t)), std::vector<std::string>{R"({"type":"message_stop"})"}) << c.data;
    }

    // The same failure before response.created, where finishing must not send a message_stop for a
    // message the client never saw.
    ResponsesStreamTranslator before_start;
    feed(before_start, {upstream("response.failed", "{}")});
    EXPECT_TRUE(before_start.failed());
    EXPECT_TRUE(finish_stream(before_start).empty());  // nothing was sent: the caller may still fail over
}

// A whole stream through the wire: raw upstream bytes cut at blank lines,
// translated, encoded, and read back as the client would.
TEST(ResponsesStreamTranslator, FullToolCallStreamIsWellFormedMessagesProtocol) {
    std::string bytes;
    for (const auto& e : {created, upstream("response.in_progress", "{}"), added(0, R"({"type":"reasoning"})"), done(0),
                          added_message(1), text(1, "Checking "), text(1, "the weather."), done(1), added_call(2),
                          args(2, R"({"city")"), args(2, R"(:"Paris"})"), done(2), completed("completed")}) {
        // The CR LF ends the last data line and the second LF makes the blank line. Cutting at the
        // two LFs therefore leaves a CR at the end of the event, which the parser has to strip.
        bytes += e + "\r\n\n";
    }
    ResponsesStreamTranslator t;
    std::vector<std::pair<std::string, bj::value>> client;
    // Plays the client: each frame is parsed again with the same parser and stored by name and
    // data. It returns void because the fatal assertions inside require that.
    const auto send = [&](const std::vector<AnthropicStreamEvent>& events) {
        for (const auto& e : events) {
            const auto frame = encode_sse_frame(e);
            ASSERT_TRUE(frame.ends_with("\n\n"));
            // The two closing LFs are cut off, as the parser takes an event without its separator.
            auto read = parse_responses_event(std::string_view(frame).substr(0, frame.size() - 2));
            ASSERT_TRUE(read) << frame;
            EXPECT_EQ(read->data.at("type").as_string(), read->name);
            client.emplace_back(read->name, std::move(read->data));
        }
    };
    // Each round takes the bytes from at up to the next separator and then steps over its two LFs.
    // Bytes after the last separator would be left unread, but this stream ends with one.
    for (std::size_t at = 0, end; (end = bytes.find("\n\n", at)) != std::string::npos; at = end + 2) {
        const auto event = parse_responses_event(std::string_view(bytes).substr(at, end - at));
        ASSERT_TRUE(event);
        send(translate_event(t, event->name, event->data));
    }
    // Adds nothing here if all went well, since the completion already sent message_stop; a
    // duplicate would upset the order checked below.
    send(finish_stream(t));

    // Guards the accesses to the second last element, which would wrap around on an empty list.
    ASSERT_GE(client.size(), 3u);
    EXPECT_EQ(client.front().first, "message_start");
    EXPECT_EQ(client.back().first, "message_stop");
    EXPECT_EQ(client[client.size() - 2].first, "message_delta");
    EXPECT_EQ(client[client.size() - 2].second.at("delta").at("stop_reason"), "tool_use");
    // The blocks must be numbered 0, 1, ... without gaps and must not overlap, so the next index
    // and the open block are all the state this check needs.
    std::int64_t next_index = 0;
    std::optional<std::int64_t> open;
    // Skips message_start at the front and message_delta and message_stop at the end. Writing i +
    // 2 on the left avoids subtracting from an unsigned size.
    for (std::size_t i = 1; i + 2 < client.size(); ++i) {
        const auto& [name, data] = client[i];
        const auto index = data.at("index").as_int64();
        if (name == "content_block_start") {
            EXPECT_FALSE(open) << "block " << index << " starts inside block " << *open;
            EXPECT_EQ(index, next_index++);
            open = index;
        } else if (name == "content_block_delta") {
            // An empty optional equals no index, so a delta outside a block fails here as well as
            // one for the wrong block.
            EXPECT_EQ(open, index);
        } else {
            ASSERT_EQ(name, "content_block_stop");
            EXPECT_EQ(open, index);
            open.reset();
        }
    }
    EXPECT_FALSE(open);
    // Three upstream items give two blocks: the reasoning item is hidden, the message at index 1
    // becomes block 0 and the call at index 2 becomes block 1.
    EXPECT_EQ(next_index, 2);
    EXPECT_TRUE(t.completed());
    EXPECT_EQ(t.stop_reason(), "tool_use");
}

// ---------------------------------------------------------------- aggregation

struct Aggregated {
    bj::value message;
    // Kept beside the message so that tests can ask how the stream ended, which the message alone
    // shows only through its stop reason.
    ResponsesStreamTranslator translator;
    std::vector<AnthropicStreamEvent> events;
};

Aggregated aggregate(const std::vector<std::string>& upstream_events) {
    Aggregated a;
    a.events = feed(a.translator, upstream_events);
    // The closing events are appended before aggregating, so the list is the same sequence a
    // streaming client would have received.
    for (auto& e : finish_stream(a.translator)) a.events.push_back(std::move(e));
    a.message = aggregate_message(a.translator, a.events);
    return a;
}

TEST(AggregateMessage, BuildsTheBlocksFromTheDeltas) {
    // The streams run through the translator first, so these rows cover translation and
    // aggregation together; the content is compared as compact JSON.
    struct Case {
        std::string_view name;
        std::vector<std::string> stream;
        std::string_view content;
    };
    // Argument pieces are collected and parsed only once joined: {"ci and ty":"Paris"} are not
    // JSON by themselves but together give {"city":"Paris"}. The input falls back to {} when the
    // joined text is cut off, is missing, or is valid JSON but no object, such as [1].
    const Case cases[] = {
        {"text and a call whose pieces only together are JSON",
         {created, added_message(0), text(0, "Hel"), text(0, "lo"), done(0), added_call(1), args(1, R"({"ci)"),
          args(1, R"(ty":"Paris"})"), done(1), completed("completed")},
         R"([{"text":"Hello","type":"text"},{"id":"call_7","input":{"city":"Paris"},"name":"get","type":"tool_use"}])"},
        {"arguments that never become JSON, or none",
         {created, added_call(0), args(0, R"({"city":)"), done(0), added_call(1), done(1), added_call(2),
          args(2, "[1]"), completed("completed")},
         R"([{"id":"call_7","input":{},"name":"get","type":"tool_use"},)"
         R"({"id":"call_7","input":{},"name":"get","type":"tool_use"},)"
         R"({"id":"call_7","input":{},"name":"get","type":"tool_use"}])"},
        {"blocks keep the order they were opened in",
         {created, added_message(0), added_message(1), text(1, "B"), text(0, "A"), completed("completed")},
         R"([{"text":"A","type":"text"},{"text":"B","type":"text"}])"},
    };
    for (const auto& c : cases) {
        // Blocks are ordered by their start and not by their first delta, so "A" comes before "B"
        // in the last row although its text arrived later.
        EXPECT_EQ(compact(aggregate(c.stream).message.at("content")), c.content) << c.name;
    }
}

TEST(AggregateMessage, ALaterStartReplacesTheBlockInItsPlaceAndOtherBlocksPassUnchanged) {
    // Built by hand because the translator numbers blocks itself and would not start index 0
    // twice. The second start discards the text "A" but keeps the first place, and the delta for
    // index 7 has no block to go to.
    const std::vector<AnthropicStreamEvent> events = {
        content_block_start{0, json(R"({"type":"text","text":""})")},
        content_block_delta{0, json(R"({"type":"text_delta","text":"A"})")},
        content_block_start{1, json(R"({"type":"thinking","thinking":"t"})")},
        content_block_start{0, json(R"({"type":"tool_use","id":"c"})")},
        content_block_delta{0, json(R"({"type":"input_json_delta","partial_json":"{\"k\":1}"})")},
        content_block_delta{7, json(R"({"type":"text_delta","text":"never started"})")},
    };
    // A translator that has seen nothing is enough here, as the content is taken from the events
    // alone.
    const auto message = aggregate_message(ResponsesStreamTranslator{}, events);
    // The replaced block shows a null name because its start had none, and the thinking block is
    // copied as it came.
    EXPECT_EQ(compact(message.at("content")),
              R"([{"id":"c","input":{"k":1},"name":null,"type":"tool_use"},{"thinking":"t","type":"thinking"}])");
}

TEST(AggregateMessage, CarriesTheStreamedStopReasonOrNullWhenTheAnswerDidNotComplete) {
    // The expected stop reason is JSON text, so a string carries its quotes and the null of an
    // unfinished answer does not.
    struct Case {
        std::string_view name;
        std::vector<std::string> stream;
        std::string_view stop_reason;
        bool complete;
    };
    // Cut and failed streams look alike in the message: both keep a null stop reason even though
    // finish_stream() has added message_stop.
    const Case cases[] = {
        {"text", {created, added_message(0), text(0, "A"), done(0), completed("completed")}, R"("end_turn")", true},
        {"tool call", {created, added_call(0), args(0, "{}"), done(0), completed("completed")}, R"("tool_use")", true},
        {"limit by status", {created, added_message(0), text(0, "A"), completed("incomplete")}, R"("max_tokens")", true},
        {"limit by event", {created, added_message(0), text(0, "A"), incomplete}, R"("max_tokens")", true},
        {"cut", {created, added_message(0), text(0, "A")}, "null", false},
        {"failed", {created, added_message(0), text(0, "A"), upstream("response.failed", "{}")}, "null", false},
    };
    for (const auto& c : cases) {
        const auto a = aggregate(c.stream);
        EXPECT_EQ(compact(a.message.at("stop_reason")), c.stop_reason) << c.name;
        EXPECT_EQ(a.translator.completed(), c.complete) << c.name;
        // A streaming and a non-streaming client must be told the same reason. The cut and failed
        // streams contain no message_delta, so this loop compares nothing for them.
        for (const auto& e : a.events) {
            if (const auto* d = std::get_if<message_delta>(&e)) {
                EXPECT_EQ(d->delta.at("stop_reason"), a.message.at("stop_reason")) << c.name;
            }
        }
    }
}

TEST(AggregateMessage, MessageMembers) {
    // The id and model come from response.created and the usage from the completion, so this
    // stream needs both for the full set of members.
    const auto answered = aggregate({created, added_message(0), text(0, "A"), completed("completed")}).message;
    EXPECT_EQ(compact(answered),
              R"({"content":[{"text":"A","type":"text"}],"id":"resp_1","model":"gpt-5-codex","role":"assistant",)"
              R"("stop_reason":"end_turn","stop_sequence":null,"type":"message",)"
              R"("usage":{"input_tokens":9,"output_tokens":4}})");

    // No response.created: a fresh id each time, no model, zero usage.
    const auto first = aggregate({added_message(0), text(0, "A"), done(0)}).message;
    // No upstream events at all still give a complete message object.
    const auto second = aggregate({}).message;
    for (const auto& m : {first, second}) {
        EXPECT_TRUE(core::is_uuid(m.at("id").as_string())) << compact(m);
        // In the 8-4-4-4-12 form of a UUID, position 8 + 1 + 4 + 1 = 14 holds the version digit,
        // so this requires a random UUID of version 4.
        EXPECT_EQ(m.at("id").as_string()[14], '4') << compact(m);
        EXPECT_EQ(m.at("model"), "") << compact(m);
        EXPECT_EQ(compact(m.at("usage")), R"({"input_tokens":0,"output_tokens":0})");
    }
    // Generated anew for each message, so two answers without an upstream id are not confused.
    EXPECT_NE(first.at("id"), second.at("id"));
    // The text is kept even though the message was never formally started.
    EXPECT_EQ(compact(first.at("content")), R"([{"text":"A","type":"text"}])");
}

}  // namespace
}  // namespace tessary::proxy::transform
