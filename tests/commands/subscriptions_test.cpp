/*
 * Exercises the subscription HTTP API of an application running inside the test process, with mock
 * servers standing in for the providers. Requests go in through the fixture's helpers, and results
 * are checked in up to three places: the JSON answer, the SQLite rows, and the requests the mocks
 * recorded. Health states are mostly produced by real proxy traffic, which needs a subscription
 * bound to model-sonnet first. Some records are inserted directly into the store where the API
 * offers no way to shape them.
 */
#include "core/json.hpp"
#include "subscription/store.hpp"
#include "support/http_client.hpp"
#include "support/mock_upstream.hpp"
#include "support/subscription_harness.hpp"
#include "support/test_app.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace tessary::commands {
namespace {

namespace bj = boost::json;
using http::Method;
using testing::HttpResponse;
using testing::Reply;

// Serves both as the proxy token the app is configured with and as the credential that call and
// ask_sonnet send, so the two sides agree by construction.
const std::string token = "00112233445566778899aabbccddeeff";
const std::string vendor_key = "sk-vendor-secret-0001";
// A well-formed UUID that no test creates. It has to parse, because a malformed id such as "abc"
// is refused with 400 before any lookup and would never reach the 404 path.
const std::string missing_id = "6f1c2d3e-4b5a-4789-8abc-0123456789ab";

// The message is pasted into the JSON without escaping, so it must not contain quotes or
// backslashes. The result is compared byte for byte with the response body.
std::string bad_request(const std::string& message) {
    return R"({"error":{"code":"bad_request","message":"请求内容错误: )" + message + R"("}})";
}

// The order of the members matters: app reads codex.url() while it is being constructed and client
// reads app.port(), so the mocks come first, then the app, then the client. Destruction runs in
// reverse, which keeps the mocks alive until the app is gone. GoogleTest builds a new fixture for
// each test, so each one starts with its own app and mocks.
class SubscriptionRoutes : public ::testing::Test {
protected:
    testing::MockUpstream vendor;  // an Anthropic-compatible provider
    testing::MockUpstream codex;   // ChatGPT's authorization server and backend in one
    testing::TestApp app{{{"TESSARY_PROXY_TOKEN", token},
                          {"TESSARY_CHATGPT_AUTH_URL", codex.url()},
                          {"TESSARY_CHATGPT_BACKEND_URL", codex.url()}}};
    testing::HttpClient client{app.port()};

    // Sends an authenticated request. The JSON content type is added only when there is a body, so
    // GET, DELETE and the bodiless POST actions go out without it.
    HttpResponse call(const std::string& method, const std::string& path, const std::string& body = "") {
        testing::HeaderList headers{{"x-api-key", token}};
        if (!body.empty()) headers.emplace_back("content-type", "application/json");
        return client.request(method, path, headers, body);
    }

    // Boost.JSON throws when the text is not valid JSON, an empty body included, so this is for
    // answers that carry JSON and not for 204 replies. Checking the status first gives a clearer
    // failure.
    static bj::value json_of(const HttpResponse& r) { return bj::parse(r.body); }

