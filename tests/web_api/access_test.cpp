/*
 * Drives a running TestApp over HTTP to pin down who is admitted to the management routes, and how
 * that identity is found, reported and dropped. The central table sends one set of headers both to
 * GET /api/session, which names the caller and answers 200 even for nobody, and to GET
 * /api/settings, which turns the same finding into 200 or 401. Sessions are planted straight into
 * the app's admin_sessions store and settings are changed through its loop, so no sign-in flow is
 * involved. The last test needs no server: it calls the URL helpers on a Headers object.
 */
#include "settings/settings.hpp"
#include "support/http_client.hpp"
#include "support/test_app.hpp"
#include "web_api/access.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace tessary::web_api {
namespace {

using testing::HeaderList;
using testing::HttpClient;
using testing::TestApp;

const std::string token = "00112233445566778899aabbccddeeff";
// Compared as a whole string, so the wording and the member order are both part of what the tests
// fix.
const std::string unauthorized_body =
    R"({"error":{"code":"unauthorized","message":"missing explicit lazycat session or management token"}})";

// Builds the exact text expected from /api/session, so member order and the lack of spaces matter.
// An empty user or role becomes JSON null: session_json("token", "", "") gives
// {"authenticated":true,"mode":"token","user_id":null,"user_role":null}. Values are not escaped,
// so pass plain text without quotes or backslashes.
std::string session_json(std::string_view mode, std::string_view user, std::string_view role) {
    const auto text = [](std::string_view v) { return v.empty() ? std::string("null") : "\"" + std::string(v) + "\""; };
    return R"({"authenticated":)" + std::string(mode == "none" ? "false" : "true") + R"(,"mode":")" +
           std::string(mode) + R"(","user_id":)" + text(user) + R"(,"user_role":)" + text(role) + "}";
}

// The lambda refers to this function's own parameter, so the update has to be finished before the
// function returns. That is why it is driven through loop().run here instead of being started and
// left.
void set_auth_token(TestApp& app, std::string value) {
    app.loop().run(app.state().settings->update([&](settings::Settings& s) { s.auth_token = value; }));
}

