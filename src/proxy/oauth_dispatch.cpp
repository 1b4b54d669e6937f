#include "proxy/oauth_dispatch.hpp"

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "http/errors.hpp"
#include "oauth/chatgpt.hpp"
#include "proxy/messages.hpp"
#include "proxy/sse.hpp"
#include "proxy/transform/openai_responses.hpp"
#include "proxy/upstream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

namespace tessary::proxy {
namespace {

namespace asio = boost::asio;
namespace transform = proxy::transform;
using subscription::SubscriptionEvent;

const core::log::Logger log{"tessary_lib::proxy::oauth_dispatch"};

// Why an attempt failed before any answer, and what that means.
struct CodexFailure {
    std::string text;
    std::optional<unsigned> status;  // the backend's, or 401 for a token failure
    SubscriptionEvent health;
    bool fail_over = false;
    unsigned client_status = 0;      // when not failing over
    std::string_view client_type{};  // the envelope type then
};

CodexFailure token_failure(const oauth::OAuthError& error) {
    auto text = error.kind() == oauth::OAuthError::Kind::RefreshTokenInvalid
                    ? std::string(messages::refresh_token_revoked)
                    : messages::oauth_refresh_failed(error.text());
    return {std::move(text), 401, SubscriptionEvent::http(401), false, 401, "oauth_auth_failed"};
}

// No status: the request never got an answer (or could not be built).
CodexFailure unanswered(std::string text) {
    return {std::move(text), std::nullopt, SubscriptionEvent::http(502), true, 0, {}};
}

CodexFailure status_failure(const Complete& answer) {
    auto text = answer.raw ? decode_utf8_lossy(*answer.raw) : messages::http_status_error(answer.status);
    const bool retryable = answer.status >= 400 && answer.status <= 599;
    const unsigned client_status = answer.status >= 100 && answer.status <= 999 ? answer.status : 502;
    return {std::move(text), answer.status, SubscriptionEvent::http(static_cast<std::uint16_t>(answer.status)),
            retryable, client_status, "oauth_upstream_error"};
}

// The Responses body for the client's request, serialised.
std::variant<std::string, CodexFailure> codex_body(const CodexInputs& in, const Attempt& attempt) {
    boost::json::value body = in.request.body;
    if (!in.pass_through && body.is_object()) body.as_object()["model"] = attempt.real_model();
    boost::json::value translated;
    try {
        translated = transform::translate_request(body);
    } catch (const core::AppError& e) {
        return unanswered(messages::body_translation_failed(e.message()));
    }
    try {
        return core::json::to_string(translated);
    } catch (const std::exception& e) {
        return unanswered(messages::body_serialization_failed(e.what()));
    }
}

// The subscription's own headers may replace the credentials, never the
// last four, which identify the client to the backend.
http::Headers codex_headers(const subscription::Subscription& sub, const std::string& access_token,
                            const http::Headers& client_headers) {
    UpstreamTarget target{.url = {},
                          .auth_name = "authorization",
                          .auth_value = http::bearer_auth(access_token),
                          .required_headers = sub.required_headers,
                          .forward_headers = sub.forward_headers};
    // The account header goes in before the subscription's headers, which may replace it.
    bool replaced = false;
    for (const auto& [name, value] : sub.required_headers) replaced = replaced || http::iequals(name, "chatgpt-account-id");
    if (!replaced) target.required_headers.emplace("ChatGPT-Account-Id", sub.oauth_metadata.account_id);
    auto headers = build_upstream_headers(target, client_headers);
    headers.set("accept", "text/event-stream");
    headers.set("user-agent", oauth::codex_user_agent());
    headers.set("originator", std::string(oauth::codex_originator));
    return headers;
}

// ------------------------------------------------------- reading the answer

// The translation of one upstream stream and what the row needs from it.
struct CodexReading {
    Clock::time_point started = Clock::now();
    EventSplitter splitter;
    transform::ResponsesStreamTranslator translator;

    // The next upstream chunk, fed to the splitter.
    asio::awaitable<std::optional<std::string>> read(http::ClientBody& body) {
        return next_event_bytes(body, splitter);
    }

