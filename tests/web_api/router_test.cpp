/*
 * Starts the application with a known token and a throwaway UI directory, sends it HTTP requests
 * and checks status, headers and body, so routing is judged from the client's side. A request
 * falls into a management, sign-in, proxy or UI group, and the group decides whether a token is
 * needed, how large a body may be and whether CORS headers appear. Each routing test builds its
 * own app, so state left by one cannot reach the next. The last test needs no server: it calls the
 * UI directory lookup directly while directories appear one by one.
 */
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "web_api/dist_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace tessary::web_api {
namespace {

using testing::HeaderList;
using testing::HttpClient;
using testing::TempDir;
using testing::TestApp;

// The same value configures the server and signs the client's requests. It must stay above
// with_token, which copies it during start-up in declaration order.
const std::string token = "00112233445566778899aabbccddeeff";
const HeaderList with_token = {{"x-api-key", token}};
const std::string index_html = "<!doctype html><title>tessary</title>";

// Parent directories come first because ofstream does not create them. Binary mode keeps the bytes
// equal to the text for later body comparisons, and the temporary stream closes at the end of its
// statement, so the file is complete on return.
void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A UI directory holding index.html and one script.
struct UiDir {
    UiDir() {
        write_file(dir.path() / "index.html", index_html);
        write_file(dir.path() / "assets" / "app.js", "console.log(1)");
    }
    TempDir dir;
};

// Member order matters: ui is built first because app's settings read its path, and destroyed
// last, so the directory outlives the server using it.
struct RoutedApp {
    RoutedApp() : app({{"TESSARY_PROXY_TOKEN", token}, {"TESSARY_DIST_DIR", ui.dir.path().string()}}) {}

