#include "proxy/sse_relay.hpp"

#include "core/error.hpp"
#include "core/log.hpp"
#include "proxy/sse.hpp"

#include <boost/asio/co_spawn.hpp>

namespace tessary::proxy {
namespace {

const core::log::Logger log{"tessary_lib::proxy::sse"};

// What the relay has seen so far; kept outside the relay loop so that a
// failure can still finish the attempt with it.
struct RelayState {
    EventSplitter splitter;
    Usage usage;
    std::optional<Clock::time_point> first_byte;
    std::string full_copy;         // debug mode only
    bool delivered = false;        // an event reached the client
    bool client_finished = false;  // the last chunk went out
};

StreamEnd stream_end(RelayState& s, std::optional<std::string> error, bool upstream_fault) {
    return StreamEnd{.usage = std::move(s.usage),
                     .first_byte = s.first_byte,
                     .error = std::move(error),
                     .upstream_fault = upstream_fault,
                     .dump = std::move(s.full_copy)};
}

// Continues where the opening stopped.
RelayState state_after(StreamOpening& opening) {
    RelayState s;
    s.splitter = std::move(opening.splitter);
    s.first_byte = opening.first_byte;
    s.full_copy = std::move(opening.copy);
    return s;
}

// Processes `event` into `out`, the next write to the client.
void add_event(RelayContext& c, RelayState& s, std::string& event, std::string& out, bool& any) {
    out += c.process(std::move(event), s.usage);
    any = true;
}

// The complete events read so far, processed, as one write: they arrived
// together, and a write per event costs a system call per event. False
// when the client is gone.
boost::asio::awaitable<bool> deliver_ready(RelayContext& c, RelayState& s, std::string out = {}, bool any = false) {
    while (auto event = s.splitter.next_event()) add_event(c, s, *event, out, any);
    if (!any) co_return true;
    if (!co_await c.client.write(std::move(out))) {
        log.warn("client 接收方已关闭, 终止流式任务以释放上游连接", core::log::kv("e", "client body channel closed"));
        co_return false;
    }
    s.delivered = true;
    co_return true;
}

// Relays the opening, then events until the upstream ends; false when the
// client is gone.
boost::asio::awaitable<bool> relay_events(RelayContext& c, RelayState& s) {
    std::string opening;
    bool any = false;
    for (auto& event : c.opening.events) add_event(c, s, event, opening, any);
    auto delivering = deliver_ready(c, s, std::move(opening), any);
    if (!co_await std::move(delivering)) co_return false;
    const bool keep_copy = c.attempt.debug();
    for (;;) {
        auto chunk = co_await next_event_bytes(c.upstream, s.splitter);
        if (!chunk) break;
        if (!s.first_byte) s.first_byte = Clock::now();
        if (keep_copy) s.full_copy += *chunk;
        auto delivering_read = deliver_ready(c, s);  // named: GCC 12 and the default argument
        if (!co_await std::move(delivering_read)) co_return false;
    }
    co_return true;
}

// Ends the client's stream with an error event (and the end marker once
// events went out).
boost::asio::awaitable<void> end_with_error(RelayContext& c, RelayState& s, std::string_view message) {
    std::string frame = error_frame(message);
    co_await c.client.write(std::move(frame));
    if (s.delivered) {
        std::string done(done_frame);
        co_await c.client.write(std::move(done));
    }
    co_await c.client.finish();
    s.client_finished = true;
}

boost::asio::awaitable<void> relay(RelayContext& c, RelayState& s) {
    if (!co_await relay_events(c, s)) co_return;  // dropping the context closes the upstream

    if (const auto& error = c.upstream.error()) {
        log.warn("upstream stream error", core::log::kv("e", error->message));
        co_await end_with_error(c, s, error->message);
        AttemptEnd end = stream_end(s, error->message, true);
        co_await c.attempt.finish(std::move(end));
        co_return;
    }
    std::string rest = s.splitter.take_rest();
    if (!rest.empty()) co_await c.client.write(std::move(rest));
    co_await c.client.finish();
    s.client_finished = true;
    AttemptEnd end = stream_end(s, std::nullopt, false);
    co_await c.attempt.finish(std::move(end));
}

// A failure inside the relay is ours, not the upstream's: the client's
// stream and the attempt's row still end, and the subscription's health is
// left alone.
boost::asio::awaitable<void> recover(RelayContext& c, RelayState& s, const std::string& cause) {
    log.error("relay task failed", core::log::kv("dispatch_id", c.attempt.dispatch().dispatch_id),
              core::log::kv("attempt_id", c.attempt.id()), core::log::kv("e", cause));
    try {
        if (!s.client_finished) co_await end_with_error(c, s, cause);
    } catch (const std::exception& e) {
        log.warn("relay could not end the client stream", core::log::kv("e", e.what()));
    }
    AttemptEnd end = stream_end(s, cause, false);
    co_await c.attempt.finish(std::move(end));
}

boost::asio::awaitable<void> run_relay(std::unique_ptr<RelayContext> context) {
    RelayContext& c = *context;
    RelayState state = state_after(c.opening);
    std::string failure;
    try {
        co_await relay(c, state);
        co_return;
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown error";
    }
    co_await recover(c, state, failure);
}

}  // namespace

// The context moves to the heap before any coroutine frame exists: GCC 12
// mishandles large by-value coroutine parameters.
boost::asio::awaitable<void> sse_relay(RelayContext context) {
    return run_relay(std::make_unique<RelayContext>(std::move(context)));
}

void spawn_sse_relay(const boost::asio::any_io_executor& ex, RelayContext context) {
    // Whatever still escapes is logged, never dropped silently.
    boost::asio::co_spawn(ex, sse_relay(std::move(context)), [](std::exception_ptr error) {
        if (error) log.error("relay task failed", core::log::kv("e", core::to_app_error(error).message()));
    });
}

}  // namespace tessary::proxy
