#include "core/log_sinks.hpp"

#include <fmt/format.h>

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

}  // namespace tessary::core::log::detail
