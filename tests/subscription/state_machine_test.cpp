/*
 * Pins what each event does to a subscription's health state, in memory, in its database row, in
 * the published event and in the log. A table of cases is replayed through the harness, each on a
 * freshly seeded subscription whose stored and live values differ, so that a change on either side
 * shows. The remaining tests cover what a table cannot: cooldown timers that fire by themselves,
 * refused writes, and many reports arriving at once. They shorten the cooldown unit, so that
 * nominal seconds pass in milliseconds.
 */
#include "subscription/state_machine.hpp"

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "support/subscription_harness.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tessary::subscription {
namespace {

using namespace std::chrono_literals;
using testing::Harness;
using testing::sample_subscription;
using Opt = std::optional<std::string>;
using H = HealthState;
using K = EventKind;

// What the subscription's row says.
struct Row {
    bool is_auth_failed;
    Opt last_error_message;
    std::int64_t updated_at;
};

Row read_row(Harness& h, const std::string& id) {
    return h.sql([id](SQLite::Database& db) {
        SQLite::Statement st(db, "SELECT is_auth_failed, last_error_message, updated_at FROM subscriptions WHERE id = ?");
        st.bind(1, id);
        // A missing row throws instead of returning defaults, which could otherwise match an
        // expectation by chance.
        if (!st.executeStep()) throw std::runtime_error("row missing");
        // NULL becomes an empty optional, so a cleared message stays distinct from an empty text.
        return Row{st.getColumn(0).getInt() != 0,
                   st.getColumn(1).isNull() ? Opt{} : Opt{st.getColumn(1).getString()},
                   st.getColumn(2).getInt64()};
    });
}

// A subscription in `state` with a failure streak behind it and a stored
// message, written to the database as such.
SubscriptionPtr seed(Harness& h, HealthState state) {
    Subscription s = sample_subscription("sub-" + std::string(to_string(state)));
    s.enabled = state != H::Disabled;
    s.is_auth_failed = state == H::AuthFailed;
    // The row says "stored" while memory will say "earlier", so the test can tell which of the two
    // an event touched.
    s.loaded_error_message = "stored";
    // Far below any current timestamp, so a row that still shows 1 was not rewritten.
    s.updated_at = 1;
    h.sql([s](SQLite::Database& db) { insert_row(db, s); });
    // From here on only the copy in memory changes, since the row was written from a copy of s
    // taken above.
    s.state = state;
    s.state_since = 1;
    // Two failures put a healthy subscription one short of the threshold of three, and level 1
    // makes the next cooldown the second step, 60 s.
    s.consecutive_failures = 2;
    s.transient_level = 1;
    s.last_error_message = "earlier";
    // Only a marker that the "kept" cases look for; it lies long in the past. The other states
    // start without a cooldown.
    if (state == H::RateLimited || state == H::QuotaExhausted || state == H::TransientError) s.cooldown_until = 123;
    return h.registry.insert(std::move(s));
}

constexpr int none = 0;   // no cooldown
constexpr int kept = -1;  // the seeded cooldown_until stays

// One line of the table. When from equals to, the runner expects no row write, no event and an
// unchanged state_since, and does not look at new_error. Counters and the live message can still
// change in such a case: a success while healthy clears both counters without counting as a
// transition.
struct Case {
    H from;
    SubscriptionEvent event;
    H to;
    // Seeded with 2. A server or network error while healthy makes it 3, a 400 leaves it at 2, and
    // an expired cooldown sets it to 0.
    std::uint32_t consecutive_failures;
    // Seeded with 1. Expiry keeps it, so that the next failure streak gets a longer cooldown,
    // while a manual reset from any state but disabled clears it.
    std::uint32_t transient_level;
    int cooldown_s;  // none, kept, or seconds from the transition
    Opt live_error;  // last_error_message in memory afterwards
    // Not the same as live_error: when a rate limit expires, memory keeps "earlier" while the row
    // and the payload get null.
    Opt new_error;   // written to the row and the payload on a change
    bool enabled;
    // Only the in-memory flag. The row's flag is checked against the target state instead, because
    // disabling from auth_failed clears it in the row alone.
    bool is_auth_failed;  // in memory
};

SubscriptionEvent ev(K kind) { return SubscriptionEvent::of(kind); }
SubscriptionEvent http(std::uint16_t status) { return SubscriptionEvent::http(status); }

// Marks the cases in which the live message stays as seeded. It has to be defined before the
// table, because objects in one source file are initialised in the order of their definitions.
const Opt earlier = "earlier";

// Seeded with consecutive_failures 2 and transient_level 1, so one more
// failure while healthy crosses the threshold at level 1 (60 s).
const Case cases[] = {
    // from healthy
    {H::Healthy, ev(K::RequestSucceeded), H::Healthy, 0, 0, none, {}, {}, true, false},
    {H::Healthy, http(200), H::Healthy, 0, 0, none, earlier, {}, true, false},
    {H::Healthy, http(299), H::Healthy, 0, 0, none, earlier, {}, true, false},
    {H::Healthy, http(400), H::Healthy, 2, 1, none, earlier, {}, true, false},
    {H::Healthy, http(404), H::Healthy, 2, 1, none, earlier, {}, true, false},
    {H::Healthy, http(401), H::AuthFailed, 2, 1, none, "HTTP 401: 凭证失效", "HTTP 401: 凭证失效", true, true},
    {H::Healthy, http(403), H::AuthFailed, 2, 1, none, "HTTP 403: 凭证失效", "HTTP 403: 凭证失效", true, true},
    {H::Healthy, http(429), H::RateLimited, 2, 1, 60, "HTTP 429: 限流", "HTTP 429: 限流", true, false},
    {H::Healthy, http(500), H::TransientError, 3, 2, 60, "HTTP 500", "HTTP 500", true, false},
    {H::Healthy, http(599), H::TransientError, 3, 2, 60, "HTTP 599", "HTTP 599", true, false},
    {H::Healthy, ev(K::NetworkError), H::TransientError, 3, 2, 60, "network error", "network error", true, false},
    {H::Healthy, ev(K::UserDisable), H::Disabled, 2, 1, none, earlier, {}, false, false},
    {H::Healthy, ev(K::UserManualReset), H::Healthy, 0, 0, none, {}, {}, true, false},
    {H::Healthy, ev(K::CooldownExpired), H::Healthy, 2, 1, none, earlier, {}, true, false},
    {H::Healthy, ev(K::UserEnable), H::Healthy, 2, 1, none, earlier, {}, true, false},
    {H::Healthy, ev(K::UserUpdateKey), H::Healthy, 2, 1, none, earlier, {}, true, false},
    // from rate_limited
    {H::RateLimited, ev(K::RequestSucceeded), H::RateLimited, 2, 1, kept, earlier, {}, true, false},
    {H::RateLimited, http(429), H::RateLimited, 2, 1, kept, earlier, {}, true, false},
    {H::RateLimited, http(500), H::RateLimited, 2, 1, kept, earlier, {}, true, false},
    {H::RateLimited, ev(K::NetworkError), H::RateLimited, 2, 1, kept, earlier, {}, true, false},
    {H::RateLimited, ev(K::CooldownExpired), H::Healthy, 0, 1, none, earlier, {}, true, false},
    {H::RateLimited, ev(K::UserEnable), H::Healthy, 2, 1, none, earlier, {}, true, false},
    {H::RateLimited, ev(K::UserDisable), H::Disabled, 2, 1, none, earlier, {}, false, false},
    {H::RateLimited, ev(K::UserUpdateKey), H::RateLimited, 2, 1, kept, earlier, {}, true, false},
    {H::RateLimited, ev(K::UserManualReset), H::Healthy, 0, 0, none, {}, {}, true, false},
    // from quota_exhausted
    {H::QuotaExhausted, ev(K::RequestSucceeded), H::QuotaExhausted, 2, 1, kept, earlier, {}, true, false},
    {H::QuotaExhausted, ev(K::CooldownExpired), H::Healthy, 0, 1, none, earlier, {}, true, false},
    {H::QuotaExhausted, ev(K::UserEnable), H::Healthy, 2, 1, none, earlier, {}, true, false},
    {H::QuotaExhausted, ev(K::UserManualReset), H::Healthy, 0, 0, none, {}, {}, true, false},
    // from transient_error
    {H::TransientError, ev(K::RequestSucceeded), H::Healthy, 0, 0, none, earlier, {}, true, false},
    {H::TransientError, http(500), H::TransientError, 2, 1, kept, earlier, {}, true, false},
    {H::TransientError, http(401), H::TransientError, 2, 1, kept, earlier, {}, true, false},
    {H::TransientError, ev(K::CooldownExpired), H::Healthy, 0, 1, none, earlier, {}, true, false},
    {H::TransientError, ev(K::UserEnable), H::TransientError, 2, 1, kept, earlier, {}, true, false},
    {H::TransientError, ev(K::UserUpdateKey), H::TransientError, 2, 1, kept, earlier, {}, true, false},
    {H::TransientError, ev(K::UserDisable), H::Disabled, 2, 1, none, earlier, {}, false, false},
    {H::TransientError, ev(K::UserManualReset), H::Healthy, 0, 0, none, {}, {}, true, false},
    // from auth_failed
    {H::AuthFailed, ev(K::RequestSucceeded), H::AuthFailed, 2, 1, none, earlier, {}, true, true},
    {H::AuthFailed, http(200), H::AuthFailed, 2, 1, none, earlier, {}, true, true},
    {H::AuthFailed, ev(K::CooldownExpired), H::AuthFailed, 2, 1, none, earlier, {}, true, true},
    {H::AuthFailed, ev(K::UserEnable), H::AuthFailed, 2, 1, none, earlier, {}, true, true},
    {H::AuthFailed, ev(K::UserUpdateKey), H::Healthy, 2, 1, none, {}, {}, true, false},
    // The row loses the flag; memory keeps it until a key update or reset.
    {H::AuthFailed, ev(K::UserDisable), H::Disabled, 2, 1, none, earlier, {}, false, true},
    {H::AuthFailed, ev(K::UserManualReset), H::Healthy, 0, 0, none, {}, {}, true, false},
    // from disabled
    {H::Disabled, ev(K::UserEnable), H::Healthy, 0, 0, none, {}, {}, true, false},
    {H::Disabled, ev(K::UserDisable), H::Disabled, 2, 1, none, earlier, {}, false, false},
    {H::Disabled, ev(K::UserManualReset), H::Disabled, 2, 1, none, earlier, {}, false, false},
    {H::Disabled, ev(K::RequestSucceeded), H::Disabled, 2, 1, none, earlier, {}, false, false},
    {H::Disabled, ev(K::CooldownExpired), H::Disabled, 2, 1, none, earlier, {}, false, false},
    {H::Disabled, ev(K::UserUpdateKey), H::Disabled, 2, 1, none, earlier, {}, false, false},
    {H::Disabled, http(429), H::Disabled, 2, 1, none, earlier, {}, false, false},
};

// The status is included because cases such as 401 and 403 share the same event kind and would
// otherwise look alike in a failure report.
std::string describe(const Case& c) {
    return std::string(to_string(c.from)) + " + " + std::string(to_string(c.event.kind)) + " " +
           std::to_string(c.event.status);
}

TEST(HealthStateMachine, TransitionTable) {
    Harness h;
    core::log::Capture logs;
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c));
        // A new subscription for each case, so no case depends on what an earlier one left behind.
        // Only the harness and the log capture are shared.
        const auto sub = seed(h, c.from);
        const std::string id = sub->snapshot().id;
        // Taken just before the event, as a lower bound for the timestamp that a transition sets.
        const auto before = core::now_unix_ms();
        h.apply(sub, c.event);
        const Subscription after = sub->snapshot();
        const bool changed = c.from != c.to;

        EXPECT_EQ(after.state, c.to);
        EXPECT_EQ(after.consecutive_failures, c.consecutive_failures);
        EXPECT_EQ(after.transient_level, c.transient_level);
        EXPECT_EQ(after.last_error_message, c.live_error);
        EXPECT_EQ(after.enabled, c.enabled);
        EXPECT_EQ(after.is_auth_failed, c.is_auth_failed);
        if (c.cooldown_s == kept) {
            EXPECT_EQ(after.cooldown_until, std::optional<std::int64_t>{123});
        } else if (c.cooldown_s == none) {
            EXPECT_EQ(after.cooldown_until, std::nullopt);
        } else {
            ASSERT_TRUE(after.cooldown_until.has_value());
            // Measured from the transition's own timestamp and not from the clock, so the check
            // can be exact: 60 s must give 60000 ms.
            EXPECT_EQ(*after.cooldown_until - after.state_since, c.cooldown_s * 1000);
        }
        if (changed) {
            EXPECT_GE(after.state_since, before);
            // A transition uses one timestamp for both fields, and the row below must carry the
            // same one.
            EXPECT_EQ(after.updated_at, after.state_since);
        } else {
            EXPECT_EQ(after.state_since, 1);
        }

        const Row row = read_row(h, id);
        if (changed) {
            // Compared with the target state and not with memory: after auth_failed is disabled,
            // the row says false while the flag in memory is still true.
            EXPECT_EQ(row.is_auth_failed, c.to == H::AuthFailed);
            EXPECT_EQ(row.last_error_message, c.new_error);
            EXPECT_EQ(row.updated_at, after.updated_at);
        } else {
            EXPECT_EQ(row.is_auth_failed, c.from == H::AuthFailed);
            // Without a transition the row must be untouched, so the seeded text and timestamp are
            // both still there, even when counters in memory have moved.
            EXPECT_EQ(row.last_error_message, Opt{"stored"});
            EXPECT_EQ(row.updated_at, 1);
        }

        // This also empties the queue for the next case, which would otherwise count this event as
        // its own.
        const auto events = h.drain_events();
        if (!changed) {
            EXPECT_TRUE(events.empty());
            continue;
        }
        ASSERT_EQ(events.size(), 1u);
        const auto& e = events.front();
        EXPECT_TRUE(core::is_uuid(e.id));
        EXPECT_EQ(e.kind, observability::EventKind::SubscriptionStateChange);
        EXPECT_EQ(e.severity, observability::Severity::Warn);
        EXPECT_EQ(e.subscription_id, Opt{id});
        EXPECT_EQ(e.request_id, std::nullopt);
        EXPECT_EQ(e.summary, after.display_name + ": " + std::string(to_string(c.from)) + " → " +
                                 std::string(to_string(c.to)));
        ASSERT_TRUE(e.payload.has_value());
        // The payload reports the message written to the row, not the live one. The text goes
        // between quotes unescaped, which works because no message in the table holds a quote or a
        // backslash.
        const std::string last_error = c.new_error ? "\"" + *c.new_error + "\"" : "null";
        // Compared as text, so the order of the keys is pinned too: from, last_error, reason, to.
        EXPECT_EQ(core::json::to_string(*e.payload),
                  "{\"from\":\"" + std::string(to_string(c.from)) + "\",\"last_error\":" + last_error +
                      ",\"reason\":\"" + std::string(to_string(c.event.kind)) + "\",\"to\":\"" +
                      std::string(to_string(c.to)) + "\"}");
        // Log lines spell states differently from the payload, RateLimited against rate_limited,
        // hence log_name here. The id ties the line to this case, and the wait allows for a line
        // that arrives late.
        EXPECT_TRUE(logs.wait_for("subscription state transition id=" + id + " prev_state=" +
                                  std::string(log_name(c.from)) + " new_state=" + std::string(log_name(c.to))));
    }
}

