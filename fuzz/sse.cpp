// The relay's event handling: an upstream byte stream cut into chunks by the
// input, split into events, each named, checked for an error and processed
// with or without the virtual model's name.
#include "core/json.hpp"
#include "proxy/sse.hpp"
#include "support.hpp"

#include <fuzzer/FuzzedDataProvider.h>

namespace {

using namespace tessary;
using fuzz::check;

// An error frame is one event named `error`, whatever its message holds.
void check_error_frame(std::string_view message) {
    proxy::EventSplitter splitter;
    splitter.feed(proxy::error_frame(message));
    const auto frame = splitter.next_event();
    check(frame && splitter.empty());
    check(proxy::event_name(*frame) == "error");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    std::optional<std::string> rewrite_name;
    if (input.ConsumeBool()) rewrite_name = input.ConsumeRandomLengthString(32);

    proxy::EventSplitter splitter;
    proxy::Usage usage;
    std::string fed;
    std::string split;  // the events handed out, in order
    while (input.remaining_bytes() > 0) {
        const auto chunk = input.ConsumeRandomLengthString(512);
        fed += chunk;
        splitter.feed(chunk);
        while (auto event = splitter.next_event()) {
            split += *event;
            (void)proxy::event_name(*event);
            if (const auto error = proxy::stream_error_of(*event)) check_error_frame(error->text());
            const std::string original = *event;
            const auto out = proxy::process_event(std::move(*event), rewrite_name, usage);
            // Only a rewrite may change an event's bytes.
            if (!rewrite_name) check(out == original);
        }
    }
    split += splitter.take_rest();
    // The splitter neither loses nor reorders a byte.
    check(split == fed);
    check(splitter.empty());
    try {
        (void)proxy::answer_usage(core::json::parse(fed));
    } catch (const core::json::SyntaxError&) {
    }
    return 0;
}
