// The health state of a subscription: whether the scheduler may pick it.
// Kept apart from the state machine so that the record can carry it.
#pragma once

#include <cstdint>
#include <string_view>

namespace tessary::subscription {

enum class HealthState : std::uint8_t {
    Healthy = 0,
    RateLimited = 1,
    QuotaExhausted = 2,
    TransientError = 3,
    AuthFailed = 4,
    Disabled = 5,
};

// "healthy", "rate_limited", ...: the API and event payload words.
constexpr std::string_view to_string(HealthState s) {
    switch (s) {
    case HealthState::Healthy: return "healthy";
    case HealthState::RateLimited: return "rate_limited";
    case HealthState::QuotaExhausted: return "quota_exhausted";
    case HealthState::TransientError: return "transient_error";
    case HealthState::AuthFailed: return "auth_failed";
    case HealthState::Disabled: return "disabled";
    }
    return "healthy";
}

// "Healthy", "RateLimited", ...: the names in log lines.
constexpr std::string_view log_name(HealthState s) {
    switch (s) {
    case HealthState::Healthy: return "Healthy";
    case HealthState::RateLimited: return "RateLimited";
    case HealthState::QuotaExhausted: return "QuotaExhausted";
    case HealthState::TransientError: return "TransientError";
    case HealthState::AuthFailed: return "AuthFailed";
    case HealthState::Disabled: return "Disabled";
    }
    return "Healthy";
}

}  // namespace tessary::subscription