    // Builds a creation request for a custom provider by joining strings without escaping, so the
    // arguments must be plain text. The raw format on x-api-key means the vendor key is sent
    // upstream as it is, with no prefix, which the lifecycle test relies on.
    std::string custom_body(const std::string& name, const std::string& base_url,
                            const std::string& messages_path = "/v1/messages") {
        return R"({"source":{"kind":"custom","provider_display_name":"Vendor","base_url":")" + base_url +
               R"(","messages_path":")" + messages_path +
               R"(","auth_header_name":"x-api-key","auth_header_format":"raw"},"display_name":")" + name +
               R"(","api_key":")" + vendor_key + R"(","model_slots":{"opus":"o-1","sonnet":"s-1","haiku":"h-1"}})";
    }

    // Creates the record through the API with the vendor mock as its base URL. EXPECT is used
    // because ASSERT macros only work in functions returning void; after a failed creation,
    // reading the id from an error body throws and ends the test.
    std::string create_custom(const std::string& name) {
        const auto created = call("POST", "/api/subscriptions", custom_body(name, vendor.url()));
        EXPECT_EQ(created.status, 200u) << created.body;
        return std::string(json_of(created).at("id").as_string());
    }

    // Straight into the store, for records the API cannot shape (a catalogue
    // subscription whose discovery points at the mock).
    std::string insert(subscription::Subscription draft) {
        // Runs the store operation to completion on the app's own loop, then reads the id from the
        // created record. Callers use this returned id rather than the one in the draft; one test
        // inserts the same draft twice and needs to tell the records apart.
        return app.loop()
            .run(subscription::create(*app.state().db, *app.state().subscription_runtime, std::move(draft)))
            ->snapshot()
            .id;
    }

    // Returns the parsed object so that tests can check for absent members with contains, or
    // compare two whole views for equality.
    bj::object view(const std::string& id) {
        const auto r = call("GET", "/api/subscriptions/" + id);
        EXPECT_EQ(r.status, 200u) << r.body;
        return json_of(r).as_object();
    }

    std::string state_of(const std::string& id) { return std::string(view(id).at("state").as_string()); }

    std::int64_t count(const std::string& table, const std::string& column, const std::string& id) {
        return app.state().db->run_sync([&](SQLite::Database& db) {
            // SQLite placeholders can stand for values but not for table or column names, so those
            // two are joined into the text and must be literals from the tests. The id is bound.
            SQLite::Statement q(db, "SELECT COUNT(*) FROM " + table + " WHERE " + column + " = ?");
            q.bind(1, id);
            // COUNT(*) yields one row even when nothing matches, so the column can be read after a
            // single step without checking its result.
            q.executeStep();
            return q.getColumn(0).getInt64();
        });
    }

    // Sends a client request for the virtual model model-sonnet. A subscription must be bound to
    // that model first, otherwise the request has no upstream to reach. Several callers ignore the
    // answer because they only want its effect on the subscription's health state.
    HttpResponse ask_sonnet() {
        return client.post("/v1/messages",
                           R"({"model":"model-sonnet","max_tokens":8,"messages":[{"role":"user","content":"hi"}]})",
                           {{"x-api-key", token}, {"content-type", "application/json"}});
    }
};

const Reply vendor_ok = Reply::json(
    200, R"({"id":"msg_1","type":"message","role":"assistant","model":"s-1","content":[],"usage":{"input_tokens":1,"output_tokens":1}})");

