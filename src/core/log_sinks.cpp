#include "core/log_sinks.hpp"

#include "core/thread_name.hpp"
#include "core/thread_priority.hpp"

#include <fmt/format.h>

#include <cstdio>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace tessary::core::log::detail {

namespace {

constexpr std::array<std::string_view, 7> level_names{
    "TRACE", "DEBUG", " INFO", " WARN", "ERROR", "ERROR", "  OFF"};

}  // namespace

void LineFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
    using namespace std::chrono;
    const auto since_epoch = msg.time.time_since_epoch();
    const auto secs = duration_cast<seconds>(since_epoch);
    const auto micros = duration_cast<microseconds>(since_epoch - secs).count();
    const std::time_t now = secs.count();
    if (now != cached_second_) {
        std::tm tm{};
        gmtime_r(&now, &tm);
        cached_prefix_ = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.", tm.tm_year + 1900,
                                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        cached_second_ = now;
    }
    dest.append(cached_prefix_.data(), cached_prefix_.data() + cached_prefix_.size());
    fmt::format_to(std::back_inserter(dest), "{:06}Z ", micros);

    const auto index = static_cast<std::size_t>(msg.level);
    const std::string_view level = index < level_names.size() ? level_names[index] : "?????";
    // Colour the word only, not its padding.
    const auto word = level.find_first_not_of(' ');
    dest.append(level.data(), level.data() + word);
    msg.color_range_start = dest.size();
    dest.append(level.data() + word, level.data() + level.size());
    msg.color_range_end = dest.size();

    dest.push_back(' ');
    dest.append(msg.logger_name.data(), msg.logger_name.data() + msg.logger_name.size());
    dest.push_back(':');
    dest.push_back(' ');
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
}

std::unique_ptr<spdlog::formatter> LineFormatter::clone() const {
    return std::make_unique<LineFormatter>();
}

DailyFileSink::DailyFileSink(std::filesystem::path dir) : dir_(std::move(dir)) {
    set_formatter_(std::make_unique<LineFormatter>());
}

std::string DailyFileSink::file_name_for(std::chrono::system_clock::time_point time) {
    const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(time)};
    return fmt::format("app.log.{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

void DailyFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    const auto day = std::chrono::floor<std::chrono::days>(msg.time);
    if (!open_ || day != current_day_) {
        file_.close();
        open_ = false;
        file_.open((dir_ / file_name_for(msg.time)).string(), false);
        current_day_ = day;
        open_ = true;
    }
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    file_.write(line);
}

void DailyFileSink::flush_() {
    if (open_) file_.flush();
}

std::vector<std::string> MemorySink::lines() const {
    std::lock_guard lock(lines_mutex_);
    return lines_;
}

void MemorySink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    std::string text(line.data(), line.size());
    if (!text.empty() && text.back() == '\n') text.pop_back();
    std::lock_guard lock(lines_mutex_);
    lines_.push_back(std::move(text));
}

namespace {

// The usual terminal palette: trace white, debug cyan, info green, warn bold
// yellow, error bold red, critical bold on red.
std::string_view colour_of(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace: return "\033[37m";
        case spdlog::level::debug: return "\033[36m";
        case spdlog::level::info: return "\033[32m";
        case spdlog::level::warn: return "\033[33m\033[1m";
        case spdlog::level::err: return "\033[31m\033[1m";
        case spdlog::level::critical: return "\033[1m\033[41m";
        default: return {};
    }
}

constexpr std::size_t console_batch_bytes = 64 * 1024;

}  // namespace

ConsoleSink::ConsoleSink(bool colour) : colour_(colour) { set_formatter_(std::make_unique<LineFormatter>()); }

void ConsoleSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    const std::string_view text(line.data(), line.size());
    const auto colour = colour_of(msg.level);
    if (colour_ && !colour.empty() && msg.color_range_end > msg.color_range_start) {
        pending_.append(text.substr(0, msg.color_range_start));
        pending_.append(colour);
        pending_.append(text.substr(msg.color_range_start, msg.color_range_end - msg.color_range_start));
        pending_.append("\033[m");
        pending_.append(text.substr(msg.color_range_end));
    } else {
        pending_.append(text);
    }
    if (pending_.size() >= console_batch_bytes) flush_();
}

