// One upstream attempt of a dispatch and its bookkeeping in one place: its
// id and timing, the subscription as it was when the attempt began, the
// health report, and at its end the request-log row, the event and (in debug
// mode) the body dumps. Every kind of upstream (API key, ChatGPT) ends its
// attempts through `finish`.
#pragma once

#include "http/message.hpp"
#include "observability/body_dump.hpp"
#include "observability/events.hpp"
#include "observability/request_log.hpp"
#include "proxy/sse.hpp"
#include "subscription/state_machine.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace tessary::proxy {

using Clock = std::chrono::steady_clock;

// What the attempts of one dispatch share.
struct DispatchInfo {
    std::string dispatch_id;
    std::string virtual_model;  // "model-opus", ...
    Clock::time_point started;
    bool debug = false;      // body dumps on
    bool streaming = false;  // the client asked for an event stream
};

// Where an attempt's records go.
struct AttemptSinks {
    observability::RequestLogSender request_log;
    observability::EventSender events;
    observability::BodyDumpSender body_dump;
    subscription::HealthContext health;
};

// ------------------------------------------------------ how an attempt ends

// An answer read whole, of any status.
struct CompleteEnd {
    unsigned status = 0;
    subscription::SubscriptionEvent health;
    Usage usage;                             // with the answer's `model`
    std::optional<std::string> logged_body;  // a non-2xx answer's text, cut for the log
    std::string dump;                        // the body as received (debug mode only)
};

// No answer to use: the connection failed, the body broke off, or the
// subscription cannot be tried.
struct FailedEnd {
    std::string error;  // the row's error message
    std::optional<subscription::SubscriptionEvent> health;
};

// A relayed stream ended; its success was reported when it began.
struct StreamEnd {
    Usage usage;
    std::optional<Clock::time_point> first_byte;
    std::optional<std::string> error;  // why it broke off
    bool upstream_fault = false;       // the upstream broke it: a network failure for health
    std::string dump;                  // the stream's bytes (debug mode only)
};

// A ChatGPT attempt. Its answer is translated, so the row is built from what
// the translation saw; no body dumps. Latency counts from `started`: the
// dispatch's start for a failure before any answer, the reading's own start
// for an answer that was read.
struct CodexEnd {
    Clock::time_point started;
    std::optional<unsigned> http_status;
    std::optional<std::string> error;        // none on success
    std::optional<std::string> logged_body;  // the error text, cut for the log
    std::optional<subscription::SubscriptionEvent> health;
    Usage usage;  // input and output tokens, the answer's model
};

using AttemptEnd = std::variant<CompleteEnd, FailedEnd, StreamEnd, CodexEnd>;

// ------------------------------------------------- what the dispatch does next

struct Answer {
    http::Response response;
};
struct FailOver {};
struct Skip {};  // the subscription is gone: not counted as a retry
using AttemptResult = std::variant<Answer, FailOver, Skip>;

class Attempt {
public:
    // `snapshot` is the record's state as the attempt begins.
    Attempt(std::shared_ptr<const DispatchInfo> dispatch, AttemptSinks sinks, subscription::SubscriptionPtr record,
            subscription::Subscription snapshot, std::string real_model, std::uint32_t retry_count);

    const std::string& id() const { return id_; }
    const DispatchInfo& dispatch() const { return *dispatch_; }
    // The record as it was when the attempt began.
    const subscription::Subscription& subscription() const { return snapshot_; }
    const std::string& real_model() const { return real_model_; }
    bool debug() const { return dispatch_->debug; }
    bool finished() const { return finished_; }

    // In debug mode, hands a copy of one body to the dump writer under this
    // attempt's id; otherwise copies nothing (bodies run to megabytes).
    void dump(observability::DumpKind kind, std::string_view body) const;

    // Feeds an outcome to the subscription's health; a failed report is logged.
    boost::asio::awaitable<void> report(subscription::SubscriptionEvent event) const;

    // The attempt's end: the health report it implies, the response dump, the
    // event and the row. Only the first call counts. Pass `end` with
    // std::move from a named variable.
    boost::asio::awaitable<void> finish(AttemptEnd end);

private:
    boost::asio::awaitable<void> finish_owned(std::unique_ptr<AttemptEnd> end);
    observability::RequestLogRecord row_of(const AttemptEnd& end) const;
    observability::EventRecord event_of(const observability::RequestLogRecord& row, const AttemptEnd& end) const;

    std::shared_ptr<const DispatchInfo> dispatch_;
    AttemptSinks sinks_;
    subscription::SubscriptionPtr record_;
    subscription::Subscription snapshot_;
    std::string id_;
    std::string real_model_;
    std::uint32_t retry_count_ = 0;
    bool finished_ = false;
};

}  // namespace tessary::proxy
