#include "http/router.hpp"
#include "subscription/harness.hpp"
#include "support/http_client.hpp"
#include "support/test_app.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

namespace tessary::proxy {
namespace {

namespace asio = boost::asio;

constexpr std::string_view token = "0123456789abcdef0123456789abcdef";

http::Router upstream_router() {
    http::Router r;
    auto& g = r.group();
    g.route(http::Method::Post, "/limited/v1/messages", [](http::Request&) -> asio::awaitable<http::Response> {
        co_return http::Response::json_text(429, R"({"type":"error","error":{"type":"rate_limit_error"}})");
    });
    g.route(http::Method::Post, "/broken/v1/messages", [](http::Request&) -> asio::awaitable<http::Response> {
        co_return http::Response::json_text(500, R"({"type":"error"})");
    });
    g.route(http::Method::Post, "/good/v1/messages", [](http::Request& req) -> asio::awaitable<http::Response> {
        // Echo the model it was asked for, as vendors do.
        const auto body = boost::json::parse(req.body).as_object();
        const std::string model(body.at("model").as_string());
        co_return http::Response::json_text(
            200, R"({"id":"msg_1","model":")" + model +
                     R"(","usage":{"input_tokens":12,"output_tokens":40,"cache_read_input_tokens":3}})");
    });
    g.route(http::Method::Post, "/sse/v1/messages", [](http::Request&) -> asio::awaitable<http::Response> {
        auto ex = co_await asio::this_coro::executor;
        auto [response, writer] = http::Response::streaming(200, ex);
        response.headers.set("content-type", "text/event-stream");
        asio::co_spawn(
            ex,
            [w = std::move(writer)]() mutable -> asio::awaitable<void> {
                co_await w.write("event: message_start\ndata: {\"message\":{\"model\":\"glm-4.6\"}}\n\n");
                co_await w.write("event: message_stop\ndata: {}\n\n");
                co_await w.finish();
            },
            asio::detached);
        co_return std::move(response);
    });
    return r;
}

class Pipeline : public ::testing::Test {
protected:
    testing::TestServer upstream{upstream_router()};
    testing::TestApp app{{{"TESSARY_PROXY_TOKEN", std::string(token)}}};
    testing::HttpClient client{app.port()};

    std::string add_subscription(const std::string& name, const std::string& base_path) {
        auto draft = subscription::testing::sample_subscription(name);
        draft.base_url = "http://127.0.0.1:" + std::to_string(upstream.port()) + base_path;
        auto created = app.loop().run(subscription::create(*app.state().db, *app.state().subscription_runtime,
                                                            std::move(draft)));
        return created->snapshot().id;
    }

    void bind(std::vector<std::string> ids) {
        app.state().virtual_model_bindings_cache->replace(virtual_model::VirtualModel::Opus,
                                                          virtual_model::SchedulingMode::Sequential, std::move(ids));
    }

    testing::HttpResponse ask(const std::string& model) {
        return client.post("/v1/messages?beta=true",
                           R"({"model":")" + model + R"(","max_tokens":10,"messages":[{"role":"user","content":"hi"}]})",
                           {{"x-api-key", std::string(token)}, {"content-type", "application/json"}});
    }

    // Rows reach the database at the writer's next flush (at most 5 s).
    std::vector<std::pair<int, std::string>> rows(std::size_t expected) {
        std::vector<std::pair<int, std::string>> out;
        for (int i = 0; i < 80 && out.size() < expected; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            out = app.state().db->run_sync([](SQLite::Database& db) {
                std::vector<std::pair<int, std::string>> r;
                SQLite::Statement q(db, "SELECT retry_count, status FROM requests ORDER BY retry_count");
                while (q.executeStep()) r.emplace_back(q.getColumn(0).getInt(), q.getColumn(1).getString());
                return r;
            });
        }
        return out;
    }
};

TEST_F(Pipeline, FailsOverUntilASubscriptionAnswersAndShowsTheVirtualModel) {
    const auto limited = add_subscription("Limited", "/limited");
    const auto unreachable = add_subscription("Gone", "/unreachable-host-is-a-bad-port");
    const auto good = add_subscription("Good", "/good");
    // The unreachable one points at a port where nothing listens.
    app.state().subscription_runtime->get(unreachable)->write(
        [](subscription::Subscription& s) { s.base_url = "http://127.0.0.1:9"; });
    bind({limited, unreachable, good});

    const auto res = ask("model-opus");
    ASSERT_EQ(res.status, 200u) << res.body;
    EXPECT_NE(res.body.find("\"model\":\"model-opus\""), std::string::npos) << res.body;
    EXPECT_EQ(app.state().subscription_runtime->get(limited)->snapshot().state,
              subscription::HealthState::RateLimited);
    EXPECT_EQ(app.state().subscription_runtime->get(unreachable)->snapshot().consecutive_failures, 1u);

    const auto written = rows(3);
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written[0], std::make_pair(0, std::string("error")));
    EXPECT_EQ(written[1], std::make_pair(1, std::string("error")));
    EXPECT_EQ(written[2], std::make_pair(2, std::string("success")));
}

TEST_F(Pipeline, StreamsTheAnswerWithTheVirtualModelInMessageStart) {
    bind({add_subscription("Streamer", "/sse")});
    const auto res = client.post("/v1/messages",
                                 R"({"model":"model-opus","stream":true,"messages":[]})",
                                 {{"authorization", "Bearer " + std::string(token)}});
    ASSERT_EQ(res.status, 200u);
    EXPECT_EQ(res.header("content-type"), "text/event-stream");
    EXPECT_EQ(res.body,
              "event: message_start\ndata: {\"message\":{\"model\":\"model-opus\"}}\n\n"
              "event: message_stop\ndata: {}\n\n");
    const auto written = rows(1);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].second, "success");
}

TEST_F(Pipeline, AllCandidatesFailingAnswers503WithTheirStates) {
    bind({add_subscription("One", "/broken"), add_subscription("Two", "/broken")});
    const auto res = ask("model-opus");
    EXPECT_EQ(res.status, 503u);
    EXPECT_NE(res.body.find("\"type\":\"overloaded_error\""), std::string::npos) << res.body;
    EXPECT_EQ(rows(2).size(), 2u);
}

TEST_F(Pipeline, NothingBoundAnswers503AndIntakeErrorsAre400) {
    EXPECT_EQ(ask("model-opus").status, 503u);
    const auto bad = client.post("/v1/messages", "not json", {{"x-api-key", std::string(token)}});
    EXPECT_EQ(bad.status, 400u);
    EXPECT_NE(bad.body.find("JSON 解析失败: "), std::string::npos) << bad.body;
    EXPECT_EQ(client.post("/v1/messages", "{}").status, 401u);
}

}  // namespace
}  // namespace tessary::proxy
