#include "core/log.hpp"

#include "core/log_sinks.hpp"

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

namespace tessary::core::log {

namespace {

constexpr std::size_t queue_capacity = 8192;
// How long a line may wait before it is written (warnings and worse do not).
constexpr std::chrono::milliseconds output_period{20};

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::Trace: return spdlog::level::trace;
        case Level::Debug: return spdlog::level::debug;
        case Level::Info: return spdlog::level::info;
        case Level::Warn: return spdlog::level::warn;
        case Level::Error: return spdlog::level::err;
        case Level::Off: break;
    }
    return spdlog::level::off;
}

// The C locale's white space, without a library call per character of every
// logged value.
constexpr bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

std::optional<Level> parse_level(std::string_view text) {
    static constexpr std::pair<std::string_view, Level> names[] = {
        {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
        {"warn", Level::Warn},   {"error", Level::Error}, {"off", Level::Off},
    };
    for (const auto& [name, level] : names) {
        if (std::ranges::equal(text, name, [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == b;
            })) {
            return level;
        }
    }
    return std::nullopt;
}

bool needs_quotes(std::string_view value) {
    if (value.empty()) return true;
    return std::ranges::any_of(value, [](char c) {
        return c == '"' || c == '=' || is_space(c);
    });
}

void append_value(std::string& out, std::string_view value) {
    if (!needs_quotes(value)) {
        out += value;
        return;
    }
    out += '"';
    for (char c : value) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            // One event stays one line.
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    out += '"';
}

// Every logger of the process: the outputs (console, file) are written by one
// thread in batches; extra sinks (tests) get each line on the logging thread.
// Function-local so that loggers built during static initialisation find it.
class Registry {
public:
    static Registry& instance() {
        static Registry registry;
        return registry;
    }

    std::shared_ptr<spdlog::logger> get(const std::string& target) {
        std::lock_guard lock(mutex_);
        if (auto it = loggers_.find(target); it != loggers_.end()) return it->second;
        auto logger = std::make_shared<spdlog::logger>(target, spdlog::sinks_init_list{outputs_, extras_});
        logger->set_level(to_spdlog(filter_.level_for(target)));
        logger->flush_on(spdlog::level::warn);
        // Known to spdlog so that its shutdown flushes it.
        try {
            spdlog::register_logger(logger);
        } catch (const spdlog::spdlog_ex&) {
            // A logger of that name registered by someone else; ours still works.
        }
        loggers_.emplace(target, logger);
        return logger;
    }

    void set_filter(const Filter& filter) {
        std::lock_guard lock(mutex_);
        filter_ = filter;
        for (const auto& [target, logger] : loggers_) {
            logger->set_level(to_spdlog(filter_.level_for(target)));
        }
    }

    void set_base_sinks(std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks) {
        base_outputs_->set_sinks(std::move(sinks));
    }

    void add_extra(std::shared_ptr<spdlog::sinks::sink> sink) { extras_->add_sink(std::move(sink)); }

    void remove_extra(const std::shared_ptr<spdlog::sinks::sink>& sink) { extras_->remove_sink(sink); }

private:
    // spdlog's registry must outlive this one, so it is created first; on
    // exit our loggers leave it.
    Registry()
        : base_outputs_(std::make_shared<spdlog::sinks::dist_sink_mt>()),
          extras_(std::make_shared<spdlog::sinks::dist_sink_mt>()),
          filter_(*Filter::parse(default_filter)),
          outputs_(std::make_shared<detail::DeferredSink>(base_outputs_, queue_capacity, output_period)) {
        spdlog::details::registry::instance();
    }

    ~Registry() {
        for (const auto& [target, logger] : loggers_) {
            if (spdlog::get(target) == logger) spdlog::drop(target);
        }
    }

    std::mutex mutex_;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> base_outputs_;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> extras_;
    Filter filter_;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers_;
    // Keeps its outputs alive itself; when the last logger lets it go, its
    // thread writes what waits and is joined.
    std::shared_ptr<detail::DeferredSink> outputs_;
};

}  // namespace

