/*
 * Runs the recheck worker against a mock HTTP upstream to pin which subscriptions it probes, what
 * an answer does to their state, and when its scans start. The fixture stores a subscription both
 * as a row and in the registry, and hands the worker a context wired to both. One test drives a
 * single pass and compares the exact request paths. The other leaves the worker running on the
 * loop and records each scan's start time through the callback that supplies the bound ids.
 */
#include "subscription/recheck_worker.hpp"

#include "support/mock_upstream.hpp"
#include "support/subscription_harness.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

namespace tessary::subscription {
namespace {

using namespace std::chrono_literals;
using tessary::testing::MockUpstream;
using tessary::testing::Reply;
using testing::Harness;
using testing::sample_subscription;
using H = HealthState;

struct RecheckFixture {
    Harness h;
    MockUpstream upstream;
    // The context's callback reads this list through the fixture at scan time, so ids added after
    // context() still count, and the fixture must outlive the context.
    std::vector<std::string> bound;

    RecheckContext context() {
        // The aliasing constructor with an empty owner gives a pointer that owns nothing: the
        // harness keeps the registry, and releasing the context does not delete it.
        return RecheckContext{
            .registry = std::shared_ptr<SubscriptionRegistry>(std::shared_ptr<void>{}, &h.registry),
            .bound_ids = [this] { return bound; },
            .probe = messages_prober(std::make_shared<const http::HttpClient>(
                http::make_client_pool(h.loop.context().get_executor()), http::ClientSettings{})),
            .health = h.ctx,
        };
    }

    // A stored subscription in `state` whose probe goes to <mock>/<name>/v1/messages.
    SubscriptionPtr add(const std::string& name, H state, bool is_bound) {
        Subscription s = sample_subscription(name);
        s.base_url = upstream.url("/" + name);
        s.enabled = state != H::Disabled;
        s.is_auth_failed = state == H::AuthFailed;
        // The lambda copies s here, so the row gets the two flags, while the state and cooldown
        // set below exist only in memory.
        h.sql([s](SQLite::Database& db) { insert_row(db, s); });
        s.state = state;
        // Far in the future, so a return to healthy cannot come from the cooldown having run out.
        if (state == H::RateLimited || state == H::TransientError) s.cooldown_until = 4'000'000'000'000;
        if (is_bound) bound.push_back(s.id);
        return h.registry.insert(std::move(s));
    }

    std::vector<std::string> probed_paths() {
        std::vector<std::string> paths;
        for (const auto& r : upstream.requests()) paths.emplace_back(r.path());
        return paths;
    }
};

TEST(RecheckWorker, ProbesBoundUnhealthySubscriptionsOnceAndRevivesThoseThatAnswer) {
    RecheckFixture f;
    f.upstream.on(http::Method::Post, "/:name/v1/messages", Reply::json(200, R"({"id":"msg"})"));
    f.upstream.on(http::Method::Post, "/denied/v1/messages", Reply::empty(401));
    const auto limited = f.add("limited", H::RateLimited, true);
    const auto denied = f.add("denied", H::AuthFailed, true);
    const auto unbound = f.add("unbound", H::TransientError, false);
    const auto disabled = f.add("disabled", H::Disabled, true);
    const auto healthy = f.add("healthy", H::Healthy, true);
    const auto pending = f.add("pending", H::QuotaExhausted, true);
    // Bound and unhealthy, but with no real model name in its slots or examples. The test expects
    // no probe for it.
    pending->write([](Subscription& s) {
        s.model_slots = {"(pending)", "(pending)", "(pending)"};
        s.model_discovery.example_models.clear();
    });
    f.bound.push_back(f.bound.front());  // bound to two virtual models

    const auto ctx = f.context();
    f.h.loop.run(recheck_once(ctx));

    // The comparison covers count and order: the id listed twice gives one request, and the two
    // probes follow the order of binding.
    EXPECT_EQ(f.probed_paths(), (std::vector<std::string>{"/limited/v1/messages", "/denied/v1/messages"}));
    const auto revived = limited->snapshot();
    EXPECT_EQ(revived.state, H::Healthy);
    EXPECT_EQ(revived.cooldown_until, std::nullopt);
    EXPECT_EQ(f.h.drain_events().size(), 1u);
    EXPECT_EQ(denied->snapshot().state, H::AuthFailed);
    EXPECT_EQ(unbound->snapshot().state, H::TransientError);
    EXPECT_EQ(disabled->snapshot().state, H::Disabled);
    EXPECT_EQ(healthy->snapshot().state, H::Healthy);
    EXPECT_EQ(pending->snapshot().state, H::QuotaExhausted);
}

TEST(RecheckWorker, KeepsTheFixedScheduleAndCatchesUpMissedTicks) {
    RecheckFixture f;
    const auto limited = f.add("limited", H::RateLimited, true);
    f.upstream.on(http::Method::Post, "/limited/v1/messages", Reply::empty(503));

    // Scan start times; the first scan overruns four ticks.
    struct Scans {
        std::mutex mutex;
        std::vector<std::chrono::steady_clock::time_point> starts;
    };
    auto scans = std::make_shared<Scans>();
    const auto period = 300ms;
    auto ctx = f.context();
    ctx.period = period;
    // The ids are copied and the scan record is shared, so this callback depends on neither the
    // fixture nor the test's stack frame while the detached worker runs.
    ctx.bound_ids = [scans, ids = f.bound] {
        std::unique_lock lock(scans->mutex);
        scans->starts.push_back(std::chrono::steady_clock::now());
        const bool first = scans->starts.size() == 1;
        lock.unlock();
        if (first) std::this_thread::sleep_for(1300ms);
        return ids;
    };
    const auto start = std::chrono::steady_clock::now();
    boost::asio::co_spawn(f.h.loop.context(), run_recheck_worker(std::move(ctx)), boost::asio::detached);
    std::this_thread::sleep_for(2100ms);

    std::vector<std::chrono::milliseconds> at;
    {
        std::lock_guard lock(scans->mutex);
        for (auto t : scans->starts) at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(t - start));
    }
    // Scan 0 starts at about 0 ms and blocks until 1300. Ticks 1 to 4 follow at once, then ticks 5
    // and 6 come at 1500 and 1800, which makes seven within the 2100 ms wait.
    ASSERT_GE(at.size(), 7u);
    // Ticks 300..1200 fell due during the first scan: four scans right after it.
    for (std::size_t k = 1; k <= 4; ++k) {
        EXPECT_GE(at[k], 1300ms) << k;
        EXPECT_LT(at[k], 1500ms) << k;
    }
    // Then the schedule again, never ahead of its tick.
    for (std::size_t k = 5; k < at.size(); ++k) EXPECT_GE(at[k], k * period) << k;
    EXPECT_EQ(limited->snapshot().state, H::RateLimited);
    // Set below the seven scans because the worker is still running when the requests are counted.
    EXPECT_GE(f.upstream.requests().size(), 5u);
}

}  // namespace
}  // namespace tessary::subscription
