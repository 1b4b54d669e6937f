// Anthropic Messages <-> OpenAI Responses, for subscriptions served by the
// ChatGPT backend. Pure and I/O-free: the caller moves the bytes.
//
//   request:  translate_request(messages body) -> Responses body
//   answer:   for each upstream event text
//               parse_responses_event -> translate_event -> encode_sse_frame
//             then finish_stream once at the end of the upstream body;
//             a non-streaming client gets aggregate_message over every
//             produced event instead of the frames.
//
// How the answer ended is kept by the translator, not inferred from the
// produced events:
//   completed()  the backend ended the answer ("response.completed" or
//                "response.incomplete"); stop_reason() says how.
//   failed()     the backend gave up ("response.failed"); failure_message()
//                holds its error text. The attempt failed: no message_delta
//                or message_stop is produced for it, later events are ignored.
//   neither      the stream was cut before it ended.
// Only a completed() answer is a success; for the others the caller decides
// (fail over, or close the client's stream with finish_stream).
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessary::proxy::transform {

// The Responses request body for a Messages request body. Throws
// core::AppError::bad_request when the body is not an object with a string
// `model`.
boost::json::value translate_request(const boost::json::value& messages_body);

// One upstream event: its name and its parsed data.
struct ResponsesEvent {
    std::string name;
    boost::json::value data;
};

// The text of one event, without its terminating blank line. Nothing when it
// has no name or its data is not JSON.
std::optional<ResponsesEvent> parse_responses_event(std::string_view text);

// The Anthropic stream events; the event name of each is its type name.
// `message`, `content_block` and `delta` always hold objects (kept as values
// so that they are written without a copy).
struct message_start {
    boost::json::value message;
};
struct content_block_start {
    std::uint32_t index = 0;
    boost::json::value content_block;
};
struct content_block_delta {
    std::uint32_t index = 0;
    boost::json::value delta;
};
struct content_block_stop {
    std::uint32_t index = 0;
};
struct message_delta {
    boost::json::value delta;
    boost::json::value usage;
};
struct message_stop {};

using AnthropicStreamEvent = std::variant<message_start, content_block_start, content_block_delta,
                                          content_block_stop, message_delta, message_stop>;

std::string_view event_name(const AnthropicStreamEvent& event);

// "event: <name>\ndata: <json>\n\n". The data's top level is `type` then the
// event's fields in declared order; nested objects have ascending keys.
std::string encode_sse_frame(const AnthropicStreamEvent& event);

// Per-stream state: which Responses output items became which content blocks,
// and how the answer ended. One per upstream stream.
class ResponsesStreamTranslator {
public:
    const std::string& message_id() const { return message_id_; }
    const std::string& model() const { return model_; }
    // The backend's usage from the terminal event; absent before it.
    const std::optional<boost::json::value>& usage() const { return usage_; }

    bool completed() const { return stop_reason_.has_value(); }
    // "end_turn", "tool_use", "max_tokens" or "stop_sequence" once completed().
    const std::optional<std::string>& stop_reason() const { return stop_reason_; }
    bool failed() const { return failure_.has_value(); }
    // The backend's error message, or a default when it gave none; empty
    // unless failed().
    std::string_view failure_message() const { return failure_ ? std::string_view(*failure_) : std::string_view(); }

    // The events to send for one upstream event (often none); none at all
    // once the client's stream has ended or the attempt failed.
    friend std::vector<AnthropicStreamEvent> translate_event(ResponsesStreamTranslator& translator,
                                                             std::string_view name, const boost::json::value& data);
    // At the end of the upstream body: a message_stop when the client's stream
    // was opened and not yet closed (cut or failed stream), else nothing.
    friend std::vector<AnthropicStreamEvent> finish_stream(ResponsesStreamTranslator& translator);

private:
    enum class BlockKind : std::uint8_t { text, tool, ignored };
    struct Block {
        BlockKind kind;
        std::uint32_t index;
    };

    using Events = std::vector<AnthropicStreamEvent>;
    void start_message(const boost::json::value& data, Events& out);
    void open_block(std::uint32_t output_index, const boost::json::value& data, Events& out);
    void delta(std::uint32_t output_index, BlockKind kind, const boost::json::value& data, Events& out) const;
    void close_block(std::uint32_t output_index, Events& out) const;
    // `stop_reason` overrides the one the response's status gives.
    void end_answer(const boost::json::value& data, std::optional<std::string_view> stop_reason, Events& out);
    void fail(const boost::json::value& data);

    std::string message_id_;
    std::string model_;
    std::map<std::uint32_t, Block> blocks_;
    std::uint32_t next_index_ = 0;
    bool started_ = false;
    bool finished_ = false;
    bool has_tool_block_ = false;
    std::optional<boost::json::value> usage_;
    std::optional<std::string> stop_reason_;
    std::optional<std::string> failure_;
};

std::vector<AnthropicStreamEvent> translate_event(ResponsesStreamTranslator& translator, std::string_view name,
                                                  const boost::json::value& data);
std::vector<AnthropicStreamEvent> finish_stream(ResponsesStreamTranslator& translator);

// The non-streamed message (an object) built from every event produced for
// one stream (those of finish_stream included). Its `stop_reason` is the
// translator's, the same the streamed message_delta carried, or null when the
// answer did not complete: check translator.completed() before handing it
// out as a success.
boost::json::value aggregate_message(const ResponsesStreamTranslator& translator,
                                      std::span<const AnthropicStreamEvent> events);

}  // namespace tessary::proxy::transform
