// The ChatGPT translation: a Messages body to a Responses body, and an
// upstream Responses stream (cut into chunks by the input) to Anthropic
// events, framed and aggregated as the dispatcher does it.
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "proxy/sse.hpp"
#include "proxy/transform/openai_responses.hpp"
#include "support.hpp"

#include <fuzzer/FuzzedDataProvider.h>

namespace {

using namespace tessary;
using fuzz::check;
namespace transform = proxy::transform;

// Feeds arbitrary input to one of two translations, chosen by the first bool drawn from it. A
// request body is parsed, translated and written out; a stream is split into events that pass
// through one stateful translator, and what it produces is checked frame by frame and then
// aggregated. An exception not caught here ends the run as a finding.
void translate_body(std::string_view text) {
    boost::json::value body;
    try {
        body = core::json::parse(text);
    } catch (const core::json::SyntaxError&) {
        return;
    }
    try {
        (void)core::json::to_string(transform::translate_request(body));
    } catch (const core::AppError& e) {
        check(e.kind() == core::AppError::Kind::BadRequest);
    }
}

// Each frame is one whole event under its own name.
void check_frame(const transform::AnthropicStreamEvent& event) {
    proxy::EventSplitter splitter;
    splitter.feed(transform::encode_sse_frame(event));
    const auto frame = splitter.next_event();
    check(frame && splitter.empty());
    check(proxy::event_name(*frame) == transform::event_name(event));
}

void translate_stream(FuzzedDataProvider& input) {
    proxy::EventSplitter splitter;
    transform::ResponsesStreamTranslator translator;
    std::vector<transform::AnthropicStreamEvent> produced;
    // Lives for the whole stream, since translation carries state from event to event.
    while (input.remaining_bytes() > 0) {
        splitter.feed(input.ConsumeRandomLengthString(512));
        while (auto event = splitter.next_event()) {
            std::string_view text = *event;
            // Drops the event's last two bytes before parsing, so the event must hold at least
            // two.
            text.remove_suffix(2);
            // parse_responses_event() is only given valid UTF-8; other events are skipped and the
            // stream goes on.
            if (!core::is_valid_utf8(text)) continue;
            const auto parsed = transform::parse_responses_event(text);
            if (!parsed) continue;
            for (auto& e : transform::translate_event(translator, parsed->name, parsed->data)) {
                produced.push_back(std::move(e));
            }
        }
    }
    // Called once, after the last event, so its closing events are also framed and aggregated.
    for (auto& e : transform::finish_stream(translator)) produced.push_back(std::move(e));
    for (const auto& e : produced) check_frame(e);
    // A stream cut short may be neither, but never both.
    check(!(translator.completed() && translator.failed()));
    (void)core::json::to_string(transform::aggregate_message(translator, produced));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    if (input.ConsumeBool()) {
        translate_body(input.ConsumeRemainingBytesAsString());
    } else {
        translate_stream(input);
    }
    return 0;
}