void ConsoleSink::flush_() {
    if (!pending_.empty()) std::fwrite(pending_.data(), 1, pending_.size(), stdout);
    std::fflush(stdout);
    pending_.clear();
}

bool target_covers(std::string_view name, std::string_view target) {
    return target.starts_with(name) && (target.size() == name.size() || target.substr(name.size()).starts_with("::"));
}

StderrWarningSink::StderrWarningSink(std::vector<std::string> targets) : targets_(std::move(targets)) {
    set_formatter_(std::make_unique<LineFormatter>());
}

void StderrWarningSink::sink_it_(const spdlog::details::log_msg& msg) {
    if (msg.level < spdlog::level::warn) return;
    const std::string_view name(msg.logger_name.data(), msg.logger_name.size());
    const bool wanted =
        std::ranges::any_of(targets_, [&](const std::string& target) { return target_covers(target, name); });
    if (!wanted) return;
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void StderrWarningSink::flush_() { std::fflush(stderr); }

DeferredSink::DeferredSink(std::shared_ptr<spdlog::sinks::sink> target, std::size_t capacity,
                           std::chrono::milliseconds period)
    : target_(std::move(target)),
      capacity_(capacity),
      backlog_(std::max<std::size_t>(capacity / 8, 1)),
      period_(period),
      batch_writer_([this] {
          name_this_thread("log");
          lower_this_thread_priority();  // refused: lines go out at normal priority
          write_batches();
      }),
      catch_up_writer_([this] {
          name_this_thread("log-catch-up");
          catch_up();
      }) {}

DeferredSink::~DeferredSink() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_batches_.notify_one();
    wake_catch_up_.notify_one();
    batch_writer_.join();
    catch_up_writer_.join();
}

void DeferredSink::log(const spdlog::details::log_msg& msg) {
    const bool urgent = msg.level >= spdlog::level::warn;
    bool wake_batches = false;
    bool backlog = false;
    {
        std::lock_guard lock(mutex_);
        wake_batches = batches_asleep_ && waiting_.empty();
        if (waiting_.size() >= capacity_) waiting_.pop_front();
        waiting_.emplace_back(msg);
        urgent_ = urgent_ || urgent;
        backlog = waiting_.size() == backlog_;
    }
    // Only a batch writer that went to sleep needs this line to wake it: while
    // lines keep coming it wakes on its own period, so a busy loop pays no
    // wake-up (a system call and another thread on a core) per batch.
    if (urgent || backlog) wake_catch_up_.notify_one();
    if (wake_batches) wake_batches_.notify_one();
}

void DeferredSink::flush() {
    {
        std::lock_guard lock(mutex_);
        urgent_ = true;
    }
    wake_catch_up_.notify_one();
}

void DeferredSink::write_batches() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        wake_batches_.wait_for(lock, period_, [this] { return stopping_; });
        if (stopping_) return;  // the catch-up writer writes what is left
        // No time-out after a whole period without a line: an idle service's
        // log never wakes it. The line that ends the sleep gathers company
        // for a period.
        if (waiting_.empty()) {
            batches_asleep_ = true;
            wake_batches_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
            batches_asleep_ = false;
            continue;
        }
        lock.unlock();
        write_waiting();
        lock.lock();
    }
}

void DeferredSink::catch_up() {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_catch_up_.wait(lock, [this] { return urgent_ || stopping_ || waiting_.size() >= backlog_; });
        const bool last = stopping_;
        urgent_ = false;
        lock.unlock();
        write_waiting();
        lock.lock();
        if (last && waiting_.empty()) return;
    }
}

void DeferredSink::write_waiting() {
    std::lock_guard writing(writing_);
    {
        std::lock_guard lock(mutex_);
        writing_batch_.swap(waiting_);
    }
    try {
        for (const auto& msg : writing_batch_) target_->log(msg);
        if (!writing_batch_.empty()) target_->flush();
    } catch (...) {
        // An output that fails must not end logging.
    }
    writing_batch_.clear();
}

}  // namespace tessary::core::log::detail
