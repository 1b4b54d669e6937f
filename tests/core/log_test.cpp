#include "core/log.hpp"
#include "core/log_sinks.hpp"

#include <gtest/gtest.h>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace lg = tessary::core::log;
using lg::Level;

struct TempDir {
    fs::path path;
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "tessary-log-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// The filter is process-wide; leave the default behind for other tests.
struct FilterGuard {
    explicit FilterGuard(std::string_view directives) { lg::set_filter(*lg::Filter::parse(directives)); }
    ~FilterGuard() { lg::set_filter(*lg::Filter::parse(lg::default_filter)); }
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The file is written by the logger's own thread; poll until `needle` shows up.
bool wait_in_file(const fs::path& path, std::string_view needle, int timeout_ms = 3000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (read_file(path).find(needle) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// "2026-12-15T03:29:30.123456Z " with any digits.
bool is_timestamp(std::string_view text) {
    constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd.ddddddZ ";
    return text.size() == shape.size() &&
           std::equal(shape.begin(), shape.end(), text.begin(), [](char want, char got) {
               return want == 'd' ? (got >= '0' && got <= '9') : want == got;
           });
}

TEST(LogFilter, LevelForTarget) {
    struct Case {
        std::string_view directives;
        std::string_view target;
        Level expected;
    };
    const Case cases[] = {
        {lg::default_filter, "tessary_lib::proxy::pipeline", Level::Debug},
        {lg::default_filter, "tessary_lib", Level::Debug},
        {lg::default_filter, "tessary", Level::Debug},
        {lg::default_filter, "hyper::client", Level::Info},
        // A prefix only counts at a "::" boundary.
        {lg::default_filter, "tessary_library", Level::Info},
        {"info,tessary_lib=debug", "tessary_lib_x::a", Level::Info},
        {"info,tessary_lib=debug,tessary_lib::db=warn", "tessary_lib::db::pool", Level::Warn},
        {"info,tessary_lib::db=warn,tessary_lib=debug", "tessary_lib::db", Level::Warn},
        {"info,tessary_lib::db=warn,tessary_lib=debug", "tessary_lib::dbx", Level::Debug},
        // Without a bare level everything else is Error.
        {"tessary_lib=trace", "other", Level::Error},
        {"tessary_lib=trace", "tessary_lib::a", Level::Trace},
        {"", "anything", Level::Error},
        {" WARN , , tessary_lib = Trace ,", "tessary_lib::x", Level::Trace},
        {" WARN , , tessary_lib = Trace ,", "x", Level::Warn},
        {"DeBuG", "x", Level::Debug},
        {"off,a=error", "b", Level::Off},
        {"info,a=info,a=off", "a", Level::Off},
    };
    for (const auto& c : cases) {
        const auto filter = lg::Filter::parse(c.directives);
        ASSERT_TRUE(filter) << c.directives;
        EXPECT_EQ(filter->level_for(c.target), c.expected) << c.directives << " / " << c.target;
    }
}

TEST(LogFilter, MalformedDirectivesAreRejected) {
    for (std::string_view bad : {"verbose", "info,tessary_lib=loud", "=debug", " =debug",
                                 "a=b=debug", "a=", "info,warning", "a==info"}) {
        EXPECT_FALSE(lg::Filter::parse(bad)) << bad;
    }
}

TEST(LogLine, LayoutAndLevels) {
    FilterGuard filter("trace");
    lg::Capture capture;
    const lg::Logger logger("tessary_lib::log_test::layout");
    logger.trace("t-line");
    logger.debug("d-line");
    logger.info("i-line");
    logger.warn("w-line");
    logger.error("e-line");
    ASSERT_TRUE(capture.wait_for("e-line"));

    const std::pair<std::string_view, std::string_view> expected[] = {
        {"t-line", "TRACE"}, {"d-line", "DEBUG"}, {"i-line", " INFO"},
        {"w-line", " WARN"}, {"e-line", "ERROR"},
    };
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), std::size(expected));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& [message, level] = expected[i];
        const std::string tail =
            fmt::format("{} tessary_lib::log_test::layout: {}", level, message);
        ASSERT_GT(lines[i].size(), tail.size()) << lines[i];
        EXPECT_TRUE(lines[i].ends_with(tail)) << lines[i];
        EXPECT_TRUE(is_timestamp(lines[i].substr(0, lines[i].size() - tail.size()))) << lines[i];
    }
}

TEST(LogLine, FieldValuesQuotedWhenNeeded) {
    struct Case {
        std::string value;
        std::string_view rendered;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"", R"("")"},
        {"a b", R"("a b")"},
        {"tab\there", "\"tab\there\""},
        {"line\nend", R"("line\nend")"},
        {"vt\vff\f", "\"vt\vff\f\""},
        {"bell\x07", "bell\x07"},  // other control characters are not white space
        {"k=v", R"("k=v")"},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(C:\dir)", R"(C:\dir)"},
        {R"(C:\my dir)", R"("C:\\my dir")"},
        {"中文", "中文"},
    };
    FilterGuard filter("info");
    lg::Capture capture;
    const lg::Logger logger("tessary_lib::log_test::fields");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        logger.info("field", lg::kv("n", i), lg::kv("v", cases[i].value), lg::kv("end", 1));
    }
    ASSERT_TRUE(capture.wait_for(fmt::format("n={} ", std::size(cases) - 1)));
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto expected = fmt::format(": field n={} v={} end=1", i, cases[i].rendered);
        EXPECT_TRUE(lines[i].ends_with(expected)) << lines[i] << "\nwanted: " << expected;
    }
}

