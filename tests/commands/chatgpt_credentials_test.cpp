/*
 * Drives the import of ChatGPT sign-in data through the running service's HTTP route, with a mock
 * standing in for the OAuth token endpoint. A test posts a body, then compares the places that
 * must agree: the answer, the database row, the in-memory registry and the cached access token.
 * The cases cover accepted body forms, refusals that must leave no trace, a race with a running
 * refresh, and restarts on the same data directory.
 */
#include "core/base64.hpp"
#include "core/json.hpp"
#include "support/http_client.hpp"
#include "support/jwt.hpp"
#include "support/mock_upstream.hpp"
#include "support/subscription_harness.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tessary::commands {
namespace {

using subscription::OAuthMetadata;
using subscription::Subscription;
using testing::MockUpstream;
using testing::Reply;

// The service is started with this value and import sends it as x-api-key, so both must use the
// same constant. It has to be 32 lower-case hex digits, or start-up refuses it.
const std::string admin_token = "00112233445566778899aabbccddeeff";

using tessary::testing::jwt;

// An id token naming an account and an e-mail, as the Codex file and the token endpoint carry it.
std::string id_token(std::string_view account, std::string_view email) {
    // The e-mail is a top-level claim while the account id sits inside a nested object. Both are
    // pasted in without escaping, so they must not contain quotes or backslashes.
    return jwt(R"({"email":")" + std::string(email) + R"(","https://api.openai.com/auth":{"chatgpt_account_id":")" +
               std::string(account) + R"("}})");
}

// Takes the inside of the tokens object, without its braces, so a case can leave out a member or
// give it an empty value.
std::string codex_file(std::string_view tokens_members) {
    return R"({"OPENAI_API_KEY":null,"tokens":{)" + std::string(tokens_members) +
           R"(},"last_refresh":"2026-01-02T03:04:05Z"})";
}

// The service on a data directory of the test's choosing, its token
// endpoint the mock's.
struct Service {
    Service(const MockUpstream& auth, const std::filesystem::path& dir)
        : app({{"TESSARY_PROXY_TOKEN", admin_token}, {"TESSARY_CHATGPT_AUTH_URL", auth.url()}}, dir) {}

    // Creates the subscription through the application's own function on its loop, so the registry
    // and the database both know it before the id is returned.
    std::string add(Subscription draft) {
        auto created = app.loop().run(
            subscription::create(*app.state().db, *app.state().subscription_runtime, std::move(draft)));
        return created->snapshot().id;
    }
    // The sample's refresh token is rt-secret-refresh, which later tests look for to recognise a
    // refresh made with the old data.
    std::string add_chatgpt() { return add(subscription::testing::sample_chatgpt_subscription()); }

    testing::HttpResponse import(const std::string& id, const std::string& body) {
        return client.request("POST", "/api/subscriptions/" + id + "/chatgpt-credentials",
                              {{"x-api-key", admin_token}, {"content-type", "application/json"}}, body);
    }

    // Reads the registry's copy in memory, whereas row reads the database; comparing the two shows
    // whether a change reached both.
    Subscription record(const std::string& id) { return app.state().subscription_runtime->get(id)->snapshot(); }

    // The columns an import may change, with a defaulted comparison so that a test can check at
    // once that none of them moved.
    struct Row {
        std::string oauth_metadata;
        bool is_auth_failed = false;
        std::optional<std::string> last_error_message;
        bool operator==(const Row&) const = default;
    };
    // The query runs through run_sync and captures id by reference, so the call has to finish
    // before it returns. A missing row throws and fails the test instead of yielding an empty Row.
    Row row(const std::string& id) {
        return app.state().db->run_sync([&id](SQLite::Database& db) {
            SQLite::Statement q(db, "SELECT oauth_metadata, is_auth_failed, last_error_message FROM subscriptions "
                                    "WHERE id = ?");
            q.bind(1, id);
            if (!q.executeStep()) throw std::runtime_error("no row");
            Row r{q.getColumn(0).getString(), q.getColumn(1).getInt() != 0, std::nullopt};
            // NULL stays nullopt, so a cleared message can be told from an empty one.
            if (!q.getColumn(2).isNull()) r.last_error_message = q.getColumn(2).getString();
            return r;
        });
    }
    OAuthMetadata stored(const std::string& id) {
        return subscription::oauth_metadata_from_json(core::json::parse(row(id).oauth_metadata));
    }

