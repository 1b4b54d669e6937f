// Formatter and sinks behind core/log: the line layout, the daily UTC file
// and the in-memory sink used by tests.
#pragma once

#include <spdlog/details/file_helper.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace tessary::core::log::detail {

// "2026-12-15T03:29:30.123456Z  INFO target: payload"; the level is the
// colour range for the console sink.
class LineFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
    std::unique_ptr<spdlog::formatter> clone() const override;

private:
    // The date and time up to the seconds only change once a second.
    std::time_t cached_second_ = -1;
    std::string cached_prefix_;
};

// Writes `dir/app.log.YYYY-MM-DD`, the date being the UTC date of each line.
// Files are appended to and never removed.
class DailyFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit DailyFileSink(std::filesystem::path dir);

    static std::string file_name_for(std::chrono::system_clock::time_point time);

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    std::filesystem::path dir_;
    std::chrono::sys_days current_day_{};
    bool open_ = false;
    spdlog::details::file_helper file_;
};

// Keeps formatted lines (without the newline) in memory.
class MemorySink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines() const;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    // Separate from the sink's own mutex so readers never wait on formatting.
    mutable std::mutex lines_mutex_;
    std::vector<std::string> lines_;
};

}  // namespace tessary::core::log::detail
