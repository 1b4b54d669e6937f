/*
 * Changes the stored settings, issues management tokens, builds the status and shell text, and
 * keeps the onboarding flag. A patch goes from a JSON record through read_settings_patch into
 * patch_settings, which gives the store a callback that runs apply_patch on the live settings.
 * regenerate_token takes the same route for the token alone. The onboarding flag bypasses the
 * settings store: it sits in row 1 of its own table and is reached through the pool.
 */
#include "commands/settings.hpp"

#include "core/ids.hpp"
#include "db/pool.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tessary::commands {
namespace {

namespace asio = boost::asio;

// Tests presence, not value: an engaged false, 0 or empty string overwrites the setting, and an
// empty optional leaves it as it was.
template <class T>
void set_if(std::optional<T> const& value, T& setting) {
    if (value) setting = *value;
}

}  // namespace

// The template argument fixes the range a member may have: proxy_port is 16 bits wide, so 65535
// fits and 65536 does not.
SettingsPatch read_settings_patch(const core::json::Record& r) {
    return SettingsPatch{.proxy_port = r.get_nullable<std::uint16_t>("proxy_port"),
                         .listen_all = r.get_nullable<bool>("listen_all"),
                         .autostart = r.get_nullable<bool>("autostart"),
                         .log_retention_days = r.get_nullable<std::uint32_t>("log_retention_days"),
                         .db_size_limit_mb = r.get_nullable<std::uint32_t>("db_size_limit_mb"),
                         .auth_enabled = r.get_nullable<bool>("auth_enabled"),
                         .cors_enabled = r.get_nullable<bool>("cors_enabled"),
                         .cors_allow_origin = r.get_nullable<std::string>("cors_allow_origin"),
                         .preferred_language = r.get_nullable<std::string>("preferred_language"),
                         .update_source = r.get_nullable<std::string>("update_source"),
                         .debug_mode = r.get_nullable<bool>("debug_mode")};
}

// A new SettingsPatch field needs a line here as well as in read_settings_patch; without it the
// value is parsed and then has no effect.
void apply_patch(settings::Settings& s, const SettingsPatch& p) {
    set_if(p.proxy_port, s.proxy_port);
    set_if(p.listen_all, s.listen_all);
    set_if(p.autostart, s.autostart);
    set_if(p.log_retention_days, s.log_retention_days);
    set_if(p.db_size_limit_mb, s.db_size_limit_mb);
    set_if(p.auth_enabled, s.auth_enabled);
    set_if(p.cors_enabled, s.cors_enabled);
    set_if(p.cors_allow_origin, s.cors_allow_origin);
    set_if(p.preferred_language, s.preferred_language);
    // set_if needs the setting to have the patch's value type, while here the optional itself is
    // assigned. The check keeps an absent member from overwriting the stored source.
    if (p.update_source) s.update_source = p.update_source;
    set_if(p.debug_mode, s.debug_mode);
}

// The text form of a UUID has 36 characters; dropping its 4 hyphens leaves the 32 digits.
std::string generate_management_token() {
    auto token = core::new_uuid();
    token.erase(std::remove(token.begin(), token.end(), '-'), token.end());
    return token;
}

// The callback owns the patch by move, so it does not depend on the caller's copy. The store is
// held by reference and must outlive the coroutine.
asio::awaitable<settings::Settings> patch_settings(settings::SettingsStore& store, SettingsPatch patch) {
    auto updating = store.update([patch = std::move(patch)](settings::Settings& s) { apply_patch(s, patch); });
    // An asio awaitable is move-only, so a named one has to be moved into co_await.
    co_return co_await std::move(updating);
}

asio::awaitable<settings::Settings> regenerate_token(settings::SettingsStore& store,
                                                     std::optional<std::string> fixed_token) {
    // With a fixed token, regenerating writes that same token again on every call. The choice is
    // made before the update starts, so the callback has nothing to do but assign.
    auto token = fixed_token ? std::move(*fixed_token) : generate_management_token();
    auto updating = store.update([token = std::move(token)](settings::Settings& s) { s.auth_token = token; });
    co_return co_await std::move(updating);
}

// Port 0 means not listening: 0 gives running false, 8080 gives running true.
boost::json::object proxy_status(std::uint16_t port) {
    boost::json::object status;
    status.emplace("port", port);
    status.emplace("running", port != 0);
    return status;
}

// The placeholders are filled in order, base_url and then token. The last line ends without a
// newline, so text appended to the snippet must bring its own.
std::string env_snippet(std::string_view base_url, std::string_view token) {
    return fmt::format(
        "export ANTHROPIC_BASE_URL={}\n"
        "export ANTHROPIC_AUTH_TOKEN={}\n"
        "export API_TIMEOUT_MS=3000000\n"
        "export ANTHROPIC_MODEL=model-opus\n"
        "export ANTHROPIC_DEFAULT_OPUS_MODEL=model-opus\n"
        "export ANTHROPIC_DEFAULT_SONNET_MODEL=model-sonnet\n"
        "export ANTHROPIC_DEFAULT_HAIKU_MODEL=model-haiku\n"
        "export CLAUDE_CODE_SUBAGENT_MODEL=model-opus\n"
        "export CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1\n"
        "export CLAUDE_CODE_DISABLE_NONSTREAMING_FALLBACK=1\n"
        "export CLAUDE_CODE_EFFORT_LEVEL=max",
        base_url, token);
}

// Only a stored integer counts: anything else reads as not completed.
asio::awaitable<bool> onboarding_completed(db::Pool& pool) {
    co_return co_await pool.run([](SQLite::Database& db) {
        auto& query = db::prepared(db, "SELECT completed FROM onboarding WHERE id = 1");
        // A missing row also reads as not completed.
        if (!query.executeStep()) return false;
        const auto column = query.getColumn(0);
        // The type is tested first because SQLite converts on reading: a stored text '1' would
        // come back as 1 from getInt64.
        return column.isInteger() && column.getInt64() != 0;
    });
}

// Row 1 must already exist: an UPDATE that matches no row succeeds without changing anything.
// Repeating the call is harmless, as it sets the same value again.
asio::awaitable<void> complete_onboarding(db::Pool& pool) {
    co_await pool.run([](SQLite::Database& db) { db::prepared(db, "UPDATE onboarding SET completed = 1 WHERE id = 1").exec(); });
}

}  // namespace tessary::commands
