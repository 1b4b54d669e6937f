#include "proxy/pipeline.hpp"

#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "http/errors.hpp"
#include "proxy/overloaded.hpp"
#include "proxy/sse.hpp"
#include "proxy/sse_relay.hpp"
#include "proxy/upstream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>


namespace tessary::proxy {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

const core::log::Logger log{"tessary_lib::proxy::pipeline"};
const core::log::Logger handler_log{"tessary_lib::proxy::handler"};

struct DispatchContext {
    const app::AppState& state;
    MessagesRequest& request;
    virtual_model::Resolution resolution;
    std::string virtual_model;
    std::string dispatch_id = core::new_uuid();
    Clock::time_point started = Clock::now();
    std::uint32_t retry_count = 0;
    bool debug = false;
    std::string client_dump{};
    subscription::HealthContext health{};
};

// What one attempt needs of its subscription, copied once.
struct AttemptTarget {
    subscription::SubscriptionPtr record;
    subscription::Subscription snapshot;
    std::string attempt_id = core::new_uuid();
    std::string real_model;
};

enum class AttemptEnd { Answer, FailOver, Skip };

std::uint64_t elapsed_ms(Clock::time_point from) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

observability::RequestLogRecord base_row(const DispatchContext& d, const AttemptTarget& t) {
    observability::RequestLogRecord row;
    row.id = t.attempt_id;
    row.timestamp = core::now_unix_ms();
    row.virtual_model_name = d.virtual_model;
    row.subscription_id = t.snapshot.id;
    row.provider_id = t.snapshot.provider_id;
    row.endpoint_id = t.snapshot.endpoint_id;
    row.real_model_name = t.real_model;
    row.retry_count = d.retry_count;
    row.total_latency_ms = elapsed_ms(d.started);
    return row;
}

void emit_attempt_event(const DispatchContext& d, const AttemptTarget& t, bool ok, std::string suffix) {
    std::string summary = fmt::format("{} · {} · {}", d.virtual_model, t.snapshot.display_name, t.real_model);
    summary += suffix;
    d.state.events_tx.emit({.id = core::new_uuid(),
                            .timestamp = core::now_unix_ms(),
                            .kind = observability::EventKind::Request,
                            .severity = ok ? observability::Severity::Info : observability::Severity::Error,
                            .subscription_id = t.snapshot.id,
                            .request_id = t.attempt_id,
                            .summary = std::move(summary),
                            .payload = std::nullopt});
}

void dump(const DispatchContext& d, const AttemptTarget& t, observability::DumpKind kind, std::string body) {
    d.state.body_dump_tx.submit(
        {.body = std::move(body), .time = std::chrono::system_clock::now(), .id = t.attempt_id, .kind = kind});
}

asio::awaitable<void> report(const DispatchContext& d, const AttemptTarget& t, subscription::SubscriptionEvent e) {
    try {
        co_await subscription::apply_event(d.health, t.record, e);
    } catch (const std::exception& error) {
        log.warn("health report failed", core::log::kv("sub_id", t.snapshot.id), core::log::kv("e", error.what()));
    }
}

http::Response stream_answer(const DispatchContext& d, const AttemptTarget& t, Streaming& s,
                             const asio::any_io_executor& ex) {
    auto [response, writer] = http::Response::streaming(200, ex);
    for (const auto* name : {"content-type", "cache-control"}) {
        if (const auto v = s.headers.get(name)) response.headers.set(name, std::string(*v));
    }
    if (!response.headers.contains("content-type")) response.headers.set("content-type", "text/event-stream");
    RelayContext relay{.upstream = std::move(s.body),
                       .client = std::move(writer),
                       .attempt_id = t.attempt_id,
                       .subscription = t.record,
                       .subscription_id = t.snapshot.id,
                       .virtual_model = d.virtual_model,
                       .provider_id = t.snapshot.provider_id,
                       .endpoint_id = t.snapshot.endpoint_id,
                       .display_name = t.snapshot.display_name,
                       .real_model = t.real_model,
                       .rewrite_name = d.resolution.pass_through ? std::nullopt
                                                                 : std::optional<std::string>(d.virtual_model),
                       .started = d.started,
                       .retry_count = d.retry_count,
                       .request_log = d.state.request_log_tx,
                       .events = d.state.events_tx,
                       .body_dump = d.debug ? std::optional(d.state.body_dump_tx) : std::nullopt,
                       .health = d.health};
    asio::co_spawn(ex, sse_relay(std::move(relay)), asio::detached);
    return std::move(response);
}

http::Response complete_answer(const DispatchContext& d, Complete& c, bool rewrite) {
    if (rewrite && c.body.is_object()) {
        if (auto* model = c.body.as_object().if_contains("model")) *model = d.virtual_model;
    }
    http::Response response = http::Response::json_text(c.status, core::json::to_string(c.body));
    if (const auto type = c.headers.get("content-type")) response.headers.set("content-type", std::string(*type));
    return response;
}

observability::RequestLogRecord complete_row(const DispatchContext& d, const AttemptTarget& t,
                                             const UpstreamOutcome& outcome, const Complete& c) {
    auto row = base_row(d, t);
    row.is_streaming = false;
    row.status = is_success(outcome) ? observability::RequestStatus::Success : observability::RequestStatus::Error;
    row.http_status = static_cast<std::uint16_t>(c.status);
    if (const auto* body = c.body.if_object(); body && body->contains("usage") && body->at("usage").is_object()) {
        const auto& usage = body->at("usage").as_object();
        row.input_tokens = usage_counter(usage, "input_tokens");
        row.output_tokens = usage_counter(usage, "output_tokens");
        row.cache_creation_tokens = usage_counter(usage, "cache_creation_input_tokens");
        row.cache_read_tokens = usage_counter(usage, "cache_read_input_tokens");
    }
    row.response_model_name = response_model(outcome);
    row.error_message = error_message(outcome);
    row.upstream_response_body = logged_response_body(outcome);
    return row;
}

// The ChatGPT attempt plugs in here; until it exists such a candidate fails over.
AttemptEnd chatgpt_attempt(const DispatchContext& d, const AttemptTarget& t) {
    auto row = base_row(d, t);
    row.is_streaming = d.request.stream;
    row.status = observability::RequestStatus::Error;
    row.error_message = "ChatGPT 订阅暂不支持, 已切换下一个候选";
    emit_attempt_event(d, t, false, " " + *row.error_message);
    d.state.request_log_tx.submit(std::move(row));
    return AttemptEnd::FailOver;
}

asio::awaitable<AttemptEnd> attempt(DispatchContext& d, const std::string& id, std::optional<http::Response>& answer) {
    AttemptTarget t;
    t.record = d.state.subscription_runtime->get(id);
    if (!t.record) co_return AttemptEnd::Skip;
    t.snapshot = t.record->snapshot();
    t.real_model = virtual_model::upstream_model(d.resolution, d.request.model, t.snapshot.model_slots);
    if (t.snapshot.auth_type == subscription::AuthType::ChatgptOauth) co_return chatgpt_attempt(d, t);

    const auto target = upstream_target(t.snapshot);
    std::string body = build_upstream_body(
        d.request.body, d.resolution.pass_through ? std::nullopt : std::optional<std::string_view>(t.real_model));
    if (d.debug) {
        dump(d, t, observability::DumpKind::ClientRequest, d.client_dump);
        dump(d, t, observability::DumpKind::UpstreamRequest, body);
    }
    UpstreamRequest request{.url = target.url,
                            .headers = build_upstream_headers(target, d.request.headers),
                            .body = std::move(body),
                            .stream = d.request.stream};
    log.info("forwarding to upstream", core::log::kv("dispatch_id", d.dispatch_id),
             core::log::kv("attempt_id", t.attempt_id), core::log::kv("sub_id", t.snapshot.id),
             core::log::kv("display_name", t.snapshot.display_name), core::log::kv("real_model", t.real_model),
             core::log::kv("url", target.url));
    auto outcome = co_await send_upstream(*d.state.http.upstream, std::move(request));
    const auto verdict = classify(outcome);

    if (auto* s = std::get_if<Streaming>(&outcome)) {
        co_await report(d, t, verdict.event);
        answer = stream_answer(d, t, *s, co_await asio::this_coro::executor);
        co_return AttemptEnd::Answer;
    }
    if (auto* c = std::get_if<Complete>(&outcome)) {
        if (d.debug) dump(d, t, observability::DumpKind::UpstreamResponse, c->raw ? *c->raw : core::json::to_string(c->body));
        co_await report(d, t, verdict.event);
        auto row = complete_row(d, t, outcome, *c);
        const bool ok = is_success(outcome);
        emit_attempt_event(d, t, ok, ok ? std::string() : fmt::format(" HTTP {}", c->status));
        d.state.request_log_tx.submit(std::move(row));
        if (verdict.verdict == AttemptVerdict::FailOver) co_return AttemptEnd::FailOver;
        answer = complete_answer(d, *c, verdict.verdict == AttemptVerdict::Success && !d.resolution.pass_through);
        co_return AttemptEnd::Answer;
    }
    const auto& failure = std::get<NetworkError>(outcome);
    log.warn("upstream network error", core::log::kv("e", failure.error.message));
    co_await report(d, t, verdict.event);
    auto row = base_row(d, t);
    row.is_streaming = d.request.stream;
    row.status = observability::RequestStatus::Error;
    row.error_message = error_message(outcome);
    emit_attempt_event(d, t, false, " " + row.error_message.value_or(""));
    d.state.request_log_tx.submit(std::move(row));
    co_return AttemptEnd::FailOver;
}

void emit_exhausted(const DispatchContext& d, const std::vector<std::string>& details) {
    boost::json::array candidates;
    for (const auto& line : details) candidates.emplace_back(line);
    boost::json::object payload;
    payload["virtual_model"] = d.virtual_model;
    payload["dispatch_id"] = d.dispatch_id;
    payload["candidates"] = std::move(candidates);
    d.state.events_tx.emit({.id = core::new_uuid(),
                            .timestamp = core::now_unix_ms(),
                            .kind = observability::EventKind::SystemError,
                            .severity = observability::Severity::Error,
                            .subscription_id = std::nullopt,
                            .request_id = std::nullopt,
                            .summary = "虚拟模型 " + d.virtual_model + " 全部候选不可用",
                            .payload = boost::json::value(std::move(payload))});
}

asio::awaitable<http::Response> run_dispatch(const app::AppState& state, std::unique_ptr<MessagesRequest> request) {
    const auto resolution = virtual_model::resolve_virtual_model(request->model);
    auto selection =
        virtual_model::select_candidates(*state.virtual_model_bindings_cache, *state.subscription_runtime,
                                         resolution.virtual_model);
    if (auto* none = std::get_if<virtual_model::Unavailable>(&selection)) {
        co_return overloaded_response(resolution.virtual_model, none->details);
    }
    const auto candidates = std::get<std::vector<std::string>>(std::move(selection));
    const auto executor = co_await asio::this_coro::executor;
    DispatchContext d{.state = state,
                      .request = *request,
                      .resolution = resolution,
                      .virtual_model = std::string(virtual_model::name(resolution.virtual_model))};
    d.health = subscription::HealthContext{state.db, state.events_tx, executor};
    d.debug = state.settings->snapshot()->debug_mode;
    if (d.debug) d.client_dump = core::json::to_string(request->body);

    for (const auto& id : candidates) {
        std::optional<http::Response> answer;
        const auto end = co_await attempt(d, id, answer);
        if (end == AttemptEnd::Answer) co_return std::move(*answer);
        if (end == AttemptEnd::FailOver) ++d.retry_count;
    }
    const auto details = virtual_model::unavailable_details(*state.virtual_model_bindings_cache,
                                                            *state.subscription_runtime, resolution.virtual_model);
    emit_exhausted(d, details);
    co_return overloaded_response(resolution.virtual_model, details);
}

}  // namespace

asio::awaitable<http::Response> dispatch(const app::AppState& state, MessagesRequest request) {
    return run_dispatch(state, std::make_unique<MessagesRequest>(std::move(request)));
}

http::Handler messages_handler(app::AppState state) {
    return [state = std::move(state)](http::Request& req) -> asio::awaitable<http::Response> {
        auto intake = read_messages_request(req);
        if (auto* refused = std::get_if<http::Response>(&intake)) co_return std::move(*refused);
        auto& accepted = std::get<MessagesRequest>(intake);
        handler_log.info("proxy received request", core::log::kv("model", accepted.model),
                         core::log::kv("is_streaming", accepted.stream));
        std::optional<core::AppError> failure;
        try {
            co_return co_await dispatch(state, std::move(accepted));
        } catch (const core::AppError& e) {
            failure = e;
        }
        handler_log.error("pipeline dispatch failed", core::log::kv("e", failure->message()));
        co_return http::anthropic_error_response(http::status::internal_server_error, "api_error", failure->message());
    };
}

}  // namespace tessary::proxy
