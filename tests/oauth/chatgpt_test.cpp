#include "core/base64.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "oauth/chatgpt.hpp"
#include "oauth/chatgpt_models.hpp"
#include "subscription/store.hpp"
#include "support/jwt.hpp"
#include "support/mock_upstream.hpp"
#include "support/subscription_harness.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace tessary::oauth {
namespace {

using subscription::OAuthMetadata;
using subscription::Subscription;
using tessary::testing::MockUpstream;
using tessary::testing::Reply;

using tessary::testing::base64url;
using tessary::testing::jwt;

std::string token_answer(std::string_view access, std::string_view extra = "") {
    return R"({"access_token":")" + std::string(access) + "\"" + std::string(extra) + "}";
}

// A ChatGPT subscription in the database and the registry, a mock
// authorization server, and a service whose clock the test moves.
struct TokenFixture {
    TokenFixture() {
        sub = subscription::testing::sample_subscription("ChatGPT Plus");
        sub.auth_type = subscription::AuthType::ChatgptOauth;
        sub.oauth_metadata = OAuthMetadata{.account_id = "acct-1", .email = "a@example.com", .refresh_token = "rt-1",
                                           .authenticated_at = 1};
        h.sql([&](SQLite::Database& db) { subscription::insert_row(db, sub); });
        h.registry.insert(sub);
    }

    TokenResult get(const OAuthMetadata& metadata) {
        return h.loop.run(service.get_access_token(sub.id, metadata));
    }
    TokenResult get() { return get(sub.oauth_metadata); }

    OAuthMetadata stored_metadata() {
        return h.sql([&](SQLite::Database& db) {
            SQLite::Statement q(db, "SELECT oauth_metadata FROM subscriptions WHERE id = ?");
            q.bind(1, sub.id);
            q.executeStep();
            return subscription::oauth_metadata_from_json(core::json::parse(q.getColumn(0).getString()));
        });
    }

    subscription::testing::Harness h;
    MockUpstream auth;
    Subscription sub;
    std::int64_t now = 1'800'000'000'000;
    std::shared_ptr<const http::HttpClient> client = std::make_shared<const http::HttpClient>(
        http::make_client_pool(h.loop.context().get_executor()), http::ClientSettings{});
    ChatgptService service{h.loop.context().get_executor(),
                           h.pool,
                           std::shared_ptr<subscription::SubscriptionRegistry>(std::shared_ptr<void>{}, &h.registry),
                           client,
                           ChatgptOptions{.auth_url = auth.url(), .backend_url = auth.url(), .client_id = "app_test"},
                           [this] { return now; }};
};

std::string token_of(const TokenResult& r) {
    if (const auto* error = std::get_if<OAuthError>(&r)) return "error: " + error->text();
    return std::get<std::string>(r);
}

