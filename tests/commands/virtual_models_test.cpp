#include "core/json.hpp"
#include "support/http_client.hpp"
#include "support/subscription_harness.hpp"
#include "support/test_app.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

namespace tessary::commands {
namespace {

using virtual_model::SchedulingMode;
using virtual_model::VirtualModel;

const std::string token = "00112233445566778899aabbccddeeff";

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

class VirtualModelRoutes : public ::testing::Test {
protected:
    testing::TestApp app{{{"TESSARY_PROXY_TOKEN", token}}};
    testing::HttpClient client{app.port()};
    std::string a = add_subscription("A");
    std::string b = add_subscription("B");

    std::string add_subscription(const std::string& name) {
        auto created = app.loop().run(subscription::create(*app.state().db, *app.state().subscription_runtime,
                                                            subscription::testing::sample_subscription(name)));
        return created->snapshot().id;
    }

    testing::HttpResponse get() { return client.request("GET", "/api/virtual-models", {{"x-api-key", token}}); }
    testing::HttpResponse patch(const std::string& name, const std::string& body) {
        return client.request("PATCH", "/api/virtual-models/" + name,
                              {{"x-api-key", token}, {"content-type", "application/json"}}, body);
    }

    // (virtual model, position, subscription id) and (virtual model, mode) rows.
    std::vector<std::string> rows(const std::string& sql) {
        return app.state().db->run_sync([&sql](SQLite::Database& db) {
            std::vector<std::string> out;
            SQLite::Statement q(db, sql);
            while (q.executeStep()) {
                std::string row;
                for (int i = 0; i < q.getColumnCount(); ++i) row += (i ? "|" : "") + q.getColumn(i).getString();
                out.push_back(row);
            }
            return out;
        });
    }
};

TEST_F(VirtualModelRoutes, FirstStartListsFourEmptySequentialModels) {
    const auto answer = get();
    ASSERT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body,
              R"([{"name":"model-opus","mode":"sequential","subscription_ids":[]},)"
              R"({"name":"model-sonnet","mode":"sequential","subscription_ids":[]},)"
              R"({"name":"model-haiku","mode":"sequential","subscription_ids":[]},)"
              R"({"name":"model-fallback","mode":"sequential","subscription_ids":[]}])");
}

TEST_F(VirtualModelRoutes, UpdatesValidateDeduplicateAndReplaceTheBindings) {
    const std::string stranger = "6f1c2d3e-4b5a-4789-8abc-0123456789ab";
    auto ids = [](std::vector<std::string> list) {
        std::string out = "[";
        for (const auto& id : list) out += (out.size() > 1 ? ",\"" : "\"") + id + "\"";
        return out + "]";
    };
    auto& cache = *app.state().virtual_model_bindings_cache;
    cache.set_cursor(VirtualModel::Sonnet, 1);

    struct Case {
        std::string name;
        std::string body;
        unsigned status;
        std::string error_code;  // empty on success
        std::string message;     // expected error message prefix
    };
    const Case cases[] = {
        {"model-sonnet", R"({"mode":"round_robin","subscription_ids":)" + ids({a, b, a}) + "}", 204, "", ""},
        {"model-haiku",
         R"({"mode":"sequential","subscription_ids":)" + ids({upper(b), "{" + a + "}", "urn:uuid:" + upper(a)}) +
             R"(,"extra":1})",
         204, "", ""},
        {"anthropic%2Fmodel-opus", R"({"mode":"round_robin","subscription_ids":)" + ids({a}) + "}", 204, "", ""},
        {"model-fallback", R"({"mode":"sequential","subscription_ids":[]})", 204, "", ""},
        // Failures: nothing below may change what the first rows set.
        {"Model-Opus", R"({"mode":"sequential","subscription_ids":[]})", 400, "unknown_virtual_model", ""},
        {"model-unknown", R"({"mode":"sequential","subscription_ids":[]})", 400, "unknown_virtual_model", ""},
        {"model-sonnet", R"({"mode":"random","subscription_ids":[]})", 422, "", ""},
        {"model-sonnet", R"({"subscription_ids":[]})", 422, "", ""},
        {"model-sonnet", R"({"mode":"sequential","subscription_ids":[1]})", 422, "", ""},
        {"model-sonnet", R"({"mode":"sequential","subscription_ids":"x"})", 422, "", ""},
        {"model-sonnet", R"({"mode":"sequential","mode":"sequential","subscription_ids":[]})", 422, "", ""},
        {"model-sonnet", R"({"mode":"sequential","subscription_ids":)" + ids({a, "not-a-uuid"}) + "}", 400,
         "bad_request", "请求内容错误: invalid uuid: "},
        {"model-sonnet", R"({"mode":"sequential","subscription_ids":)" + ids({a, upper(stranger)}) + "}", 404,
         "subscription_not_found", "未找到订阅: " + stranger},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + c.body);
        const auto answer = patch(c.name, c.body);
        EXPECT_EQ(answer.status, c.status) << answer.body;
        if (c.status == 204) {
            EXPECT_EQ(answer.body, "");
        }
        if (!c.error_code.empty()) {
            const auto error = core::json::parse(answer.body).at("error");
            EXPECT_EQ(error.at("code"), c.error_code.c_str());
            EXPECT_TRUE(std::string(error.at("message").as_string()).starts_with(c.message)) << answer.body;
        }
    }