// The operator's whole path: create, bind, serve, fall into cooldown, revive
// with a test, delete with everything that hangs on the id.
TEST_F(SubscriptionRoutes, LifecycleFromCreateToDeleteCascade) {
    const auto id = create_custom("Main");
    const auto created = view(id);
    EXPECT_EQ(created.at("provider_id"), "__custom__");
    EXPECT_EQ(created.at("provider_icon"), "custom");
    EXPECT_EQ(created.at("is_user_defined"), true);
    // Custom providers start with model discovery turned off, which is also why refresh-models
    // later answers them with a manual fallback.
    EXPECT_EQ(created.at("model_discovery").at("enabled"), false);
    EXPECT_EQ(created.at("state"), "healthy");

    // This binding is what gives ask_sonnet a target and fills referenced_by, so the test stops
    // here if it fails.
    ASSERT_EQ(call("PATCH", "/api/virtual-models/model-sonnet",
                   R"({"mode":"sequential","subscription_ids":[")" + id + R"("]})")
                  .status,
              204u);
    const auto listed = call("GET", "/api/subscriptions");
    ASSERT_EQ(listed.status, 200u);
    // Index 0 is enough because only one subscription exists at this point.
    EXPECT_EQ(json_of(listed).at(0).at("referenced_by"), bj::parse(R"(["model-sonnet"])"));
    EXPECT_EQ(listed.body.find(vendor_key), std::string::npos) << "the key never leaves";

    vendor.on(Method::Post, "/v1/messages", vendor_ok);
    const auto served = ask_sonnet();
    ASSERT_EQ(served.status, 200u) << served.body;
    // The client sent its proxy token in this same header, so the check also shows that the token
    // is replaced by the vendor key on the way upstream.
    EXPECT_EQ(vendor.last_request().headers.get("x-api-key"), vendor_key);

    // Registering the same method and path again replaces the earlier reply. From here the
    // provider answers 429 until the next registration.
    vendor.on(Method::Post, "/v1/messages", Reply::json(429, R"({"type":"error"})"));
    ask_sonnet();
    EXPECT_EQ(state_of(id), "rate_limited");

    // The mock must succeed again before the test endpoint is called, since only a passing probe
    // lifts the cooldown.
    vendor.on(Method::Post, "/v1/messages", vendor_ok);
    const auto tested = call("POST", "/api/subscriptions/" + id + "/test");
    ASSERT_EQ(tested.status, 200u);
    // The j delimiter is needed because the text contains a closing parenthesis followed by a
    // quote, which would end an ordinary raw string early. The model s-1 is the one in the sonnet
    // slot.
    EXPECT_EQ(tested.body,
              R"j({"ok":true,"message":"连接正常 (HTTP 200)","http_status":200,"model_used":"s-1","state_reset":true})j");
    EXPECT_EQ(state_of(id), "healthy");

    // The cache row is written directly because discovery is off for a custom provider. Without
    // it, the zero count for model_list_cache after the delete would hold even if the delete never
    // touched that table.
    app.state().db->run_sync([&](SQLite::Database& db) {
        subscription::upsert_model_cache(db, id, "__custom__", {.fetched_at = 1, .models = {{"m", std::nullopt}}});
    });
    EXPECT_EQ(call("DELETE", "/api/subscriptions/" + id).status, 204u);
    EXPECT_EQ(call("GET", "/api/subscriptions/" + id).status, 404u);
    EXPECT_EQ(count("subscriptions", "id", id), 0);
    EXPECT_EQ(count("model_list_cache", "subscription_id", id), 0);
    EXPECT_EQ(count("virtual_model_bindings", "subscription_id", id), 0);
    // The delete removes the binding but leaves the virtual model itself, now with an empty list.
    // Index 1 relies on model-sonnet being second in this listing.
    EXPECT_EQ(json_of(call("GET", "/api/virtual-models")).at(1).at("subscription_ids"), bj::array{});
    EXPECT_EQ(call("DELETE", "/api/subscriptions/" + id).status, 204u) << "a second delete is no error";
}