    // Feeds a health event to the subscription as the service would. The context is a local, which
    // is enough because run waits for the event to be applied.
    void apply(const std::string& id, subscription::SubscriptionEvent event) {
        subscription::HealthContext ctx{app.state().db, app.state().events_tx, app.loop().context().get_executor()};
        app.loop().run(subscription::apply_event(ctx, app.state().subscription_runtime->get(id), event));
    }

    // Must stay above client, whose initializer asks app for its port; members are initialized in
    // declaration order.
    testing::TestApp app;
    testing::HttpClient client{app.port()};
};

// The service comes last because it is built from the other two members. It is therefore destroyed
// first, while its token endpoint and its files still exist.
class ChatgptCredentials : public ::testing::Test {
protected:
    testing::TempDir dir;
    MockUpstream auth;
    Service service{auth, dir.path()};
};

// Folds both outcomes into one string, so a comparison with an expected token prints the OAuth
// error when the refresh failed.
std::string token_of(const oauth::TokenResult& r) {
    if (const auto* error = std::get_if<oauth::OAuthError>(&r)) return "error: " + error->text();
    return std::get<std::string>(r);
}

TEST_F(ChatgptCredentials, EachFormStoresWhatTheTokenEndpointConfirmed) {
    // The two id tokens name different accounts and e-mails, so the stored values reveal which
    // source was used.
    const auto file_token = id_token("acct-jwt", "file@example.com");
    const auto answer_token = id_token("acct-answer", "answer@example.com");
    // The token sent and the token stored are separate members because a rotating endpoint
    // replaces the first with the second.
    struct Case {
        const char* name;
        std::string body;
        std::string answer;
        std::string sent_refresh_token;
        OAuthMetadata expected;  // authenticated_at checked apart
    };
    const Case cases[] = {
        {"plain", R"({"refresh_token":"rt-plain","account_id":"acct-plain","email":"me@example.com"})",
         R"({"access_token":"at-1","expires_in":3600})", "rt-plain", {"acct-plain", "me@example.com", "rt-plain", 0}},
        {"plain without e-mail", R"({"refresh_token":"rt-plain","account_id":"acct-plain"})",
         R"({"access_token":"at-2"})", "rt-plain", {"acct-plain", std::nullopt, "rt-plain", 0}},
        {"rotation: the new refresh token is stored, the given account id kept, the e-mail filled in",
         R"({"refresh_token":"rt-old","account_id":"acct-plain"})",
         R"({"access_token":"at-3","refresh_token":"rt-rotated","id_token":")" + answer_token + "\"}", "rt-old",
         {"acct-plain", "answer@example.com", "rt-rotated", 0}},
        {"plain without account id: the answer's id token names it", R"({"refresh_token":"rt-plain"})",
         R"({"access_token":"at-4","id_token":")" + answer_token + "\"}", "rt-plain",
         {"acct-answer", "answer@example.com", "rt-plain", 0}},
        {"Codex file with account id",
         codex_file(R"("id_token":")" + file_token +
                    R"(","access_token":"at-stale","refresh_token":"rt-file","account_id":"acct-file")"),
         R"({"access_token":"at-5","id_token":")" + answer_token + "\"}", "rt-file",
         {"acct-file", "file@example.com", "rt-file", 0}},
        {"Codex file with an empty account id",
         codex_file(R"("id_token":")" + file_token + R"(","refresh_token":"rt-file","account_id":"")"),
         R"({"access_token":"at-6"})", "rt-file", {"acct-jwt", "file@example.com", "rt-file", 0}},
        {"Codex file without account id, rotated",
         codex_file(R"("id_token":")" + file_token + R"(","refresh_token":"rt-file")"),
         R"({"access_token":"at-7","refresh_token":"rt-file-2"})", "rt-file",
         {"acct-jwt", "file@example.com", "rt-file-2", 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new subscription for each case, so no token cached for an earlier one can satisfy the
        // checks below.
        const auto id = service.add_chatgpt();
        auth.on(http::Method::Post, "/oauth/token", Reply::json(200, c.answer));
        // The two clock readings bracket the import, which allows authenticated_at to be checked
        // without knowing its exact value.
        const auto before = core::now_unix_ms();
        const auto answer = service.import(id, c.body);
        const auto after = core::now_unix_ms();
        ASSERT_EQ(answer.status, 200u) << answer.body;

        // Taking the requests also empties the mock's record, which the check for a second refresh
        // further down relies on.
        const auto requests = auth.take_requests();
        ASSERT_EQ(requests.size(), 1u);
        // The whole form body is compared, so the order of its members and their encoding count as
        // well; the spaces in the scope travel as plus signs.
        EXPECT_EQ(requests[0].body, "grant_type=refresh_token&refresh_token=" + c.sent_refresh_token +
                                        "&client_id=app_EMoamEEZ73f0CkXaXp7hrann&scope=openid+profile+email");

        auto stored = service.stored(id);
        EXPECT_GE(stored.authenticated_at, before);
        EXPECT_LE(stored.authenticated_at, after);
        // Once its range is checked the time is set to 0, the value in the expected records, so
        // that the rest can be compared as a whole.
        stored.authenticated_at = 0;
        EXPECT_EQ(stored, c.expected);
        const auto record = service.record(id);
        EXPECT_EQ(record.oauth_metadata, service.stored(id)) << "registry and row agree";

        const auto view = core::json::parse(answer.body);
        EXPECT_EQ(view.at("id"), id.c_str());
        EXPECT_EQ(view.at("oauth_account").at("account_id"), c.expected.account_id.c_str());
        const std::string access(core::json::parse(c.answer).at("access_token").as_string());
        // Neither the old nor the new refresh token nor the access token may appear in the answer.
        // A JWT usually starts with eyJ, so that search covers the id tokens too.
        for (const auto& secret : {c.sent_refresh_token, c.expected.refresh_token, access, std::string("eyJ")}) {
            EXPECT_EQ(answer.body.find(secret), std::string::npos) << secret << " in " << answer.body;
        }

        // The first proxied request finds the token the import obtained.
        auto getting = service.app.state().chatgpt->get_access_token(id, record.oauth_metadata);
        EXPECT_EQ(token_of(service.app.loop().run(std::move(getting))), access);
        // This holds for answers without expires_in as well: a token with no stated lifetime is
        // still cached.
        EXPECT_TRUE(auth.take_requests().empty()) << "no second refresh";
    }
}

