// Structured logging: one line per event with timestamp, level, target,
// message and key=value fields, to standard output and a daily UTC file.
// Lines are handed to an async queue drained by a dedicated thread; a full
// queue drops the oldest line instead of blocking the caller.
#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace spdlog {
class logger;
namespace sinks {
class sink;
}
}  // namespace spdlog

namespace tessary::core::log {

enum class Level { Trace, Debug, Info, Warn, Error, Off };

inline constexpr std::string_view default_filter = "info,tessary_lib=debug,tessary=debug";

// Directives "info,tessary_lib=debug,tessary_lib::db=warn": a bare level is the
// default; `target=level` applies to that target and every `target::...` below
// it; the longest matching target wins.
class Filter {
public:
    // nullopt when any directive is malformed.
    static std::optional<Filter> parse(std::string_view directives);
    Level level_for(std::string_view target) const;

private:
    Level default_level_ = Level::Error;
    std::vector<std::pair<std::string, Level>> targets_;
};

// Text values are borrowed, not copied: a field lives only as long as the
// logging call it is written in.
struct Field {
    std::string_view key;
    std::string formatted;  // values that are not text
    std::optional<std::string_view> borrowed;

    std::string_view value() const { return borrowed ? *borrowed : std::string_view(formatted); }
};

// A named field; the value is formatted with fmt and quoted when it holds
// spaces, quotes or '=' (or is empty).
template <class T>
Field kv(std::string_view key, const T& value) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return Field{key, {}, std::string_view(value)};
    } else {
        return Field{key, fmt::format("{}", value), std::nullopt};
    }
}

// One logger per module, named by its target ("tessary_lib::settings").
// Construct once (a namespace-scope or function-local static) and share.
class Logger {
public:
    explicit Logger(std::string target);

    const std::string& target() const { return target_; }
    bool enabled(Level level) const;

    template <class... F>
    void trace(std::string_view msg, F&&... fields) const { emit(Level::Trace, msg, {std::forward<F>(fields)...}); }
    template <class... F>
    void debug(std::string_view msg, F&&... fields) const { emit(Level::Debug, msg, {std::forward<F>(fields)...}); }
    template <class... F>
    void info(std::string_view msg, F&&... fields) const { emit(Level::Info, msg, {std::forward<F>(fields)...}); }
    template <class... F>
    void warn(std::string_view msg, F&&... fields) const { emit(Level::Warn, msg, {std::forward<F>(fields)...}); }
    template <class... F>
    void error(std::string_view msg, F&&... fields) const { emit(Level::Error, msg, {std::forward<F>(fields)...}); }

private:
    void emit(Level level, std::string_view msg, std::initializer_list<Field> fields) const;

    std::string target_;
    std::shared_ptr<spdlog::logger> impl_;
};

struct Options {
    std::filesystem::path logs_dir{};        // created with missing ancestors
    std::optional<std::string> filter_env{}; // TESSARY_LOG; invalid -> default_filter
    bool colour = true;                      // false when NO_COLOR is non-empty
};

// Installs the console and daily-file outputs and the filter for every logger,
// existing and future. Throws std::filesystem::filesystem_error when the
// directory cannot be created. Calling it again replaces outputs and filter.
void init(const Options& options);

// Test hooks: extra outputs receive every line that passes the filter.
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);
// Replaces the filter of every logger (tests use it to see debug lines).
void set_filter(const Filter& filter);

// Collects formatted lines for the lifetime of the object (tests).
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<std::string> lines() const;
    // Waits (up to `timeout_ms`) until a line containing `needle` was logged.
    bool wait_for(std::string_view needle, int timeout_ms = 2000) const;
    bool contains(std::string_view needle) const;

private:
    std::shared_ptr<spdlog::sinks::sink> sink_;
};

}  // namespace tessary::core::log
