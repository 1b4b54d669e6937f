// The four virtual models a client may name, the bindings that tie each to an
// ordered list of subscriptions, and the per-request choice of candidates.
#pragma once

#include "subscription/registry.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessary::virtual_model {

enum class VirtualModel : std::uint8_t { Opus = 0, Sonnet = 1, Haiku = 2, Fallback = 3 };

inline constexpr std::array<VirtualModel, 4> all_virtual_models = {
    VirtualModel::Opus, VirtualModel::Sonnet, VirtualModel::Haiku, VirtualModel::Fallback};

// "model-opus", "model-sonnet", "model-haiku", "model-fallback": the names in
// the database, log records and messages.
std::string_view name(VirtualModel vm);
// Exact (case-sensitive) match of one of the four names.
std::optional<VirtualModel> parse_virtual_model(std::string_view text);

enum class SchedulingMode : std::uint8_t { Sequential, RoundRobin };

// "sequential" / "round_robin".
std::string_view name(SchedulingMode mode);
// Only the exact text "round_robin" rotates; anything else is sequential.
SchedulingMode parse_mode(std::string_view text);

struct VirtualModelBinding {
    VirtualModel virtual_model = VirtualModel::Fallback;
    SchedulingMode mode = SchedulingMode::Sequential;
    std::vector<std::string> subscription_ids;  // canonical lowercase UUIDs, in position order
    std::size_t cursor = 0;  // position of the first accepted id last time
    bool operator==(const VirtualModelBinding&) const = default;
};

// One virtual model's ordered binding list, by name.
struct BindingList {
    std::string virtual_model;  // "model-opus", ...
    std::vector<std::string> subscription_ids;
};

// One entry per virtual model. The lists sit behind a reader-writer lock and
// are shared, never copied, by the requests that read them; the round-robin
// cursors are atomics of their own, so scheduling takes no writer lock. Two
// racing requests may start at the same position and the later cursor write
// wins, which is acceptable.
class BindingCache {
public:
    // One virtual model's mode and ordered ids, as one request reads them.
    struct Entry {
        SchedulingMode mode = SchedulingMode::Sequential;
        std::vector<std::string> subscription_ids;
    };

    // Four empty sequential entries.
    BindingCache();
    // Entries are placed by their virtual_model; missing ones stay empty.
    explicit BindingCache(std::vector<VirtualModelBinding> bindings);

    VirtualModelBinding get(VirtualModel vm) const;
    std::vector<VirtualModelBinding> all() const;
    // The lists as the subscription views need them (opus, sonnet, haiku, fallback).
    std::vector<BindingList> lists() const;
    // The entry without copying its list.
    std::shared_ptr<const Entry> entry(VirtualModel vm) const;
    std::size_t cursor(VirtualModel vm) const;

    // New mode and ids; rotation restarts.
    void replace(VirtualModel vm, SchedulingMode mode, std::vector<std::string> subscription_ids);
    // A deleted subscription leaves every list; cursors stay as they are,
    // the round-robin start wraps them into the shorter list.
    void remove_subscription(std::string_view id);
    void set_cursor(VirtualModel vm, std::size_t cursor);

private:
    mutable std::shared_mutex mutex_;
    std::array<std::shared_ptr<const Entry>, 4> entries_;
    std::array<std::atomic<std::size_t>, 4> cursors_{};
};

struct Resolution {
    VirtualModel virtual_model;
    bool pass_through;  // true exactly for Fallback: the client's name goes upstream
    bool operator==(const Resolution&) const = default;
};

// An "anthropic/" prefix is ignored for matching; any unknown name (empty
// included) is Fallback.
Resolution resolve_virtual_model(std::string_view requested);

// The model name sent upstream: the subscription's slot, or with pass-through
// the requested name unchanged (prefix included).
std::string upstream_model(const Resolution& resolution, std::string_view requested,
                           const subscription::ModelSlots& slots);

// No candidate: the detail lines for the 503 (empty means nothing is bound,
// or every bound subscription is gone).
struct Unavailable {
    std::vector<std::string> details;
    bool operator==(const Unavailable&) const = default;
};

// Subscription ids in the order to try them (never empty), or Unavailable.
using Selection = std::variant<std::vector<std::string>, Unavailable>;

// Accepts enabled, Healthy subscriptions whose cooldown is absent or not
// after `now_ms` (Unix ms), in visiting order: positions 0..n-1 when
// sequential, from (cursor + 1) mod n around when round-robin. Moves the
// cursor to the position of the first accepted id. Never waits on I/O.
Selection select_candidates(BindingCache& cache, const subscription::SubscriptionRegistry& registry,
                            VirtualModel vm, std::int64_t now_ms);
Selection select_candidates(BindingCache& cache, const subscription::SubscriptionRegistry& registry,
                            VirtualModel vm);

// The same order without moving the cursor: for calls that are not traffic.
Selection peek_candidates(const BindingCache& cache, const subscription::SubscriptionRegistry& registry,
                          VirtualModel vm, std::int64_t now_ms);

// "- <display_name>: <HealthState>" for each bound id still registered, in
// position order.
std::vector<std::string> unavailable_details(const BindingCache& cache,
                                             const subscription::SubscriptionRegistry& registry, VirtualModel vm);

}  // namespace tessary::virtual_model