    // Frames produced by the events complete so far, in order.
    std::vector<transform::AnthropicStreamEvent> take_frames() {
        std::vector<transform::AnthropicStreamEvent> out;
        while (auto event = splitter.next_event()) {
            std::string_view text = *event;
            text.remove_suffix(2);  // the "\n\n" that ended it
            if (!core::is_valid_utf8(text)) continue;
            const auto parsed = transform::parse_responses_event(text);
            if (!parsed) continue;
            auto produced = transform::translate_event(translator, parsed->name, parsed->data);
            for (auto& e : produced) out.push_back(std::move(e));
        }
        return out;
    }

    // Why the answer is not a success: the read error, the backend's failure,
    // or an end before the answer completed. None for a complete answer.
    std::optional<std::string> failure(const std::optional<http::ClientError>& read_error) const {
        if (read_error) return read_error->message;
        if (translator.failed()) return std::string(translator.failure_message());
        if (!translator.completed()) return std::string(messages::stream_ended_early);
        return std::nullopt;
    }

    Usage usage() const {
        Usage u;
        if (const auto& reported = translator.usage(); reported && reported->is_object()) {
            u.input_tokens = usage_counter(reported->get_object(), "input_tokens");
            u.output_tokens = usage_counter(reported->get_object(), "output_tokens");
        }
        if (!translator.model().empty()) u.response_model = translator.model();
        return u;
    }