TEST_F(SubscriptionRoutes, CreateValidatesBeforeWritingAnything) {
    struct Case {
        const char* name;
        std::string body;
        unsigned status;
        std::string answer;  // empty: only the status is checked
    };
    // An unfinished JSON object that stops right after "source":, so each use must append the
    // source object and one more brace to close the whole. The empty key and slots are accepted
    // values: an empty slot is fine, an absent one is not.
    const std::string tpl = R"({"display_name":"T","api_key":"","model_slots":{"opus":"","sonnet":"","haiku":""},"source":)";
    // The expected statuses fall into three groups: 400 for a body that parses but breaks a rule,
    // 404 for a provider or endpoint the catalogue does not have, and 422 for a body of the wrong
    // shape, such as an unknown kind or absent slots. The second row breaks two rules at once to
    // fix which one is reported.
    const Case cases[] = {
        {"ftp base_url", custom_body("C", "ftp://host"), 400,
         bad_request("base_url 必须以 http:// 或 https:// 开头")},
        {"base_url checked before messages_path", custom_body("C", "ftp://host", "v1"), 400,
         bad_request("base_url 必须以 http:// 或 https:// 开头")},
        {"messages_path without slash", custom_body("C", "https://h", "v1/messages"), 400,
         bad_request("messages_path 必须以 / 开头")},
        {"empty messages_path", custom_body("C", "https://h", ""), 400, bad_request("messages_path 必须以 / 开头")},
        {"unknown provider", tpl + R"({"kind":"from_template","provider_id":"nope","endpoint_id":"x"}})", 404,
         R"({"error":{"code":"provider_not_found","message":"未找到 provider: nope"}})"},
        {"unknown endpoint", tpl + R"({"kind":"from_template","provider_id":"zhipu","endpoint_id":"x"}})", 404,
         R"({"error":{"code":"endpoint_not_found","message":"未找到 endpoint: x"}})"},
        {"unknown source kind", tpl + R"({"kind":"other"}})", 422, ""},
        {"slots incomplete",
         R"({"display_name":"T","api_key":"","model_slots":{"opus":""},"source":{"kind":"from_template","provider_id":"zhipu","endpoint_id":"cn_endpoint"}})",
         422, ""},
        {"bad header format",
         R"({"source":{"kind":"custom","provider_display_name":"V","base_url":"https://h","messages_path":"/m","auth_header_name":"a","auth_header_format":"basic"},"display_name":"C","api_key":"k","model_slots":{"opus":"","sonnet":"","haiku":""}})",
         422, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = call("POST", "/api/subscriptions", c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (!c.answer.empty()) {
            EXPECT_EQ(r.body, c.answer);
        }
    }
    EXPECT_EQ(call("GET", "/api/subscriptions").body, "[]");
    // The list shows what the API reports and this shows what was written, so a refused request
    // that left a row behind would still be noticed.
    EXPECT_EQ(app.state().db->run_sync([](SQLite::Database& db) {
        return db.execAndGet("SELECT COUNT(*) FROM subscriptions").getInt64();
    }),
              0);

    // Only the prefix matters; a catalogue subscription takes its connection
    // from the provider and endpoint; a ChatGPT one needs no key.
    EXPECT_EQ(call("POST", "/api/subscriptions", custom_body("Bare", "https://")).status, 200u);
    // The request names only a provider and an endpoint, with no URL or header settings, so the
    // connection values checked below must have been filled in from the catalogue.
    const auto zhipu = call("POST", "/api/subscriptions",
                            tpl + R"({"kind":"from_template","provider_id":"zhipu","endpoint_id":"cn_endpoint"}})");
    ASSERT_EQ(zhipu.status, 200u) << zhipu.body;
    const auto z = json_of(zhipu);
    EXPECT_EQ(z.at("base_url"), "https://open.bigmodel.cn/api/anthropic");
    EXPECT_EQ(z.at("auth_header_name"), "Authorization");
    EXPECT_EQ(z.at("required_headers").at("anthropic-version"), "2023-06-01");
    EXPECT_EQ(z.at("provider_display_name"), "智谱 GLM");
    EXPECT_EQ(z.at("is_user_defined"), false);
    const auto codex_sub = call(
        "POST", "/api/subscriptions",
        tpl + R"({"kind":"from_template","provider_id":"openai_codex","endpoint_id":"chatgpt_subscription"}})");
    ASSERT_EQ(codex_sub.status, 200u) << codex_sub.body;
    EXPECT_EQ(json_of(codex_sub).at("auth_type"), "chatgpt_oauth");
}

TEST_F(SubscriptionRoutes, PatchRules) {
    // One subscription of each kind is needed because the rules are opposite: a custom one may
    // change its connection but not its endpoint, a catalogue one may change its endpoint but not
    // its connection.
    const auto custom = create_custom("Custom");
    const auto catalogue = std::string(json_of(call("POST", "/api/subscriptions",
                                                    R"({"display_name":"Z","api_key":"k","model_slots":{"opus":"a","sonnet":"b","haiku":"c"},)"
                                                    R"("source":{"kind":"from_template","provider_id":"zhipu","endpoint_id":"cn_endpoint"}})"))
                                           .at("id")
                                           .as_string());
    struct Case {
        const char* name;
        // Points at one of the two ids above, so those strings must outlive the table.
        const std::string* id;
        std::string path_id;  // overrides id when set
        std::string body;
        unsigned status;
        std::string answer;
    };
    // Sent to both kinds. Each would also break its own rule with one half of this body, yet both
    // must get the same message, so the combination has to be checked before the rules for each
    // kind.
    const std::string both = R"({"endpoint_id":"cn_endpoint","connection":{"base_url":"https://x"}})";
    // The ftp row also carries a valid display_name. If fields were applied one at a time before
    // the URL check, the name would have changed and the comparison after the loop would catch it.
    const Case refused[] = {
        {"both, catalogue", &catalogue, "", both, 400, bad_request("endpoint_id 与 connection patch 不能同时存在")},
        {"both, custom", &custom, "", both, 400, bad_request("endpoint_id 与 connection patch 不能同时存在")},
        {"endpoint on custom", &custom, "", R"({"endpoint_id":"cn_endpoint"})", 400,
         bad_request("自定义订阅不支持切 endpoint, 请用 connection patch 改连接信息")},
        {"connection on catalogue", &catalogue, "", R"({"connection":{"base_url":"https://x"}})", 400,
         bad_request("内置订阅不能改连接信息, 请用 endpoint_id 切换 endpoint")},
        {"ftp base_url", &custom, "", R"({"display_name":"new","connection":{"base_url":"ftp://x"}})", 400,
         bad_request("base_url 必须以 http:// 或 https:// 开头")},
        {"path without slash", &custom, "", R"({"connection":{"messages_path":"v1"}})", 400,
         bad_request("messages_path 必须以 / 开头")},
        {"unknown endpoint", &catalogue, "", R"({"endpoint_id":"mars"})", 404,
         R"({"error":{"code":"endpoint_not_found","message":"未找到 endpoint: mars"}})"},
        {"not a uuid", &custom, "abc", R"({})", 400, bad_request("无效 id")},
        {"unknown id", &custom, missing_id, R"({})", 404,
         R"({"error":{"code":"subscription_not_found","message":"未找到订阅: )" + missing_id + R"("}})"},
    };
    // The whole views are kept, updated_at included, so even a refused patch that only touched the
    // timestamp would show up as a difference.
    const auto before_custom = view(custom);
    const auto before_catalogue = view(catalogue);
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        const auto r = call("PATCH", "/api/subscriptions/" + (c.path_id.empty() ? *c.id : c.path_id), c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.answer);
    }
    EXPECT_EQ(view(custom), before_custom) << "a refused patch writes nothing";
    EXPECT_EQ(view(catalogue), before_catalogue);

    // One patch may change the endpoint and the slots together.
    const auto switched = call("PATCH", "/api/subscriptions/" + catalogue,
                               R"({"endpoint_id":"cn_endpoint_coding_plan","model_slots":{"opus":"x","sonnet":"y","haiku":"z"}})");
    ASSERT_EQ(switched.status, 200u) << switched.body;
    EXPECT_EQ(json_of(switched).at("endpoint_id"), "cn_endpoint_coding_plan");
    EXPECT_EQ(json_of(switched).at("model_slots"), bj::parse(R"({"opus":"x","sonnet":"y","haiku":"z"})"));
    EXPECT_EQ(json_of(switched).at("auth_header_name"), "Authorization") << "only the endpoint changes";

    // A connection patch is partial: base_url and auth_header_format are replaced, while
    // messages_path is not named and must keep the /v1/messages it was created with.
    const auto moved = call("PATCH", "/api/subscriptions/" + custom,
                            R"({"display_name":"Renamed","connection":{"base_url":"http://other","auth_header_format":"bearer"}})");
    ASSERT_EQ(moved.status, 200u) << moved.body;
    const auto m = json_of(moved);
    EXPECT_EQ(m.at("display_name"), "Renamed");
    EXPECT_EQ(m.at("base_url"), "http://other");
    EXPECT_EQ(m.at("auth_header_format"), "bearer");
    EXPECT_EQ(m.at("messages_path"), "/v1/messages");
    // The comparison is strict, so the patch must stamp a later time than the one seen before it.
    EXPECT_GT(m.at("updated_at").as_int64(), before_custom.at("updated_at").as_int64());

    // The rows say the same after a restart.
    const auto stored = app.state().db->run_sync([&](SQLite::Database& db) { return subscription::load_subscriptions(db); });
    // With exactly two rows, an id other than the custom one must belong to the catalogue
    // subscription, so the loop does not depend on row order and the else branch needs no further
    // check.
    ASSERT_EQ(stored.size(), 2u);
    for (const auto& s : stored) {
        if (s.id == custom) {
            EXPECT_EQ(s.base_url, "http://other");
        } else {
            EXPECT_EQ(s.endpoint_id, "cn_endpoint_coding_plan");
        }
    }
}

TEST_F(SubscriptionRoutes, KeyAndEnableSwitchFeedTheHealthStateMachine) {
    const auto id = create_custom("Main");
    // A 401 from the provider during ordinary traffic marks the subscription auth_failed, a state
    // that the new key below has to clear.
    vendor.on(Method::Post, "/v1/messages", Reply::json(401, R"({"type":"error"})"));
    ASSERT_EQ(call("PATCH", "/api/virtual-models/model-sonnet",
                   R"({"mode":"sequential","subscription_ids":[")" + id + R"("]})")
                  .status,
              204u);
    ask_sonnet();
    EXPECT_EQ(state_of(id), "auth_failed");

    // The mock still answers 401 at this point, so the return to healthy comes from replacing the
    // key alone and not from a successful request.
    EXPECT_EQ(call("POST", "/api/subscriptions/" + id + "/api-key", R"({"new_key":"sk-new"})").status, 204u);
    EXPECT_EQ(state_of(id), "healthy");
    EXPECT_FALSE(view(id).contains("last_error_message"));
    vendor.on(Method::Post, "/v1/messages", vendor_ok);
    ASSERT_EQ(ask_sonnet().status, 200u);
    // Shows that the proxy forwards with the new key at once, without a restart. The stored row is
    // checked separately below.
    EXPECT_EQ(vendor.last_request().headers.get("x-api-key"), "sk-new");

    // Disabling is visible in two members, state and enabled, and must be undone in both by
    // enabling again.
    EXPECT_EQ(call("POST", "/api/subscriptions/" + id + "/enabled", R"({"enabled":false})").status, 204u);
    EXPECT_EQ(state_of(id), "disabled");
    EXPECT_EQ(view(id).at("enabled"), false);
    EXPECT_EQ(call("POST", "/api/subscriptions/" + id + "/enabled", R"({"enabled":true})").status, 204u);
    EXPECT_EQ(state_of(id), "healthy");

    // Read from the database, because the views above would also look right if the changes were
    // held only in memory. The auth-failed flag is stored too and has to be cleared along with the
    // key change.
    const auto stored = app.state().db->run_sync([&](SQLite::Database& db) { return subscription::load_subscriptions(db); });
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].api_key, "sk-new");
    EXPECT_TRUE(stored[0].enabled);
    EXPECT_FALSE(stored[0].is_auth_failed);

    // The two routes treat an unknown id differently: api-key answers 204 and enabled answers 404.
    // A 204 from api-key therefore does not prove that the subscription exists.
    EXPECT_EQ(call("POST", "/api/subscriptions/" + missing_id + "/api-key", R"({"new_key":"k"})").status, 204u);
    EXPECT_EQ(call("POST", "/api/subscriptions/" + missing_id + "/enabled", R"({"enabled":true})").status, 404u);
    // A string in place of a boolean is a wrong shape, not a broken rule, hence 422 and not 400.
    EXPECT_EQ(call("POST", "/api/subscriptions/" + id + "/enabled", R"({"enabled":"yes"})").status, 422u);
}

