#include "settings/settings.hpp"

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/log.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace tessary::settings {
namespace {
namespace fs = std::filesystem;

const std::string default_text =
    "{\n"
    "  \"proxy_port\": 23456,\n"
    "  \"listen_all\": false,\n"
    "  \"autostart\": false,\n"
    "  \"log_retention_days\": 30,\n"
    "  \"db_size_limit_mb\": 500,\n"
    "  \"auth_enabled\": true,\n"
    "  \"auth_token\": \"\",\n"
    "  \"bootstrap_token_pending\": false,\n"
    "  \"cors_enabled\": true,\n"
    "  \"cors_allow_origin\": \"*\",\n"
    "  \"preferred_language\": \"system\",\n"
    "  \"update_source\": null,\n"
    "  \"debug_mode\": false\n"
    "}";

Settings with(const std::function<void(Settings&)>& change) {
    Settings s;
    change(s);
    return s;
}

TEST(SettingsText, DefaultsWrittenInTableOrder) {
    EXPECT_EQ(to_file_text(Settings{}), default_text);
    EXPECT_EQ(core::json::record_to_string(to_json(Settings{})),
              R"({"proxy_port":23456,"listen_all":false,"autostart":false,"log_retention_days":30,)"
              R"("db_size_limit_mb":500,"auth_enabled":true,"auth_token":"","bootstrap_token_pending":false,)"
              R"("cors_enabled":true,"cors_allow_origin":"*","preferred_language":"system",)"
              R"("update_source":null,"debug_mode":false})");
}

TEST(SettingsText, RoundTripsEveryField) {
    const Settings s{.proxy_port = 65535,
                     .listen_all = true,
                     .autostart = true,
                     .log_retention_days = 4294967295u,
                     .db_size_limit_mb = 0,
                     .auth_enabled = false,
                     .auth_token = "0123456789abcdef0123456789abcdef",
                     .bootstrap_token_pending = true,
                     .cors_enabled = false,
                     .cors_allow_origin = "https://a.example",
                     .preferred_language = "zh-CN \"q\"",
                     .update_source = "https://mirror.example/u",
                     .debug_mode = true};
    EXPECT_EQ(parse(to_file_text(s)), s);
}

TEST(SettingsText, ParseAccepts) {
    const struct {
        const char* text;
        Settings expected;
    } cases[] = {
        {"{}", Settings{}},
        {R"({"log_retention_days":0})", with([](Settings& s) { s.log_retention_days = 0; })},
        {R"({"update_source":null})", Settings{}},
        {R"({"update_source":"https://u"})", with([](Settings& s) { s.update_source = "https://u"; })},
        {R"({"from_a_newer_version":{"x":[1]},"debug_mode":true})",
         with([](Settings& s) { s.debug_mode = true; })},
        {" \n{\"proxy_port\": 0, \"auth_enabled\": false}\n ",
         with([](Settings& s) {
             s.proxy_port = 0;
             s.auth_enabled = false;
         })},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.expected) << c.text;
}

TEST(SettingsText, ParseRefuses) {
    const char* cases[] = {
        "",
        " \n\t ",
        "[]",
        "null",
        "{} x",
        R"({"proxy_port":70000})",
        R"({"proxy_port":-1})",
        R"({"proxy_port":80.0})",
        R"({"log_retention_days":4294967296})",
        R"({"listen_all":null})",
        R"({"auth_token":null})",
        R"({"cors_enabled":"true"})",
        R"({"update_source":1})",
        R"({"debug_mode":true,"debug_mode":false})",
        R"({"x":{"a":1,"a":2}})",
    };
    for (const char* text : cases) {
        EXPECT_THROW(parse(text), std::runtime_error) << text;
    }
}

class SettingsFile : public ::testing::Test {
protected:
    void SetUp() override {
        static std::atomic<int> counter{0};
        root_ = fs::temp_directory_path() /
                ("tessary-settings-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::remove_all(root_);
        fs::create_directories(root_);
        dir_ = root_ / "data";
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path file() const { return dir_ / settings_file_name; }

    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void write(const fs::path& p, const std::string& text) {
        std::ofstream(p, std::ios::binary) << text;
    }
    static unsigned mode(const fs::path& p) {
        struct ::stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        return st.st_mode & 07777;
    }
    // Names in the directory; a leftover temporary file shows up here.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path root_;
    fs::path dir_;
};

TEST_F(SettingsFile, LoadOfMissingFileCreatesItWithDefaults) {
    const auto nested = root_ / "a" / "b" / "data";
    EXPECT_EQ(load(nested), Settings{});
    EXPECT_EQ(read(nested / settings_file_name), default_text);
    EXPECT_EQ(mode(nested / settings_file_name), 0600u);
}

TEST_F(SettingsFile, LoadReadsTheRecord) {
    write(file(), R"({"auth_token":"abc","update_source":"https://u","unknown":1})");
    const auto s = load(dir_);
    EXPECT_EQ(s, with([](Settings& x) {
                  x.auth_token = "abc";
                  x.update_source = "https://u";
              }));
    // The unknown key is gone after the next save.
    save(s, dir_);
    EXPECT_EQ(read(file()), to_file_text(s));
    EXPECT_EQ(read(file()).find("unknown"), std::string::npos);
}

TEST_F(SettingsFile, UnusableFileYieldsDefaultsAndIsLeftAlone) {
    const struct {
        std::string text;
        const char* warning;
        const char* detail;
    } cases[] = {
        {R"({"proxy_port":70000,"debug_mode":true})", "settings.json 解析失败, 使用默认值",
         "proxy_port: invalid value: integer `70000`, expected u16"},
        {" \n ", "settings.json 解析失败, 使用默认值", "incomplete JSON"},
        {R"({"auth_token":"a","auth_token":"b"})", "settings.json 解析失败, 使用默认值",
         "duplicate field `auth_token`"},
        {"{\"auth_token\":\"\xff\"}", "settings.json 读取失败, 使用默认值", "valid UTF-8"},
    };
    for (const auto& c : cases) {
        write(file(), c.text);
        core::log::Capture capture;
        EXPECT_EQ(load(dir_), Settings{}) << c.text;
        EXPECT_TRUE(capture.wait_for(c.warning)) << c.text;
        EXPECT_TRUE(capture.contains(c.detail)) << c.text;
        EXPECT_EQ(read(file()), c.text);
    }
}

TEST_F(SettingsFile, UnreadableFileYieldsDefaults) {
    fs::create_directory(file());
    core::log::Capture capture;
    EXPECT_EQ(load(dir_), Settings{});
    EXPECT_TRUE(capture.wait_for("settings.json 读取失败, 使用默认值"));
    EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(SettingsFile, SaveReplacesTheFileWithMode0600) {
    write(file(), "old contents that are longer than what replaces them .........................");
    fs::permissions(file(), fs::perms(0644));
    const auto s = with([](Settings& x) { x.auth_token = "secret"; });
    save(s, dir_);
    EXPECT_EQ(read(file()), to_file_text(s));
    EXPECT_EQ(mode(file()), 0600u);
    EXPECT_EQ(entries(), std::vector<std::string>{"settings.json"});
    EXPECT_EQ(load(dir_), s);
}

TEST_F(SettingsFile, FailingSaveThrowsIoAndLeavesNoTemporaryFile) {
    // The data directory path is a regular file.
    const auto blocked = root_ / "blocked";
    write(blocked, "x");
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { save(Settings{}, blocked); },
             [&] { save(Settings{}, blocked / "sub"); },
             [&] { load(blocked); },
         }) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const core::AppError& e) {
            EXPECT_EQ(e.code(), "io");
            EXPECT_NE(e.detail(), "");
        }
    }
    EXPECT_EQ(read(blocked), "x");

    // The rename fails: settings.json is a non-empty directory.
    fs::create_directories(file() / "keep");
    EXPECT_THROW(save(Settings{}, dir_), core::AppError);
    EXPECT_EQ(entries(), std::vector<std::string>{"settings.json"});
}

}  // namespace
}  // namespace tessary::settings
