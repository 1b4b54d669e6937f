#include "subscription/recheck_worker.hpp"

#include "core/log.hpp"
#include "subscription/ping.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <unordered_set>

namespace tessary::subscription {
namespace {

namespace asio = boost::asio;
using core::log::kv;

const core::log::Logger log{"tessary_lib::subscription::recheck_worker"};

// Bound ids once each, in the order the bindings name them.
std::vector<std::string> unique_ids(std::vector<std::string> ids) {
    std::unordered_set<std::string> seen;
    std::vector<std::string> out;
    for (auto& id : ids) {
        if (seen.insert(id).second) out.push_back(std::move(id));
    }
    return out;
}

std::vector<SubscriptionPtr> candidates(const SubscriptionRegistry& registry, const std::vector<std::string>& ids) {
    std::vector<SubscriptionPtr> out;
    for (const auto& id : ids) {
        auto record = registry.get(id);
        if (record && record->read([](const Subscription& s) { return is_rechecked(s.state); })) {
            out.push_back(std::move(record));
        }
    }
    return out;
}

std::string http_field(const std::optional<std::uint16_t>& status) {
    return status ? std::to_string(*status) : std::string("none");
}

asio::awaitable<void> recheck_one(const RecheckContext& ctx, const SubscriptionPtr& record) {
    const auto sub = std::make_unique<const Subscription>(record->snapshot());
    const auto model = choose_test_model(*sub);
    if (!model) {
        log.debug("recheck_worker: 无可用 model, 跳过", kv("sub_id", sub->id));
        co_return;
    }
    auto model_name = *model;
    auto probing = ctx.probe(*sub, std::move(model_name));
    auto result = co_await std::move(probing);
    if (!result.ok) {
        log.debug("recheck_worker: 仍未恢复", kv("sub_id", sub->id), kv("display_name", sub->display_name),
                  kv("http", http_field(result.http_status)), kv("msg", result.message));
        co_return;
    }
    try {
        const auto reset = SubscriptionEvent::of(EventKind::UserManualReset);
        co_await apply_event(ctx.health, record, reset);
        log.info("recheck_worker 复活订阅", kv("sub_id", sub->id), kv("display_name", sub->display_name),
                 kv("model", *model), kv("http", http_field(result.http_status)));
    } catch (const std::exception& e) {
        log.warn("recheck_worker UserManualReset 失败", kv("e", e.what()), kv("sub_id", sub->id));
    }
}

}  // namespace

bool is_rechecked(HealthState state) {
    return state == HealthState::RateLimited || state == HealthState::QuotaExhausted ||
           state == HealthState::TransientError || state == HealthState::AuthFailed;
}

asio::awaitable<void> recheck_once(const RecheckContext& ctx) {
    const auto ids = unique_ids(ctx.bound_ids());
    if (ids.empty()) {
        log.debug("recheck_worker: 无虚拟模型引用任何订阅, 跳过");
        co_return;
    }
    const auto list = candidates(*ctx.registry, ids);
    if (list.empty()) {
        log.debug("recheck_worker: 无异常订阅, 跳过");
        co_return;
    }
    log.info("recheck_worker: 开始扫描异常订阅", kv("count", list.size()));
    for (const auto& record : list) {
        try {
            co_await recheck_one(ctx, record);
        } catch (const std::exception& e) {
            log.warn("recheck_worker 检查失败", kv("e", e.what()));
        }
    }
}

asio::awaitable<void> run_recheck_worker(RecheckContext ctx) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto due = std::chrono::steady_clock::now();
    for (;;) {
        try {
            co_await recheck_once(ctx);
        } catch (const std::exception& e) {
            log.warn("recheck_worker 扫描失败", kv("e", e.what()));
        }
        // The next tick of the fixed schedule; one already past fires at once.
        due += ctx.period;
        timer.expires_at(due);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace tessary::subscription
