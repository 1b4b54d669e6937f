// Server-sent events of an upstream Messages stream: splitting into events,
// and the per-event work of the relay (usage, the reported model, the
// virtual model's name shown in `message_start`). Everything else passes
// byte for byte.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::http {
class ClientBody;
}

namespace tessary::proxy {

// No upstream event comes near this; an event still open beyond it ends the
// stream as broken instead of growing without bound.
inline constexpr std::size_t max_event_bytes = 16 * 1024 * 1024;
inline constexpr std::string_view oversized_event_message = "SSE event larger than 16 MiB";

// Cuts a byte stream into events at LF LF only (CR LF CR LF is not a
// separator: such bytes stay pending and leave as the remainder). Each byte
// is searched once, however the event is cut into chunks.
class EventSplitter {
public:
    void feed(std::string_view chunk) { pending_.append(chunk); }
    // The next complete event, its "\n\n" included.
    std::optional<std::string> next_event();
    // What is left after the last separator; empties the splitter.
    std::string take_rest();
    bool empty() const { return consumed_ == pending_.size(); }
    // The event being gathered passed max_event_bytes without its end.
    bool oversized();

private:
    // Where the next separator starts, or npos.
    std::size_t find_separator();

    std::string pending_;
    std::size_t consumed_ = 0;
    std::size_t searched_ = 0;  // no separator starts before this offset
};

// The next chunk of an event stream, fed to `splitter` on the way. An event
// that grows past max_event_bytes breaks the body off with a read error, as
// a cut connection would.
boost::asio::awaitable<std::optional<std::string>> next_event_bytes(http::ClientBody& body, EventSplitter& splitter);

// The value of an event's `event:` field.
std::optional<std::string_view> event_name(std::string_view event);

// What an upstream `error` event says.
struct StreamError {
    std::string type;     // "overloaded_error", "api_error", ...; "error" when unsaid
    std::string message;  // may be empty
    // "<type>: <message>", or the type alone.
    std::string text() const;
};

// The error of an `error` event; nullopt for any other event.
std::optional<StreamError> stream_error_of(std::string_view event);

// Token usage and the model an upstream reported for one answer.
struct Usage {
    std::optional<std::uint32_t> input_tokens;
    std::optional<std::uint32_t> output_tokens;
    std::optional<std::uint32_t> cache_creation_tokens;
    std::optional<std::uint32_t> cache_read_tokens;
    std::optional<std::string> response_model;
};

// A usage member of an Anthropic answer or event: counted only as a
// non-negative integer that fits 32 bits.
std::optional<std::uint32_t> usage_counter(const boost::json::object& usage, std::string_view key);

// The usage and `model` of a complete Messages answer.
Usage answer_usage(const boost::json::value& body);

// The bytes to send on for one event (the event itself, moved, unless it is
// rebuilt). `rewrite_name` is the virtual model's name to show in
// `message_start`, or nullopt with pass-through.
std::string process_event(std::string event, const std::optional<std::string>& rewrite_name, Usage& usage);

// "event: error" with an "upstream_error" envelope carrying `message`.
std::string error_frame(std::string_view message);
inline constexpr std::string_view done_frame = "data: [DONE]\n\n";

}  // namespace tessary::proxy