TEST(LogLine, FilteredLevelProducesNothing) {
    FilterGuard filter("info,tessary_lib::log_test::quiet=warn");
    lg::Capture capture;
    const lg::Logger quiet("tessary_lib::log_test::quiet");
    const lg::Logger other("tessary_lib::log_test::other");
    EXPECT_FALSE(quiet.enabled(Level::Info));
    EXPECT_TRUE(quiet.enabled(Level::Warn));
    quiet.info("hidden-info");
    other.debug("hidden-debug");
    quiet.warn("marker");
    // One worker drains the queue in order, so the marker comes last.
    ASSERT_TRUE(capture.wait_for("marker"));
    EXPECT_FALSE(capture.contains("hidden"));
    EXPECT_EQ(capture.lines().size(), 1u);
}

TEST(LogFile, SwitchesOnUtcDateAndAppends) {
    using namespace std::chrono;
    TempDir dir;
    const auto before_midnight = sys_days{2025y / May / 1} + 23h + 59min + 59s + 900ms;
    const auto after_midnight = sys_days{2025y / May / 2} + 250us;
    {
        std::ofstream(dir.path / "app.log.2025-05-02") << "earlier\n";
    }
    lg::detail::DailyFileSink sink(dir.path);
    sink.log(spdlog::details::log_msg(before_midnight, {}, "tessary_lib::db", spdlog::level::info, "first"));
    sink.log(spdlog::details::log_msg(after_midnight, {}, "tessary_lib::db", spdlog::level::warn,
                                      "second k=v"));
    sink.flush();

    EXPECT_EQ(read_file(dir.path / "app.log.2025-05-01"),
              "2025-05-01T23:59:59.900000Z  INFO tessary_lib::db: first\n");
    EXPECT_EQ(read_file(dir.path / "app.log.2025-05-02"),
              "earlier\n2025-05-02T00:00:00.000250Z  WARN tessary_lib::db: second k=v\n");
}

spdlog::details::log_msg line(spdlog::level::level_enum level, std::string_view text) {
    return spdlog::details::log_msg("tessary_lib::t", level, text);
}

// The deferred output writes from its own threads; polls until `sink` holds
// `count` lines or three seconds pass.
void wait_for_lines(const lg::detail::MemorySink& sink, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (sink.lines().size() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::vector<std::string> payloads(const lg::detail::MemorySink& sink) {
    std::vector<std::string> out;
    for (const auto& l : sink.lines()) out.push_back(l.substr(l.rfind(": ") + 2));
    return out;
}

TEST(DeferredOutput, KeepsOrderWritesWarningsAtOnceAndDrainsWhenDestroyed) {
    auto target = std::make_shared<lg::detail::MemorySink>();
    target->set_formatter(std::make_unique<lg::detail::LineFormatter>());
    {
        // A period far longer than the test: only a warning or the end writes.
        lg::detail::DeferredSink deferred(target, 100, std::chrono::hours(1));
        deferred.log(line(spdlog::level::info, "one"));
        deferred.log(line(spdlog::level::debug, "two"));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(target->lines().empty());

        deferred.log(line(spdlog::level::warn, "three"));
        wait_for_lines(*target, 3);
        EXPECT_EQ(payloads(*target), (std::vector<std::string>{"one", "two", "three"}));
        deferred.log(line(spdlog::level::info, "four"));
    }
    EXPECT_EQ(payloads(*target), (std::vector<std::string>{"one", "two", "three", "four"}));
}

// The worker sleeps without a timeout while nothing waits: the line that
// ends an idle stretch must still wake it, before and after a first write.
TEST(DeferredOutput, WritesTheLineThatEndsAnIdleStretch) {
    auto target = std::make_shared<lg::detail::MemorySink>();
    target->set_formatter(std::make_unique<lg::detail::LineFormatter>());
    lg::detail::DeferredSink deferred(target, 100, std::chrono::milliseconds(20));
    const std::vector<std::string> texts{"after idle", "after a write"};
    for (std::size_t i = 0; i < texts.size(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        deferred.log(line(spdlog::level::info, texts[i]));
        wait_for_lines(*target, i + 1);
        ASSERT_EQ(target->lines().size(), i + 1) << texts[i];
    }
    EXPECT_EQ(payloads(*target), texts);
}

// Lines that keep coming wake nobody: the writer, awake on its period, must
// still write each of them within a few periods.
TEST(DeferredOutput, WritesSteadyLinesOnItsPeriod) {
    auto target = std::make_shared<lg::detail::MemorySink>();
    target->set_formatter(std::make_unique<lg::detail::LineFormatter>());
    lg::detail::DeferredSink deferred(target, 100, std::chrono::milliseconds(20));
    std::vector<std::string> texts;
    for (int i = 0; i < 30; ++i) {
        texts.push_back(std::to_string(i));
        deferred.log(line(spdlog::level::info, texts.back()));
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    wait_for_lines(*target, texts.size());
    EXPECT_EQ(payloads(*target), texts);
}

// An output that holds its first line until released, to pile lines up
// behind it.
class StuckSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> payloads;

    bool wait_until_entered() {
        std::unique_lock lock(state_);
        return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return entered_; });
    }
    void release() {
        std::lock_guard lock(state_);
        released_ = true;
        changed_.notify_all();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        {
            std::unique_lock lock(state_);
            entered_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return released_; });
        }
        payloads.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}

