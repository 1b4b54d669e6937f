#include "proxy/pipeline.hpp"

#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "http/errors.hpp"
#include "proxy/attempt.hpp"
#include "proxy/messages.hpp"
#include "proxy/oauth_dispatch.hpp"
#include "proxy/overloaded.hpp"
#include "proxy/sse.hpp"
#include "proxy/sse_relay.hpp"
#include "proxy/stream_opening.hpp"
#include "proxy/upstream.hpp"

#include <boost/asio/this_coro.hpp>

namespace tessary::proxy {
namespace {

namespace asio = boost::asio;

const core::log::Logger log{"tessary_lib::proxy::pipeline"};
const core::log::Logger handler_log{"tessary_lib::proxy::handler"};

// One client request on its way through the candidates.
struct Dispatch {
    const app::AppState& state;
    MessagesRequest& request;
    virtual_model::Resolution resolution;
    std::shared_ptr<const DispatchInfo> info;
    AttemptSinks sinks;
    std::string client_dump{};  // debug mode only
    std::uint32_t retry_count = 0;

    const std::string& virtual_model() const { return info->virtual_model; }
    // The name shown to the client instead of the upstream's model; none with pass-through.
    std::optional<std::string> rewrite_name() const {
        if (resolution.pass_through) return std::nullopt;
        return info->virtual_model;
    }
};

http::Response stream_answer(const Dispatch& d, Attempt attempt, Streaming& s, StreamOpening opening,
                             const asio::any_io_executor& ex) {
    auto [response, writer] = http::Response::streaming(200, ex);
    for (const auto* name : {"content-type", "cache-control"}) {
        if (const auto v = s.headers.get(name)) response.headers.set(name, std::string(*v));
    }
    if (!response.headers.contains("content-type")) response.headers.set("content-type", "text/event-stream");
    RelayContext relay{.upstream = std::move(s.body),
                       .client = std::move(writer),
                       .attempt = std::move(attempt),
                       .process = [rewrite = d.rewrite_name()](std::string event, Usage& usage) {
                           return process_event(std::move(event), rewrite, usage);
                       },
                       .opening = std::move(opening)};
    spawn_sse_relay(ex, std::move(relay));
    return std::move(response);
}

http::Response complete_answer(const Dispatch& d, Complete& c, bool rewrite) {
    if (rewrite && c.body.is_object()) {
        if (auto* model = c.body.as_object().if_contains("model")) *model = d.virtual_model();
    }
    http::Response response = http::Response::json_text(c.status, core::json::to_string(c.body));
    if (const auto type = c.headers.get("content-type")) response.headers.set("content-type", std::string(*type));
    return response;
}

// Nothing reached the client yet: an error event or a break before any
// content fails over like an error answer would.
std::optional<AttemptEnd> failed_opening(const StreamOpening& opening) {
    if (opening.error) {
        log.warn("upstream stream opened with an error", core::log::kv("e", opening.error->text()));
        return AttemptEnd(FailedEnd{.error = opening.error->text(), .health = opening_error_health(*opening.error)});
    }
    if (opening.broken) {
        log.warn("upstream stream broke off before any content", core::log::kv("e", opening.broken->message));
        return AttemptEnd(FailedEnd{.error = messages::stream_broken(opening.broken->message),
                                    .health = subscription::SubscriptionEvent::of(subscription::EventKind::NetworkError)});
    }
    return std::nullopt;
}

CompleteEnd complete_end(const Attempt& attempt, const UpstreamOutcome& outcome, subscription::SubscriptionEvent health) {
    const auto& c = std::get<Complete>(outcome);
    CompleteEnd end{.status = c.status,
                    .health = health,
                    .usage = answer_usage(c.body),
                    .logged_body = logged_response_body(outcome),
                    .dump = {}};
    if (attempt.debug()) end.dump = c.raw ? *c.raw : core::json::to_string(c.body);
    return end;
}

asio::awaitable<AttemptResult> api_key_attempt(Dispatch& d, Attempt& attempt) {
    const auto& sub = attempt.subscription();
    const auto target = upstream_target(sub);
    const auto real_model = d.resolution.pass_through ? std::nullopt
                                                      : std::optional<std::string_view>(attempt.real_model());
    std::string body = build_upstream_body(d.request.body, real_model, d.request.body_size);
    attempt.dump(observability::DumpKind::ClientRequest, d.client_dump);
    attempt.dump(observability::DumpKind::UpstreamRequest, body);
    UpstreamRequest request{.url = target.url,
                            .headers = build_upstream_headers(target, d.request.headers),
                            .body = std::move(body),
                            .stream = d.request.stream};
    log.info("forwarding to upstream", core::log::kv("dispatch_id", d.info->dispatch_id),
             core::log::kv("attempt_id", attempt.id()), core::log::kv("sub_id", sub.id),
             core::log::kv("display_name", sub.display_name), core::log::kv("real_model", attempt.real_model()),
             core::log::kv("url", target.url));
    auto outcome = co_await send_upstream(*d.state.http.upstream, std::move(request));
    const auto verdict = classify(outcome);

    if (auto* s = std::get_if<Streaming>(&outcome)) {
        auto reading = read_stream_opening(s->body, attempt.debug());
        auto opening = co_await std::move(reading);
        if (auto failed = failed_opening(opening)) {
            co_await attempt.finish(std::move(*failed));
            co_return FailOver{};
        }
        co_await attempt.report(verdict.event);
        const auto executor = co_await asio::this_coro::executor;
        Answer answer{stream_answer(d, std::move(attempt), *s, std::move(opening), executor)};
        co_return answer;
    }
    if (std::holds_alternative<NetworkError>(outcome)) {
        log.warn("upstream network error", core::log::kv("e", std::get<NetworkError>(outcome).error.message));
    }
    AttemptEnd end = std::holds_alternative<Complete>(outcome)
                         ? AttemptEnd(complete_end(attempt, outcome, verdict.event))
                         : AttemptEnd(FailedEnd{.error = error_message(outcome).value_or(""), .health = verdict.event});
    co_await attempt.finish(std::move(end));
    if (verdict.fail_over) co_return FailOver{};
    auto& complete = std::get<Complete>(outcome);
    Answer answer{complete_answer(d, complete, is_success(outcome) && !d.resolution.pass_through)};
    co_return answer;
}

asio::awaitable<AttemptResult> attempt(Dispatch& d, const std::string& id) {
    auto record = d.state.subscription_runtime->get(id);
    if (!record) co_return Skip{};
    auto snapshot = record->snapshot();
    auto real_model = virtual_model::upstream_model(d.resolution, d.request.model, snapshot.model_slots);
    Attempt attempt(d.info, d.sinks, std::move(record), std::move(snapshot), std::move(real_model), d.retry_count);
    if (attempt.subscription().auth_type == subscription::AuthType::ChatgptOauth) {
        co_return co_await codex_attempt(CodexInputs{d.state, d.request, d.resolution.pass_through}, attempt);
    }
    co_return co_await api_key_attempt(d, attempt);
}

void emit_exhausted(const Dispatch& d, const std::vector<std::string>& details) {
    boost::json::array candidates;
    for (const auto& line : details) candidates.emplace_back(line);
    boost::json::object payload;
    payload["virtual_model"] = d.virtual_model();
    payload["dispatch_id"] = d.info->dispatch_id;
    payload["candidates"] = std::move(candidates);
    d.sinks.events.emit({.id = core::new_uuid(),
                         .timestamp = core::now_unix_ms(),
                         .kind = observability::EventKind::SystemError,
                         .severity = observability::Severity::Error,
                         .subscription_id = std::nullopt,
                         .request_id = std::nullopt,
                         .summary = messages::all_candidates_failed(d.virtual_model()),
                         .payload = boost::json::value(std::move(payload))});
}

std::shared_ptr<const DispatchInfo> dispatch_info(const app::AppState& state, const MessagesRequest& request,
                                                  const virtual_model::Resolution& resolution) {
    return std::make_shared<const DispatchInfo>(
        DispatchInfo{.dispatch_id = core::new_uuid(),
                     .virtual_model = std::string(virtual_model::name(resolution.virtual_model)),
                     .started = Clock::now(),
                     .debug = state.settings->snapshot()->debug_mode,
                     .streaming = request.stream});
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
    Dispatch d{.state = state,
               .request = *request,
               .resolution = resolution,
               .info = dispatch_info(state, *request, resolution),
               .sinks = AttemptSinks{.request_log = state.request_log_tx,
                                     .events = state.events_tx,
                                     .body_dump = state.body_dump_tx,
                                     .health = app::health_context(state, executor)}};
    if (d.info->debug) d.client_dump = core::json::to_string(request->body);

    for (const auto& id : candidates) {
        auto result = co_await attempt(d, id);
        if (auto* answer = std::get_if<Answer>(&result)) co_return std::move(answer->response);
        if (std::holds_alternative<FailOver>(result)) ++d.retry_count;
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
