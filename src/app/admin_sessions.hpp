// Who may use the management API: the signed-in browser sessions and the
// pending OIDC sign-ins. Both live in memory only; a restart signs everyone out.
#pragma once

#include "core/text.hpp"

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tessary::app {

struct AdminPrincipal {
    std::optional<std::string> user_id;
    std::optional<std::string> user_role;
    std::string mode;  // "lazycat" or "token"
};

// Session id (a random UUID) -> principal. Sessions last until sign-out or restart.
class SessionStore {
public:
    // Stores the principal under a fresh session id and returns the id.
    std::string create(AdminPrincipal principal);
    std::optional<AdminPrincipal> find(std::string_view id) const;
    void remove(std::string_view id);

private:
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::string, AdminPrincipal, core::StringHash, std::equal_to<>> sessions_;
};

// OIDC `state` value -> the path to return to after sign-in. Anyone can start
// a sign-in, so pending states are bounded: a state older than `max_age` is
// gone, and beyond `capacity` pending states the oldest is dropped.
class OidcStateStore {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::minutes default_max_age{10};
    static constexpr std::size_t default_capacity = 10'000;

    explicit OidcStateStore(Clock::duration max_age = default_max_age, std::size_t capacity = default_capacity)
        : max_age_(max_age), capacity_(capacity) {}

    // Stores `return_path` under a fresh state value and returns the state.
    std::string create(std::string return_path, Clock::time_point now = Clock::now());
    // Removes the state; its return path when it was pending and is not too old.
    std::optional<std::string> take(std::string_view state, Clock::time_point now = Clock::now());
    std::size_t size() const;

private:
    struct Pending {
        std::string return_path;
        Clock::time_point created;
    };
    // Drops what is too old, then the oldest while there is no room for one more.
    void prune(Clock::time_point now);

    const Clock::duration max_age_;
    const std::size_t capacity_;
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::string, Pending, core::StringHash, std::equal_to<>> pending_;
    // States in creation order; a taken state stays here until pruned.
    std::deque<std::pair<Clock::time_point, std::string>> order_;
};

}  // namespace tessary::app