private:
    std::mutex state_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool released_ = false;
};

// An eighth of the capacity waiting is written at once; while the output is
// stuck the lines pile up to the capacity, and beyond it the oldest are
// dropped.
TEST(DeferredOutput, WritesABacklogAtOnceAndDropsTheOldestBeyondItsCapacity) {
    auto target = std::make_shared<StuckSink>();
    {
        lg::detail::DeferredSink deferred(target, 16, std::chrono::hours(1));
        for (const char* text : {"a", "b"}) deferred.log(line(spdlog::level::info, text));
        // With "a" and "b", long before the period ends.
        const bool written = target->wait_until_entered();
        EXPECT_TRUE(written);
        for (char c = 'c'; c <= 's'; ++c) deferred.log(line(spdlog::level::info, std::string(1, c)));  // 17 lines
        target->release();
    }
    std::vector<std::string> expected{"a", "b"};
    for (char c = 'd'; c <= 's'; ++c) expected.emplace_back(1, c);
    EXPECT_EQ(target->payloads, expected);
}

// The batches never take a core from a normal thread; the writer of
// warnings and backlogs keeps normal priority.
TEST(DeferredOutput, WritesBatchesAtTheLowestPriority) {
    auto target = std::make_shared<lg::detail::MemorySink>();
    lg::detail::DeferredSink deferred(target, 100, std::chrono::milliseconds(20));
    // The threads name themselves and lower their priority once started.
    std::map<std::string, std::set<int>> policies;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    do {
        policies.clear();
        for (const auto& task : fs::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            policies[name].insert(sched_getscheduler(std::stoi(task.path().filename().string())));
        }
    } while ((policies["log"] != std::set<int>{SCHED_IDLE} || policies["log-catch-up"] != std::set<int>{SCHED_OTHER}) &&
             std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(policies["log"], (std::set<int>{SCHED_IDLE}));
    EXPECT_EQ(policies["log-catch-up"], (std::set<int>{SCHED_OTHER}));
}

TEST(LogInit, WritesDailyFileAndReplacesOutputs) {
    TempDir dir;
    const auto first_dir = dir.path / "a" / "b" / "logs";
    const auto second_dir = dir.path / "second";
    const lg::Logger logger("tessary_lib::log_test::init");

    const auto day_before = lg::detail::DailyFileSink::file_name_for(std::chrono::system_clock::now());
    lg::init({.logs_dir = first_dir, .filter_env = "warn", .colour = true});
    logger.info("not-at-warn");
    logger.warn("first-output", lg::kv("k", "v"));
    const auto day_after = lg::detail::DailyFileSink::file_name_for(std::chrono::system_clock::now());

    auto file = first_dir / day_before;
    if (day_after != day_before && !fs::exists(file)) file = first_dir / day_after;
    ASSERT_TRUE(wait_in_file(file, "first-output k=v")) << file;
    const auto text = read_file(file);
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_NE(text.find(" WARN tessary_lib::log_test::init: first-output"), std::string::npos) << text;
    EXPECT_EQ(text.find("not-at-warn"), std::string::npos) << text;

    // A second init moves every logger to the new outputs and filter; an
    // invalid filter falls back to the default one.
    lg::init({.logs_dir = second_dir, .filter_env = "loud", .colour = false});
    logger.debug("second-output");
    const auto day = lg::detail::DailyFileSink::file_name_for(std::chrono::system_clock::now());
    EXPECT_TRUE(wait_in_file(second_dir / day, "second-output"));
    EXPECT_EQ(read_file(file).find("second-output"), std::string::npos);

    lg::set_filter(*lg::Filter::parse(lg::default_filter));
}

TEST(LogInit, FailsWhenDirectoryCannotBeCreated) {
    TempDir dir;
    std::ofstream(dir.path / "file") << "x";
    EXPECT_THROW(lg::init({.logs_dir = dir.path / "file" / "logs"}), fs::filesystem_error);
}

}  // namespace