// Runs the refusals against the same two subscriptions, one ChatGPT and one with an API key, and
// compares both rows with their first state after each case. A partial write therefore shows up in
// the case that caused it.
TEST_F(ChatgptCredentials, RefusalsStoreNothing) {
    const auto chatgpt = service.add_chatgpt();
    const auto api_key = service.add(subscription::testing::sample_subscription("Zhipu"));
    // A well-formed id that belongs to no subscription: it passes the format check and ends as
    // 404, while not-a-uuid is refused with 400.
    const std::string stranger = "6f1c2d3e-4b5a-4789-8abc-0123456789ab";
    const std::string plain = R"({"refresh_token":"rt-new","account_id":"acct-new"})";
    struct Case {
        const char* name;
        std::string id;
        std::string body;
        Reply token_reply;
        unsigned status;
        std::string message;  // the error envelope's message; empty: not the envelope
        std::size_t token_calls;
    };
    // One token call means that the refusal depends on the endpoint's answer; zero means that the
    // request was refused before anything was sent, so the configured reply goes unused. A file
    // whose id token cannot be decoded is in the second group although its refresh token is
    // usable, so decoding has to come before the refresh.
    const Case cases[] = {
        {"revoked token", chatgpt, plain, Reply::json(401, "{}"), 400,
         "请求内容错误: Refresh Token 已失效, 需要重新登录", 1},
        {"refused token", chatgpt, plain, Reply::text(400, "invalid_grant"), 400,
         "请求内容错误: OAuth 服务返回错误: refresh 失败: 400 Bad Request invalid_grant", 1},
        {"no account id anywhere", chatgpt, R"({"refresh_token":"rt-new"})",
         Reply::json(200, R"({"access_token":"at-x"})"), 400,
         "请求内容错误: 无法确定 ChatGPT 账户 id: 请求和令牌服务的 id_token 都没有给出 account_id", 1},
        {"not JSON", chatgpt, "refresh_token=rt-new", Reply::json(200, "{}"), 400, "", 0},
        {"neither form", chatgpt, R"({"access_token":"at-x"})", Reply::json(200, "{}"), 400,
         "请求内容错误: 请求体应为 {\"refresh_token\", \"account_id\"} 或 Codex 的登录文件 (~/.codex/auth.json)", 0},
        {"not an object", chatgpt, R"(["rt-new"])", Reply::json(200, "{}"), 400,
         "请求内容错误: 请求体应为 JSON 对象", 0},
        {"empty refresh token", chatgpt, R"({"refresh_token":"","account_id":"acct-new"})", Reply::json(200, "{}"),
         400, "请求内容错误: refresh_token 不能为空", 0},
        {"Codex file of an API-key sign-in", chatgpt, R"({"OPENAI_API_KEY":"sk-x","tokens":null})",
         Reply::json(200, "{}"), 400,
         "请求内容错误: 登录文件的 tokens 不是 ChatGPT 登录凭据 (是否用 API key 登录的 Codex?)", 0},
        {"Codex file without a refresh token", chatgpt, codex_file(R"("account_id":"acct-new")"),
         Reply::json(200, "{}"), 400, "请求内容错误: refresh_token 不能为空", 0},
        {"refresh token of the wrong type: its value is not echoed", chatgpt,
         R"({"refresh_token":{"rt":"rt-new"},"account_id":"acct-new"})", Reply::json(200, "{}"), 400,
         "请求内容错误: refresh_token 应为字符串", 0},
        {"undecodable id token", chatgpt, codex_file(R"("id_token":"nodot","refresh_token":"rt-new")"),
         Reply::json(200, "{}"), 400, "请求内容错误: tokens.id_token 无法解析: 解析错误: JWT 缺少 payload", 0},
        {"not a uuid", "not-a-uuid", plain, Reply::json(200, "{}"), 400, "请求内容错误: 无效 id", 0},
        {"unknown subscription", stranger, plain, Reply::json(200, "{}"), 404, "未找到订阅: " + stranger, 0},
        {"API-key subscription", api_key, plain, Reply::json(200, "{}"), 400,
         "请求内容错误: 该订阅不是 ChatGPT 订阅, 无法导入登录凭据", 0},
    };
    // Taken once before the loop, not per case, so that changes cannot add up unnoticed from one
    // case to the next.
    const auto row_before = service.row(chatgpt);
    const auto record_before = service.record(chatgpt);
    const auto api_key_row_before = service.row(api_key);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auth.on(http::Method::Post, "/oauth/token", c.token_reply);
        const auto answer = service.import(c.id, c.body);
        EXPECT_EQ(answer.status, c.status) << answer.body;
        if (!c.message.empty()) {
            EXPECT_EQ(core::json::parse(answer.body).at("error").at("message"), c.message.c_str()) << answer.body;
        }
        // The non-empty refresh tokens in these bodies all contain rt-new, so one search shows
        // that none is echoed, even in the wrong-type case.
        EXPECT_EQ(answer.body.find("rt-new"), std::string::npos);
        EXPECT_EQ(auth.take_requests().size(), c.token_calls);
        EXPECT_TRUE(service.row(chatgpt) == row_before);
        EXPECT_EQ(service.record(chatgpt), record_before);
        EXPECT_TRUE(service.row(api_key) == api_key_row_before);
    }
    // Nothing was cached either: the next request refreshes with the old token.
    auth.on(http::Method::Post, "/oauth/token", Reply::json(200, R"({"access_token":"at-old"})"));
    auto getting = service.app.state().chatgpt->get_access_token(chatgpt, record_before.oauth_metadata);
    EXPECT_EQ(token_of(service.app.loop().run(std::move(getting))), "at-old");
    const auto requests = auth.take_requests();
    ASSERT_EQ(requests.size(), 1u);
    // The ampersand belongs to the search: it ends the form value, so a longer token with the same
    // beginning would not match.
    EXPECT_NE(requests[0].body.find("refresh_token=rt-secret-refresh&"), std::string::npos) << requests[0].body;
}

