/*
 * Checks the pieces from which an SSE relay is built: a splitter that buffers bytes and hands out
 * events cut at blank lines, a function that processes one event at a time, and the closing
 * frames. Events leave the splitter with their separator attached, the same form that event
 * processing takes and returns. Usage is passed by reference and accumulates over the events of a
 * stream, so the order of calls decides which counter survives.
 */
#include "proxy/sse.hpp"

#include <gtest/gtest.h>

namespace tessary::proxy {
namespace {

// A value asks for the model to be replaced; nullopt below leaves the event's bytes alone while
// usage is still collected.
const std::optional<std::string> opus = "model-opus";
const std::optional<std::string> pass_through = std::nullopt;

TEST(EventSplitter, CutsAtLfLfOnlyAndKeepsTheRest) {
    EventSplitter s;
    s.feed("event: a\ndata: 1\n");
    EXPECT_EQ(s.next_event(), std::nullopt);  // split across chunks: nothing yet
    // The leading LF completes the separator whose first LF ended the previous chunk.
    s.feed("\nevent: b\ndata: 2\n\nevent: c\r\n\r\n");
    EXPECT_EQ(s.next_event(), "event: a\ndata: 1\n\n");
    EXPECT_EQ(s.next_event(), "event: b\ndata: 2\n\n");
    EXPECT_EQ(s.next_event(), std::nullopt);  // CR LF CR LF is not a separator
    s.feed("tail");
    EXPECT_EQ(s.take_rest(), "event: c\r\n\r\ntail");
    EXPECT_TRUE(s.empty());
}

TEST(EventSplitter, FindsSeparatorsFedOneByteAtATime) {
    EventSplitter s;
    // Of the three LFs after b, the first two close its event and the third opens the next one,
    // hence "\nc\n\n" in the result.
    const std::string bytes = "a\n\nb\n\n\nc\n\n";
    std::vector<std::string> events;
    for (char c : bytes) {
        // The view refers to the loop variable, so the splitter must have copied the byte when
        // feed() returns.
        s.feed(std::string_view(&c, 1));
        while (auto e = s.next_event()) events.push_back(*e);
    }
    EXPECT_EQ(events, (std::vector<std::string>{"a\n\n", "b\n\n", "\nc\n\n"}));
    EXPECT_TRUE(s.empty());
}

// Only an event still open past the limit counts; bytes that complete it in
// the same read do not.
TEST(EventSplitter, OversizedOnlyWhileTheEventIsOpenPastTheLimit) {
    const std::string open_event(max_event_bytes, 'x');
    EventSplitter closing;
    closing.feed(open_event);
    // Exactly max_event_bytes is still allowed; the limit is exceeded from one byte more.
    EXPECT_FALSE(closing.oversized());
    closing.feed("y\n\nz");
    EXPECT_FALSE(closing.oversized());
    // "y" and the two LFs make the 3 extra bytes; "z" already belongs to the next event.
    EXPECT_EQ(closing.next_event()->size(), max_event_bytes + 3);

    EventSplitter endless;
    endless.feed(open_event);
    EXPECT_EQ(endless.next_event(), std::nullopt);
    endless.feed("y");
    EXPECT_TRUE(endless.oversized());
}

TEST(ProcessEvent, RewritesOnlyTheModelOfMessageStart) {
    const std::string start =
        "event: message_start\n"
        "data: {\"type\":\"message_start\",\"message\":{\"model\":\"glm-4.6\",\"id\":\"msg_1\",\"temperature\":0.7,"
        "\"usage\":{\"input_tokens\":12,\"cache_read_input_tokens\":3,\"output_tokens\":1}}}\n\n";
    Usage usage;
    // The event line stays as it was, while the data is serialized again with keys in ascending
    // order: "message" now precedes "type", and "id" precedes "model".
    EXPECT_EQ(process_event(start, opus, usage),
              "event: message_start\n"
              "data: {\"message\":{\"id\":\"msg_1\",\"model\":\"model-opus\",\"temperature\":0.7,"
              "\"usage\":{\"cache_read_input_tokens\":3,\"input_tokens\":12,\"output_tokens\":1}},"
              "\"type\":\"message_start\"}\n\n");
    EXPECT_EQ(usage.response_model, "glm-4.6");
    EXPECT_EQ(usage.input_tokens, 12u);
    EXPECT_EQ(usage.cache_read_tokens, 3u);
    EXPECT_EQ(usage.output_tokens, std::nullopt);  // not taken from message_start
    EXPECT_EQ(usage.cache_creation_tokens, std::nullopt);

    Usage untouched;
    // Without a replacement nothing is serialized, so even the original key order survives.
    EXPECT_EQ(process_event(start, pass_through, untouched), start);
    EXPECT_EQ(untouched.response_model, "glm-4.6");
}

TEST(ProcessEvent, UsageFromDeltasAndTheLastReportWins) {
    Usage usage;
    // Set beforehand to show that a later report of 0 overwrites 12 instead of being ignored as
    // empty.
    usage.input_tokens = 12;
    const std::string delta =
        "event: message_delta\ndata: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":40,\"input_tokens\":0}}\n\n";
    EXPECT_EQ(process_event(delta, opus, usage), delta);  // parsed, forwarded byte for byte
    EXPECT_EQ(usage.output_tokens, 40u);
    EXPECT_EQ(usage.input_tokens, 0u);

    // One counter is negative, one is 2^32 and so one too large for 32 bits, and one is a
    // fraction. Each is skipped by itself, leaving earlier values in place.
    const std::string odd =
        "event: message_delta\ndata: {\"usage\":{\"output_tokens\":-1,\"input_tokens\":4294967296,"
        "\"cache_read_input_tokens\":1.5}}\n\n";
    EXPECT_EQ(process_event(odd, opus, usage), odd);
    EXPECT_EQ(usage.output_tokens, 40u);  // invalid counters are not counted
    EXPECT_EQ(usage.input_tokens, 0u);
    EXPECT_EQ(usage.cache_read_tokens, std::nullopt);
}

TEST(ProcessEvent, EverythingElsePassesUnchanged) {
    const std::vector<std::string> events = {
        "event: content_block_delta\ndata: {\"delta\":{\"text\":\"hi\"}}\n\n",
        "event: ping\ndata: {}\n\n",
        "event: message_start\ndata:{\"message\":{\"model\":\"x\",\"usage\":{\"input_tokens\":9}}}\n\n",  // no space
        "event: message_start\ndata: {not json\n\n",
        "data: {\"message\":{\"model\":\"x\"}}\n\n",                                                  // no name
        "event:   \nevent: message_start\nid: 1\n\n",                                                // no data line
        "event: message_start\ndata: {\"message\":{\"model\":\"\xff\"}}\n\n",                        // not UTF-8
        ": comment only\n\n",
    };
    for (const auto& e : events) {
        // A fresh Usage for each event, so a counter read by mistake cannot hide behind an earlier
        // one.
        Usage usage;
        EXPECT_EQ(process_event(e, opus, usage), e) << e;
        EXPECT_EQ(usage.input_tokens, std::nullopt) << e;
    }
}

TEST(ProcessEvent, KeepsTheLinesAroundTheDataLine) {
    Usage usage;
    // "event:" works without a space. The rewritten data line loses its CR, and a message without
    // a model is not given one.
    EXPECT_EQ(process_event("id: 7\nevent:message_start\ndata: {\"message\":{}}\r\n\n", opus, usage),
              "id: 7\nevent:message_start\ndata: {\"message\":{}}\n\n");
    // An empty data line is no JSON and goes through unchanged.
    EXPECT_EQ(process_event("event: message_start\ndata:\n\n", opus, usage), "event: message_start\ndata:\n\n");
}

TEST(Frames, ErrorFrameCarriesTheEnvelope) {
    EXPECT_EQ(error_frame("connection reset"),
              "event: error\ndata: {\"error\":{\"message\":\"connection reset\",\"type\":\"upstream_error\"},"
              "\"type\":\"error\"}\n\n");
    EXPECT_EQ(done_frame, "data: [DONE]\n\n");
}

}  // namespace
}  // namespace tessary::proxy
