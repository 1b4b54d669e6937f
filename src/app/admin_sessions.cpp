/*
 * Keeps two mutex-guarded in-memory maps keyed by fresh UUIDs: signed-in principals, and the
 * return paths of sign-ins still under way. Lookups share the lock and hand back copies, while
 * changes take it exclusively. A sign-in state goes from create to at most one successful take,
 * and expired states are swept only by the next create.
 */
#include "app/admin_sessions.hpp"

#include "core/ids.hpp"

#include <mutex>

namespace tessary::app {

std::string SessionStore::create(AdminPrincipal principal) {
    auto id = core::new_uuid();
    std::unique_lock lock(mutex_);
    sessions_.insert_or_assign(id, std::move(principal));
    return id;
}

std::optional<AdminPrincipal> SessionStore::find(std::string_view id) const {
    std::shared_lock lock(mutex_);
    const auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::nullopt;
    return it->second;
}

void SessionStore::remove(std::string_view id) {
    std::unique_lock lock(mutex_);
    if (const auto it = sessions_.find(id); it != sessions_.end()) sessions_.erase(it);
}

std::string OidcStateStore::create(std::string return_path, Clock::time_point now) {
    auto state = core::new_uuid();
    std::unique_lock lock(mutex_);
    // Runs before the insert to leave room for the new entry, and relies on the lock taken above,
    // since prune takes none itself.
    prune(now);
    pending_.insert_or_assign(state, Pending{std::move(return_path), now});
    order_.emplace_back(now, state);
    return state;
}

std::optional<std::string> OidcStateStore::take(std::string_view state, Clock::time_point now) {
    std::unique_lock lock(mutex_);
    const auto it = pending_.find(state);
    if (it == pending_.end()) return std::nullopt;
    auto pending = std::move(it->second);
    // Erased before the age check, so a state is used up even when it proves too old.
    pending_.erase(it);
    if (now - pending.created > max_age_) return std::nullopt;
    return std::move(pending.return_path);
}

std::size_t OidcStateStore::size() const {
    std::shared_lock lock(mutex_);
    return pending_.size();
}

void OidcStateStore::prune(Clock::time_point now) {
    // Every pending state has an entry in order_, so bounding order_ bounds both.
    while (!order_.empty() && (now - order_.front().first > max_age_ || order_.size() >= capacity_)) {
        // A state already taken is missing from pending_, yet its order_ entry counted towards
        // capacity_ until now.
        if (const auto it = pending_.find(order_.front().second); it != pending_.end()) pending_.erase(it);
        order_.pop_front();
    }
}

}  // namespace tessary::app