TEST(HealthStateMachine, NoEventLeadsIntoQuotaExhausted) {
    Harness h;
    const SubscriptionEvent all[] = {ev(K::RequestSucceeded), http(402), http(429), http(503), ev(K::NetworkError),
                                     ev(K::CooldownExpired),  ev(K::UserEnable), ev(K::UserDisable),
                                     ev(K::UserUpdateKey),    ev(K::UserManualReset)};
    // quota_exhausted itself is left out as a start, since an event that changes nothing would
    // then end there and fail the check.
    for (H from : {H::Healthy, H::RateLimited, H::TransientError, H::AuthFailed, H::Disabled}) {
        for (const auto& e : all) {
            // Rebuilt for each event, because transition() changes the subscription it is given.
            // It is called directly here, so no row, registry or timer takes part.
            Subscription s = sample_subscription();
            s.state = from;
            transition(s, e, 1000);
            EXPECT_NE(s.state, H::QuotaExhausted) << to_string(from) << " + " << to_string(e.kind);
        }
    }
}

// Polls until the subscription is in `state` or the time is up.
bool wait_for_state(const SubscriptionPtr& sub, H state, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // Reads only the state under the subscription's own access method, without copying the
        // whole record on every poll.
        if (sub->read([](const Subscription& s) { return s.state; }) == state) return true;
        std::this_thread::sleep_for(2ms);
    }
    // The deadline is tested before the state, so a limit of zero gives false without a look at
    // the subscription.
    return false;
}

