/*
 * Drives the settings, proxy and onboarding routes over HTTP against a TestApp, and calls
 * env_snippet once directly. A test starts an app, sends requests carrying the admin header, then
 * compares the answer with what lies behind it: settings.json on disk, the in-memory snapshot or
 * the onboarding table. Where the token changes, the next request has to carry the new one, so the
 * order of the calls matters.
 */
#include "commands/settings.hpp"
#include "db/pool.hpp"
#include "settings/settings.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace tessary::commands {
namespace {

namespace bj = boost::json;
using testing::HeaderList;
using testing::HttpClient;
using testing::TestApp;

const std::string fixed_token = "00112233445566778899aabbccddeeff";

// Binary mode keeps the bytes as stored, so two reads compare exactly. A file that cannot be
// opened yields an empty string, not an error.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

HeaderList admin(const std::string& token) { return {{"x-api-key", token}, {"content-type", "application/json"}}; }

TEST(SettingsRoutes, PatchChangesOnlyWhatItNamesAndARefusedPatchChangesNothing) {
    TestApp app({{"TESSARY_PROXY_TOKEN", fixed_token}});
    HttpClient client(app.port());
    const auto file = app.data_dir() / "settings.json";
    const auto patch = [&](const std::string& body) { return client.request("PATCH", "/api/settings", admin(fixed_token), body); };

    struct Refused {
        const char* name;
        std::string body;
        unsigned status;
    };
    // A body that does not parse gets 400; one that parses but holds an unacceptable value gets
    // 422. The first case pairs port 70000, above the 65535 limit, with a valid debug_mode, so
    // applying the good half would show up in the comparisons below.
    const Refused refused[] = {
        {"port out of range", R"({"proxy_port":70000,"debug_mode":true})", 422},
        {"negative retention", R"({"log_retention_days":-1})", 422},
        {"string for a boolean", R"({"autostart":"yes"})", 422},
        {"number for a string", R"({"cors_allow_origin":5})", 422},
        {"member given twice", R"({"debug_mode":true,"debug_mode":false})", 422},
        {"not JSON", R"({"debug_mode":)", 400},
    };
    // Taken once before the loop, so a change leaking from one refused patch also fails the cases
    // after it.
    const auto before_file = read_file(file);
    const auto before = client.get("/api/settings", admin(fixed_token)).body;
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(patch(c.body).status, c.status);
        EXPECT_EQ(client.get("/api/settings", admin(fixed_token)).body, before);
        EXPECT_EQ(read_file(file), before_file);
    }

    EXPECT_EQ(patch("{}").body, before);
    // Members outside the patchable set are ignored, not refused: the answer equals the unchanged
    // settings.
    EXPECT_EQ(patch(R"({"auth_token":"stolen","bootstrap_token_pending":true})").body, before) << "not settable here";

