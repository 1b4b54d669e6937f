// The user-editable configuration record, persisted as settings.json in the
// data directory. These functions block (file I/O): call them at startup or
// through the blocking pool.
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::settings {

// Members in the order they are written.
struct Settings {
    std::uint16_t proxy_port = 23456;
    bool listen_all = false;
    bool autostart = false;
    std::uint32_t log_retention_days = 30;
    std::uint32_t db_size_limit_mb = 500;
    bool auth_enabled = true;
    std::string auth_token;
    bool bootstrap_token_pending = false;
    bool cors_enabled = true;
    std::string cors_allow_origin = "*";
    std::string preferred_language = "system";
    std::optional<std::string> update_source;
    bool debug_mode = false;

    bool operator==(const Settings&) const = default;
};

inline constexpr std::string_view settings_file_name = "settings.json";

// The thirteen keys in declared order (`update_source` null when absent).
boost::json::object to_json(const Settings& settings);

// Strict: every key optional, unknown keys ignored; a key given twice, a wrong
// type, an out-of-range number or trailing garbage throws
// core::json::SyntaxError or core::json::RecordError.
Settings parse(std::string_view text);

// Pretty form written to the file: one key per line, two-space indent.
std::string to_file_text(const Settings& settings);

// Startup load: a missing file is created with defaults (a failing save
// throws core::AppError of kind Io); an unreadable or unparsable file logs a
// WARN line, leaves the file as it is and yields the defaults.
Settings load(const std::filesystem::path& data_dir);

// Writes settings.json atomically (temporary file in the same directory,
// flushed, renamed over the old one), mode 0600 because it holds the proxy
// token. Creates the data directory when missing. Throws core::AppError (Io).
void save(const Settings& settings, const std::filesystem::path& data_dir);

}  // namespace tessary::settings
