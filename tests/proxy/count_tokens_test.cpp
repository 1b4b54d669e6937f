#include "proxy/count_tokens.hpp"

#include "core/json.hpp"
#include "subscription/store.hpp"
#include "support/http_client.hpp"
#include "support/mock_upstream.hpp"
#include "support/subscription_harness.hpp"
#include "support/test_app.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tessary::proxy {
namespace {

using http::Method;
using testing::Reply;
using virtual_model::SchedulingMode;
using virtual_model::VirtualModel;

const std::string token = "0123456789abcdef0123456789abcdef";
const std::string count_path = "/v1/messages/count_tokens?beta=true";

std::string body_of_chars(std::size_t n) {
    return R"({"model":"model-sonnet","messages":[{"role":"user","content":")" + std::string(n, 'x') + R"("}]})";
}

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(CountTokensEstimate, ErrsHighNeverZeroAndCountsMediaByAllowance) {
    const std::string image = R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":")" +
                              std::string(3'000'000, 'A') + R"("}})";
    struct Case {
        const char* name;
        std::string body;
        std::uint64_t at_least;
        std::uint64_t at_most;
    };
    const Case cases[] = {
        {"no text at all", R"({"model":"m","messages":[]})", 1, 1},
        {"not an object", "[]", 1, 1},
        {"3,000 characters", body_of_chars(3000), 1000, 1100},
        {"multi-byte text counts its bytes", R"({"messages":[{"content":")" + repeat("\xc3\xa9", 150) + R"("}]})",
         100, 120},
        {"system and tools count too",
         R"({"system":")" + std::string(600, 's') + R"(","tools":[{"name":")" + std::string(300, 't') + R"("}]})",
         300, 320},
        {"other members do not", R"({"metadata":")" + std::string(3000, 'x') + R"("})", 1, 1},
        {"a base64 image is 1,600 tokens, not its data", R"({"messages":[{"content":[)" + image + "]}]}", 1600,
         1620},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto tokens = estimate_input_tokens(core::json::parse(c.body));
        EXPECT_GE(tokens, c.at_least);
        EXPECT_LE(tokens, c.at_most);
    }
}

// A vendor with a count endpoint bound first to sonnet, and what a count
// leaves behind (nothing).
class CountTokensRoute : public ::testing::Test {
protected:
    testing::MockUpstream vendor;
    testing::TestApp app{{{"TESSARY_PROXY_TOKEN", token}}};
    testing::HttpClient client{app.port()};

    std::string add(subscription::Subscription draft) {
        return app.loop()
            .run(subscription::create(*app.state().db, *app.state().subscription_runtime, std::move(draft)))
            ->snapshot()
            .id;
    }

    std::string bind_vendor() {
        auto draft = subscription::testing::sample_subscription("Vendor");
        draft.base_url = vendor.url();
        const auto id = add(draft);
        app.state().virtual_model_bindings_cache->replace(VirtualModel::Sonnet, SchedulingMode::Sequential, {id});
        return id;
    }

    testing::HttpResponse count(const std::string& body) {
        return client.post(count_path, body, {{"x-api-key", token}, {"content-type", "application/json"}});
    }

    std::size_t count_calls() {
        std::size_t n = 0;
        for (const auto& r : vendor.requests()) n += r.path() == "/v1/messages/count_tokens";
        return n;
    }

    // Counts write nothing: after a real request has been written, it is the
    // only row, and every event belongs to it.
    void expect_no_records_but_the_marker() {
        vendor.on(Method::Post, "/v1/messages", Reply::json(200, R"({"id":"m","usage":{"input_tokens":1,"output_tokens":1}})"));
        ASSERT_EQ(client.post("/v1/messages", body_of_chars(1), {{"x-api-key", token}, {"content-type", "application/json"}})
                      .status,
                  200u);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        std::int64_t rows = 0;
        while (rows == 0 && std::chrono::steady_clock::now() < deadline) {
            app.flush_records();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            rows = app.state().db->run_sync(
                [](SQLite::Database& db) { return db.execAndGet("SELECT COUNT(*) FROM requests").getInt64(); });
        }
        EXPECT_EQ(rows, 1);
        EXPECT_EQ(app.state().db->run_sync([](SQLite::Database& db) {
            return db
                .execAndGet("SELECT COUNT(*) FROM events WHERE request_id IS NULL OR request_id NOT IN "
                            "(SELECT id FROM requests)")
                .getInt64();
        }),
                  0);
    }
};

TEST_F(CountTokensRoute, PassesTheUpstreamAnswerThroughWithTheSlotModel) {
    bind_vendor();
    vendor.on(Method::Post, "/v1/messages/count_tokens", Reply::json(200, R"({"input_tokens":42})"));
    const auto answer = count(body_of_chars(10));
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, R"({"input_tokens":42})");
    EXPECT_EQ(answer.header("content-type"), "application/json");
    const auto sent = vendor.last_request();
    EXPECT_EQ(core::json::parse(sent.body).at("model"), "glm-4-plus");
    EXPECT_EQ(sent.headers.get("authorization"), "Bearer sk-secret-key-0123456789");
    EXPECT_EQ(client.post(count_path, body_of_chars(1), {{"content-type", "application/json"}}).status, 401u);
    EXPECT_EQ(count("{").status, 400u);
    expect_no_records_but_the_marker();
}

TEST_F(CountTokensRoute, EstimatesWhenTheUpstreamCannotCountAndRemembersAMissingEndpoint) {
    const auto id = bind_vendor();
    const auto estimate = R"({"input_tokens":)" + std::to_string(estimate_input_tokens(core::json::parse(body_of_chars(900)))) + "}";

    vendor.on(Method::Post, "/v1/messages/count_tokens", Reply::json(500, R"({"type":"error"})"));
    EXPECT_EQ(count(body_of_chars(900)).body, estimate);
    EXPECT_EQ(count(body_of_chars(900)).body, estimate);
    EXPECT_EQ(count_calls(), 2u) << "a server error is not remembered";

    vendor.on(Method::Post, "/v1/messages/count_tokens", Reply::json(404, R"({"type":"error"})"));
    EXPECT_EQ(count(body_of_chars(900)).body, estimate);
    EXPECT_EQ(count(body_of_chars(900)).body, estimate);
    EXPECT_EQ(count_calls(), 3u) << "a missing endpoint is asked once";
    EXPECT_EQ(app.state().subscription_runtime->get(id)->snapshot().state, subscription::HealthState::Healthy);

    // Nothing bound to haiku: estimated as well.
    EXPECT_EQ(count(R"({"model":"model-haiku","messages":[]})").body, R"({"input_tokens":1})");
    expect_no_records_but_the_marker();
}

TEST_F(CountTokensRoute, EstimatesForAChatgptSubscription) {
    auto draft = subscription::testing::sample_chatgpt_subscription();
    draft.base_url = vendor.url();
    const auto id = add(draft);
    app.state().virtual_model_bindings_cache->replace(VirtualModel::Sonnet, SchedulingMode::Sequential, {id});
    const auto answer = count(body_of_chars(3000));
    EXPECT_EQ(answer.status, 200u);
    EXPECT_GE(core::json::parse(answer.body).at("input_tokens").as_int64(), 1000);
    EXPECT_TRUE(vendor.requests().empty());
}

}  // namespace
}  // namespace tessary::proxy
