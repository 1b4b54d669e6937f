/*
 * Converts a Messages request body into a Responses body, and turns the Responses events back into
 * Messages stream events. translate_event dispatches each parsed event by name to the translator,
 * which maps upstream output indexes to its own consecutive block indexes and remembers how the
 * answer ended. The produced events are either encoded as frames or replayed by aggregate_message,
 * which takes id, model, usage and stop reason from the translator and only the content from the
 * events. Once finish_stream has closed a started stream, further events produce nothing.
 */
#include "proxy/transform/openai_responses.hpp"

#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

#include <boost/json.hpp>

#include <charconv>
#include <limits>

namespace tessary::proxy::transform {
namespace bj = boost::json;

namespace {

// ---------------------------------------------------------------- member access

const bj::string* string_member(const bj::object& o, std::string_view key) {
    // An absent key and a value of another type both give null, so callers treat a wrongly typed
    // member as missing.
    const auto* v = o.if_contains(key);
    return v ? v->if_string() : nullptr;
}

// The view borrows from `o` or from `fallback`; both must outlive its use.
std::string_view string_or(const bj::object& o, std::string_view key, std::string_view fallback) {
    const auto* s = string_member(o, key);
    return s ? std::string_view(*s) : fallback;
}

// Null when `v` is not an object, when the key is absent, or when the member is not an object, so
// one check by the caller covers all three.
const bj::object* object_member(const bj::value& v, std::string_view key) {
    const auto* o = v.if_object();
    const auto* member = o ? o->if_contains(key) : nullptr;
    return member ? member->if_object() : nullptr;
}

bj::object zero_usage() { return {{"input_tokens", 0}, {"output_tokens", 0}}; }

// ---------------------------------------------------------------- request

// The string `text` members of the object elements, joined.
std::string joined_texts(const bj::array& blocks, std::string_view separator) {
    std::string out;
    // A flag rather than a test for empty output: an empty first text still counts, so the texts
    // "" and "a" joined with "\n" give "\na".
    bool first = true;
    for (const auto& block : blocks) {
        const auto* o = block.if_object();
        const auto* text = o ? string_member(*o, "text") : nullptr;
        if (!text) continue;
        if (!first) out.append(separator);
        out.append(*text);
        first = false;
    }
    return out;
}

// A missing `system`, or one that is neither string nor array, gives an empty string, so the
// request has an `instructions` member in every case.
std::string instructions(const bj::value* system) {
    if (!system) return {};
    if (const auto* s = system->if_string()) return std::string(*s);
    if (const auto* a = system->if_array()) return joined_texts(*a, "\n\n");
    return {};
}

// The type depends on who wrote the text: earlier assistant turns go back as output, every other
// role counts as input.
std::string_view part_type(std::string_view role) { return role == "assistant" ? "output_text" : "input_text"; }

// Blocks without a string `text`, such as images, drop out of the joined result.
std::string tool_result_output(const bj::value* content) {
    if (!content) return {};
    if (const auto* s = content->if_string()) return std::string(*s);
    if (const auto* a = content->if_array()) return joined_texts(*a, "\n");
    return {};
}

// The Responses item carries its arguments as JSON text, not as an object: the input {"a":1}
// becomes a string holding those characters. A block without `input` still gets the text of an
// empty object.
bj::object function_call_item(const bj::object& block) {
    const auto* input = block.if_contains("input");
    return {{"type", "function_call"},
            {"call_id", string_or(block, "id", "")},
            {"name", string_or(block, "name", "")},
            {"arguments", input ? core::json::to_string(*input) : std::string("{}")}};
}

// `tool_use_id` lands in the same `call_id` member that function_call_item fills from the block's
// `id`, which is how a result is paired with its call.
bj::object function_call_output_item(const bj::object& block) {
    return {{"type", "function_call_output"},
            {"call_id", string_or(block, "tool_use_id", "")},
            {"output", tool_result_output(block.if_contains("content"))}};
}

// Walks the messages, keeping the text parts of the current message until a
// tool block or the message's end closes them into one message item.
class InputItems {
public:
    // Content of text A, text B, tool_use, text C gives three items in that order: a message with
    // A and B, a function call, and a message with C. Plain string content takes the same path as
    // a single text block. Elements that are not objects are skipped.
    void add(const bj::object& message) {
        role_ = string_or(message, "role", "user");
        const auto* content = message.if_contains("content");
        if (!content) return;
        if (const auto* s = content->if_string()) {
            add_text(*s);
        } else if (const auto* blocks = content->if_array()) {
            for (const auto& block : *blocks) {
                if (const auto* o = block.if_object()) add_block(*o);
            }
        }
        // Closes the parts left after the last tool block. Without it they would be sent under the
        // next message's role.
        flush();
    }

