#include "observability/body_dump.hpp"

#include "core/log.hpp"
#include "observability_support.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace tessary::observability {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::EventLoop;
using testing::TempDir;

constexpr auto attempt_a = "0a1b2c3d-0000-4000-8000-00000000000a";
constexpr auto attempt_b = "0a1b2c3d-0000-4000-8000-00000000000b";

// File names are in local time: pin the zone to UTC+05:30 for the test.
class LocalZone {
public:
    explicit LocalZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) saved_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~LocalZone() {
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    std::optional<std::string> saved_;
};

BodyDump dump(std::string body, std::int64_t unix_ms, const char* id, DumpKind kind) {
    return BodyDump{std::move(body), std::chrono::system_clock::time_point{std::chrono::milliseconds{unix_ms}}, id,
                    kind};
}

std::map<std::string, std::string> files_in(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        files[entry.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return files;
}

TEST(BodyDumpWriter, WritesEachBodyUnderItsLocalTimeName) {
    LocalZone zone{"IST-5:30"};
    TempDir data;
    const auto dir = data.path() / "data" / "debug-dumps";  // ancestors missing too
    EventLoop loop;
    auto channel = std::make_shared<BodyDumpChannel>(loop.context().get_executor(), body_dump_queue_capacity);
    BodyDumpSender sender{channel};
    auto done = test::spawn(loop, run_body_dump_writer(channel, dir));

    constexpr std::int64_t at = 1'746'088'387'123;  // 2025-05-01T08:33:07.123Z, 14:03:07.123 in the zone
    const std::string binary{"\0\xff\r\n", 4};
    ASSERT_TRUE(sender.submit(dump(R"({"model":"model-opus"})", at, attempt_a, DumpKind::ClientRequest)));
    ASSERT_TRUE(sender.submit(dump(binary, at + 877, attempt_a, DumpKind::UpstreamRequest)));
    ASSERT_TRUE(sender.submit(dump("", at + 5, attempt_a, DumpKind::UpstreamResponse)));
    // Same attempt, kind and millisecond: one name, the later body wins.
    ASSERT_TRUE(sender.submit(dump("first", at, attempt_b, DumpKind::ClientRequest)));
    ASSERT_TRUE(sender.submit(dump("second", at, attempt_b, DumpKind::ClientRequest)));
    sender.close();
    ASSERT_TRUE(test::ends_within(done));

    const std::map<std::string, std::string> expected{
        {std::string{"2025-05-01_14-03-07-123_"} + attempt_a + "_client_request.txt", R"({"model":"model-opus"})"},
        {std::string{"2025-05-01_14-03-08-000_"} + attempt_a + "_upstream_request.txt", binary},
        {std::string{"2025-05-01_14-03-07-128_"} + attempt_a + "_upstream_response.txt", ""},
        {std::string{"2025-05-01_14-03-07-123_"} + attempt_b + "_client_request.txt", "second"},
    };
    EXPECT_EQ(files_in(dir), expected);
}

TEST(BodyDumpWriter, UnusableDirectoryIsLoggedAndEveryDumpStillTried) {
    TempDir data;
    // Tests may run as root, where permissions stop nothing: a regular file
    // in place of a directory does.
    std::ofstream{data.path() / "data"} << "not a directory";
    const auto dir = data.path() / "data" / "debug-dumps";
    EventLoop loop;
    core::log::Capture capture;
    auto channel = std::make_shared<BodyDumpChannel>(loop.context().get_executor(), body_dump_queue_capacity);
    BodyDumpSender sender{channel};
    auto done = test::spawn(loop, run_body_dump_writer(channel, dir));

    ASSERT_TRUE(sender.submit(dump("one", 0, attempt_a, DumpKind::ClientRequest)));
    ASSERT_TRUE(sender.submit(dump("two", 0, attempt_a, DumpKind::UpstreamRequest)));
    sender.close();
    ASSERT_TRUE(test::ends_within(done)) << "the writer goes on after failures and ends at close";

    ASSERT_TRUE(test::eventually([&] { return test::count_lines(capture.lines(), "写 debug dump 失败") == 2; }));
    const auto lines = capture.lines();
    EXPECT_EQ(test::count_lines(lines, "无法创建 debug-dumps 目录, body dump 将逐条尝试"), 1u);
    EXPECT_EQ(test::count_lines(lines, "dir=" + dir.string()), 1u);
    EXPECT_EQ(test::count_lines(lines, "path=" + dir.string() + "/"), 2u);
    EXPECT_EQ(test::count_lines(lines, "client_request.txt"), 1u);
    EXPECT_EQ(test::count_lines(lines, "upstream_request.txt"), 1u);
}

}  // namespace
}  // namespace tessary::observability