// A refresh already in flight with the old token, which the endpoint
// rotates, finishes before the import stores: the imported data wins in the
// row, the registry and the token cache.
TEST_F(ChatgptCredentials, ARefreshInFlightCannotOverwriteTheImport) {
    const auto id = service.add_chatgpt();
    // Answers by the refresh token received. The old one gets a rotated token after 300 ms, the
    // imported one an immediate answer without rotation. If the import did not wait, it would
    // store rt-new first and the late answer would then put rt-old-rotated over it.
    auth.on(http::Method::Post, "/oauth/token", [](const http::Request& request) {
        if (request.body.find("refresh_token=rt-secret-refresh&") != std::string::npos) {
            return Reply::json(200, R"({"access_token":"at-old","refresh_token":"rt-old-rotated"})")
                .after(std::chrono::milliseconds(300));
        }
        return Reply::json(200, R"({"access_token":"at-new"})");
    });
    const auto old_metadata = service.record(id).oauth_metadata;
    // Started on the service's loop with a future, so the test thread is free to send the import
    // while this refresh is still running.
    auto refreshing = boost::asio::co_spawn(service.app.loop().context(),
                                            service.app.state().chatgpt->get_access_token(id, old_metadata),
                                            boost::asio::use_future);
    while (auth.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // By now the mock has received the old refresh, as the loop above waits for it, and its
    // delayed answer is still due. The import therefore meets a refresh in progress.
    const auto answer = service.import(id, R"({"refresh_token":"rt-new","account_id":"acct-new"})");
    ASSERT_EQ(answer.status, 200u) << answer.body;
    // The earlier caller still gets the token it asked for; the import does not cancel its refresh
    // or make it fail.
    EXPECT_EQ(token_of(refreshing.get()), "at-old");
    EXPECT_EQ(service.stored(id).refresh_token, "rt-new");
    EXPECT_EQ(service.record(id).oauth_metadata.refresh_token, "rt-new");
    // If the old refresh had written the cache last, this call would return at-old.
    auto getting = service.app.state().chatgpt->get_access_token(id, service.record(id).oauth_metadata);
    EXPECT_EQ(token_of(service.app.loop().run(std::move(getting))), "at-new");
}

// An auth failure loaded from disk (its message kept as the loaded one) is
// lifted by the import, and the next start reads the imported data back.
TEST_F(ChatgptCredentials, ImportLiftsAnAuthFailureAndSurvivesARestart) {
    const auto id = service.add_chatgpt();
    // A 401 marks the subscription as failed in both the row and the registry; the row is what
    // carries the failure into the next start.
    service.apply(id, subscription::SubscriptionEvent::http(401));
    ASSERT_TRUE(service.row(id).is_auth_failed);
    ASSERT_EQ(service.record(id).state, subscription::HealthState::AuthFailed);

    // A second start on the same files loads the failure from the row.
    Service second(auth, dir.path());
    const auto loaded = second.record(id);
    ASSERT_EQ(loaded.state, subscription::HealthState::AuthFailed);
    // A start puts the row's error text into loaded_error_message, apart from last_error_message,
    // so the import has two messages to clear.
    ASSERT_EQ(loaded.loaded_error_message, std::optional<std::string>("HTTP 401: 凭证失效"));

    auth.on(http::Method::Post, "/oauth/token",
            Reply::json(200, R"({"access_token":"at-1","refresh_token":"rt-rotated"})"));
    const auto answer = second.import(id, R"({"refresh_token":"rt-given","account_id":"acct-9"})");
    ASSERT_EQ(answer.status, 200u) << answer.body;
    const auto view = core::json::parse(answer.body);
    EXPECT_EQ(view.at("state"), "healthy");
    // With no error the member is left out of the answer altogether, not sent as null.
    EXPECT_FALSE(view.as_object().contains("last_error_message")) << answer.body;

    const auto record = second.record(id);
    EXPECT_EQ(record.state, subscription::HealthState::Healthy);
    EXPECT_FALSE(record.is_auth_failed);
    EXPECT_EQ(record.last_error_message, std::nullopt);
    EXPECT_EQ(record.loaded_error_message, std::nullopt);
    // The row must be clean as well as the registry, or the next start would load the old failure
    // again.
    const auto row = second.row(id);
    EXPECT_FALSE(row.is_auth_failed);
    EXPECT_EQ(row.last_error_message, std::nullopt);

    // A third start has nothing but the files to go by. Comparing the whole metadata includes
    // authenticated_at, so the time must survive the trip through the row unchanged.
    Service third(auth, dir.path());
    const auto restarted = third.record(id);
    EXPECT_EQ(restarted.state, subscription::HealthState::Healthy);
    EXPECT_EQ(restarted.oauth_metadata, record.oauth_metadata);
    EXPECT_EQ(restarted.oauth_metadata.refresh_token, "rt-rotated");
    EXPECT_EQ(restarted.oauth_metadata.account_id, "acct-9");
}

}  // namespace
}  // namespace tessary::commands