std::optional<Filter> Filter::parse(std::string_view directives) {
    Filter filter;
    while (true) {
        const auto comma = directives.find(',');
        const auto item = trim(directives.substr(0, comma));
        if (!item.empty()) {
            const auto eq = item.find('=');
            if (eq == std::string_view::npos) {
                const auto level = parse_level(item);
                if (!level) return std::nullopt;
                filter.default_level_ = *level;
            } else {
                const auto target = trim(item.substr(0, eq));
                const auto level_text = trim(item.substr(eq + 1));
                if (target.empty() || level_text.find('=') != std::string_view::npos) {
                    return std::nullopt;
                }
                const auto level = parse_level(level_text);
                if (!level) return std::nullopt;
                filter.targets_.emplace_back(std::string(target), *level);
            }
        }
        if (comma == std::string_view::npos) break;
        directives.remove_prefix(comma + 1);
    }
    return filter;
}

Level Filter::level_for(std::string_view target) const {
    Level level = default_level_;
    std::size_t best = 0;
    bool matched = false;
    for (const auto& [name, directive_level] : targets_) {
        const bool covers = detail::target_covers(name, target);
        // A later directive for the same target overrides an earlier one.
        if (covers && (!matched || name.size() >= best)) {
            level = directive_level;
            best = name.size();
            matched = true;
        }
    }
    return level;
}

Logger::Logger(std::string target)
    : target_(std::move(target)), impl_(Registry::instance().get(target_)) {}

bool Logger::enabled(Level level) const {
    return level != Level::Off && impl_->should_log(to_spdlog(level));
}

void Logger::emit(Level level, std::string_view msg, std::initializer_list<Field> fields) const {
    if (!enabled(level)) return;
    try {
        std::size_t size = msg.size();
        for (const auto& field : fields) size += field.key.size() + field.value().size() + 4;  // " k=" and a quote pair
        std::string payload;
        payload.reserve(size);
        payload += msg;
        for (const auto& field : fields) {
            payload += ' ';
            payload += field.key;
            payload += '=';
            append_value(payload, field.value());
        }
        impl_->log(to_spdlog(level), spdlog::string_view_t(payload.data(), payload.size()));
    } catch (...) {
        // Logging must never take the caller down.
    }
}

void init(const Options& options) {
    std::filesystem::create_directories(options.logs_dir);

    auto console = std::make_shared<detail::ConsoleSink>(options.colour);
    auto file = std::make_shared<detail::DailyFileSink>(options.logs_dir);

    std::optional<Filter> filter;
    if (options.filter_env) filter = Filter::parse(*options.filter_env);
    if (!filter) filter = Filter::parse(default_filter);

    auto& registry = Registry::instance();
    registry.set_filter(*filter);
    // Where lost records are reported.
    auto alerts = std::make_shared<detail::StderrWarningSink>(
        std::vector<std::string>{"tessary_lib::observability", "tessary_lib::db"});
    registry.set_base_sinks({std::move(console), std::move(file), std::move(alerts)});
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
    sink->set_formatter(std::make_unique<detail::LineFormatter>());
    Registry::instance().add_extra(std::move(sink));
}

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
    Registry::instance().remove_extra(sink);
}

void set_filter(const Filter& filter) { Registry::instance().set_filter(filter); }

Capture::Capture() : sink_(std::make_shared<detail::MemorySink>()) { add_sink(sink_); }

Capture::~Capture() { remove_sink(sink_); }

std::vector<std::string> Capture::lines() const {
    return static_cast<const detail::MemorySink&>(*sink_).lines();
}

bool Capture::contains(std::string_view needle) const {
    return std::ranges::any_of(lines(), [&](const std::string& line) {
        return line.find(needle) != std::string::npos;
    });
}

bool Capture::wait_for(std::string_view needle, int timeout_ms) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
        if (contains(needle)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace tessary::core::log