// The event of a transition is published after its row write, so it can
// trail the state by a moment.
std::vector<observability::EventRecord> wait_for_events(Harness& h, std::size_t count, std::chrono::milliseconds limit) {
    std::vector<observability::EventRecord> out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
        // One drain can return several events, so the result may hold more than count, and after a
        // timeout it holds fewer. Callers therefore check the size before they index into it.
        for (auto& e : h.drain_events()) out.push_back(std::move(e));
        std::this_thread::sleep_for(2ms);
    }
    return out;
}

// Expects an event that carries a payload, as the transition events in these tests do.
bool is_expiry(const observability::EventRecord& e) { return e.payload->at("reason") == "cooldown_expired"; }

TEST(HealthStateMachine, TransientCooldownsEscalateUntilASuccess) {
    Harness h;
    // Shortens only the real timers. The stored cooldown_until still counts full seconds, so a 30
    // s cooldown reads as 30000 ms while its timer fires after about 30 ms.
    h.ctx.cooldown_second = 1ms;
    Subscription s = sample_subscription();
    h.sql([s](SQLite::Database& db) { insert_row(db, s); });
    reset_runtime(s, 0);
    const auto sub = h.registry.insert(s);

    // Two failures and a success: back to a clean slate.
    h.apply(sub, http(500));
    h.apply(sub, http(500));
    // Two failures are counted but stay below the threshold, so there is no transition yet.
    EXPECT_EQ(sub->snapshot().consecutive_failures, 2u);
    h.apply(sub, ev(K::RequestSucceeded));
    EXPECT_EQ(sub->snapshot().state, H::Healthy);
    EXPECT_EQ(sub->snapshot().consecutive_failures, 0u);
    EXPECT_EQ(sub->snapshot().transient_level, 0u);

    // Drives a healthy subscription through three failures and returns the nominal cooldown in
    // seconds. The kinds alternate, HTTP 500, network error, HTTP 500, to show that both feed one
    // streak and that the last one supplies the message.
    auto streak = [&] {
        for (int i = 0; i < 3; ++i) h.apply(sub, i % 2 ? ev(K::NetworkError) : http(500));
        const Subscription now = sub->snapshot();
        EXPECT_EQ(now.state, H::TransientError);
        EXPECT_EQ(now.last_error_message, Opt{"HTTP 500"});
        return (*now.cooldown_until - now.state_since) / 1000;
    };
    // Each round below expects exactly two events, so it has to begin with an empty queue.
    h.drain_events();
    // The cooldown doubles from 30 to 120 and then stays at 300. Expiry resets the failure count
    // but not the level, so each round needs three new failures and gets the next step.
    for (std::int64_t expected : {30, 60, 120, 300, 300}) {
        EXPECT_EQ(streak(), expected);
        // The timer (one ms per second here) brings it back.
        const auto events = wait_for_events(h, 2, 2s);  // the entry and the expiry
        // Stops the test here on a timeout, since the next line reads the second event.
        ASSERT_EQ(events.size(), 2u) << "after the " << expected << " s cooldown";
        EXPECT_TRUE(is_expiry(events[1]));
        EXPECT_EQ(sub->snapshot().state, H::Healthy);
        EXPECT_EQ(sub->snapshot().cooldown_until, std::nullopt);
    }

    // A success clears the level: the next streak starts over at 30 s.
    h.apply(sub, ev(K::RequestSucceeded));
    EXPECT_EQ(streak(), 30);
}

