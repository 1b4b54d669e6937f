// Reading and changing the service settings, the management token, the
// client snippet, the proxy status and the first-run onboarding flag.
#pragma once

#include "core/json.hpp"
#include "settings/store.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::db {
class Pool;
}

namespace tessary::commands {

// Members absent or null leave their setting alone; `auth_token` and
// `bootstrap_token_pending` cannot be set this way.
struct SettingsPatch {
    std::optional<std::uint16_t> proxy_port;
    std::optional<bool> listen_all;
    std::optional<bool> autostart;
    std::optional<std::uint32_t> log_retention_days;
    std::optional<std::uint32_t> db_size_limit_mb;
    std::optional<bool> auth_enabled;
    std::optional<bool> cors_enabled;
    std::optional<std::string> cors_allow_origin;
    std::optional<std::string> preferred_language;
    std::optional<std::string> update_source;
    std::optional<bool> debug_mode;
};

// Throws core::json::RecordError for a member of the wrong type or range.
SettingsPatch read_settings_patch(const core::json::Record& record);
void apply_patch(settings::Settings& settings, const SettingsPatch& patch);

// 32 lowercase hexadecimal digits from a cryptographically strong source.
std::string generate_management_token();

// Both save while holding the settings writer lock and answer the record as
// saved; a failed save throws (the change stays in memory).
boost::asio::awaitable<settings::Settings> patch_settings(settings::SettingsStore& store, SettingsPatch patch);
// The deployment's fixed token when it has one, else a fresh one.
boost::asio::awaitable<settings::Settings> regenerate_token(settings::SettingsStore& store,
                                                            std::optional<std::string> fixed_token);

// {port, running}: the port the service listens on.
boost::json::object proxy_status(std::uint16_t port);

// The shell lines that point a Claude Code client at this service.
std::string env_snippet(std::string_view base_url, std::string_view token);

boost::asio::awaitable<bool> onboarding_completed(db::Pool& pool);
boost::asio::awaitable<void> complete_onboarding(db::Pool& pool);

}  // namespace tessary::commands