    UiDir ui;
    TestApp app;
};

// Every management route exists and is guarded: a stranger gets 401, an
// administrator the placeholder unless the handler has landed.
TEST(RouteTable, EveryManagementRouteIsGuardedAndRegistered) {
    RoutedApp r;
    HttpClient client(r.app.port());
    struct Route {
        const char* method;
        const char* path;
        bool implemented;
    };
    const Route routes[] = {
        {"GET", "/api/providers", true},
        {"GET", "/api/subscriptions", true},
        {"POST", "/api/subscriptions", true},
        {"GET", "/api/subscriptions/abc", true},
        {"PATCH", "/api/subscriptions/abc", true},
        {"DELETE", "/api/subscriptions/abc", true},
        {"POST", "/api/subscriptions/abc/api-key", true},
        {"POST", "/api/subscriptions/abc/enabled", true},
        {"POST", "/api/subscriptions/abc/test", true},
        {"POST", "/api/subscriptions/abc/refresh-models", true},
        {"GET", "/api/virtual-models", true},
        {"PATCH", "/api/virtual-models/sonnet", true},
        {"GET", "/api/settings", true},
        {"PATCH", "/api/settings", true},
        {"POST", "/api/settings/token/regenerate", true},
        {"GET", "/api/proxy/status", true},
        {"GET", "/api/proxy/env-snippet", true},
        {"GET", "/api/onboarding", true},
        {"POST", "/api/onboarding/complete", true},
        {"GET", "/api/requests", true},
        {"GET", "/api/events", true},
        {"GET", "/api/statistics/overall", true},
        {"GET", "/api/statistics/daily-series", true},
        {"GET", "/api/statistics/breakdown", true},
        {"GET", "/api/statistics/heatmap", true},
    };
    for (const auto& [method, path, implemented] : routes) {
        SCOPED_TRACE(std::string(method) + " " + path);
        // This check also proves registration. An unregistered path falls through to the UI, where
        // a GET gives 200 and a POST 405, so 401 can only come from a guarded route.
        EXPECT_EQ(client.request(method, path).status, 401u);
        const auto admitted = client.request(method, path, with_token);
        // For a finished handler any status but 501 will do, since these requests carry no body
        // and use the made-up id abc; what the handler makes of them is not the point here.
        if (implemented) {
            EXPECT_NE(admitted.status, 501u);
        } else {
            EXPECT_EQ(admitted.status, 501u);
            EXPECT_EQ(admitted.body, R"({"error":{"code":"not_implemented","message":"not implemented yet"}})");
        }
        EXPECT_FALSE(admitted.header("access-control-allow-origin")) << "no CORS on the management API";
    }
}

TEST(RouteTable, AnswersByGroupMethodAndPath) {
    RoutedApp r;
    HttpClient client(r.app.port());
    struct Case {
        const char* name;
        const char* method;
        const char* target;
        HeaderList headers;
        unsigned status;
        const char* allow;  // expected Allow header, "" for none
        const char* body;   // expected body, nullptr when not checked
    };
    // Rows pair up to pin the order of checks: PUT on /api/settings gives 401 without the token
    // and 405 with it, so the guard runs before the method is looked at.
    const Case cases[] = {
        {"management: guard before 405", "PUT", "/api/settings", {}, 401, "", nullptr},
        {"management: 405 once admitted", "PUT", "/api/settings", with_token, 405, "GET,HEAD,PATCH", ""},
        {"management: OPTIONS passes the guard, then 405", "OPTIONS", "/api/settings", {}, 405, "GET,HEAD,PATCH", ""},
        {"sign-in: 405 without a credential check", "PATCH", "/api/session", {}, 405, "GET,HEAD,DELETE", ""},
        {"HEAD on a GET route has no body", "HEAD", "/api/session", {}, 200, "", ""},
        {"trailing slash is a UI path", "GET", "/api/settings/", with_token, 200, "", index_html.c_str()},
        {"mistyped /api path is a UI path", "GET", "/api/setting", {}, 200, "", index_html.c_str()},
        {"no /v1/models route", "GET", "/v1/models", {}, 200, "", index_html.c_str()},
        {"UI client-side path", "GET", "/virtual-models", {}, 200, "", index_html.c_str()},
        {"OIDC landing page is a UI path", "GET", "/auth/lazycat/complete?next=/", {}, 200, "", index_html.c_str()},
        {"UI file", "GET", "/assets/app.js", {}, 200, "", "console.log(1)"},
        {"other methods on UI paths", "POST", "/nowhere", {}, 405, "GET,HEAD", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = client.request(c.method, c.target, c.headers);
        EXPECT_EQ(answer.status, c.status);
        // A missing Allow header reads as "", so rows with "" also fail if one turns up. The
        // comparison is exact, including the order of the methods.
        EXPECT_EQ(answer.header("allow").value_or(""), c.allow);
        // The null test must come first, because comparing a string with a null pointer is
        // undefined.
        if (c.body) {
            EXPECT_EQ(answer.body, c.body);
        }
        EXPECT_FALSE(answer.header("access-control-allow-origin")) << "only the proxy routes carry CORS";
    }
    // The counterpart to the loop: here the CORS header must be present.
    const auto health = client.get("/health");
    EXPECT_EQ(health.body, "ok");
    EXPECT_EQ(health.header("access-control-allow-origin"), "*");
}

TEST(RouteTable, ABodyOverTwoMebibytesIsRefused) {
    RoutedApp r;
    HttpClient client(r.app.port());
    HeaderList headers = with_token;
    headers.emplace_back("content-type", "application/json");
    // The body is 6 + 3,000,000 + 2 = 3,000,008 bytes, above the limit of 2,097,152. It is
    // well-formed JSON sent with the token, so size is the only ground for refusal.
    const std::string body = "{\"x\":\"" + std::string(3 * 1000 * 1000, 'a') + "\"}";
    const auto answer = client.request("PATCH", "/api/settings", headers, body);
    EXPECT_EQ(answer.status, 413u);
    EXPECT_EQ(answer.body, "Failed to buffer the request body: length limit exceeded");
}

// Only an identified caller's body is read: a stranger's head is answered
// 401 at once, and paths outside the management API take small bodies only.
TEST(RouteTable, BodiesAreReadOnlyForThoseAllowedToSendThem) {
    RoutedApp r;
    HttpClient client(r.app.port());
    // The closing blank line is left off so that a further header can be appended. The announced
    // 1,000,000 bytes are never sent, and they stay under two mebibytes so that the size limit
    // does not answer first.
    const std::string head = "POST /api/subscriptions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                             "Content-Length: 1000000\r\n";
    EXPECT_TRUE(client.raw_exchange(head + "\r\n").starts_with("HTTP/1.1 401 "));
    // With the token the server waits for the body.
    EXPECT_EQ(client.raw_exchange(head + "x-api-key: " + token + "\r\n\r\n", std::chrono::milliseconds(500)), "");

    // 102,400 bytes would pass the management limit, so 413 shows the smaller one at work. On
    // /index.html it also comes ahead of the 405 that a small POST to a UI path gets.
    const std::string large(100 * 1024, 'a');
    EXPECT_EQ(client.post("/api/session/token", large).status, 413u);
    EXPECT_EQ(client.post("/index.html", large).status, 413u);
}

TEST(RouteTable, AMissingUiDirectoryOnlyAffectsUiPaths) {
    TempDir data;
    // The directory named here is never created; the app must still start and serve its other
    // routes.
    TestApp app({{"TESSARY_PROXY_TOKEN", token}, {"TESSARY_DIST_DIR", (data.path() / "absent").string()}});
    HttpClient client(app.port());
    EXPECT_EQ(client.get("/virtual-models").status, 404u);
    EXPECT_EQ(client.get("/").status, 404u);
    EXPECT_EQ(client.get("/api/session").status, 200u);
    EXPECT_EQ(client.get("/api/settings", with_token).status, 200u);
    EXPECT_EQ(client.get("/health").status, 200u);
}

TEST(DistDir, EnvironmentThenNextToTheExecutableThenThePackage) {
    TempDir root;
    // Only the parent directories are created, not the executable itself: the lookup works from
    // the path alone.
    const auto exe = root.path() / "a" / "b" / "c" / "tessary";
    std::filesystem::create_directories(exe.parent_path());
    const auto env = app::Environment::from_map({});

    // The variable's value is returned as it stands, even though no such directory exists.
    EXPECT_EQ(resolve_dist_dir(app::Environment::from_map({{"TESSARY_DIST_DIR", "/does/not/exist"}}), exe),
              "/does/not/exist");
    // Must run before any dist directory is created below, since it expects the search from the
    // executable to find nothing. Without an executable path the result is the same.
    EXPECT_EQ(resolve_dist_dir(env, exe), packaged_dist_dir);
    EXPECT_EQ(resolve_dist_dir(env, std::nullopt), packaged_dist_dir);

    // Three levels above the executable's own directory: c, b, a, then root.
    std::filesystem::create_directories(root.path() / "dist");
    EXPECT_EQ(resolve_dist_dir(env, exe), root.path() / "dist");
    // One level above c, while root's dist still exists, so both are candidates.
    std::filesystem::create_directories(root.path() / "a" / "b" / "dist");
    EXPECT_EQ(resolve_dist_dir(env, exe), root.path() / "a" / "b" / "dist") << "the nearest wins";
}

}  // namespace
}  // namespace tessary::web_api
