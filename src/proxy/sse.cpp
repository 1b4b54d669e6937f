#include "proxy/sse.hpp"

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "http/client.hpp"

#include <boost/json.hpp>

#include <limits>

namespace tessary::proxy {
namespace {

const core::log::Logger log{"tessary_lib::proxy::sse"};

struct Line {
    std::size_t begin;  // offset in the event
    std::size_t end;    // past its LF (or the event's end)
};

std::string_view text_of(std::string_view event, Line line) { return event.substr(line.begin, line.end - line.begin); }

std::string_view without_line_end(std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

std::string_view trim_front(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

template <class F>
std::optional<Line> find_line(std::string_view event, F&& wanted) {
    std::size_t begin = 0;
    while (begin < event.size()) {
        const auto lf = event.find('\n', begin);
        const std::size_t end = lf == std::string_view::npos ? event.size() : lf + 1;
        const Line line{begin, end};
        if (wanted(text_of(event, line))) return line;
        begin = end;
    }
    return std::nullopt;
}

std::optional<Line> data_line(std::string_view event) {
    return find_line(event, [](std::string_view l) {
        return l.starts_with("data: ") || without_line_end(l) == "data:";
    });
}

std::string_view data_payload(std::string_view line) {
    auto payload = trim_front(line.substr(5));
    while (!payload.empty() && (payload.back() == '\n' || payload.back() == '\r')) payload.remove_suffix(1);
    return payload;
}

// The last event that reports a counter wins.
void take_counter(const boost::json::object& usage, std::string_view key, std::optional<std::uint32_t>& counter) {
    if (const auto value = usage_counter(usage, key)) counter = value;
}

const boost::json::object* member_object(const boost::json::value& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    const auto it = v.as_object().find(key);
    return it != v.as_object().end() && it->value().is_object() ? &it->value().as_object() : nullptr;
}

}  // namespace

std::optional<std::string_view> event_name(std::string_view event) {
    const auto line = find_line(event, [](std::string_view l) {
        return l.starts_with("event:") && !trim_front(without_line_end(l.substr(6))).empty();
    });
    if (!line) return std::nullopt;
    return trim_front(without_line_end(text_of(event, *line).substr(6)));
}

std::optional<StreamError> stream_error_of(std::string_view event) {
    if (event_name(event) != "error") return std::nullopt;
    StreamError error{.type = "error", .message = {}};
    const auto line = data_line(event);
    if (!line) return error;
    try {
        const auto data = core::json::parse(data_payload(text_of(event, *line)));
        if (const auto* body = member_object(data, "error")) {
            const auto text = [body](std::string_view key) -> std::optional<std::string> {
                const auto* v = body->if_contains(key);
                if (!v || !v->is_string()) return std::nullopt;
                return std::string(v->get_string());
            };
            error.type = text("type").value_or(error.type);
            error.message = text("message").value_or("");
        }
    } catch (const std::exception&) {
        // An error event whose data does not parse is still an error.
    }
    return error;
}

std::string StreamError::text() const { return message.empty() ? type : type + ": " + message; }

std::optional<std::uint32_t> usage_counter(const boost::json::object& usage, std::string_view key) {
    const auto* v = usage.if_contains(key);
    if (!v) return std::nullopt;
    std::optional<std::uint64_t> value;
    if (v->is_uint64()) value = v->get_uint64();
    if (v->is_int64() && v->get_int64() >= 0) value = static_cast<std::uint64_t>(v->get_int64());
    if (!value || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

Usage answer_usage(const boost::json::value& body) {
    Usage usage;
    if (!body.is_object()) return usage;
    if (const auto* model = body.as_object().if_contains("model"); model && model->is_string()) {
        usage.response_model = std::string(model->as_string());
    }
    if (const auto* u = member_object(body, "usage")) {
        usage.input_tokens = usage_counter(*u, "input_tokens");
        usage.output_tokens = usage_counter(*u, "output_tokens");
        usage.cache_creation_tokens = usage_counter(*u, "cache_creation_input_tokens");
        usage.cache_read_tokens = usage_counter(*u, "cache_read_input_tokens");
    }
    return usage;
}

std::size_t EventSplitter::find_separator() {
    // A separator may straddle the previous search's end.
    const auto from = std::max(consumed_, searched_ > 0 ? searched_ - 1 : 0);
    const auto separator = pending_.find("\n\n", from);
    searched_ = separator == std::string::npos ? pending_.size() : separator;
    return separator;
}

bool EventSplitter::oversized() {
    return pending_.size() - consumed_ > max_event_bytes && find_separator() == std::string::npos;
}

std::optional<std::string> EventSplitter::next_event() {
    const auto separator = find_separator();
    if (separator == std::string::npos) {
        // Keep the buffer small: drop what was handed out already, and all
        // of it once empty, since a stream often waits seconds between events.
        if (consumed_ > 0) {
            pending_.erase(0, consumed_);
            searched_ -= consumed_;
            consumed_ = 0;
            if (pending_.empty()) std::string().swap(pending_);
        }
        return std::nullopt;
    }
    std::string event = pending_.substr(consumed_, separator + 2 - consumed_);
    consumed_ = separator + 2;
    searched_ = consumed_;
    return event;
}

std::string EventSplitter::take_rest() {
    std::string rest = pending_.substr(consumed_);
    pending_.clear();
    consumed_ = 0;
    searched_ = 0;
    return rest;
}

boost::asio::awaitable<std::optional<std::string>> next_event_bytes(http::ClientBody& body, EventSplitter& splitter) {
    auto chunk = co_await body.next();
    if (!chunk) co_return chunk;
    splitter.feed(*chunk);
    if (splitter.oversized()) {
        body.fail(http::ClientError{http::ClientError::Kind::BodyBroken, std::string(oversized_event_message)});
    }
    co_return chunk;
}

std::string process_event(std::string event_bytes, const std::optional<std::string>& rewrite_name,
                          Usage& usage) {
    // Nearly every event passes as received: hand its bytes on without a copy.
    const std::string_view event = event_bytes;
    const auto unchanged = [&] { return std::move(event_bytes); };
    if (!core::is_valid_utf8(event)) return unchanged();
    const auto name = event_name(event);
    if (!name || (*name != "message_start" && *name != "message_delta")) return unchanged();
    const auto line = data_line(event);
    if (!line) return unchanged();

    boost::json::value data;
    try {
        data = core::json::parse(data_payload(text_of(event, *line)));
    } catch (const std::exception& e) {
        log.warn("SSE data JSON 解析失败, 原字节透传", core::log::kv("e", e.what()));
        return unchanged();
    }

    if (*name == "message_delta") {
        if (const auto* u = member_object(data, "usage")) {
            take_counter(*u, "output_tokens", usage.output_tokens);
            take_counter(*u, "input_tokens", usage.input_tokens);
            take_counter(*u, "cache_creation_input_tokens", usage.cache_creation_tokens);
            take_counter(*u, "cache_read_input_tokens", usage.cache_read_tokens);
        }
        return unchanged();
    }

    auto* message = data.is_object() ? data.as_object().if_contains("message") : nullptr;
    if (message && message->is_object()) {
        auto& m = message->as_object();
        if (const auto* model = m.if_contains("model"); model && model->is_string()) {
            usage.response_model = std::string(model->as_string());
        }
        if (const auto* u = member_object(*message, "usage")) {
            take_counter(*u, "input_tokens", usage.input_tokens);
            take_counter(*u, "cache_creation_input_tokens", usage.cache_creation_tokens);
            take_counter(*u, "cache_read_input_tokens", usage.cache_read_tokens);
        }
    }
    if (!rewrite_name) return unchanged();
    if (message && message->is_object() && message->as_object().contains("model")) {
        message->as_object()["model"] = *rewrite_name;
    }
    std::string rebuilt;
    rebuilt.reserve(event.size() + 32);
    rebuilt.append(event.substr(0, line->begin)).append("data: ");
    core::json::write(rebuilt, data, core::json::KeyOrder::Sorted);
    rebuilt.append("\n").append(event.substr(line->end));
    return rebuilt;
}

std::string error_frame(std::string_view message) {
    return "event: error\ndata: " + core::json::to_string(core::anthropic_error_body("upstream_error", message)) +
           "\n\n";
}

}  // namespace tessary::proxy
