/*
 * Plays the browser's part of an OIDC sign-in against a mock identity provider: start yields a
 * redirect carrying a fresh state, the callback trades the code for an access token, fetches the
 * user info and opens a session with a cookie. The state links the two steps, so callback tests
 * first call start and cut the state out of its Location. Failure tests script the provider's
 * replies or alter the query and expect an error without cookie or redirect. The remaining tests
 * call the return path check, the user mapping and the state store directly, without HTTP.
 */
#include "app/admin_sessions.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "support/http_client.hpp"
#include "support/mock_idp.hpp"
#include "support/test_app.hpp"
#include "web_api/oidc.hpp"

#include <gtest/gtest.h>

namespace tessary::web_api {
namespace {

using testing::HeaderList;
using testing::HttpClient;
using testing::MockIdentityProvider;
using testing::TestApp;

constexpr std::string_view state_prefix = "&state=";

// The state value of the provider redirect.
std::string state_of(const std::string& location) {
    // Takes everything after the marker, which works only while state is the last parameter of the
    // redirect. Without the marker the result is empty.
    const auto at = location.find(state_prefix);
    return at == std::string::npos ? std::string{} : location.substr(at + state_prefix.size());
}

// One provider, app and client wired together. The order of the members matters: app is built from
// idp.environment() and client from app.port(), members are initialised in the order they are
// declared, and destruction runs the other way round.
struct SignIn {
    explicit SignIn(std::string userinfo = R"({"sub":"u1","preferred_username":"alice","groups":["ADMIN"]})")
        : idp(std::move(userinfo)), app(idp.environment()), client(app.port()) {}

    // Starts a sign-in and returns the provider redirect's Location.
    std::string start(const std::string& query = "", const HeaderList& headers = {}) {
        const auto answer = client.get("/auth/lazycat/start" + query, headers);
        // EXPECT and not ASSERT, since a fatal assertion can only be used in a function returning
        // void. After a failure the result may be an empty string.
        EXPECT_EQ(answer.status, 303u) << answer.body;
        return answer.header("location").value_or("");
    }

    testing::HttpResponse callback(const std::string& query, const HeaderList& headers = {}) {
        return client.get("/auth/oidc.callback" + query, headers);
    }

