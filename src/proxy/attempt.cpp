#include "proxy/attempt.hpp"

#include "core/ids.hpp"
#include "core/log.hpp"
#include "proxy/messages.hpp"

namespace tessary::proxy {
namespace {

const core::log::Logger log{"tessary_lib::proxy::pipeline"};

std::uint64_t elapsed_ms(Clock::time_point from, Clock::time_point to) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void take_usage(observability::RequestLogRecord& row, const Usage& usage) {
    row.input_tokens = usage.input_tokens;
    row.output_tokens = usage.output_tokens;
    row.cache_creation_tokens = usage.cache_creation_tokens;
    row.cache_read_tokens = usage.cache_read_tokens;
    row.response_model_name = usage.response_model;
}

// The fields that depend on how the attempt ended.
struct EndFields {
    observability::RequestLogRecord& row;
    Clock::time_point started;
    bool client_streaming;

    void operator()(const CompleteEnd& e) const {
        row.is_streaming = false;
        row.http_status = static_cast<std::uint16_t>(e.status);
        take_usage(row, e.usage);
        if (!http::is_2xx(e.status)) {
            row.status = observability::RequestStatus::Error;
            row.error_message = messages::http_status_error(e.status);
            row.upstream_response_body = e.logged_body;
        }
    }
    void operator()(const FailedEnd& e) const {
        row.is_streaming = client_streaming;
        row.status = observability::RequestStatus::Error;
        row.error_message = e.error;
    }
    void operator()(const CodexEnd& e) const {
        row.is_streaming = client_streaming;
        row.http_status = e.http_status ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(*e.http_status))
                                        : std::nullopt;
        row.total_latency_ms = elapsed_ms(e.started, Clock::now());
        take_usage(row, e.usage);
        if (e.error) {
            row.status = observability::RequestStatus::Error;
            row.error_message = e.error;
            row.upstream_response_body = e.logged_body;
        }
    }
    void operator()(const StreamEnd& e) const {
        row.is_streaming = true;
        row.http_status = 200;
        take_usage(row, e.usage);
        if (e.first_byte) row.ttft_ms = elapsed_ms(started, *e.first_byte);
        if (e.error) {
            row.status = observability::RequestStatus::Error;
            row.error_message = messages::stream_broken(*e.error);
        }
    }
};

std::optional<subscription::SubscriptionEvent> health_of(const AttemptEnd& end) {
    if (const auto* c = std::get_if<CompleteEnd>(&end)) return c->health;
    if (const auto* f = std::get_if<FailedEnd>(&end)) return f->health;
    if (const auto* x = std::get_if<CodexEnd>(&end)) return x->health;
    const auto& s = std::get<StreamEnd>(end);
    if (s.upstream_fault) return subscription::SubscriptionEvent::of(subscription::EventKind::NetworkError);
    return std::nullopt;
}

std::string* dump_of(AttemptEnd& end) {
    if (auto* c = std::get_if<CompleteEnd>(&end)) return &c->dump;
    if (auto* s = std::get_if<StreamEnd>(&end)) return &s->dump;
    return nullptr;
}

// "<virtual model> · <subscription> · <model>" and how it ended; a ChatGPT
// failure names OAuth instead of the model.
std::string summary_of(const AttemptEnd& end, const std::optional<std::string>& error, std::string_view virtual_model,
                       std::string_view display_name, std::string_view real_model) {
    if (std::holds_alternative<CodexEnd>(end) && error) {
        return messages::oauth_failure_summary(virtual_model, display_name, *error);
    }
    auto summary = messages::attempt_summary(virtual_model, display_name, real_model);
    if (std::holds_alternative<CodexEnd>(end)) return summary;
    if (error) {
        summary += ' ';
        summary += *error;
    } else if (std::holds_alternative<StreamEnd>(end)) {
        summary += messages::streamed_suffix;
    }
    return summary;
}

}  // namespace

Attempt::Attempt(std::shared_ptr<const DispatchInfo> dispatch, AttemptSinks sinks,
                 subscription::SubscriptionPtr record, subscription::Subscription snapshot, std::string real_model,
                 std::uint32_t retry_count)
    : dispatch_(std::move(dispatch)),
      sinks_(std::move(sinks)),
      record_(std::move(record)),
      snapshot_(std::move(snapshot)),
      id_(core::new_uuid()),
      real_model_(std::move(real_model)),
      retry_count_(retry_count) {}

void Attempt::dump(observability::DumpKind kind, std::string_view body) const {
    if (!debug()) return;
    sinks_.body_dump.submit(
        {.body = std::string(body), .time = std::chrono::system_clock::now(), .id = id_, .kind = kind});
}

boost::asio::awaitable<void> Attempt::report(subscription::SubscriptionEvent event) const {
    try {
        co_await subscription::apply_event(sinks_.health, record_, event);
    } catch (const std::exception& error) {
        log.warn("health report failed", core::log::kv("sub_id", snapshot_.id), core::log::kv("e", error.what()));
    }
}

// Not a coroutine itself: the end moves to the heap before any frame exists
// (GCC 12 mishandles large by-value coroutine parameters).
boost::asio::awaitable<void> Attempt::finish(AttemptEnd end) {
    return finish_owned(std::make_unique<AttemptEnd>(std::move(end)));
}

boost::asio::awaitable<void> Attempt::finish_owned(std::unique_ptr<AttemptEnd> owned) {
    if (finished_) co_return;
    finished_ = true;
    AttemptEnd& end = *owned;
    if (const auto* body = dump_of(end); body && debug()) dump(observability::DumpKind::UpstreamResponse, *body);
    if (const auto health = health_of(end)) co_await report(*health);
    auto row = row_of(end);
    sinks_.events.emit(event_of(row, end));
    sinks_.request_log.submit(std::move(row));
}

observability::RequestLogRecord Attempt::row_of(const AttemptEnd& end) const {
    observability::RequestLogRecord row;
    row.id = id_;
    row.timestamp = core::now_unix_ms();
    row.virtual_model_name = dispatch_->virtual_model;
    row.subscription_id = snapshot_.id;
    row.provider_id = snapshot_.provider_id;
    row.endpoint_id = snapshot_.endpoint_id;
    row.real_model_name = real_model_;
    row.retry_count = retry_count_;
    row.status = observability::RequestStatus::Success;
    row.total_latency_ms = elapsed_ms(dispatch_->started, Clock::now());
    std::visit(EndFields{row, dispatch_->started, dispatch_->streaming}, end);
    return row;
}

observability::EventRecord Attempt::event_of(const observability::RequestLogRecord& row, const AttemptEnd& end) const {
    auto summary = summary_of(end, row.error_message, dispatch_->virtual_model, snapshot_.display_name, real_model_);
    return observability::EventRecord{
        .id = core::new_uuid(),
        .timestamp = core::now_unix_ms(),
        .kind = observability::EventKind::Request,
        .severity = row.error_message ? observability::Severity::Error : observability::Severity::Info,
        .subscription_id = snapshot_.id,
        .request_id = id_,
        .summary = std::move(summary),
        .payload = std::nullopt,
    };
}

}  // namespace tessary::proxy
