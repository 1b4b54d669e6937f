/*
 * Pulls chunks from the upstream body until one event that is not held is complete, keeping the
 * events in arrival order. The splitter is returned with them, so bytes already read past that
 * event stay available to whoever continues the stream.
 */
#include "proxy/stream_opening.hpp"

namespace tessary::proxy {
namespace {

bool is_held(std::string_view event) {
    const auto name = event_name(event);
    return name == "message_start" || name == "ping";
}

// True once the opening is decided: an event other than a held one arrived.
bool take_events(StreamOpening& opening) {
    while (auto event = opening.splitter.next_event()) {
        const bool held = is_held(*event);
        if (!held) opening.error = stream_error_of(*event);
        opening.events.push_back(std::move(*event));
        if (!held) return true;
    }
    // No complete event is left; the next chunk goes on with the same splitter.
    return false;
}

}  // namespace

boost::asio::awaitable<StreamOpening> read_stream_opening(http::ClientBody& body, bool keep_copy) {
    StreamOpening opening;
    for (;;) {
        auto chunk = co_await next_event_bytes(body, opening.splitter);
        if (!chunk) break;
        // Taken at the first chunk, even one that completes no event.
        if (!opening.first_byte) opening.first_byte = Clock::now();
        if (keep_copy) opening.copy += *chunk;
        if (take_events(opening)) co_return opening;
    }
    opening.broken = body.error();
    co_return opening;
}

subscription::SubscriptionEvent opening_error_health(const StreamError& error) {
    return subscription::SubscriptionEvent::http(error.type == "overloaded_error" ? 529 : 500);
}

}  // namespace tessary::proxy
