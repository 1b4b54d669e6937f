// Formatter and sinks behind core/log: the line layout, the console, the
// daily UTC file, the deferred hand-off to them and the in-memory sink used by
// tests.
#pragma once

#include <spdlog/details/file_helper.h>
#include <spdlog/details/log_msg_buffer.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <ctime>
#include <deque>
#include <memory>
#include <thread>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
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

// Standard output, written once per flush rather than once per line, with the
// level range coloured (unless `colour` is false).
class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit ConsoleSink(bool colour);

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    bool colour_;
    std::string pending_;
};

// True when `target` is `name` or a module below it ("a::b" covers "a::b::c").
bool target_covers(std::string_view name, std::string_view target);

// Warnings of the given targets (and the targets below them) to standard
// error as well: when the disk is full, the log file loses them, and they
// say which records were lost.
class StderrWarningSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit StderrWarningSink(std::vector<std::string> targets);

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    std::vector<std::string> targets_;
};

// Hands lines to `target` from threads of its own, in batches: the logging
// thread only copies the line, never waits on output and wakes nobody, except
// for a warning or worse, which goes out at once, and for the first line after
// a whole period without any (the batch writer then sleeps without a time-out,
// so an idle service is never woken by its log). The batches are written at
// the lowest priority, so that output never takes a core from an event loop;
// a thread of normal priority writes warnings, flush requests and a backlog
// of an eighth of the capacity (the low one starved: small enough that
// catching up is no long burst either). When more than `capacity`
// lines wait, the oldest are dropped. Destruction writes what is left.
class DeferredSink final : public spdlog::sinks::sink {
public:
    DeferredSink(std::shared_ptr<spdlog::sinks::sink> target, std::size_t capacity,
                 std::chrono::milliseconds period);
    ~DeferredSink() override;
    DeferredSink(const DeferredSink&) = delete;
    DeferredSink& operator=(const DeferredSink&) = delete;

    void log(const spdlog::details::log_msg& msg) override;
    // Asks for a hand-off now; does not wait for it.
    void flush() override;
    // The target formats.
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

private:
    void write_batches();
    void catch_up();
    // Takes every waiting line and writes it; one writer at a time, so that
    // lines keep their order across the two threads.
    void write_waiting();

    std::shared_ptr<spdlog::sinks::sink> target_;
    std::size_t capacity_;
    std::size_t backlog_;
    std::chrono::milliseconds period_;
    std::mutex mutex_;
    std::condition_variable wake_batches_;
    std::condition_variable wake_catch_up_;
    std::deque<spdlog::details::log_msg_buffer> waiting_;
    bool urgent_ = false;
    bool stopping_ = false;
    bool batches_asleep_ = false;  // the batch writer waits for a line, not for its period
    std::mutex writing_;
    std::deque<spdlog::details::log_msg_buffer> writing_batch_;  // under writing_, kept between batches
    std::thread batch_writer_;
    std::thread catch_up_writer_;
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
