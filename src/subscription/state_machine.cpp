/*
 * Computes health transitions in plain functions and wraps them in a coroutine that does the
 * locking and I/O. transition() picks from_healthy or from_unhealthy by the current state, lets it
 * edit the record's counters and messages, then applies what entering the new state requires.
 * apply_event runs that under the writer lock and the record's own lock, releases both, and only
 * then writes the row, emits the event and arms a timer. The timer feeds CooldownExpired back
 * through apply_event, so recovery takes the same path as an upstream result.
 */
#include "subscription/state_machine.hpp"

#include "db/pool.hpp"
#include "subscription/store.hpp"

#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <limits>

namespace tessary::subscription {
namespace {

const core::log::Logger& logger() {
    static const core::log::Logger log{"tessary_lib::subscription::state_machine"};
    return log;
}

// Stops at the maximum instead of wrapping: a wrap to 0 would drop a failure streak below the
// threshold, or take transient_level back to the shortest cooldown.
std::uint32_t saturating_inc(std::uint32_t v) {
    return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1;
}

void clear_counters(Subscription& s) {
    s.consecutive_failures = 0;
    s.transient_level = 0;
}

// Leaves enabled and state alone; the caller decides the next state. It clears cooldown_until
// itself because resetting a healthy record is no state change, and transition() then returns
// before its own clearing.
void full_reset(Subscription& s) {
    s.is_auth_failed = false;
    s.loaded_error_message.reset();
    s.last_error_message.reset();
    clear_counters(s);
    s.cooldown_until.reset();
}

// The states that CooldownExpired may end. The list has to match the cases in transition() that
// set a cooldown, or a timer would fire without releasing its state.
bool timed(HealthState st) {
    return st == HealthState::RateLimited || st == HealthState::QuotaExhausted || st == HealthState::TransientError;
}

HealthState from_healthy(Subscription& s, SubscriptionEvent event, std::optional<std::string>& new_error) {
    // Counts one failure and records its text even while the state stays Healthy. With
    // failure_threshold at 3, the first and second failures return Healthy and the third returns
    // TransientError.
    auto fail = [&](std::string text) {
        s.consecutive_failures = saturating_inc(s.consecutive_failures);
        new_error = text;
        s.last_error_message = std::move(text);
        return s.consecutive_failures >= failure_threshold ? HealthState::TransientError : HealthState::Healthy;
    };
    switch (event.kind) {
    case EventKind::RequestSucceeded:
        clear_counters(s);
        s.last_error_message.reset();
        return HealthState::Healthy;
    case EventKind::HttpStatus: {
        const auto status = event.status;
        // Unlike RequestSucceeded, a 2xx status leaves last_error_message in place.
        if (status >= 200 && status <= 299) {
            clear_counters(s);
            return HealthState::Healthy;
        }
        // One refusal is enough here; the failure streak is neither consulted nor raised.
        if (status == 401 || status == 403) {
            new_error = fmt::format("HTTP {}: 凭证失效", status);
            s.last_error_message = new_error;
            return HealthState::AuthFailed;
        }
        if (status == 429) {
            new_error = "HTTP 429: 限流";
            s.last_error_message = new_error;
            return HealthState::RateLimited;
        }
        if (status >= 500 && status <= 599) return fail(fmt::format("HTTP {}", status));
        // Other statuses, such as 404, neither extend nor clear a streak.
        return HealthState::Healthy;
    }
    case EventKind::NetworkError: return fail("network error");
    case EventKind::UserDisable: s.enabled = false; return HealthState::Disabled;
    case EventKind::UserManualReset: full_reset(s); return HealthState::Healthy;
    // A timer armed for an earlier state can fire after recovery, so CooldownExpired must change
    // nothing here.
    case EventKind::CooldownExpired:
    case EventKind::UserEnable:
    case EventKind::UserUpdateKey: return HealthState::Healthy;
    }
    return HealthState::Healthy;
}

HealthState from_unhealthy(Subscription& s, HealthState prev, SubscriptionEvent event) {
    switch (event.kind) {
    case EventKind::RequestSucceeded:
        // A late success only ends a transient error; limits and auth failures wait.
        if (prev != HealthState::TransientError) return prev;
        clear_counters(s);
        return HealthState::Healthy;
    // Failures that arrive late, for example a second 429 while RateLimited, neither lengthen the
    // cooldown nor replace the message.
    case EventKind::HttpStatus:
    case EventKind::NetworkError: return prev;
    case EventKind::CooldownExpired:
        if (!timed(prev)) return prev;
        s.consecutive_failures = 0;  // transient_level stays: the next streak waits longer
        return HealthState::Healthy;
    // Enabling ends a limit early or lifts Disabled. TransientError and AuthFailed are returned
    // unchanged: the first waits for a success, its timer or a reset, the second for a new key or
    // a reset.
    case EventKind::UserEnable:
        if (prev == HealthState::RateLimited || prev == HealthState::QuotaExhausted) {
            s.cooldown_until.reset();
            return HealthState::Healthy;
        }
        if (prev == HealthState::Disabled) {
            s.enabled = true;
            clear_counters(s);
            s.cooldown_until.reset();
            s.last_error_message.reset();
            return HealthState::Healthy;
        }
        return prev;
    case EventKind::UserDisable: s.enabled = false; return HealthState::Disabled;
    case EventKind::UserUpdateKey:
        if (prev != HealthState::AuthFailed) return prev;
        s.is_auth_failed = false;
        s.last_error_message.reset();
        return HealthState::Healthy;
    case EventKind::UserManualReset:
        // A disabled subscription comes back through UserEnable; a reset alone leaves it and its
        // fields as they are.
        if (prev == HealthState::Disabled) return prev;
        full_reset(s);
        return HealthState::Healthy;
    }
    return prev;
}

// Declared early because apply_event arms the timer and the timer's coroutine calls apply_event.
void arm_cooldown(const HealthContext& ctx, SubscriptionPtr sub, std::chrono::seconds delay);

// A success on a healthy subscription with no streak and, for a request
// success, no error message to clear: the transition would be a no-op.
bool success_changes_nothing(const Subscription& s, SubscriptionEvent event) {
    if (s.state != HealthState::Healthy || s.consecutive_failures != 0 || s.transient_level != 0) return false;
    if (event.kind == EventKind::RequestSucceeded) return !s.last_error_message;
    // last_error_message is not checked for a status, since from_healthy would leave it as it is.
    return event.kind == EventKind::HttpStatus && event.status >= 200 && event.status <= 299;
}

}  // namespace

std::string_view to_string(EventKind kind) {
    switch (kind) {
    case EventKind::RequestSucceeded: return "request_succeeded";
    case EventKind::HttpStatus: return "http_status";
    case EventKind::NetworkError: return "network_error";
    case EventKind::CooldownExpired: return "cooldown_expired";
    case EventKind::UserEnable: return "user_enable";
    case EventKind::UserDisable: return "user_disable";
    case EventKind::UserUpdateKey: return "user_update_key";
    case EventKind::UserManualReset: return "user_manual_reset";
    }
    return "unknown";
}

std::chrono::seconds transient_cooldown(std::uint32_t level) {
    constexpr std::chrono::seconds table[] = {std::chrono::seconds{30}, std::chrono::seconds{60},
                                              std::chrono::seconds{120}};
    return level < std::size(table) ? table[level] : std::chrono::seconds{300};
}

Transition transition(Subscription& s, SubscriptionEvent event, std::int64_t now_ms) {
    Transition t{s.state, s.state, std::nullopt, std::nullopt};
    t.to = t.from == HealthState::Healthy ? from_healthy(s, event, t.new_error) : from_unhealthy(s, t.from, event);
    // Counter and message edits made up to here stay in the record; state_since and updated_at
    // move only on a real change.
    if (!t.changed()) return t;

    s.state = t.to;
    s.state_since = now_ms;
    s.updated_at = now_ms;
    switch (t.to) {
    case HealthState::TransientError:
        // The level is read before it is raised. The first entry waits 30 s and leaves level 1; if
        // only the cooldown ends that state, the next entry waits 60 s and leaves level 2.
        t.cooldown = transient_cooldown(s.transient_level);
        s.transient_level = saturating_inc(s.transient_level);
        break;
    case HealthState::RateLimited:
    case HealthState::QuotaExhausted: t.cooldown = limited_cooldown; break;
    case HealthState::AuthFailed: s.is_auth_failed = true; break;
    case HealthState::Healthy:
    case HealthState::Disabled: break;
    }
    if (t.cooldown) {
        // For example, a 60 s cooldown starting at now_ms 1000 ends at 61000.
        s.cooldown_until = now_ms + std::chrono::duration_cast<std::chrono::milliseconds>(*t.cooldown).count();
    } else {
        s.cooldown_until.reset();
    }
    return t;
}

boost::asio::awaitable<void> apply_event(HealthContext ctx, SubscriptionPtr sub, SubscriptionEvent event) {
    // Most attempts end here: no writer lock, so no hop through its channel.
    if (sub->read([&](const Subscription& s) { return success_changes_nothing(s, event); })) co_return;
    Transition t;
    std::string id;
    std::int64_t now = 0;
    {
        // The writer lock orders this transition against a full-row update
        // in flight, so that update cannot write back stale flags after us.
        auto writer = co_await sub->lock_writer();
        // The transition is worked out from the fields as they are now, not as the earlier read
        // saw them. The time, id and result are copied out so that the row write and the event
        // need no lock on the record.
        sub->write([&](Subscription& s) {
            now = core::now_unix_ms();
            t = transition(s, event, now);
            id = s.id;
            if (t.changed()) {
                logger().info("subscription state transition", core::log::kv("id", id),
                              core::log::kv("prev_state", log_name(t.from)),
                              core::log::kv("new_state", log_name(t.to)));
            }
        });
    }
    // Without a state change nothing is persisted: the first two failures of a streak, for
    // instance, live only in memory.
    if (!t.changed()) co_return;

    const bool auth_failed = t.to == HealthState::AuthFailed;
    // A recovery carries no new_error, so this writes NULL over the stored message.
    co_await ctx.pool->run([&](SQLite::Database& db) { set_health(db, id, auth_failed, t.new_error, now); });

    const std::string name = sub->read([](const Subscription& s) { return s.display_name; });
    boost::json::object payload;  // keys ascending
    payload.emplace("from", to_string(t.from));
    payload.emplace("last_error", t.new_error ? boost::json::value(*t.new_error) : boost::json::value(nullptr));
    payload.emplace("reason", to_string(event.kind));
    payload.emplace("to", to_string(t.to));
    ctx.events.emit(observability::EventRecord{
        .id = core::new_uuid(),
        .timestamp = core::now_unix_ms(),
        .kind = observability::EventKind::SubscriptionStateChange,
        .severity = observability::Severity::Warn,
        .subscription_id = id,
        .request_id = std::nullopt,
        .summary = fmt::format("{}: {} → {}", name, to_string(t.from), to_string(t.to)),
        .payload = boost::json::value(std::move(payload)),
    });

    if (t.cooldown) arm_cooldown(ctx, std::move(sub), *t.cooldown);
}

namespace {

// Never cancelled and blind to cooldown_until: an old timer fires into
// whatever state the subscription is in by then.
void arm_cooldown(const HealthContext& ctx, SubscriptionPtr sub, std::chrono::seconds delay) {
    // With the default of 1000 ms, a 30 s delay waits 30000 ms; with 1 ms per cooldown second it
    // waits 30 ms.
    const auto wait = ctx.cooldown_second * delay.count();
    // The coroutine owns copies of ctx and sub, which keep the pool and the record alive until the
    // timer has fired, even if the registry has dropped the entry.
    boost::asio::co_spawn(
        ctx.timer_executor,
        [ctx, sub = std::move(sub), wait]() -> boost::asio::awaitable<void> {
            try {
                boost::asio::steady_timer timer(ctx.timer_executor, wait);
                co_await timer.async_wait(boost::asio::use_awaitable);
                co_await apply_event(ctx, sub, SubscriptionEvent::of(EventKind::CooldownExpired));
            } catch (...) {
                // The detached token discards an exception, so a failed apply is logged here or
                // leaves no trace.
                logger().warn("cooldown apply 失败",
                              core::log::kv("e", core::to_app_error(std::current_exception()).message()));
            }
        },
        boost::asio::detached);
}

}  // namespace

}  // namespace tessary::subscription
