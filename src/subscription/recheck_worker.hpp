// Every period, probes the bound subscriptions that are out of service for a
// health reason and brings back the ones that answer, through a manual reset.
#pragma once

#include "subscription/ping.hpp"
#include "subscription/registry.hpp"
#include "subscription/state_machine.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tessary::subscription {

struct RecheckContext {
    std::shared_ptr<SubscriptionRegistry> registry;
    // The ids that stand in some virtual model's binding list (the bindings
    // live above this layer). Called once per scan.
    std::function<std::vector<std::string>()> bound_ids;
    // ChatGPT subscriptions are probed differently (the layer above knows how).
    Prober probe;
    HealthContext health;
    std::chrono::milliseconds period{std::chrono::seconds(600)};
};

// rate_limited, quota_exhausted, transient_error and auth_failed.
bool is_rechecked(HealthState state);

// One scan: each bound candidate once, one after another.
boost::asio::awaitable<void> recheck_once(const RecheckContext& ctx);

// Scans at start and then at start + k * period for ever; a tick missed
// during a long scan runs right after it, until the schedule is caught up.
// A failed scan logs WARN and the schedule goes on.
boost::asio::awaitable<void> run_recheck_worker(RecheckContext ctx);

}  // namespace tessary::subscription