TEST_F(SubscriptionRoutes, TestAnswersWithTheProbeAndLeavesAFailedStateAlone) {
    const auto id = create_custom("Main");
    ASSERT_EQ(call("PATCH", "/api/virtual-models/model-sonnet",
                   R"({"mode":"sequential","subscription_ids":[")" + id + R"("]})")
                  .status,
              204u);
    vendor.on(Method::Post, "/v1/messages", Reply::json(429, "{}"));
    ask_sonnet();
    ASSERT_EQ(state_of(id), "rate_limited");

    // In ordinary traffic a 401 leads to auth_failed, as the previous test shows. Here it arrives
    // through the test endpoint, so the earlier rate_limited must survive: a failed probe is
    // reported but does not move the state.
    vendor.on(Method::Post, "/v1/messages", Reply::empty(401));
    EXPECT_EQ(call("POST", "/api/subscriptions/" + id + "/test").body,
              R"({"ok":false,"message":"HTTP 401","http_status":401,"model_used":"s-1","state_reset":false})");
    EXPECT_EQ(state_of(id), "rate_limited");

    // Pending slots fall back to the first example model.
    auto pending = subscription::testing::sample_subscription("Pending");
    // The sample's own base URL is replaced so that the probe reaches the mock.
    pending.base_url = vendor.url();
    // Three forms of an unset slot: the placeholder, the placeholder with spaces around it, and an
    // empty string. All must be passed over, which leaves ex-1, the first of the two examples.
    pending.model_slots = {"(pending)", " (pending) ", ""};
    pending.model_discovery.example_models = {"ex-1", "ex-2"};
    const auto pending_id = insert(pending);
    vendor.on(Method::Post, "/v1/messages", vendor_ok);
    EXPECT_EQ(json_of(call("POST", "/api/subscriptions/" + pending_id + "/test")).at("model_used"), "ex-1");
    // Parsing and printing again removes differences in spacing from the comparison. The expected
    // text has its keys in alphabetical order. The probe is kept small, one "ping" message with
    // max_tokens set to 1.
    EXPECT_EQ(core::json::to_string(bj::parse(vendor.last_request().body)),
              R"({"max_tokens":1,"messages":[{"content":"ping","role":"user"}],"model":"ex-1"})");

    // With the examples gone as well, no model name is left to send, so the request is refused as
    // a bad request instead of being reported as a failed probe.
    pending.model_discovery.example_models.clear();
    const auto unusable = insert(pending);
    EXPECT_EQ(call("POST", "/api/subscriptions/" + unusable + "/test").body,
              bad_request("订阅未配置任何 model 槽位, 且未提供 example_models, 无法测试"));
    EXPECT_EQ(call("POST", "/api/subscriptions/not-a-uuid/test").body, bad_request("无效 id"));
}