// GET /api/session reports what resolve_principal found; the same headers on a
// management route decide between 401 and the route's own answer.
TEST(ResolvePrincipal, FindsTheCallerByPlatformHeadersSessionCookieOrToken) {
    // The two apps differ only in whether platform headers are trusted. Each has its own session
    // store, so the same principal is created twice and a row must use the id that belongs to its
    // app.
    TestApp trusted({{"TESSARY_PROXY_TOKEN", token}, {"TESSARY_TRUST_PLATFORM_HEADERS", "1"}});
    TestApp untrusted({{"TESSARY_PROXY_TOKEN", token}});
    const auto carol = app::AdminPrincipal{.user_id = "carol", .user_role = "ADMIN", .mode = "lazycat"};
    const auto trusted_session = trusted.state().admin_sessions->create(carol);
    const auto untrusted_session = untrusted.state().admin_sessions->create(carol);

    struct Case {
        const char* name;
        bool platform_trusted;
        HeaderList headers;  // "{session}" in a cookie stands for the app's session id
        // Also decides the guarded request: a row that expects the "none" body must get 401 from
        // /api/settings, any other row 200.
        std::string expected;
    };
    const auto none = session_json("none", "", "");
    const auto by_token = session_json("token", "", "");
    // Several rows hang on a single character. The cookie row has a space before its second
    // semicolon, so it matches only if the value is trimmed. The row with two spaces after
    // "Bearer" leaves " 0011..." once the scheme and one space are removed, and that is not the
    // token. The two x-api-key rows with a bearer beside them fix the precedence: a non-empty key
    // settles the matter even when wrong, an empty one counts as absent.
    const Case cases[] = {
        {"mode header in mixed case with spaces, user id, no role", true,
         {{"x-tessary-session-mode", "  LazyCat "}, {"x-hc-user-id", "alice"}}, session_json("lazycat", "alice", "")},
        {"fallback identity headers", true,
         {{"x-tessary-session-mode", "lazycat"}, {"safe_uid", "bob"}, {"safe_user_groups", "ADMIN"}},
         session_json("lazycat", "bob", "ADMIN")},
        {"user id without the mode header is ignored", true, {{"x-hc-user-id", "alice"}}, none},
        {"platform headers are not believed unless trusted", false,
         {{"x-tessary-session-mode", "lazycat"}, {"x-hc-user-id", "alice"}}, none},
        {"mode header without a user id goes on to the token", true,
         {{"x-tessary-session-mode", "lazycat"}, {"x-api-key", token}}, by_token},
        {"session cookie among three pairs", false,
         {{"cookie", "a=1; tessary_admin_session={session} ;b=2"}}, session_json("lazycat", "carol", "ADMIN")},
        {"unknown session id", false, {{"cookie", "tessary_admin_session=00000000-0000-4000-8000-000000000000"}},
         none},
        {"cookie name differs in case", false, {{"cookie", "Tessary_Admin_Session={session}"}}, none},
        {"x-api-key", false, {{"x-api-key", token}}, by_token},
        {"bearer", false, {{"authorization", "Bearer " + token}}, by_token},
        {"wrong x-api-key is not retried with a right bearer", false,
         {{"x-api-key", "wrong"}, {"authorization", "Bearer " + token}}, none},
        {"empty x-api-key falls through to bearer", false,
         {{"x-api-key", ""}, {"authorization", "Bearer " + token}}, by_token},
        {"lower-case scheme", false, {{"authorization", "bearer " + token}}, none},
        {"token with a leading space", false, {{"authorization", "Bearer  " + token}}, none},
        {"no credentials", false, {}, none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& app = c.platform_trusted ? trusted : untrusted;
        const auto& session = c.platform_trusted ? trusted_session : untrusted_session;
        // A copy, because the table is const and the placeholder has to be filled with an id that
        // exists only at run time.
        HeaderList headers = c.headers;
        for (auto& [name, value] : headers) {
            // 9 is the length of "{session}". Only the first occurrence in a value is replaced.
            if (const auto at = value.find("{session}"); at != std::string::npos) value.replace(at, 9, session);
        }
        HttpClient client(app.port());
        const auto info = client.get("/api/session", headers);
        EXPECT_EQ(info.status, 200u);
        EXPECT_EQ(info.body, c.expected);

        const auto guarded = client.get("/api/settings", headers);
        if (c.expected == none) {
            EXPECT_EQ(guarded.status, 401u);
            EXPECT_EQ(guarded.body, unauthorized_body);
            EXPECT_EQ(guarded.header("content-type"), "application/json");
        } else {
            EXPECT_EQ(guarded.status, 200u) << "admitted";
        }
    }
}

// With no token configured, no presented token of any form gets in, on the
// management side as on the proxy side.
TEST(ResolvePrincipal, AnEmptyConfiguredTokenAdmitsNobody) {
    TestApp app;
    set_auth_token(app, "");
    // Every form here yields an empty token or none at all. A plain comparison of "" with the
    // configured "" would succeed, so these rows hold only if emptiness is refused explicitly.
    const HeaderList attempts[] = {
        {{"authorization", "Bearer "}},
        {{"x-api-key", ""}},
        {{"x-api-key", ""}, {"authorization", "Bearer "}},
        {{"authorization", "Bearer"}},
    };
    HttpClient client(app.port());
    for (const auto& headers : attempts) {
        // back() needs a non-empty list, so an attempt without headers cannot be added to this
        // table as it stands.
        SCOPED_TRACE(headers.back().first + ": " + headers.back().second);
        EXPECT_EQ(client.get("/api/settings", headers).status, 401u);
        EXPECT_EQ(client.post("/v1/messages", R"({"model":"claude-sonnet-4","messages":[]})", headers).status, 401u);
    }
    const HeaderList json = {{"content-type", "application/json"}};
    // The body is well formed and has its token member, so the answer is 400 for a bad value and
    // not 422 for a bad shape.
    const auto login = client.post("/api/session/token", R"({"token":""})", json);
    EXPECT_EQ(login.status, 400u);
    EXPECT_NE(login.body.find("invalid management token"), std::string::npos) << login.body;
}

TEST(SessionToken, ChecksTheTokenWithoutOpeningASession) {
    TestApp app({{"TESSARY_PROXY_TOKEN", token}});
    HttpClient client(app.port());
    const HeaderList json = {{"content-type", "application/json"}};

    const auto right = client.post("/api/session/token", R"({"token":")" + token + R"("})", json);
    EXPECT_EQ(right.status, 200u);
    EXPECT_EQ(right.body, session_json("token", "", ""));
    // A good token is confirmed but no cookie is issued, so the caller has to go on presenting the
    // token itself.
    EXPECT_FALSE(right.header("set-cookie"));

    struct Case {
        const char* body;
        unsigned status;
        const char* text;
    };
    // The rows separate three kinds of failure: a readable body with a wrong value is 400, valid
    // JSON of the wrong shape is 422, and text that is not JSON is 400 again with another message.
    // The texts are searched for inside the answer, so further detail after them is left open.
    const Case failures[] = {
        {R"({"token":"wrong"})", 400, R"("message":"请求内容错误: invalid management token")"},
        {"{}", 422, "Failed to deserialize the JSON body into the target type: missing field `token`"},
        {R"({"token":1})", 422, "Failed to deserialize the JSON body into the target type"},
        {"{", 400, "Failed to parse the request body as JSON"},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.body);
        const auto answer = client.post("/api/session/token", c.body, json);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_NE(answer.body.find(c.text), std::string::npos) << answer.body;
    }
    // The same body that got 200 above; leaving out the JSON content type is enough to have it
    // refused.
    EXPECT_EQ(client.post("/api/session/token", R"({"token":")" + token + R"("})").status, 415u);
}