    EXPECT_EQ(get().body, R"([{"name":"model-opus","mode":"round_robin","subscription_ids":[")" + a + R"("]},)"
                          R"({"name":"model-sonnet","mode":"round_robin","subscription_ids":[")" + a + R"(",")" +
                              b + R"("]},)"
                              R"({"name":"model-haiku","mode":"sequential","subscription_ids":[")" + b +
                              R"(",")" + a + R"("]},)"
                              R"({"name":"model-fallback","mode":"sequential","subscription_ids":[]}])");
    EXPECT_EQ(cache.cursor(VirtualModel::Sonnet), 0u) << "an update restarts the rotation";
    EXPECT_EQ(cache.get(VirtualModel::Sonnet).subscription_ids, (std::vector<std::string>{a, b}));

    EXPECT_EQ(rows("SELECT virtual_model_name, mode FROM virtual_model_config ORDER BY virtual_model_name"),
              (std::vector<std::string>{"model-fallback|sequential", "model-haiku|sequential",
                                        "model-opus|round_robin", "model-sonnet|round_robin"}));
    EXPECT_EQ(rows("SELECT virtual_model_name, position, subscription_id FROM virtual_model_bindings "
                   "ORDER BY virtual_model_name, position"),
              (std::vector<std::string>{"model-haiku|0|" + b, "model-haiku|1|" + a, "model-opus|0|" + a,
                                        "model-sonnet|0|" + a, "model-sonnet|1|" + b}));
}

// The mode is stored in the same transaction as the bindings: a failed
// write changes neither table nor the cache.
TEST_F(VirtualModelRoutes, AFailedWriteChangesNothing) {
    ASSERT_EQ(patch("model-opus", R"({"mode":"sequential","subscription_ids":[")" + a + R"("]})").status, 204u);
    app.state().db->run_sync([](SQLite::Database& db) {
        db.exec("CREATE TRIGGER refuse BEFORE INSERT ON virtual_model_bindings "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    });
    const auto answer = patch("model-opus", R"({"mode":"round_robin","subscription_ids":[")" + b + R"("]})");
    EXPECT_EQ(answer.status, 500u) << answer.body;
    EXPECT_EQ(rows("SELECT mode FROM virtual_model_config WHERE virtual_model_name = 'model-opus'"),
              (std::vector<std::string>{"sequential"}));
    EXPECT_EQ(rows("SELECT subscription_id FROM virtual_model_bindings WHERE virtual_model_name = 'model-opus'"),
              (std::vector<std::string>{a}));
    const auto cached = app.state().virtual_model_bindings_cache->get(VirtualModel::Opus);
    EXPECT_EQ(cached.mode, SchedulingMode::Sequential);
    EXPECT_EQ(cached.subscription_ids, (std::vector<std::string>{a}));
}

// Racing updates of one virtual model leave the cache holding what the
// table holds.
TEST_F(VirtualModelRoutes, RacingUpdatesLeaveCacheAndTableAgreeing) {
    const std::vector<std::string> lists[] = {{a}, {b}, {a, b}, {b, a}};
    for (int round = 0; round < 10; ++round) {
        std::vector<std::thread> senders;
        for (const auto& list : lists) {
            senders.emplace_back([this, list] {
                std::string body = R"({"mode":"sequential","subscription_ids":[)";
                for (std::size_t i = 0; i < list.size(); ++i) body += (i ? ",\"" : "\"") + list[i] + "\"";
                const auto answer = testing::HttpClient(app.port()).request(
                    "PATCH", "/api/virtual-models/model-sonnet",
                    {{"x-api-key", token}, {"content-type", "application/json"}}, body + "]}");
                EXPECT_EQ(answer.status, 204u) << answer.body;
            });
        }
        for (auto& t : senders) t.join();
        EXPECT_EQ(app.state().virtual_model_bindings_cache->get(VirtualModel::Sonnet).subscription_ids,
                  rows("SELECT subscription_id FROM virtual_model_bindings "
                       "WHERE virtual_model_name = 'model-sonnet' ORDER BY position"))
            << "round " << round;
    }
}

// A restart reads back exactly what an update stored.
TEST_F(VirtualModelRoutes, StoredBindingsSurviveARestart) {
    ASSERT_EQ(patch("model-opus", R"({"mode":"round_robin","subscription_ids":[")" + b + R"(",")" + a + R"("]})")
                  .status,
              204u);
    ASSERT_EQ(patch("model-opus", R"({"mode":"sequential","subscription_ids":[")" + a + R"("]})").status, 204u);
    const auto before = get().body;
    testing::TestApp restarted({{"TESSARY_PROXY_TOKEN", token}}, app.data_dir());
    const auto after = testing::HttpClient(restarted.port()).request("GET", "/api/virtual-models", {{"x-api-key", token}});
    EXPECT_EQ(after.body, before);
    EXPECT_EQ(restarted.state().virtual_model_bindings_cache->get(VirtualModel::Opus).subscription_ids,
              (std::vector<std::string>{a}));
}

}  // namespace
}  // namespace tessary::commands