TEST(HealthStateMachine, AnOldTimerFiresIntoWhateverStateFollows) {
    Harness h;
    // Slow enough to keep the two timers apart: 30 s becomes 600 ms and 60 s becomes 1200 ms.
    h.ctx.cooldown_second = 20ms;
    Subscription s = sample_subscription();
    h.sql([s](SQLite::Database& db) { insert_row(db, s); });
    reset_runtime(s, 0);
    const auto sub = h.registry.insert(s);

    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) h.apply(sub, ev(K::NetworkError));  // transient: 30 s -> 600 ms
    // Disabling and enabling is the way back to healthy before the cooldown ends, and the 429
    // needs a healthy subscription to start a rate limit. The transient timer keeps running
    // through both steps.
    h.apply(sub, ev(K::UserDisable));
    h.apply(sub, ev(K::UserEnable));
    h.apply(sub, http(429));  // rate limited: 60 s -> 1200 ms
    ASSERT_EQ(sub->snapshot().state, H::RateLimited);
    // Discards the four transitions so far: into transient_error, disabled, healthy and
    // rate_limited.
    h.drain_events();

    // The transient timer ends the rate limit early.
    ASSERT_TRUE(wait_for_state(sub, H::Healthy, 3s));
    // The rate-limit timer started after this clock did, so a recovery before 1200 ms can only be
    // the work of the older timer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);
    auto events = wait_for_events(h, 1, 1s);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(core::json::to_string(*events.front().payload),
              R"({"from":"rate_limited","last_error":null,"reason":"cooldown_expired","to":"healthy"})");

    // The rate-limit timer still fires later, into healthy, and changes nothing.
    std::this_thread::sleep_for(1300ms - (std::chrono::steady_clock::now() - start));
    // By now 1300 ms have passed since the start, so the 1200 ms timer has had time to fire.
    // Expiry while healthy is no transition, hence no event either.
    EXPECT_EQ(sub->snapshot().state, H::Healthy);
    EXPECT_TRUE(h.drain_events().empty());
}

