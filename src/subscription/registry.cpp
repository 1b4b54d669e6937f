/*
 * Keeps the id-to-record map behind one shared mutex: lookups take it shared, changes take it
 * exclusively, and callers receive shared handles that stay valid after an entry is replaced or
 * removed.
 */
#include "subscription/registry.hpp"

#include <mutex>

namespace tessary::subscription {

// ---------------------------------------------------------------- registry

SubscriptionPtr SubscriptionRegistry::get(std::string_view id) const {
    std::shared_lock lock(mutex_);
    auto it = map_.find(id);
    return it == map_.end() ? nullptr : it->second;
}

SubscriptionPtr SubscriptionRegistry::insert(Subscription record) {
    // Copied first because the move below leaves record.id unspecified; the map key comes from
    // this copy.
    std::string id = record.id;
    auto handle = std::make_shared<SharedSubscription>(executor_, std::move(record));
    std::unique_lock lock(mutex_);
    map_.insert_or_assign(std::move(id), handle);
    return handle;
}

void SubscriptionRegistry::remove(std::string_view id) {
    std::unique_lock lock(mutex_);
    if (auto it = map_.find(id); it != map_.end()) map_.erase(it);
}

std::size_t SubscriptionRegistry::size() const {
    std::shared_lock lock(mutex_);
    return map_.size();
}

}  // namespace tessary::subscription