    // Moves the items out, so call it once, after the last add.
    bj::array take() { return std::move(items_); }

private:
    void add_block(const bj::object& block) {
        const auto type = string_or(block, "type", "");
        if (type == "text") {
            if (const auto* text = string_member(block, "text")) add_text(*text);
        } else if (type == "tool_use") {
            // Text that came before the tool block must become an item first, or the call would be
            // placed ahead of it.
            flush();
            items_.push_back(function_call_item(block));
        } else if (type == "tool_result") {
            flush();
            items_.push_back(function_call_output_item(block));
        }
        // Images, thinking and documents are not carried over.
    }

    void add_text(std::string_view text) { parts_.push_back(bj::object{{"type", part_type(role_)}, {"text", text}}); }

    // No pending parts, no item: a message of tool blocks only leaves no empty message.
    void flush() {
        if (parts_.empty()) return;
        items_.push_back(bj::object{{"type", "message"}, {"role", role_}, {"content", std::move(parts_)}});
        parts_ = bj::array();
    }

    // Borrows from the message passed to add, or from a literal. It is read only during that call,
    // since add leaves no parts pending.
    std::string_view role_;
    bj::array parts_;
    bj::array items_;
};

bj::array input_items(const bj::array& messages) {
    InputItems items;
    for (const auto& message : messages) {
        if (const auto* o = message.if_object()) items.add(*o);
    }
    return items.take();
}

// A tool is carried over only with a string `name`. A missing description becomes null and a
// missing schema an empty object. When nothing qualifies the array is empty, and translate_request
// then leaves `tools` out.
bj::array converted_tools(const bj::value* tools) {
    bj::array out;
    const auto* list = tools ? tools->if_array() : nullptr;
    if (!list) return out;
    for (const auto& tool : *list) {
        const auto* o = tool.if_object();
        const auto* name = o ? string_member(*o, "name") : nullptr;
        if (!name) continue;
        const auto* description = o->if_contains("description");
        const auto* schema = o->if_contains("input_schema");
        out.push_back(bj::object{{"type", "function"},
                                 {"name", *name},
                                 {"description", description ? *description : bj::value(nullptr)},
                                 {"parameters", schema ? *schema : bj::value(bj::object())}});
    }
    return out;
}

// Choosing a tool by name needs that name; without it, as with an unknown type, no choice is sent.
// The type `any`, which demands some tool call, is spelled `required` on the Responses side.
std::optional<bj::value> converted_tool_choice_object(const bj::object& choice) {
    const auto type = string_or(choice, "type", "");
    if (type == "tool") {
        const auto* name = string_member(choice, "name");
        if (!name) return std::nullopt;
        return bj::object{{"type", "function"}, {"name", *name}};
    }
    if (type == "auto") return bj::value("auto");
    if (type == "any") return bj::value("required");
    if (type == "none") return bj::value("none");
    return std::nullopt;
}

std::optional<bj::value> converted_tool_choice(const bj::value* choice) {
    if (!choice) return std::nullopt;
    if (const auto* o = choice->if_object()) return converted_tool_choice_object(*o);
    if (const auto* s = choice->if_string(); s && (*s == "auto" || *s == "none" || *s == "any")) return *choice;
    return std::nullopt;
}

// Copies the value unchanged, an explicit null included; an absent key adds no member.
void copy_member(const bj::object& from, bj::object& to, std::string_view key) {
    if (const auto* v = from.if_contains(key)) to[key] = *v;
}

// ---------------------------------------------------------------- stream events

std::string_view trim_line_end(std::string_view line) {
    // Lines are cut at LF, so a stream with CRLF line ends leaves one CR behind.
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

// The caller has already matched the five characters of `data:`. Only one space after them belongs
// to the framing, so a second one stays in the data.
std::string_view after_data_prefix(std::string_view line) {
    line.remove_prefix(5);
    if (line.starts_with(' ')) line.remove_prefix(1);
    return line;
}

// A non-negative integer that fits the map's key, else 0.
std::uint32_t output_index(const bj::value& data) {
    const auto* o = data.if_object();
    const auto* v = o ? o->if_contains("output_index") : nullptr;
    if (!v) return 0;
    // Boost.JSON stores signed and unsigned integers as different kinds, so both are tried. The
    // bound is checked before the cast: 4294967296 would otherwise wrap to 0 by truncation, and -1
    // to a huge index.
    constexpr auto max = std::numeric_limits<std::uint32_t>::max();
    if (const auto* i = v->if_int64(); i && *i >= 0 && *i <= max) return static_cast<std::uint32_t>(*i);
    if (const auto* u = v->if_uint64(); u && *u <= max) return static_cast<std::uint32_t>(*u);
    return 0;
}

std::string_view data_string(const bj::value& data, std::string_view key) {
    const auto* o = data.if_object();
    return o ? string_or(*o, key, "") : std::string_view();
}

// The status alone cannot tell a finished text from a pending tool call, so `completed` also looks
// at whether a tool block was opened. A missing or unknown status counts as `end_turn`.
std::string_view stop_reason_for(const bj::object* response, bool has_tool_block) {
    const auto status = response ? string_or(*response, "status", "") : std::string_view();
    if (status == "completed") return has_tool_block ? "tool_use" : "end_turn";
    if (status == "incomplete") return "max_tokens";
    if (status == "cancelled") return "stop_sequence";
    return "end_turn";
}

constexpr std::string_view default_failure = "upstream response failed";

// An empty message is handled like a missing one, so the result is never empty and
// failure_message() always has something to report.
std::string failure_text(const bj::object* response) {
    const auto* error = response ? response->if_contains("error") : nullptr;
    const auto* error_object = error ? error->if_object() : nullptr;
    const auto message = error_object ? string_or(*error_object, "message", "") : std::string_view();
    return std::string(message.empty() ? default_failure : message);
}

// ---------------------------------------------------------------- frames

void append_index(std::string& out, std::uint32_t index) {
    // Ten digits hold the largest 32-bit value, 4294967295, so to_chars cannot run out of room.
    char digits[10];
    const auto end = std::to_chars(digits, digits + sizeof digits, index).ptr;
    out.append(",\"index\":").append(digits, end);
}

// The leading comma is right because `type` has already been written. The key is not escaped, so
// pass only plain literals.
void append_object(std::string& out, std::string_view key, const bj::value& value) {
    out.append(",\"").append(key).append("\":");
    core::json::write(out, value, core::json::KeyOrder::Sorted);
}

// The fields after `type`, in the order of each event's declaration.
struct FieldWriter {
    // A reference to the caller's string, which must outlive the visit.
    std::string& out;
    void operator()(const message_start& e) const { append_object(out, "message", e.message); }
    void operator()(const content_block_start& e) const {
        append_index(out, e.index);
        append_object(out, "content_block", e.content_block);
    }
    void operator()(const content_block_delta& e) const {
        append_index(out, e.index);
        append_object(out, "delta", e.delta);
    }
    void operator()(const content_block_stop& e) const { append_index(out, e.index); }
    void operator()(const message_delta& e) const {
        append_object(out, "delta", e.delta);
        append_object(out, "usage", e.usage);
    }
    void operator()(const message_stop&) const {}
};

// std::visit needs an overload for each alternative of the variant, so a new event type does not
// compile until it is added here and in FieldWriter.
struct NameOf {
    std::string_view operator()(const message_start&) const { return "message_start"; }
    std::string_view operator()(const content_block_start&) const { return "content_block_start"; }
    std::string_view operator()(const content_block_delta&) const { return "content_block_delta"; }
    std::string_view operator()(const content_block_stop&) const { return "content_block_stop"; }
    std::string_view operator()(const message_delta&) const { return "message_delta"; }
    std::string_view operator()(const message_stop&) const { return "message_stop"; }
};

// ---------------------------------------------------------------- aggregation

// One content block of the answer as the events built it up.
struct BlockBuffer {
    // Tells a started block from an entry that a delta alone created through the map's operator[].
    bool registered = false;
    bj::value start;
    std::string text;
    // Pieces of the tool arguments, which need not be valid JSON until all of them are joined.
    std::string json;
};

// Replays starts and deltas into content blocks. The map finds a block by index, while `order_`
// keeps the sequence in which blocks were first started, which is the order of the answer.
class Blocks {
public:
    void start(const content_block_start& e) {
        auto& block = buffers_[e.index];
        // The first start of an index fixes its position; a later one replaces the block.
        if (!block.registered) order_.push_back(e.index);
        block.registered = true;
        block.start = e.content_block;
    }

    // A delta may create the buffer before its start arrives, but the block is built only if a
    // start follows. Delta types other than these two are ignored.
    void append(const content_block_delta& e) {
        const auto* delta = e.delta.if_object();
        if (!delta) return;
        const auto type = string_or(*delta, "type", "");
        if (type == "text_delta") buffers_[e.index].text.append(string_or(*delta, "text", ""));
        if (type == "input_json_delta") buffers_[e.index].json.append(string_or(*delta, "partial_json", ""));
    }

    bj::array build() const {
        bj::array out;
        // at() cannot throw here: an index enters `order_` only in start(), which has just created
        // its buffer.
        for (const auto index : order_) out.push_back(built(buffers_.at(index)));
        return out;
    }

private:
    // The joined pieces {"a": and 1} parse to an object and are kept. Valid JSON of another kind,
    // such as [1], also ends as an empty object, because a tool input must be one.
    static bj::value parsed_input(const std::string& json) {
        try {
            auto input = core::json::parse(json);
            if (input.is_object()) return input;
        } catch (const core::json::SyntaxError&) {
            // Arguments that never became JSON: the client gets an empty input.
        }
        return bj::object();
    }

    // Null instead of omission keeps the member present in the answer.
    static bj::value copied_or_null(const bj::object& block, std::string_view key) {
        const auto* v = block.if_contains(key);
        return v ? *v : bj::value(nullptr);
    }

    // The start event of a tool block carries an empty input, so the real one comes from the
    // gathered argument pieces. Text likewise comes from the deltas. A block of another type is
    // returned as it started.
    static bj::value built(const BlockBuffer& buffer) {
        const auto* block = buffer.start.if_object();
        const auto type = block ? string_or(*block, "type", "") : std::string_view();
        if (type == "tool_use") {
            return bj::object{{"type", "tool_use"},
                              {"id", copied_or_null(*block, "id")},
                              {"name", copied_or_null(*block, "name")},
                              {"input", parsed_input(buffer.json)}};
        }
        if (type == "text") return bj::object{{"type", "text"}, {"text", buffer.text}};
        return buffer.start;
    }

    std::map<std::uint32_t, BlockBuffer> buffers_;
    std::vector<std::uint32_t> order_;
};

}  // namespace

// ---------------------------------------------------------------- request

bj::value translate_request(const bj::value& messages_body) {
    const auto* body = messages_body.if_object();
    // A body that is not an object and a `model` that is absent or not a string all end as null
    // here, so one check rejects them.
    const auto* model = body ? string_member(*body, "model") : nullptr;
    if (!model) throw core::AppError::bad_request("请求 body 缺少 model");

    bj::object out;
    out["model"] = *model;
    // Set whatever the client asked for: the answer is always read as events, and
    // aggregate_message rebuilds a single message from them.
    out["stream"] = true;
    out["store"] = false;
    out["include"] = bj::array{"reasoning.encrypted_content"};
    out["instructions"] = instructions(body->if_contains("system"));
    // Without a `messages` array the request gets no `input` member at all.
    if (const auto* messages = body->if_contains("messages"); messages && messages->is_array()) {
        out["input"] = input_items(messages->get_array());
    }
    if (auto tools = converted_tools(body->if_contains("tools")); !tools.empty()) out["tools"] = std::move(tools);
    if (auto choice = converted_tool_choice(body->if_contains("tool_choice"))) out["tool_choice"] = std::move(*choice);
    // These two pass through as given. Members not named in this function, `max_tokens` among
    // them, are not carried over.
    copy_member(*body, out, "temperature");
    copy_member(*body, out, "top_p");
    return out;
}

// ---------------------------------------------------------------- events

std::optional<ResponsesEvent> parse_responses_event(std::string_view text) {
    std::string_view name;
    std::string data;
    bool has_data = false;
    while (!text.empty()) {
        const auto lf = text.find('\n');
        const auto line = trim_line_end(text.substr(0, lf));
        // An unterminated last line consumes the rest of the text, which ends the loop.
        text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
        if (line.starts_with("event:")) {
            name = core::trim(line.substr(6));
        } else if (line.starts_with("data:")) {
            // Several data lines form one value joined by LF, as the event stream format requires.
            if (has_data) data.push_back('\n');
            data.append(after_data_prefix(line));
            has_data = true;
        }
    }
    if (name.empty()) return std::nullopt;
    try {
        return ResponsesEvent{std::string(name), core::json::parse(data)};
    } catch (const core::json::SyntaxError&) {
        return std::nullopt;
    }
}

std::string_view event_name(const AnthropicStreamEvent& event) { return std::visit(NameOf{}, event); }

// For a content_block_stop with index 2 the data line is {"type":"content_block_stop","index":2}.
// The object is opened here with `type`, FieldWriter adds the remaining fields, each with its own
// leading comma, and the brace is closed here.
std::string encode_sse_frame(const AnthropicStreamEvent& event) {
    const auto name = event_name(event);
    std::string out;
    out.reserve(96 + 2 * name.size());
    out.append("event: ").append(name).append("\ndata: {\"type\":\"").append(name).append("\"");
    std::visit(FieldWriter{out}, event);
    out.append("}\n\n");
    return out;
}

// ---------------------------------------------------------------- translator

void ResponsesStreamTranslator::start_message(const bj::value& data, Events& out) {
    // Only the first call has an effect, so a repeated `response.created` cannot open the client's
    // message twice.
    if (started_) return;
    started_ = true;
    const auto* response = object_member(data, "response");
    const auto* id = response ? string_member(*response, "id") : nullptr;
    message_id_ = id ? std::string_view(*id) : std::string_view("msg_unknown");
    if (const auto model = response ? string_or(*response, "model", "") : ""; !model.empty()) model_ = model;
    // The usage is zero at this point because the backend's figures are taken from the terminal
    // event; message_delta carries them.
    out.emplace_back(message_start{bj::object{{"id", message_id_},
                                              {"type", "message"},
                                              {"role", "assistant"},
                                              {"model", model_},
                                              {"content", bj::array()},
                                              {"stop_reason", nullptr},
                                              {"stop_sequence", nullptr},
                                              {"usage", zero_usage()}}});
}

// With reasoning at output index 0, a message at 1 and a function call at 2, the client sees the
// message as block 0 and the call as block 1. Later events are matched through `blocks_` by the
// upstream index.
void ResponsesStreamTranslator::open_block(std::uint32_t output_index, const bj::value& data, Events& out) {
    const auto* item = object_member(data, "item");
    const auto type = item ? string_or(*item, "type", "") : std::string_view();
    if (type != "function_call" && type != "message") {
        // Reasoning and other items take no block index.
        blocks_[output_index] = {BlockKind::ignored, 0};
        return;
    }
    // Taken only after ignored items have returned, so the client's block indexes have no gaps.
    const auto index = next_index_++;
    if (type == "message") {
        blocks_[output_index] = {BlockKind::text, index};
        out.emplace_back(content_block_start{index, bj::object{{"type", "text"}, {"text", ""}}});
        return;
    }
    blocks_[output_index] = {BlockKind::tool, index};
    // Stays set for the rest of the stream; end_answer uses it to choose `tool_use` as the stop
    // reason.
    has_tool_block_ = true;
    out.emplace_back(content_block_start{index, bj::object{{"type", "tool_use"},
                                                           {"id", string_or(*item, "call_id", "call_unknown")},
                                                           {"name", string_or(*item, "name", "")},
                                                           {"input", bj::object()}}});
}

// A piece is dropped when its output item was never added, is ignored, or is of the other kind, so
// text cannot end up in a tool's arguments.
void ResponsesStreamTranslator::delta(std::uint32_t output_index, BlockKind kind, const bj::value& data,
                                      Events& out) const {
    const auto it = blocks_.find(output_index);
    if (it == blocks_.end() || it->second.kind != kind) return;
    const auto piece = data_string(data, "delta");
    out.emplace_back(content_block_delta{
        it->second.index, kind == BlockKind::text ? bj::object{{"type", "text_delta"}, {"text", piece}}
                                                  : bj::object{{"type", "input_json_delta"}, {"partial_json", piece}}});
}

// Unknown and ignored items yield nothing, so each stop names a block whose start was produced.
void ResponsesStreamTranslator::close_block(std::uint32_t output_index, Events& out) const {
    const auto it = blocks_.find(output_index);
    if (it == blocks_.end() || it->second.kind == BlockKind::ignored) return;
    out.emplace_back(content_block_stop{it->second.index});
}

void ResponsesStreamTranslator::end_answer(const bj::value& data, std::optional<std::string_view> stop_reason,
                                           Events& out) {
    // From here on translate_event and finish_stream return nothing, so this message_stop stays
    // the last event.
    finished_ = true;
    const auto* response = object_member(data, "response");
    const auto* usage = response ? response->if_contains("usage") : nullptr;
    usage_ = usage ? *usage : bj::value(zero_usage());
    // Giving `stop_reason_` a value is what makes completed() true; no other place sets it.
    stop_reason_ = stop_reason ? *stop_reason : stop_reason_for(response, has_tool_block_);
    out.reserve(2);
    out.emplace_back(message_delta{bj::object{{"stop_reason", *stop_reason_}, {"stop_sequence", nullptr}}, *usage_});
    out.emplace_back(message_stop{});
}

// Leaves `finished_` unset, so finish_stream can still close a stream the client has already seen
// open.
void ResponsesStreamTranslator::fail(const bj::value& data) { failure_ = failure_text(object_member(data, "response")); }

// Names not listed here give no events and change no state.
std::vector<AnthropicStreamEvent> translate_event(ResponsesStreamTranslator& t, std::string_view name,
                                                  const bj::value& data) {
    using Kind = ResponsesStreamTranslator::BlockKind;
    std::vector<AnthropicStreamEvent> out;
    // Nothing follows the end of the client's stream, nor a failed attempt.
    if (t.finished_ || t.failure_) return out;
    if (name == "response.created") {
        t.start_message(data, out);
    } else if (name == "response.output_item.added") {
        t.open_block(output_index(data), data, out);
    } else if (name == "response.output_text.delta") {
        t.delta(output_index(data), Kind::text, data, out);
    } else if (name == "response.function_call_arguments.delta") {
        t.delta(output_index(data), Kind::tool, data, out);
    } else if (name == "response.output_item.done") {
        t.close_block(output_index(data), out);
    } else if (name == "response.completed") {
        t.end_answer(data, std::nullopt, out);
    } else if (name == "response.incomplete") {
        // Cut by the output limit, whatever status it carries.
        t.end_answer(data, "max_tokens", out);
    } else if (name == "response.failed") {
        t.fail(data);
    }
    return out;
}

std::vector<AnthropicStreamEvent> finish_stream(ResponsesStreamTranslator& t) {
    std::vector<AnthropicStreamEvent> out;
    // A stream the client never saw start needs no end, and one already ended gets no second
    // message_stop. Calling this again is therefore harmless.
    if (!t.started_ || t.finished_) return out;
    t.finished_ = true;
    // Sent without a message_delta, and `stop_reason_` stays unset, so the closed stream does not
    // count as completed.
    out.emplace_back(message_stop{});
    return out;
}

// ---------------------------------------------------------------- aggregation

bj::value aggregate_message(const ResponsesStreamTranslator& translator, std::span<const AnthropicStreamEvent> events) {
    // Only block starts and deltas matter here; the other events hold nothing the translator does
    // not already keep.
    Blocks blocks;
    for (const auto& event : events) {
        if (const auto* start = std::get_if<content_block_start>(&event)) blocks.start(*start);
        if (const auto* delta = std::get_if<content_block_delta>(&event)) blocks.append(*delta);
    }
    const auto& id = translator.message_id();
    const auto& stop_reason = translator.stop_reason();
    // The id is empty when no message was started, and then a new one is generated.
    return bj::object{{"id", id.empty() ? core::new_uuid() : id},
                      {"type", "message"},
                      {"role", "assistant"},
                      {"model", translator.model()},
                      {"content", blocks.build()},
                      {"stop_reason", stop_reason ? bj::value(*stop_reason) : bj::value(nullptr)},
                      {"stop_sequence", nullptr},
                      {"usage", translator.usage() ? *translator.usage() : bj::value(zero_usage())}};
}

}  // namespace tessary::proxy::transform
