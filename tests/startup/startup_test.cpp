#include "app/environment.hpp"
#include "core/ids.hpp"
#include "db/pool.hpp"
#include "observability/observability_support.hpp"
#include "settings/settings.hpp"
#include "support/http_client.hpp"
#include "support/subprocess.hpp"
#include "support/test_app.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tessary::startup {
namespace {

using testing::HttpClient;
using testing::TempDir;
using testing::TestApp;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

TEST(FirstStart, CreatesLogsDatabaseCatalogueAndDefaultSettingsBeforeServing) {
    TestApp app;
    EXPECT_TRUE(std::filesystem::is_directory(app.data_dir() / "logs"));

    const auto db_file = app.data_dir() / "config.db";
    ASSERT_TRUE(std::filesystem::is_regular_file(db_file));
    EXPECT_EQ(std::filesystem::status(db_file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const auto versions = app.loop().run(app.state().db->run([](SQLite::Database& db) {
        return db.execAndGet("SELECT group_concat(version) FROM _schema_version").getString();
    }));
    EXPECT_EQ(versions, "1,2,3,4,5,6,7,8");
    EXPECT_EQ(app.state().providers->size(), 19u);

    const auto settings_text = read_file(app.data_dir() / "settings.json");
    EXPECT_EQ(settings_text, settings::to_file_text(settings::Settings{}));
    EXPECT_EQ(*app.state().settings->snapshot(), settings::Settings{});

    HttpClient client(app.port());
    const auto health = client.get("/health");
    EXPECT_EQ(health.status, 200u);
    EXPECT_EQ(health.body, "ok");
    EXPECT_EQ(health.header("content-type"), "text/plain; charset=utf-8");
    // The proxy routes carry the CORS layer; /health needs no token.
    EXPECT_EQ(health.header("access-control-allow-origin"), "*");
}

TEST(FixedToken, IsWrittenOnceAndAnEqualTokenIsNotRewritten) {
    const std::string token = "00112233445566778899aabbccddeeff";
    TempDir dir;
    {
        TestApp app({{"TESSARY_PROXY_TOKEN", token}}, dir.path());
        EXPECT_EQ(app.state().settings->snapshot()->auth_token, token);
        EXPECT_EQ(settings::parse(read_file(dir.path() / "settings.json")).auth_token, token);
    }
    // A hand-edited file that already holds the token stays byte for byte.
    const std::string edited = R"({"auth_token":")" + token + R"(","debug_mode":true})";
    write_file(dir.path() / "settings.json", edited);
    {
        TestApp app({{"TESSARY_PROXY_TOKEN", token}}, dir.path());
        EXPECT_TRUE(app.state().settings->snapshot()->debug_mode);
    }
    EXPECT_EQ(read_file(dir.path() / "settings.json"), edited);
}

TEST(Restart, AnUndecodableSubscriptionRowFailsStartup) {
    TempDir dir;
    { TestApp first({}, dir.path()); }
    {
        SQLite::Database db((dir.path() / "config.db").string(), SQLite::OPEN_READWRITE);
        db.exec("INSERT INTO subscriptions (id, provider_id, endpoint_id, display_name, model_slot_opus, "
                "model_slot_sonnet, model_slot_haiku, created_at, updated_at, base_url, messages_path, "
                "auth_header_name, auth_header_format, provider_display_name) VALUES ('not-a-uuid', 'zhipu', "
                "'cn_endpoint', 'x', 'a', 'b', 'c', 0, 0, 'https://h', '/v1/messages', 'Authorization', 'bearer', 'Z')");
    }
    try {
        TestApp second({}, dir.path());
        FAIL() << "startup succeeded";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("无效 uuid: invalid length"), std::string::npos) << e.what();
    }
}

TEST(Restart, ABindingThatIsNotAUuidFailsStartup) {
    TempDir dir;
    { TestApp first({}, dir.path()); }
    {
        SQLite::Database db((dir.path() / "config.db").string(), SQLite::OPEN_READWRITE);
        db.exec("PRAGMA foreign_keys=OFF");
        db.exec("INSERT INTO virtual_model_bindings (virtual_model_name, position, subscription_id) "
                "VALUES ('model-opus', 0, 'zzz')");
    }
    try {
        TestApp second({}, dir.path());
        FAIL() << "startup succeeded";
    } catch (const std::exception& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("内部错误: invalid uuid in binding: ")) << e.what();
    }
}

TEST(Restart, DeletesRequestRowsPastTheRetentionInTheBackground) {
    TempDir dir;
    { TestApp first({}, dir.path()); }
    const auto now = core::now_unix_ms();
    {
        SQLite::Database db((dir.path() / "config.db").string(), SQLite::OPEN_READWRITE);
        for (const int days_old : {31, 29}) {
            db.exec("INSERT INTO requests (id, timestamp, virtual_model_name, subscription_id, provider_id, "
                    "endpoint_id, real_model_name, is_streaming, status) VALUES ('r" +
                    std::to_string(days_old) + "', " + std::to_string(now - days_old * 86'400'000LL) +
                    ", 'model-opus', 's', 'p', 'e', 'm', 0, 'success')");
        }
    }
    TestApp second({}, dir.path());  // default retention: 30 days
    const auto ids = [&] { return observability::test::query(dir.path() / "config.db", "SELECT id FROM requests"); };
    EXPECT_TRUE(observability::test::eventually([&] { return ids().size() == 1; }));
    EXPECT_EQ(ids(), observability::test::Rows{"r29"});
}

// The real binary, as an operator runs it.
class BinaryStart : public ::testing::Test {
protected:
    TempDir dir;
    std::map<std::string, std::string> env{{"TESSARY_DATA_DIR", dir.path().string()},
                                           {"TESSARY_HOST", "127.0.0.1"},
                                           {"NO_COLOR", "1"}};
};

TEST_F(BinaryStart, PortInUseFailsWithTheBindErrorAndStatus1) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto port = taken.local_endpoint().port();
    env["TESSARY_PORT"] = std::to_string(port);

    const auto result = testing::run_process(testing::tessary_binary(), env);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.standard_error, "tessary failed to start: failed to bind 127.0.0.1:" + std::to_string(port) +
                                         "\n\nCaused by:\n    Address already in use (os error 98)\n");
}

TEST_F(BinaryStart, MalformedFixedTokenFailsWithStatus1) {
    env["TESSARY_PORT"] = "0";
    env["TESSARY_PROXY_TOKEN"] = "not-a-token";
    const auto result = testing::run_process(testing::tessary_binary(), env);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_TRUE(result.standard_error.starts_with(
        "tessary failed to start: TESSARY_PROXY_TOKEN must be 32 lowercase hexadecimal characters"))
        << result.standard_error;
}

TEST_F(BinaryStart, UnwritableDataDirectoryFailsWithStatus1) {
    write_file(dir.path() / "file", "x");
    env["TESSARY_DATA_DIR"] = (dir.path() / "file" / "data").string();
    env["TESSARY_PORT"] = "0";
    const auto result = testing::run_process(testing::tessary_binary(), env);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_TRUE(result.standard_error.starts_with("tessary failed to start: failed to set up logging in "))
        << result.standard_error;
    EXPECT_NE(result.standard_error.find("Caused by:"), std::string::npos);
}

}  // namespace
}  // namespace tessary::startup