TEST_F(SubscriptionRoutes, RefreshModelsAnswersAutoOrManualFallback) {
    auto draft = subscription::testing::sample_subscription("Listing");
    // Discovery uses this full URL, so pointing it at the mock is enough and the sample's base URL
    // can stay as it is.
    draft.model_discovery.url = vendor.url("/models");
    const auto listing = insert(draft);
    // The second entry names its model under "model" instead of "id" and has no display name. It
    // must come out as {"id":"m-2"}, in the same form as the first.
    vendor.on(Method::Get, "/models", Reply::json(200, R"({"data":[{"id":"m-1","display_name":"M One"},{"model":"m-2"}]})"));
    const auto refreshed = call("POST", "/api/subscriptions/" + listing + "/refresh-models");
    ASSERT_EQ(refreshed.status, 200u);
    const auto answer = json_of(refreshed);
    EXPECT_EQ(answer.at("kind"), "auto");
    EXPECT_EQ(answer.at("models"), bj::parse(R"([{"id":"m-1","display_name":"M One"},{"id":"m-2"}])"));
    // Equal timestamps show that the list was stored as the subscription's cache and not just
    // returned to the caller.
    EXPECT_EQ(view(listing).at("model_cache").at("fetched_at"), answer.at("fetched_at"));

    // The status is 200 but the body cannot be parsed. Discovery failures are answered as JSON
    // with a manual_fallback kind, so a client can offer typed input.
    vendor.on(Method::Get, "/models", Reply::text(200, "not json"));
    EXPECT_EQ(json_of(call("POST", "/api/subscriptions/" + listing + "/refresh-models")).at("kind"),
              "manual_fallback");

    const auto custom = create_custom("Custom");
    EXPECT_EQ(call("POST", "/api/subscriptions/" + custom + "/refresh-models").body,
              R"({"kind":"manual_fallback","reason":"invalid response: 该订阅未启用 /models 自动发现, 请使用手动输入"})");
    // An unknown subscription is an error status, unlike a failed discovery, which is reported
    // inside a normal answer.
    EXPECT_EQ(call("POST", "/api/subscriptions/" + missing_id + "/refresh-models").status, 404u);
}