    // The attempt's end: success, or a network failure for a broken answer.
    CodexEnd end(const std::optional<std::string>& broken) const {
        CodexEnd e{.started = started, .http_status = 200, .error = std::nullopt, .logged_body = std::nullopt,
                   .health = SubscriptionEvent::of(subscription::EventKind::RequestSucceeded), .usage = usage()};
        if (broken) {
            e.error = messages::stream_broken(*broken);
            e.health = SubscriptionEvent::of(subscription::EventKind::NetworkError);
        }
        return e;
    }
};

std::string error_frame_of(std::string_view message) {
    boost::json::object data;
    data["error"] = message;
    return "event: error\ndata: " + core::json::to_string(data) + "\n\n";
}

struct CodexRelay {
    http::ClientBody upstream;
    http::BodyWriter client;
    Attempt attempt;
};

// The frames of one upstream read in one write (a write per frame costs a
// system call per frame). False when the client is gone.
asio::awaitable<bool> send_frames(http::BodyWriter& client, const std::vector<transform::AnthropicStreamEvent>& events) {
    if (events.empty()) co_return true;
    std::string frames;
    for (const auto& event : events) frames += transform::encode_sse_frame(event);
    co_return co_await client.write(std::move(frames));
}

asio::awaitable<void> run_codex_relay(std::unique_ptr<CodexRelay> relay) {
    auto& r = *relay;
    CodexReading reading;
    for (;;) {
        auto chunk = co_await reading.read(r.upstream);
        if (!chunk) break;
        const auto events = reading.take_frames();
        // A client that left gets nothing more, and the attempt no record.
        if (!co_await send_frames(r.client, events)) co_return;
    }
    const auto broken = reading.failure(r.upstream.error());
    if (r.upstream.error()) log.warn("OAuth upstream stream error", core::log::kv("e", *broken));
    if (broken) {
        auto frame = error_frame_of(*broken);
        co_await r.client.write(std::move(frame));
    }
    const auto closing = transform::finish_stream(reading.translator);
    co_await send_frames(r.client, closing);
    co_await r.client.finish();
    AttemptEnd end = reading.end(broken);
    co_await r.attempt.finish(std::move(end));
}

void spawn_codex_relay(const asio::any_io_executor& ex, std::unique_ptr<CodexRelay> relay) {
    asio::co_spawn(ex, run_codex_relay(std::move(relay)), [](std::exception_ptr error) {
        if (error) log.error("codex relay failed", core::log::kv("e", core::to_app_error(error).message()));
    });
}

asio::awaitable<AttemptResult> stream_to_client(Streaming& answer, Attempt& attempt) {
    const auto ex = co_await asio::this_coro::executor;
    auto [response, writer] = http::Response::streaming(200, ex);
    response.headers.set("content-type", "text/event-stream");
    response.headers.set("cache-control", "no-cache");
    spawn_codex_relay(ex, std::make_unique<CodexRelay>(
                              CodexRelay{std::move(answer.body), std::move(writer), std::move(attempt)}));
    co_return Answer{std::move(response)};
}

// The whole answer is read before anything reaches the client, so an answer
// that breaks off fails over instead of passing as a complete message.
asio::awaitable<AttemptResult> gather_for_client(Streaming& answer, Attempt& attempt) {
    CodexReading reading;
    std::vector<transform::AnthropicStreamEvent> events;
    for (;;) {
        auto chunk = co_await reading.read(answer.body);
        if (!chunk) break;
        for (auto& e : reading.take_frames()) events.push_back(std::move(e));
    }
    const auto broken = reading.failure(answer.body.error());
    for (auto& e : transform::finish_stream(reading.translator)) events.push_back(std::move(e));
    AttemptEnd end = reading.end(broken);
    if (broken) {
        co_await attempt.finish(std::move(end));
        co_return FailOver{};
    }
    const auto message = transform::aggregate_message(reading.translator, events);
    auto& codex = std::get<CodexEnd>(end);
    const auto* model = message.is_object() ? message.get_object().if_contains("model") : nullptr;
    codex.usage.response_model = model && model->is_string() ? std::string(model->get_string()) : std::string();
    co_await attempt.finish(std::move(end));
    co_return Answer{http::Response::json(200, message)};
}

asio::awaitable<AttemptResult> fail(CodexFailure failure, Attempt& attempt) {
    AttemptEnd end = CodexEnd{.started = attempt.dispatch().started,
                              .http_status = failure.status,
                              .error = failure.text,
                              .logged_body = truncate_for_log(failure.text),
                              .health = failure.health,
                              .usage = {}};
    co_await attempt.finish(std::move(end));
    if (failure.fail_over) co_return FailOver{};
    co_return Answer{http::anthropic_error_response(failure.client_status, failure.client_type, failure.text)};
}

asio::awaitable<AttemptResult> run_attempt(CodexInputs in, Attempt& attempt) {
    const auto& sub = attempt.subscription();
    auto id = sub.id;
    auto credentials = sub.oauth_metadata;
    auto token = co_await in.state.chatgpt->get_access_token(std::move(id), std::move(credentials));
    // Failures are named before they are awaited (GCC 12, see README).
    if (const auto* error = std::get_if<oauth::OAuthError>(&token)) {
        auto failure = token_failure(*error);
        co_return co_await fail(std::move(failure), attempt);
    }
    auto body = codex_body(in, attempt);
    if (auto* failure = std::get_if<CodexFailure>(&body)) co_return co_await fail(std::move(*failure), attempt);
    UpstreamRequest request{.url = join_upstream_url(sub.base_url, sub.messages_path),
                            .headers = codex_headers(sub, std::get<std::string>(token), in.request.headers),
                            .body = std::move(std::get<std::string>(body)),
                            .stream = true};
    auto outcome = co_await send_upstream(*in.state.http.upstream, std::move(request));
    if (auto* network = std::get_if<NetworkError>(&outcome)) {
        auto failure = unanswered(messages::network_error(network->error.message));
        co_return co_await fail(std::move(failure), attempt);
    }
    if (auto* complete = std::get_if<Complete>(&outcome)) {
        auto failure = status_failure(*complete);
        co_return co_await fail(std::move(failure), attempt);
    }
    auto& streaming = std::get<Streaming>(outcome);
    if (in.request.stream) co_return co_await stream_to_client(streaming, attempt);
    co_return co_await gather_for_client(streaming, attempt);
}

}  // namespace

asio::awaitable<AttemptResult> codex_attempt(CodexInputs in, Attempt& attempt) {
    return run_attempt(in, attempt);
}

}  // namespace tessary::proxy
