#include "proxy/sse_relay.hpp"

#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "proxy/sse.hpp"

#include <fmt/format.h>

namespace tessary::proxy {
namespace {

const core::log::Logger log{"tessary_lib::proxy::sse"};

using Clock = std::chrono::steady_clock;

std::uint64_t elapsed_ms(Clock::time_point from, Clock::time_point to) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

struct RelayOutcome {
    StreamUsage usage;
    std::optional<Clock::time_point> first_chunk_at;
    std::optional<std::string> stream_error;
    std::string full_copy;
};

observability::RequestLogRecord build_row(const RelayContext& c, const RelayOutcome& o) {
    observability::RequestLogRecord row;
    row.id = c.attempt_id;
    row.timestamp = core::now_unix_ms();
    row.virtual_model_name = c.virtual_model;
    row.subscription_id = c.subscription_id;
    row.provider_id = c.provider_id;
    row.endpoint_id = c.endpoint_id;
    row.real_model_name = c.real_model;
    row.response_model_name = o.usage.response_model;
    row.is_streaming = true;
    row.status = o.stream_error ? observability::RequestStatus::Error : observability::RequestStatus::Success;
    row.http_status = 200;
    if (o.first_chunk_at) row.ttft_ms = elapsed_ms(c.started, *o.first_chunk_at);
    row.total_latency_ms = elapsed_ms(c.started, Clock::now());
    row.input_tokens = o.usage.input_tokens;
    row.output_tokens = o.usage.output_tokens;
    row.cache_creation_tokens = o.usage.cache_creation_tokens;
    row.cache_read_tokens = o.usage.cache_read_tokens;
    row.retry_count = c.retry_count;
    if (o.stream_error) row.error_message = "流式中断: " + *o.stream_error;
    return row;
}

observability::EventRecord build_event(const RelayContext& c, const observability::RequestLogRecord& row) {
    const std::string head = fmt::format("{} · {} · {}", c.virtual_model, c.display_name, c.real_model);
    const bool failed = row.error_message.has_value();
    return observability::EventRecord{
        .id = core::new_uuid(),
        .timestamp = core::now_unix_ms(),
        .kind = observability::EventKind::Request,
        .severity = failed ? observability::Severity::Error : observability::Severity::Info,
        .subscription_id = c.subscription_id,
        .request_id = c.attempt_id,
        .summary = failed ? head + " " + *row.error_message : head + " (SSE)",
        .payload = std::nullopt,
    };
}

// Relays events until the upstream ends; false when the client is gone.
boost::asio::awaitable<bool> relay_events(RelayContext& c, EventSplitter& splitter, RelayOutcome& o) {
    bool delivered = false;
    while (auto chunk = co_await c.upstream.next()) {
        if (!o.first_chunk_at) o.first_chunk_at = Clock::now();
        if (c.body_dump) o.full_copy += *chunk;
        splitter.feed(*chunk);
        while (auto event = splitter.next_event()) {
            std::string out = process_event(std::move(*event), c.rewrite_name, o.usage);
            if (!co_await c.client.write(std::move(out))) {
                log.warn("client 接收方已关闭, 终止流式任务以释放上游连接",
                         core::log::kv("e", "client body channel closed"));
                co_return false;
            }
            delivered = true;
        }
    }
    if (const auto& error = c.upstream.error()) {
        log.warn("upstream stream error", core::log::kv("e", error->message));
        o.stream_error = error->message;
        std::string frame = error_frame(error->message);
        co_await c.client.write(std::move(frame));
        if (delivered) co_await c.client.write(std::string(done_frame));
    }
    co_return true;
}

boost::asio::awaitable<void> run_relay(std::unique_ptr<RelayContext> context) {
    RelayContext& c = *context;
    EventSplitter splitter;
    RelayOutcome outcome;
    if (!co_await relay_events(c, splitter, outcome)) co_return;  // dropping `c` closes the upstream

    std::string rest = splitter.take_rest();
    if (!rest.empty()) co_await c.client.write(std::move(rest));
    co_await c.client.finish();

    if (c.body_dump) {
        observability::BodyDump dump{.body = std::move(outcome.full_copy),
                                     .time = std::chrono::system_clock::now(),
                                     .id = c.attempt_id,
                                     .kind = observability::DumpKind::UpstreamResponse};
        c.body_dump->submit(std::move(dump));
    }
    if (outcome.stream_error) {
        try {
            const auto event = subscription::SubscriptionEvent::of(subscription::EventKind::NetworkError);
            co_await subscription::apply_event(c.health, c.subscription, event);
        } catch (const std::exception& e) {
            log.warn("health report failed", core::log::kv("e", e.what()));
        }
    }
    auto row = build_row(c, outcome);
    c.events.emit(build_event(c, row));
    c.request_log.submit(std::move(row));
}

}  // namespace

// The context moves to the heap before any coroutine frame exists: GCC 12
// mishandles large by-value coroutine parameters.
boost::asio::awaitable<void> sse_relay(RelayContext context) {
    return run_relay(std::make_unique<RelayContext>(std::move(context)));
}

}  // namespace tessary::proxy