// Successes on a healthy subscription skip the writer lock only when they
// would change nothing: a lone leftover is still cleared.
TEST(HealthStateMachine, ASuccessSkipsOnlyWhenNothingIsLeftToClear) {
    // One healthy subscription with at most one thing left to clear, so that a skip condition that
    // overlooks one of the fields fails on exactly that entry.
    struct Leftover {
        const char* name;
        std::uint32_t consecutive_failures;
        std::uint32_t transient_level;
        Opt last_error;
        SubscriptionEvent event;
        // Differs by event: a reported success clears the message, while a 2xx status clears only
        // the counters and leaves "HTTP 500" in place.
        Opt error_after;
    };
    const Leftover leftovers[] = {
        {"a failure", 1, 0, {}, http(200), {}},
        {"a transient level", 0, 1, {}, ev(K::RequestSucceeded), {}},
        {"an error message", 0, 0, "HTTP 500", ev(K::RequestSucceeded), {}},
        {"an error message, HTTP 200 keeps it", 0, 0, "HTTP 500", http(204), "HTTP 500"},
        {"nothing", 0, 0, {}, ev(K::RequestSucceeded), {}},
    };
    Harness h;
    for (const auto& l : leftovers) {
        SCOPED_TRACE(l.name);
        Subscription s = sample_subscription(std::string("sub-") + l.name);
        h.sql([s](SQLite::Database& db) { insert_row(db, s); });
        // Markers that must survive: clearing leftovers is no transition, so neither timestamp may
        // move.
        s.state_since = 7;
        s.updated_at = 7;
        s.consecutive_failures = l.consecutive_failures;
        s.transient_level = l.transient_level;
        s.last_error_message = l.last_error;
        const auto sub = h.registry.insert(std::move(s));

        h.apply(sub, l.event);
        const Subscription after = sub->snapshot();
        EXPECT_EQ(after.state, H::Healthy);
        EXPECT_EQ(after.consecutive_failures, 0u);
        EXPECT_EQ(after.transient_level, 0u);
        EXPECT_EQ(after.last_error_message, l.error_after);
        EXPECT_EQ(after.state_since, 7);
        EXPECT_EQ(after.updated_at, 7);
        EXPECT_TRUE(h.drain_events().empty());
    }
}