// ChatGPT subscriptions list and test through an access token; deleting one
// forgets its cached token.
TEST_F(SubscriptionRoutes, ChatgptSubscriptionsRefreshTestAndForgetTheirToken) {
    // The lifetime of 3600 seconds leaves the token valid for both calls below, so a second token
    // request before the delete would mean that the cache was not used.
    codex.on(Method::Post, "/oauth/token", Reply::json(200, R"({"access_token":"at-1","expires_in":3600})"));
    // The entry marked "hide" must be filtered out, and slug becomes the id in the answer.
    codex.on(Method::Get, "/backend-api/codex/models",
             Reply::json(200, R"({"models":[{"slug":"gpt-5","display_name":"GPT-5","visibility":"list"},)"
                              R"({"slug":"hidden","visibility":"hide"}]})"));
    auto draft = subscription::testing::sample_chatgpt_subscription();
    // The draft is copied in rather than moved because its oauth_metadata is needed again after
    // the delete.
    const auto id = insert(draft);

    const auto refreshed = json_of(call("POST", "/api/subscriptions/" + id + "/refresh-models"));
    EXPECT_EQ(refreshed.at("kind"), "auto");
    EXPECT_EQ(refreshed.at("models"), bj::parse(R"([{"id":"gpt-5","display_name":"GPT-5"}])"));

    const auto tested = call("POST", "/api/subscriptions/" + id + "/test");
    // state_reset is true although no failure came before, so it tells that the probe passed, not
    // that the state was bad. The model named is the sonnet slot of the sample.
    EXPECT_EQ(tested.body,
              R"j({"ok":true,"message":"连接正常 (HTTP 200)","http_status":200,"model_used":"glm-4-plus","state_reset":true})j");
    const auto listing = codex.last_request();
    // The bearer value comes from the mock's token reply, while the account id comes from the
    // subscription's own sign-in data.
    EXPECT_EQ(listing.headers.get("authorization"), "Bearer at-1");
    EXPECT_EQ(listing.headers.get("chatgpt-account-id"), "acct-1");
    // Goes through the recorded requests afresh on each call, adding 1 for each match, so the same
    // lambda gives the count before and after the delete.
    auto token_calls = [&] {
        std::size_t n = 0;
        for (const auto& r : codex.requests()) n += r.path() == "/oauth/token";
        return n;
    };
    EXPECT_EQ(token_calls(), 1u) << "one token serves both calls";

    ASSERT_EQ(call("DELETE", "/api/subscriptions/" + id).status, 204u);
    // Asks for a token directly, since the deleted id can no longer be used through the API. A
    // token still in the cache would leave the count at 1; the rise to 2 shows that a new one had
    // to be fetched.
    auto getting = app.state().chatgpt->get_access_token(id, draft.oauth_metadata);
    app.loop().run(std::move(getting));
    EXPECT_EQ(token_calls(), 2u) << "the deleted subscription's token was forgotten";

    // Without sign-in data the test fails with a clear message, touching nothing.
    auto unsigned_draft = subscription::testing::sample_chatgpt_subscription();
    unsigned_draft.oauth_metadata = {};
    const auto unsigned_id = insert(unsigned_draft);
    // There is no http_status member, unlike the 401 answer in the earlier test, because the check
    // on the sign-in data fails before there is any reply to report.
    EXPECT_EQ(call("POST", "/api/subscriptions/" + unsigned_id + "/test").body,
              R"j({"ok":false,"message":"订阅缺少 OAuth 凭据 (refresh_token / account_id), 请重新登录","model_used":"glm-4-plus","state_reset":false})j");
}

}  // namespace
}  // namespace tessary::commands