TEST(ChatgptAccessToken, RefreshesWithTheFormAndCachesUntilAMinuteBeforeExpiry) {
    struct Case {
        const char* name;
        std::string answer;
        std::int64_t later_ms;  // when the second call comes
        std::size_t refreshes;  // token requests after both calls
    };
    const std::int64_t exp_s = (1'800'000'000'000 + 3'600'000) / 1000;
    const Case cases[] = {
        {"expires_in: 61 s left is still good", token_answer("at", R"(,"expires_in":121)"), 60'000, 1},
        {"expires_in: 59 s left is refreshed", token_answer("at", R"(,"expires_in":119)"), 60'000, 2},
        {"no lifetime given: 240 s", token_answer("at"), 179'000, 1},
        {"no lifetime given: refreshed after 180 s", token_answer("at"), 181'000, 2},
        {"exp of the id token wins over expires_in",
         token_answer("at", R"(,"expires_in":10,"id_token":")" + jwt(R"({"exp":)" + std::to_string(exp_s) + "}") + "\""),
         3'000'000, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TokenFixture f;
        f.auth.on(http::Method::Post, "/oauth/token", Reply::json(200, c.answer));
        EXPECT_EQ(token_of(f.get()), "at");
        f.now += c.later_ms;
        EXPECT_EQ(token_of(f.get()), "at");
        EXPECT_EQ(f.auth.requests().size(), c.refreshes);
    }
    TokenFixture f;
    f.auth.on(http::Method::Post, "/oauth/token", Reply::json(200, token_answer("at")));
    f.get();
    const auto request = f.auth.last_request();
    EXPECT_EQ(request.headers.get("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(request.body, "grant_type=refresh_token&refresh_token=rt-1&client_id=app_test&scope=openid+profile+email");
}

TEST(ChatgptAccessToken, FailuresAreTypedAndLeaveTheCacheAlone) {
    struct Case {
        Reply reply;
        std::string text;
    };
    const Case cases[] = {
        {Reply::json(401, "{}"), "error: Refresh Token 已失效, 需要重新登录"},
        {Reply::json(403, "{}"), "error: Refresh Token 已失效, 需要重新登录"},
        {Reply::text(400, "invalid_grant"), "error: OAuth 服务返回错误: refresh 失败: 400 Bad Request invalid_grant"},
        {Reply::json(200, "<html>"), "error: 网络错误: "},
        {Reply::json(200, R"({"token_type":"bearer"})"), "error: 网络错误: missing field `access_token`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TokenFixture f;
        f.auth.on(http::Method::Post, "/oauth/token", c.reply);
        const auto first = token_of(f.get());
        EXPECT_TRUE(first.starts_with(c.text)) << first;
        f.get();
        EXPECT_EQ(f.auth.requests().size(), 2u) << "nothing cached";
    }
    TokenFixture f;
    ChatgptService unreachable(f.h.loop.context().get_executor(), f.h.pool, nullptr, f.client,
                               ChatgptOptions{.auth_url = "http://127.0.0.1:9"});
    const auto result = token_of(f.h.loop.run(unreachable.get_access_token(f.sub.id, f.sub.oauth_metadata)));
    EXPECT_TRUE(result.starts_with("error: 网络错误: ")) << result;
}

TEST(ChatgptAccessToken, AnUnreadableIdTokenWarnsAndFallsBackToExpiresIn) {
    const std::string padded = "eyJhbGciOiJub25lIn0." + base64url(R"({"exp":1})") + "=.sig";
    for (const auto& id_token : {std::string("not-a-jwt"), padded}) {
        SCOPED_TRACE(id_token);
        TokenFixture f;
        core::log::Capture capture;
        f.auth.on(http::Method::Post, "/oauth/token",
                  Reply::json(200, token_answer("at", R"(,"expires_in":3600,"id_token":")" + id_token + "\"")));
        EXPECT_EQ(token_of(f.get()), "at");
        EXPECT_TRUE(capture.wait_for("解 id_token JWT 失败, 沿用 expires_in 推算"));
        EXPECT_TRUE(capture.contains("Parse(")) << "the diagnostic form names the variant";
        f.now += 3'000'000;
        EXPECT_EQ(token_of(f.get()), "at");
        EXPECT_EQ(f.auth.requests().size(), 1u) << "expires_in used";
    }
}

TEST(ChatgptAccessToken, ARotatedRefreshTokenIsPersistedAndUsedNext) {
    struct Case {
        const char* name;
        std::string id_token;
        OAuthMetadata expected;
    };
    const auto claims = jwt(R"({"email":"b@example.com","https://api.openai.com/auth":{"chatgpt_account_id":"acct-2"}})");
    const Case cases[] = {
        {"claims name the account", claims,
         {.account_id = "acct-2", .email = "b@example.com", .refresh_token = "rt-2", .authenticated_at = 0}},
        {"claims name no account: the previous one is kept", jwt("{}"),
         {.account_id = "acct-1", .email = "a@example.com", .refresh_token = "rt-2", .authenticated_at = 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TokenFixture f;
        f.auth.on(http::Method::Post, "/oauth/token",
                  Reply::json(200, token_answer("at", R"(,"expires_in":1,"refresh_token":"rt-2","id_token":")" +
                                                          c.id_token + "\"")));
        EXPECT_EQ(token_of(f.get()), "at");
        auto expected = c.expected;
        expected.authenticated_at = f.now;
        EXPECT_EQ(f.stored_metadata(), expected);
        EXPECT_EQ(f.h.registry.get(f.sub.id)->snapshot().oauth_metadata, expected);

        // The next refresh sends the rotated token, taken from the record as callers do.
        EXPECT_EQ(token_of(f.get(f.h.registry.get(f.sub.id)->snapshot().oauth_metadata)), "at");
        EXPECT_NE(f.auth.last_request().body.find("refresh_token=rt-2"), std::string::npos);
    }
}

TEST(ChatgptAccessToken, ConcurrentCallersShareOneRefresh) {
    TokenFixture f;
    f.auth.on(http::Method::Post, "/oauth/token",
              Reply::json(200, token_answer("at", R"(,"expires_in":3600)")).after(std::chrono::milliseconds(100)));
    auto first = boost::asio::co_spawn(f.h.loop.context(), f.service.get_access_token(f.sub.id, f.sub.oauth_metadata),
                                       boost::asio::use_future);
    auto second = boost::asio::co_spawn(f.h.loop.context(), f.service.get_access_token(f.sub.id, f.sub.oauth_metadata),
                                        boost::asio::use_future);
    EXPECT_EQ(token_of(first.get()), "at");
    EXPECT_EQ(token_of(second.get()), "at");
    EXPECT_EQ(f.auth.requests().size(), 1u);
}

TEST(CodexModels, ListsTheVisibleModelsAndCachesThem) {
    struct Case {
        const char* name;
        std::function<void(Subscription&)> change;
        Reply reply;
        std::string expected;  // ids joined by ',' or the error text
    };
    const Case cases[] = {
        {"visible models only", {},
         Reply::json(200, R"({"models":[{"slug":"gpt-5","display_name":"GPT-5","visibility":"list"},)"
                          R"({"slug":"gpt-x","visibility":"hide"},{"slug":"gpt-y"}]})"),
         "gpt-5"},
        {"all hidden", {}, Reply::json(200, R"({"models":[{"slug":"a","visibility":"hide"},{"slug":"b"}]})"),
         "invalid response: 返回的模型列表为空 (账号无 Codex 权限或全部 visibility=hide)"},
        {"error status", {}, Reply::json(403, "{}"), "http 403"},
        {"not a listing", {}, Reply::json(200, R"({"data":[]})"), "invalid response: missing field `models`"},
        {"discovery off", [](Subscription& s) { s.model_discovery.enabled = false; }, Reply::json(200, "{}"),
         "invalid response: 该订阅未启用 /models 自动发现, 请使用手动输入"},
        {"no account id", [](Subscription& s) { s.oauth_metadata.account_id.clear(); }, Reply::json(200, "{}"),
         "invalid response: 订阅缺少 OAuth 凭据 (refresh_token / account_id), 请重新登录"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TokenFixture f;
        f.auth.on(http::Method::Post, "/oauth/token", Reply::json(200, token_answer("at-9", R"(,"expires_in":3600)")));
        f.auth.on(http::Method::Get, "/backend-api/codex/models", c.reply);
        auto sub = f.sub;
        if (c.change) c.change(sub);
        const auto listing = f.h.loop.run(list_codex_models(f.service, *f.client, *f.h.pool, f.h.registry, sub));
        std::string got;
        if (const auto* error = std::get_if<subscription::ListingError>(&listing)) {
            got = error->text();
        } else {
            for (const auto& m : std::get<subscription::ModelCache>(listing).models) got += m.id;
        }
        EXPECT_EQ(got, c.expected);
        const auto cached = f.h.registry.get(f.sub.id)->snapshot().model_cache;
        EXPECT_EQ(cached.has_value(), c.expected == "gpt-5");
        if (c.expected != "gpt-5") continue;
        EXPECT_EQ(cached->models.front().display_name, "GPT-5");
        const auto stored = f.h.sql([&](SQLite::Database& db) {
            return subscription::load_model_cache(db, f.sub.id, f.sub.endpoint_id);
        });
        EXPECT_EQ(stored, cached);
        const auto request = f.auth.last_request();
        EXPECT_EQ(request.target, "/backend-api/codex/models?client_version=1.8.2");
        EXPECT_EQ(request.headers.get("authorization"), "Bearer at-9");
        EXPECT_EQ(request.headers.get("chatgpt-account-id"), "acct-1");
        EXPECT_EQ(request.headers.get("originator"), "codex_cli_rs");
        EXPECT_EQ(request.headers.get("openai-beta"), "responses=experimental");
        EXPECT_EQ(request.headers.get("user-agent"), codex_user_agent());
    }
}

TEST(IdToken, DecodesThePayloadStrictly) {
    const auto good = decode_id_token(
        jwt(R"({"exp":5,"email":"e","https://api.openai.com/auth":{"chatgpt_account_id":"a"},"other":1})"));
    ASSERT_TRUE(std::holds_alternative<IdTokenClaims>(good));
    const auto& claims = std::get<IdTokenClaims>(good);
    EXPECT_EQ(claims.exp, 5);
    EXPECT_EQ(claims.email, "e");
    EXPECT_EQ(claims.chatgpt_account_id, "a");

    const std::pair<std::string, std::string> failures[] = {
        {"nodots", "解析错误: JWT 缺少 payload"},
        {"h." + base64url(R"({"exp":1})") + "=.s", "解析错误: JWT base64 解码失败"},
        {"h.!!!.s", "解析错误: JWT base64 解码失败"},
        {"h." + base64url("not json") + ".s", "解析错误: "},
        {"h." + base64url(R"({"exp":"soon"})") + ".s", "解析错误: "},
    };
    for (const auto& [token, text] : failures) {
        const auto result = decode_id_token(token);
        ASSERT_TRUE(std::holds_alternative<OAuthError>(result)) << token;
        EXPECT_TRUE(std::get<OAuthError>(result).text().starts_with(text)) << std::get<OAuthError>(result).text();
    }
}

}  // namespace
}  // namespace tessary::oauth