TEST(HealthStateMachine, AFailedWriteKeepsTheStateAndPublishesNothing) {
    Harness h;
    Subscription s = sample_subscription();
    h.sql([s](SQLite::Database& db) {
        insert_row(db, s);
        // The trigger makes SQLite abort any later UPDATE of this table. The row above is inserted
        // first, and inserts are not affected anyway.
        db.exec("CREATE TRIGGER refuse BEFORE UPDATE ON subscriptions BEGIN SELECT RAISE(ABORT, 'refused'); END");
    });
    reset_runtime(s, 0);
    const auto sub = h.registry.insert(s);

    try {
        h.apply(sub, http(401));
        // Reached only if apply() returned normally, which would mean that the caller never
        // learned of the refused write.
        FAIL() << "the write failure was swallowed";
    } catch (const core::AppError& e) {
        EXPECT_EQ(e.kind(), core::AppError::Kind::Database);
        // The trigger's own text must come through, which shows that the error is the one SQLite
        // raised.
        EXPECT_NE(e.detail().find("refused"), std::string::npos) << e.detail();
    }
    // Memory changes before the row is written and is not rolled back. The event comes after the
    // write, so a refused write leaves the queue empty.
    EXPECT_EQ(sub->snapshot().state, H::AuthFailed);
    EXPECT_TRUE(h.drain_events().empty());
}

