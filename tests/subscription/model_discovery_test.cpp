#include "subscription/model_discovery.hpp"

#include "subscription/ping.hpp"
#include "support/mock_upstream.hpp"
#include "support/subscription_harness.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace tessary::subscription {
namespace {

using tessary::testing::MockUpstream;
using tessary::testing::Reply;
using testing::Harness;
using testing::sample_subscription;

// The models as "id(display)" joined by ",", or the listing error's text.
std::string describe(const ModelListing& listing) {
    if (const auto* error = std::get_if<ListingError>(&listing)) return error->text();
    std::string out;
    for (const auto& m : std::get<ModelCache>(listing).models) {
        if (!out.empty()) out += ",";
        out += m.id;
        if (m.display_name) out += "(" + *m.display_name + ")";
    }
    return out;
}

struct DiscoveryFixture {
    Harness h;
    MockUpstream upstream;
    http::HttpClient client{http::make_client_pool(h.loop.context().get_executor()), http::ClientSettings{}};

    // A stored subscription whose default listing URL is <mock>/api/v1/models.
    Subscription add(const std::function<void(Subscription&)>& change) {
        Subscription s = sample_subscription();
        s.base_url = upstream.url("/api/");
        s.model_discovery.url.reset();
        s.model_discovery.path = "v1/models";
        if (change) change(s);
        h.sql([s](SQLite::Database& db) { insert_row(db, s); });
        h.registry.insert(s);
        return s;
    }
};

TEST(ModelDiscovery, ListsCachesAndReportsEachFailureAsText) {
    struct Case {
        const char* name;
        std::function<void(Subscription&)> change;
        std::string path;  // where the listing is served
        Reply reply;
        std::string expected;
        bool cached;
    };
    const Case cases[] = {
        {"id wins over model; model alone names it; blank and nameless items dropped", {}, "/api/v1/models",
         Reply::json(200, R"({"object":"list","data":[{"id":"glm-4.6","model":"x","display_name":"GLM 4.6"},)"
                          R"({"model":"glm-4-air"},{"id":" ","model":"glm-4-plus"},{"display_name":"none"},{"id":""}]})"),
         "glm-4.6(GLM 4.6),glm-4-air,glm-4-plus", true},
        {"empty data", {}, "/api/v1/models", Reply::json(200, R"({"data":[]})"), "invalid response: 无法解析模型 id",
         false},
        {"url used verbatim, base_url and path ignored",
         [](Subscription& s) {
             s.model_discovery.url = s.base_url.substr(0, s.base_url.size() - 5) + "/elsewhere/models?x=1";
             s.model_discovery.path = "/nope";
         },
         "/elsewhere/models", Reply::json(200, R"({"data":[{"id":"m1"}]})"), "m1", true},
        {"not JSON", {}, "/api/v1/models", Reply::text(200, "<html>"), "invalid response: syntax error", false},
        {"not an envelope", {}, "/api/v1/models", Reply::json(200, R"({"models":[]})"),
         "invalid response: missing field `data`", false},
        {"error status", {}, "/api/v1/models", Reply::json(503, R"({"data":[{"id":"m1"}]})"), "http 503", false},
        {"discovery disabled", [](Subscription& s) { s.model_discovery.enabled = false; }, "/api/v1/models",
         Reply::json(200, R"({"data":[{"id":"m1"}]})"),
         "invalid response: 该订阅未启用 /models 自动发现, 请使用手动输入", false},
        {"nothing listening", [](Subscription& s) { s.base_url = "http://127.0.0.1:1"; }, "/api/v1/models",
         Reply::json(200, "{}"), "network: ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DiscoveryFixture f;
        f.upstream.on(http::Method::Get, c.path, c.reply);
        const auto sub = f.add(c.change);

        const auto got = describe(f.h.loop.run(discover_models(f.client, *f.h.pool, f.h.registry, sub)));
        if (c.cached) {
            EXPECT_EQ(got, c.expected);
        } else {
            EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << got;
        }

        const auto on_record = f.h.registry.get(sub.id)->snapshot().model_cache;
        const auto stored = f.h.sql([&](SQLite::Database& db) { return load_model_cache(db, sub.id, sub.endpoint_id); });
        EXPECT_EQ(stored, on_record);
        ASSERT_EQ(on_record.has_value(), c.cached);
        const auto requests = f.upstream.requests();
        if (c.expected.starts_with("network") || c.expected.ends_with("请使用手动输入")) {
            EXPECT_TRUE(requests.empty());
        } else {
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(requests[0].path(), c.path);
            EXPECT_EQ(requests[0].headers.get("authorization"), "Bearer sk-secret-key-0123456789");
            EXPECT_EQ(requests[0].headers.get("anthropic-version"), "2023-06-01");
        }
        if (!c.cached) continue;
        EXPECT_EQ(describe(*on_record), c.expected);
        EXPECT_GT(on_record->fetched_at, 1'700'000'000'000);
    }
}

TEST(Probe, SendsTheSmallestRequestAndDescribesTheAnswer) {
    const std::string thousand = [] {
        std::string s;
        for (int i = 0; i < 1000; ++i) s += "错";
        return s;
    }();
    std::string three_hundred;
    for (int i = 0; i < 300; ++i) three_hundred += "错";
    struct Case {
        const char* name;
        std::optional<Reply> reply;  // none: nothing listening
        bool ok;
        std::optional<std::uint16_t> status;
        std::string message;  // a prefix for network failures
    };
    const Case cases[] = {
        {"success", Reply::json(200, R"({"id":"msg"})"), true, 200, "连接正常 (HTTP 200)"},
        {"401 with an empty body", Reply::empty(401), false, 401, "HTTP 401"},
        {"1000 characters cut to 300", Reply::text(429, thousand), false, 429, "HTTP 429: " + three_hundred},
        {"invalid bytes replaced", Reply::text(502, "bad \xFF gateway"), false, 502, "HTTP 502: bad \xEF\xBF\xBD gateway"},
        {"nothing listening", std::nullopt, false, std::nullopt, "网络错误: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DiscoveryFixture f;
        Subscription sub = sample_subscription();
        sub.base_url = c.reply ? f.upstream.url("/ping/") : "http://127.0.0.1:1";
        if (c.reply) f.upstream.on(http::Method::Post, "/ping/v1/messages", *c.reply);

        const auto result = f.h.loop.run(probe(f.client, sub, "glm-4.6"));
        EXPECT_EQ(result.ok, c.ok);
        EXPECT_EQ(result.http_status, c.status);
        if (c.reply) {
            EXPECT_EQ(result.message, c.message);
        } else {
            EXPECT_EQ(result.message.substr(0, c.message.size()), c.message) << result.message;
            continue;
        }
        const auto request = f.upstream.last_request();
        EXPECT_EQ(request.body, R"({"max_tokens":1,"messages":[{"content":"ping","role":"user"}],"model":"glm-4.6"})");
        EXPECT_EQ(request.headers.get("authorization"), "Bearer sk-secret-key-0123456789");
        EXPECT_EQ(request.headers.get("x-extra"), "1");
        EXPECT_EQ(request.headers.get("content-type"), "application/json");
    }
}

TEST(Probe, TestModelIsTheFirstUsableSlotThenTheFirstExample) {
    struct Case {
        ModelSlots slots;  // opus, sonnet, haiku
        std::vector<std::string> examples;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {{"o", "s", "h"}, {"e"}, "s"},
        {{"o", "  (pending) ", " h "}, {"e"}, "h"},
        {{"o", "", "\t"}, {}, "o"},
        {{"(pending)", "(pending)", "(pending)"}, {"e1", "e2"}, "e1"},
        {{"(pending)", " ", "(pending)"}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        Subscription s;
        s.model_slots = c.slots;
        s.model_discovery.example_models = c.examples;
        EXPECT_EQ(choose_test_model(s), c.expected) << c.slots.opus << "|" << c.slots.sonnet << "|" << c.slots.haiku;
    }
}

}  // namespace
}  // namespace tessary::subscription
