#include "virtual_model/scheduler.hpp"

#include "core/ids.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <utility>

namespace tessary::virtual_model {

namespace {

std::size_t index(VirtualModel vm) { return static_cast<std::size_t>(vm); }

}  // namespace

std::string_view name(VirtualModel vm) {
    switch (vm) {
    case VirtualModel::Opus: return "model-opus";
    case VirtualModel::Sonnet: return "model-sonnet";
    case VirtualModel::Haiku: return "model-haiku";
    case VirtualModel::Fallback: return "model-fallback";
    }
    return "model-fallback";
}

std::optional<VirtualModel> parse_virtual_model(std::string_view text) {
    for (VirtualModel vm : all_virtual_models) {
        if (name(vm) == text) return vm;
    }
    return std::nullopt;
}

std::string_view name(SchedulingMode mode) {
    return mode == SchedulingMode::RoundRobin ? "round_robin" : "sequential";
}

SchedulingMode parse_mode(std::string_view text) {
    return text == "round_robin" ? SchedulingMode::RoundRobin : SchedulingMode::Sequential;
}

// ---------------------------------------------------------------- cache

BindingCache::BindingCache() {
    for (auto& e : entries_) e = std::make_shared<const Entry>();
}

BindingCache::BindingCache(std::vector<VirtualModelBinding> bindings) : BindingCache() {
    for (auto& b : bindings) {
        entries_[index(b.virtual_model)] = std::make_shared<const Entry>(Entry{b.mode, std::move(b.subscription_ids)});
        cursors_[index(b.virtual_model)].store(b.cursor, std::memory_order_relaxed);
    }
}

std::shared_ptr<const BindingCache::Entry> BindingCache::entry(VirtualModel vm) const {
    std::shared_lock lock(mutex_);
    return entries_[index(vm)];
}

std::size_t BindingCache::cursor(VirtualModel vm) const {
    return cursors_[index(vm)].load(std::memory_order_relaxed);
}

VirtualModelBinding BindingCache::get(VirtualModel vm) const {
    const auto e = entry(vm);
    return VirtualModelBinding{.virtual_model = vm, .mode = e->mode, .subscription_ids = e->subscription_ids,
                               .cursor = cursor(vm)};
}

std::vector<VirtualModelBinding> BindingCache::all() const {
    std::vector<VirtualModelBinding> out;
    out.reserve(all_virtual_models.size());
    for (VirtualModel vm : all_virtual_models) out.push_back(get(vm));
    return out;
}

std::vector<BindingList> BindingCache::lists() const {
    std::vector<BindingList> out;
    out.reserve(all_virtual_models.size());
    for (VirtualModel vm : all_virtual_models) out.push_back({std::string(name(vm)), entry(vm)->subscription_ids});
    return out;
}

void BindingCache::replace(VirtualModel vm, SchedulingMode mode, std::vector<std::string> subscription_ids) {
    auto fresh = std::make_shared<const Entry>(Entry{mode, std::move(subscription_ids)});
    std::unique_lock lock(mutex_);
    entries_[index(vm)] = std::move(fresh);
    cursors_[index(vm)].store(0, std::memory_order_relaxed);
}

void BindingCache::remove_subscription(std::string_view id) {
    std::unique_lock lock(mutex_);
    for (auto& e : entries_) {
        if (std::find(e->subscription_ids.begin(), e->subscription_ids.end(), id) == e->subscription_ids.end()) continue;
        Entry shorter = *e;
        std::erase(shorter.subscription_ids, id);
        e = std::make_shared<const Entry>(std::move(shorter));
    }
}

void BindingCache::set_cursor(VirtualModel vm, std::size_t cursor) {
    cursors_[index(vm)].store(cursor, std::memory_order_relaxed);
}

// ---------------------------------------------------------------- scheduling

Resolution resolve_virtual_model(std::string_view requested) {
    std::string_view bare = requested;
    if (bare.starts_with("anthropic/")) bare.remove_prefix(10);
    const auto vm = parse_virtual_model(bare).value_or(VirtualModel::Fallback);
    return {vm, vm == VirtualModel::Fallback};
}

std::string upstream_model(const Resolution& resolution, std::string_view requested,
                           const subscription::ModelSlots& slots) {
    if (resolution.pass_through) return std::string(requested);
    switch (resolution.virtual_model) {
    case VirtualModel::Opus: return slots.opus;
    case VirtualModel::Sonnet: return slots.sonnet;
    case VirtualModel::Haiku: return slots.haiku;
    case VirtualModel::Fallback: break;
    }
    return std::string(requested);
}

namespace {

struct Visit {
    std::vector<std::string> candidates;
    std::optional<std::size_t> first;  // position of the first accepted id
    bool bound = false;                 // the list names any id at all
};

Visit visit_usable(const BindingCache& cache, const subscription::SubscriptionRegistry& registry, VirtualModel vm,
                   std::int64_t now_ms) {
    const auto binding = cache.entry(vm);
    const auto& ids = binding->subscription_ids;
    const std::size_t n = ids.size();
    Visit visit{.candidates = {}, .first = std::nullopt, .bound = n != 0};
    if (n == 0) return visit;

    // Resolve every handle before looking at any record, so one request
    // judges all of them against the same registry contents.
    std::vector<subscription::SubscriptionPtr> handles;
    handles.reserve(n);
    for (const auto& id : ids) handles.push_back(registry.get(id));

    const std::size_t start = binding->mode == SchedulingMode::RoundRobin ? (cache.cursor(vm) + 1) % n : 0;
    for (std::size_t step = 0; step < n; ++step) {
        const std::size_t pos = (start + step) % n;
        const auto& handle = handles[pos];
        if (!handle) continue;
        const bool usable = handle->read([now_ms](const subscription::Subscription& s) {
            return s.enabled && s.state == subscription::HealthState::Healthy &&
                   (!s.cooldown_until || *s.cooldown_until <= now_ms);
        });
        if (!usable) continue;
        if (!visit.first) visit.first = pos;
        visit.candidates.push_back(ids[pos]);
    }
    return visit;
}

Selection to_selection(const BindingCache& cache, const subscription::SubscriptionRegistry& registry, VirtualModel vm,
                       Visit visit) {
    if (visit.candidates.empty()) {
        if (!visit.bound) return Unavailable{};
        return Unavailable{unavailable_details(cache, registry, vm)};
    }
    return std::move(visit.candidates);
}

}  // namespace

Selection select_candidates(BindingCache& cache, const subscription::SubscriptionRegistry& registry,
                            VirtualModel vm, std::int64_t now_ms) {
    auto visit = visit_usable(cache, registry, vm, now_ms);
    if (visit.first) cache.set_cursor(vm, *visit.first);
    return to_selection(cache, registry, vm, std::move(visit));
}

Selection peek_candidates(const BindingCache& cache, const subscription::SubscriptionRegistry& registry,
                          VirtualModel vm, std::int64_t now_ms) {
    return to_selection(cache, registry, vm, visit_usable(cache, registry, vm, now_ms));
}

Selection select_candidates(BindingCache& cache, const subscription::SubscriptionRegistry& registry,
                            VirtualModel vm) {
    return select_candidates(cache, registry, vm, core::now_unix_ms());
}

std::vector<std::string> unavailable_details(const BindingCache& cache,
                                             const subscription::SubscriptionRegistry& registry, VirtualModel vm) {
    const auto binding = cache.entry(vm);
    std::vector<std::string> lines;
    for (const auto& id : binding->subscription_ids) {
        const auto handle = registry.get(id);
        if (!handle) continue;
        lines.push_back(handle->read([](const subscription::Subscription& s) {
            return fmt::format("- {}: {}", s.display_name, subscription::log_name(s.state));
        }));
    }
    return lines;
}

}  // namespace tessary::virtual_model