TEST(HealthStateMachine, ConcurrentReportsMakeOneTransition) {
    Harness h;
    Subscription s = sample_subscription();
    h.sql([s](SQLite::Database& db) { insert_row(db, s); });
    reset_runtime(s, 0);
    const auto sub = h.registry.insert(s);

    std::vector<std::future<void>> reports;
    // Twenty reports on every executor of the loop, so that they contend for the same
    // subscription.
    for (const auto& ex : h.loop.executors()) {
        for (int i = 0; i < 20; ++i) {
            reports.push_back(boost::asio::co_spawn(ex, apply_event(h.ctx, sub, ev(K::NetworkError)),
                                                    boost::asio::use_future));
        }
    }
    // Waits for every report and rethrows what any of them threw. The checks below need all of
    // them finished, and so does the end of the test, since the coroutines use h and sub.
    for (auto& r : reports) r.get();

    const Subscription after = sub->snapshot();
    EXPECT_EQ(after.state, H::TransientError);
    // Whichever report comes third makes the transition. The later ones find transient_error and
    // change nothing, so the count stops at 3, the level at 1 and the events at one.
    EXPECT_EQ(after.consecutive_failures, 3u);  // no counting once out of healthy
    EXPECT_EQ(after.transient_level, 1u);
    EXPECT_EQ(h.drain_events().size(), 1u);
}

}  // namespace
}  // namespace tessary::subscription