TEST(SignOut, DropsTheSessionAndAlwaysClearsTheCookie) {
    TestApp app;
    const auto id = app.state().admin_sessions->create({.user_id = "carol", .user_role = {}, .mode = "lazycat"});
    HttpClient client(app.port());
    const HeaderList with_cookie = {{"cookie", "tessary_admin_session=" + id}};
    // Proves that the session was live beforehand. Without this the 401 after signing out would
    // show nothing.
    ASSERT_EQ(client.get("/api/settings", with_cookie).status, 200u);

    const auto out = client.request("DELETE", "/api/session", with_cookie);
    EXPECT_EQ(out.status, 204u);
    EXPECT_EQ(out.body, "");
    // Max-Age=0 makes the browser drop its cookie. Browsers tell cookies apart by name, domain and
    // path, so Path=/ must match the path the cookie was set with.
    EXPECT_EQ(out.header("set-cookie"), "tessary_admin_session=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0");
    EXPECT_EQ(client.get("/api/settings", with_cookie).status, 401u);

    // No cookie is sent this time, and the answer is still 204 with a clearing header. The
    // upper-case HTTPS shows that the scheme is compared without regard to case; it adds Secure.
    const auto again = client.request("DELETE", "/api/session", {{"x-forwarded-proto", "HTTPS"}});
    EXPECT_EQ(again.status, 204u);
    EXPECT_EQ(again.header("set-cookie"), "tessary_admin_session=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0; Secure");
}

// A file that cannot be opened gives an empty string and no error here, so a missing file shows up
// only in what the caller does with the text.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The inode number tells whether a file was replaced: during a save the new file exists beside the
// old one until the rename, so the two numbers differ. If stat fails the expectation is recorded
// and 0 is returned.
ino_t file_id(const std::filesystem::path& path) {
    struct ::stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_ino;
}

TEST(BootstrapToken, IsDisclosedUntilAcknowledgedAndTheEndIsSaved) {
    TestApp app({{"TESSARY_PROXY_TOKEN", token}});
    app.loop().run(app.state().settings->update([](settings::Settings& s) { s.bootstrap_token_pending = true; }));
    HttpClient client(app.port());

    // Sent without credentials: while the flag is pending, the token is handed to a caller who
    // cannot yet present it.
    const auto pending = client.get("/api/bootstrap-token");
    EXPECT_EQ(pending.status, 200u);
    EXPECT_EQ(pending.body, R"({"pending":true,"token":")" + token + R"("})");

    EXPECT_EQ(client.post("/api/bootstrap-token/ack", "").status, 204u);
    EXPECT_EQ(client.get("/api/bootstrap-token").body, R"({"pending":false})");
    // Reads the saved file and not the running state, because the acknowledgement has to outlast
    // the process.
    EXPECT_FALSE(settings::parse(read_file(app.data_dir() / "settings.json")).bootstrap_token_pending);

    // Already acknowledged: answered the same, nothing rewritten (a save
    // renames a new file over the old one).
    const auto before = file_id(app.data_dir() / "settings.json");
    EXPECT_EQ(client.post("/api/bootstrap-token/ack", "").status, 204u);
    EXPECT_EQ(file_id(app.data_dir() / "settings.json"), before);
}

TEST(ExternalBaseUrl, TakesSchemeAndHostAsTheBrowserSeesThem) {
    struct Case {
        HeaderList headers;
        std::string url;
        bool https;
    };
    const Case cases[] = {
        {{}, "http://127.0.0.1:8080", false},
        {{{"host", "box.local:23456"}}, "http://box.local:23456", false},
        {{{"host", "inner"}, {"x-forwarded-host", "outer.example"}, {"x-forwarded-proto", "https"}},
         "https://outer.example", true},
        {{{"x-scheme", "HTTPS"}}, "http://127.0.0.1:8080", true},
        {{{"x-forwarded-proto", "http"}, {"x-scheme", "https"}}, "http://127.0.0.1:8080", false},
        {{{"x-forwarded-proto", "  "}, {"x-scheme", "https"}}, "http://127.0.0.1:8080", true},
    };
    for (const auto& c : cases) {
        http::Headers headers;
        for (const auto& [name, value] : c.headers) headers.add(name, value);
        EXPECT_EQ(external_base_url(headers, 8080), c.url);
        EXPECT_EQ(is_https_request(headers), c.https) << c.url;
    }
}

}  // namespace
}  // namespace tessary::web_api