    const auto changed = patch(R"({"proxy_port":9000,"listen_all":true,"autostart":true,"log_retention_days":7,)"
                               R"("db_size_limit_mb":0,"auth_enabled":false,"cors_enabled":false,"cors_allow_origin":"https://a",)"
                               R"("preferred_language":"en","update_source":"https://u","debug_mode":true})");
    ASSERT_EQ(changed.status, 200u) << changed.body;
    // The two members the patch cannot set keep their values: auth_token comes from the
    // environment and bootstrap_token_pending stays false. Designated initialisers must follow the
    // declaration order of Settings.
    const auto expected = settings::Settings{.proxy_port = 9000,
                                             .listen_all = true,
                                             .autostart = true,
                                             .log_retention_days = 7,
                                             .db_size_limit_mb = 0,
                                             .auth_enabled = false,
                                             .auth_token = fixed_token,
                                             .bootstrap_token_pending = false,
                                             .cors_enabled = false,
                                             .cors_allow_origin = "https://a",
                                             .preferred_language = "en",
                                             .update_source = "https://u",
                                             .debug_mode = true};
    // The same value is expected in three places: the answer, the file and the live snapshot.
    EXPECT_EQ(settings::parse(changed.body), expected);
    EXPECT_EQ(settings::parse(read_file(file)), expected);
    EXPECT_EQ(*app.state().settings->snapshot(), expected);

    // A null counts as an absent member, so it cannot be used to clear update_source.
    const auto nulls = patch(R"({"update_source":null,"proxy_port":null})");
    EXPECT_EQ(settings::parse(nulls.body), expected) << "null leaves a setting alone";
    // The stored port is 9000 by now, yet status reports the port the listener is bound to.
    EXPECT_EQ(client.get("/api/proxy/status", admin(fixed_token)).body,
              R"({"port":)" + std::to_string(app.port()) + R"(,"running":true})")
        << "the listener did not move";
}

TEST(SettingsRoutes, RegenerateMakesAFreshTokenOrRestoresTheFixedOne) {
    testing::TempDir dir;
    const std::string stored = "ffeeddccbbaa99887766554433221100";
    settings::Settings initial;
    initial.auth_token = stored;
    // Saved before the app starts, since with no token in the environment the app takes it from
    // this file. The directory is declared ahead of the app and so outlives it.
    settings::save(initial, dir.path());
    TestApp app({}, dir.path());
    HttpClient client(app.port());

    const auto token_of = [](const testing::HttpResponse& r) {
        return std::string(bj::parse(r.body).at("auth_token").as_string());
    };
    const auto first = client.post("/api/settings/token/regenerate", "", admin(stored));
    ASSERT_EQ(first.status, 200u);
    // The first call has already replaced the stored token, so this one must authenticate with the
    // new value.
    const auto second = client.post("/api/settings/token/regenerate", "", admin(token_of(first)));
    ASSERT_EQ(second.status, 200u);
    // regex_match needs the whole string to fit: exactly 32 lower-case hex digits.
    const std::regex form("[0-9a-f]{32}");
    EXPECT_TRUE(std::regex_match(token_of(first), form)) << token_of(first);
    EXPECT_TRUE(std::regex_match(token_of(second), form));
    EXPECT_NE(token_of(first), token_of(second));
    EXPECT_NE(token_of(first), stored);
    EXPECT_EQ(client.get("/api/settings", admin(token_of(first))).status, 401u) << "the old token is gone";
    EXPECT_EQ(settings::parse(read_file(dir.path() / "settings.json")).auth_token, token_of(second));

    TestApp fixed({{"TESSARY_PROXY_TOKEN", fixed_token}});
    HttpClient fixed_client(fixed.port());
    // A token given by the environment survives regeneration, so the second pass can still
    // authenticate with it.
    for (int i = 0; i < 2; ++i) {
        const auto r = fixed_client.post("/api/settings/token/regenerate", "", admin(fixed_token));
        EXPECT_EQ(token_of(r), fixed_token);
    }
}

TEST(SettingsRoutes, EnvSnippetNamesTheBaseTheClientSees) {
    // Pins the whole text, including the lack of a newline after the last line.
    EXPECT_EQ(env_snippet("http://127.0.0.1:8080", "tok"),
              "export ANTHROPIC_BASE_URL=http://127.0.0.1:8080\n"
              "export ANTHROPIC_AUTH_TOKEN=tok\n"
              "export API_TIMEOUT_MS=3000000\n"
              "export ANTHROPIC_MODEL=model-opus\n"
              "export ANTHROPIC_DEFAULT_OPUS_MODEL=model-opus\n"
              "export ANTHROPIC_DEFAULT_SONNET_MODEL=model-sonnet\n"
              "export ANTHROPIC_DEFAULT_HAIKU_MODEL=model-haiku\n"
              "export CLAUDE_CODE_SUBAGENT_MODEL=model-opus\n"
              "export CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1\n"
              "export CLAUDE_CODE_DISABLE_NONSTREAMING_FALLBACK=1\n"
              "export CLAUDE_CODE_EFFORT_LEVEL=max");

    TestApp app({{"TESSARY_PROXY_TOKEN", fixed_token}});
    HttpClient client(app.port());
    struct Case {
        const char* name;
        HeaderList extra;
        std::string first_line;
    };
    // Forwarded headers decide scheme and host when present. Otherwise the base repeats the Host
    // header, which is why no port is expected although the app listens on app.port().
    const Case cases[] = {
        {"behind a proxy", {{"x-forwarded-proto", "https"}, {"x-forwarded-host", "router.example.com"}},
         "export ANTHROPIC_BASE_URL=https://router.example.com"},
        {"direct: the Host header as sent", {}, "export ANTHROPIC_BASE_URL=http://127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto headers = admin(fixed_token);
        headers.insert(headers.end(), c.extra.begin(), c.extra.end());
        const auto r = client.get("/api/proxy/env-snippet", headers);
        ASSERT_EQ(r.status, 200u);
        EXPECT_EQ(r.header("content-type"), "application/json");
        // The answer is a bare JSON string, so its line breaks are escaped until parsed.
        const auto text = std::string(bj::parse(r.body).as_string());
        EXPECT_EQ(text.substr(0, text.find('\n')), c.first_line);
        EXPECT_NE(text.find("export ANTHROPIC_AUTH_TOKEN=" + fixed_token + "\n"), std::string::npos);
    }
}

TEST(SettingsRoutes, OnboardingOnlyEverCompletes) {
    TestApp app({{"TESSARY_PROXY_TOKEN", fixed_token}});
    HttpClient client(app.port());
    const auto state = [&] { return client.get("/api/onboarding", admin(fixed_token)).body; };
    EXPECT_EQ(state(), R"({"completed":false})");
    EXPECT_EQ(client.post("/api/onboarding/complete", "", admin(fixed_token)).status, 204u);
    EXPECT_EQ(state(), R"({"completed":true})");
    EXPECT_EQ(client.post("/api/onboarding/complete", "", admin(fixed_token)).status, 204u);
    EXPECT_EQ(state(), R"({"completed":true})");

    // SQLite accepts text in this column. Reading it back counts as not completed rather than
    // failing the request.
    app.state().db->run_sync([](SQLite::Database& db) { db.exec("UPDATE onboarding SET completed = 'yes'"); });
    EXPECT_EQ(state(), R"({"completed":false})") << "a value that is not an integer";
    app.state().db->run_sync([](SQLite::Database& db) { db.exec("DELETE FROM onboarding"); });
    EXPECT_EQ(state(), R"({"completed":false})");
    EXPECT_EQ(client.post("/api/onboarding/complete", "", admin(fixed_token)).status, 204u) << "no row to update";
}

}  // namespace
}  // namespace tessary::commands
