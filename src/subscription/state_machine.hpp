// The health state machine: the single place that changes a subscription's
// health. Upstream outcomes and operator actions come in as events; a state
// change is logged, persisted (is_auth_failed, last_error_message), published
// to the event log and, for timed states, followed by a cooldown timer.
#pragma once

#include "observability/events.hpp"
#include "subscription/health.hpp"
#include "subscription/registry.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::db {
class Pool;
}

namespace tessary::subscription {

enum class EventKind : std::uint16_t {
    RequestSucceeded = 0,
    HttpStatus = 1,
    NetworkError = 2,
    CooldownExpired = 3,
    UserEnable = 4,
    UserDisable = 5,
    UserUpdateKey = 6,
    UserManualReset = 7,
};

// "request_succeeded", "http_status", ...: the payload's `reason`.
std::string_view to_string(EventKind kind);

struct SubscriptionEvent {
    EventKind kind = EventKind::RequestSucceeded;
    std::uint16_t status = 0;  // only for HttpStatus

    static SubscriptionEvent http(std::uint16_t status) { return {EventKind::HttpStatus, status}; }
    static SubscriptionEvent of(EventKind kind) { return {kind, 0}; }
};

inline constexpr std::uint32_t failure_threshold = 3;
inline constexpr std::chrono::seconds limited_cooldown{60};

// Cooldown of the n-th entry into transient_error (n = transient_level
// before it is raised): 30, 60, 120, then 300 s.
std::chrono::seconds transient_cooldown(std::uint32_t level);

// What one event did to a record.
struct Transition {
    HealthState from;
    HealthState to;
    std::optional<std::string> new_error;
    std::optional<std::chrono::seconds> cooldown;  // a timer is due

    bool changed() const { return from != to; }
};

// Applies `event` to the record's fields at `now_ms`, side effects included
// when the state stays the same. Pure: no lock, no I/O.
Transition transition(Subscription& s, SubscriptionEvent event, std::int64_t now_ms);

struct HealthContext {
    std::shared_ptr<db::Pool> pool;
    observability::EventSender events;
    boost::asio::any_io_executor timer_executor;
    // Wall time of one cooldown second; tests shrink it. cooldown_until
    // always shows the real cooldown.
    std::chrono::milliseconds cooldown_second{1000};
};

// Feeds one event to the subscription. On a state change the set-health row
// write happens after the record's lock is released; a failed write throws
// core::AppError (database), keeps the new state in memory and publishes no
// event and arms no timer.
boost::asio::awaitable<void> apply_event(HealthContext ctx, SubscriptionPtr sub, SubscriptionEvent event);

}  // namespace tessary::subscription