    MockIdentityProvider idp;
    TestApp app;
    HttpClient client;
};

TEST(OidcSignIn, RedirectsToTheProviderThenOpensABrowserSession) {
    SignIn s;
    const HeaderList proxied = {{"x-forwarded-proto", "https"}, {"x-forwarded-host", "box.example"}};
    const auto location = s.start("?next=%2Fsettings%3Fx%3D1", proxied);
    const auto state = state_of(location);
    EXPECT_EQ(location,
              "https://idp.example/authorize?response_type=code&client_id=tessary-ui"
              "&redirect_uri=https%3A//box.example/auth/oidc.callback"
              "&scope=openid%20profile%20email%20groups%20offline_access&state=" + state);
    // The length of a UUID in text form: 32 hex digits and 4 hyphens.
    EXPECT_EQ(state.size(), 36u);

    // The code decodes to "c+1" and must be encoded again for the form post, where a bare plus
    // would be read as a space. Hence the body expected below has c%2B1 once more.
    const auto done = s.callback("?code=c%2B1&state=" + state, proxied);
    ASSERT_EQ(done.status, 303u) << done.body;
    // The next value given to start, /settings?x=1, comes back here, although the callback query
    // does not carry it: it was kept with the state.
    EXPECT_EQ(done.header("location"), "/auth/lazycat/complete?next=/settings%3Fx%3D1");
    const auto cookie = done.header("set-cookie").value_or("");
    EXPECT_TRUE(cookie.starts_with("tessary_admin_session=")) << cookie;
    EXPECT_TRUE(cookie.ends_with("; Path=/; HttpOnly; SameSite=Lax; Secure")) << cookie;

    // What the provider saw: a Basic-authenticated form post, then a Bearer user-info call.
    const auto requests = s.idp.server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].headers.get("authorization"), http::basic_auth("tessary-ui", "s3cret-value"));
    EXPECT_EQ(requests[0].headers.get("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(requests[0].body,
              "grant_type=authorization_code&code=c%2B1&redirect_uri=https%3A%2F%2Fbox.example%2Fauth%2Foidc.callback");
    EXPECT_EQ(requests[1].headers.get("authorization"), "Bearer at-0123");

    // Cuts the 36 characters after the cookie name, leaving out the attributes, since a browser
    // sends back only the name and value.
    const auto session_id = cookie.substr(std::string_view("tessary_admin_session=").size(), 36);
    const HeaderList with_cookie = {{"cookie", "tessary_admin_session=" + session_id}};
    EXPECT_EQ(s.client.get("/api/session", with_cookie).body,
              R"({"authenticated":true,"mode":"lazycat","user_id":"alice","user_role":"ADMIN"})");
    EXPECT_EQ(s.client.get("/api/settings", with_cookie).status, 200u) << "admitted";
}

TEST(OidcSignIn, FailuresAnswerTheirErrorAndOpenNoSession) {
    struct Case {
        const char* name;
        // Changes the provider's replies before the request; left empty, the mock's defaults
        // apply.
        std::function<void(MockIdentityProvider&)> script;
        std::string query;  // "{state}" stands for a fresh state
        unsigned status;
        std::string message;
    };
    const auto no_token = [](MockIdentityProvider& idp) { idp.token_reply(testing::Reply::json(401, R"({"error":"x"})")); };
    // A bad callback query, or user info without a user, expects 400; a token or user-info answer
    // that is refused or unreadable expects 500. The second row has neither code nor state and
    // still reports the provider's error, so that check comes first; its message ends in a space
    // because the description is empty. A member given twice is refused, so neither "a" nor "b" is
    // picked as the user.
    const Case cases[] = {
        {"provider error", {}, "?error=access_denied&error_description=no&state={state}", 400,
         "oidc authorization failed: access_denied no"},
        {"provider error without description", {}, "?error=access_denied", 400, "oidc authorization failed: access_denied "},
        {"missing code", {}, "?state={state}", 400, "oidc callback missing code"},
        {"missing state", {}, "?code=c", 400, "oidc callback missing state"},
        {"unknown state", {}, "?code=c&state=00000000-0000-4000-8000-000000000000", 400, "oidc callback state expired"},
        {"token endpoint refuses", no_token, "?code=c&state={state}", 500, "oidc token request failed: status 401"},
        {"token answer without access_token",
         [](MockIdentityProvider& idp) { idp.token_reply(testing::Reply::json(200, R"({"token_type":"Bearer"})")); },
         "?code=c&state={state}", 500, "oidc token request answered an unexpected body"},
        {"user info not JSON",
         [](MockIdentityProvider& idp) { idp.userinfo_reply(testing::Reply::text(200, "<html>")); },
         "?code=c&state={state}", 500, "oidc userinfo request answered an unexpected body"},
        {"user info with a member twice",
         [](MockIdentityProvider& idp) { idp.userinfo_reply(testing::Reply::json(200, R"({"sub":"a","sub":"b"})")); },
         "?code=c&state={state}", 500, "oidc userinfo request answered an unexpected body"},
        {"user info naming nobody",
         [](MockIdentityProvider& idp) { idp.userinfo_reply(testing::Reply::json(200, R"({"groups":["ADMIN"]})")); },
         "?code=c&state={state}", 400, "oidc userinfo missing user id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SignIn s;
        // Calling an empty std::function throws, so rows without a script must be skipped here.
        if (c.script) c.script(s.idp);
        auto query = c.query;
        if (const auto at = query.find("{state}"); at != std::string::npos) {
            // 7 is the length of "{state}". A sign-in is started only for rows that ask for a
            // state, which leaves the others with exactly the query they spell out.
            query.replace(at, 7, state_of(s.start()));
        }
        const auto answer = s.callback(query);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_NE(answer.body.find(c.message), std::string::npos) << answer.body;
        // The client secret must not leak into an error answer.
        EXPECT_EQ(answer.body.find("s3cret"), std::string::npos);
        EXPECT_FALSE(answer.header("set-cookie"));
        EXPECT_FALSE(answer.header("location"));
    }
}

TEST(OidcSignIn, AStateIsGoodForOneCallbackWhateverItsOutcome) {
    SignIn s;
    s.idp.token_reply(testing::Reply::json(500, "{}"));
    const auto state = state_of(s.start());
    EXPECT_EQ(s.callback("?code=c&state=" + state).status, 500u);
    // The provider is mended before the second try, so the failure that follows can come only from
    // the state, which the first callback used up although it ended in an error.
    s.idp.token_reply(testing::Reply::json(200, R"({"access_token":"at"})"));
    const auto again = s.callback("?code=c&state=" + state);
    EXPECT_EQ(again.status, 400u);
    EXPECT_NE(again.body.find("oidc callback state expired"), std::string::npos) << again.body;
}

TEST(OidcSignIn, MissingConfigurationNamesBothVariablesOfTheFirstGap) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string message;
    };
    MockIdentityProvider idp;
    auto only_platform_client_id = idp.environment();
    only_platform_client_id.erase("OIDC_CLIENT_ID");
    only_platform_client_id["LAZYCAT_AUTH_OIDC_CLIENT_ID"] = "platform-ui";
    auto blank_client_id = idp.environment();
    // Both names are present but hold nothing usable, spaces in one and an empty string in the
    // other. They must count as missing, just like a variable that is not set.
    blank_client_id["OIDC_CLIENT_ID"] = "  ";
    blank_client_id["LAZYCAT_AUTH_OIDC_CLIENT_ID"] = "";
    auto no_token_uri = idp.environment();
    no_token_uri.erase("OIDC_TOKEN_URI");
    // An empty message marks the row that must succeed: with OIDC_CLIENT_ID gone, the platform's
    // variable supplies the id.
    const Case cases[] = {
        {only_platform_client_id, ""},
        {blank_client_id, "missing OIDC env: OIDC_CLIENT_ID / LAZYCAT_AUTH_OIDC_CLIENT_ID"},
        {no_token_uri, "missing OIDC env: OIDC_TOKEN_URI / LAZYCAT_AUTH_OIDC_TOKEN_URI"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        TestApp app(c.env);
        HttpClient client(app.port());
        const auto answer = client.get("/auth/lazycat/start");
        if (c.message.empty()) {
            EXPECT_EQ(answer.status, 303u);
            EXPECT_NE(answer.header("location").value_or("").find("client_id=platform-ui"), std::string::npos);
            continue;
        }
        EXPECT_EQ(answer.status, 500u);
        EXPECT_NE(answer.body.find(c.message), std::string::npos) << answer.body;
        EXPECT_EQ(client.get("/api/session").status, 200u) << "the other sign-in routes keep working";
    }
}

TEST(OidcReturnPath, AcceptsOnlySameSiteRelativePaths) {
    // "//evil.example/x" begins with a slash, yet a browser reads it as another host, so testing
    // for a leading slash is not enough. Whatever is refused, as well as an absent or empty value,
    // becomes /virtual-models.
    const std::pair<std::optional<std::string_view>, std::string_view> cases[] = {
        {std::nullopt, "/virtual-models"},
        {"", "/virtual-models"},
        {"//evil.example/x", "/virtual-models"},
        {"https://evil.example", "/virtual-models"},
        {"settings", "/virtual-models"},
        {"/", "/"},
        {"/settings?x=1", "/settings?x=1"},
    };
    for (const auto& [next, expected] : cases) EXPECT_EQ(choose_return_path(next), expected);
}

TEST(OidcUserInfo, MapsTheUserAndTheRoleFromGroups) {
    struct Case {
        const char* userinfo;
        std::optional<std::string> user;
        std::optional<std::string> role;
    };
    // Together the rows show that preferred_username goes before email, and that email or name
    // goes before sub. The role is the first known group in list order: ["NORMAL","ADMIN"] gives
    // NORMAL, while [1,"x","ADMIN"] skips two entries and gives ADMIN. A single string is accepted
    // too, but case counts, so "admin" gives no role, and an object is ignored.
    const Case cases[] = {
        {R"({"sub":"u1","email":"mail-1","groups":["NORMAL","ADMIN"]})", "mail-1", "NORMAL"},
        {R"({"sub":"u1","groups":"admin"})", "u1", std::nullopt},
        {R"({"sub":"u1","groups":"ADMIN"})", "u1", "ADMIN"},
        {R"({"sub":"u1","name":"N","groups":[1,"x","ADMIN"]})", "N", "ADMIN"},
        {R"({"sub":"u1","preferred_username":"p","email":"e","groups":{"a":"ADMIN"}})", "p", std::nullopt},
        {R"({"sub":"u1","email":null})", "u1", std::nullopt},
        {R"({})", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.userinfo);
        const auto value = core::json::parse_record(c.userinfo);
        if (!c.user) {
            // User info without any usable name must throw, so that no session is opened for an
            // unnamed caller.
            EXPECT_THROW(principal_from_userinfo(value), core::AppError);
            continue;
        }
        const auto principal = principal_from_userinfo(value);
        EXPECT_EQ(principal.user_id, c.user);
        EXPECT_EQ(principal.user_role, c.role);
        EXPECT_EQ(principal.mode, "lazycat");
    }
}

TEST(OidcStateStore, ForgetsOldStatesAndKeepsOnlyTheNewestBeyondItsCapacity) {
    using namespace std::chrono_literals;
    // Times are passed in by hand, so ageing is tested without waiting.
    const auto t0 = app::OidcStateStore::Clock::time_point{} + 1h;

    app::OidcStateStore aging(10min, 100);
    const auto old_state = aging.create("/old", t0);
    const auto fresh_state = aging.create("/fresh", t0 + 9min);
    EXPECT_EQ(aging.take(fresh_state, t0 + 10min), "/fresh");
    // Its age is 10 minutes and 1 second against a limit of 10 minutes; the fresh state above was
    // only 1 minute old when taken.
    EXPECT_EQ(aging.take(old_state, t0 + 10min + 1s), std::nullopt) << "too old to be used";
    EXPECT_EQ(aging.size(), 0u) << "taken even when too old";
    aging.create("/a", t0 + 20min);
    // At this moment "/a" is 11 minutes old and is removed by the call to create, with no take
    // needed, leaving "/b".
    aging.create("/b", t0 + 31min);
    EXPECT_EQ(aging.size(), 1u) << "an old state is dropped when a new one comes";

    app::OidcStateStore bounded(10min, 3);
    std::vector<std::string> states;
    // All five carry the same time, so the order of creation decides which are dropped: with room
    // for three, "/0" and "/1" go. states[1] is then the last one dropped and states[2] the oldest
    // one kept, the two sides of the boundary.
    for (int i = 0; i < 5; ++i) states.push_back(bounded.create("/" + std::to_string(i), t0));
    EXPECT_EQ(bounded.size(), 3u);
    EXPECT_EQ(bounded.take(states[1], t0), std::nullopt);
    EXPECT_EQ(bounded.take(states[2], t0), "/2");
    EXPECT_EQ(bounded.take(states[4], t0), "/4");
}

}  // namespace
}  // namespace tessary::web_api
