#include "core/json.hpp"
#include "http/router.hpp"
#include "support/subscription_harness.hpp"
#include "support/http_client.hpp"
#include "support/test_app.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>

namespace tessary::proxy {
namespace {

namespace asio = boost::asio;

constexpr std::string_view token = "0123456789abcdef0123456789abcdef";

constexpr std::string_view unauthorized_answer =
    R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})";

// The marked routes answer with their letter so a reply shows who gave it.
std::string ok_answer(char letter) {
    return std::string(R"({"id":")") + letter + R"(","model":"glm-4.6","usage":{"input_tokens":5,"output_tokens":7}})";
}

std::string down_answer(char letter) {
    return std::string(R"({"type":"error","error":{"type":"api_error","message":"down )") + letter + "\"}}";
}

std::string request_body(const std::string& model) {
    return R"({"model":")" + model + R"(","max_tokens":10,"messages":[{"role":"user","content":"hi"}]})";
}

// What the mock upstream saw: each call to a marked route with the body it
// got, and whether the slow stream found its reader gone.
struct UpstreamProbe {
    struct Hit {
        char letter;
        std::string body;
    };
    std::mutex mutex;
    std::vector<Hit> hits;
    std::promise<void> slow_stream_cut;

    std::vector<Hit> take() {
        std::lock_guard lock(mutex);
        return std::exchange(hits, {});
    }
};

http::Router upstream_router(std::shared_ptr<UpstreamProbe> probe) {
    http::Router r;
    auto& g = r.group();
    g.route(http::Method::Post, "/unauthorized/v1/messages", [](http::Request&) -> asio::awaitable<http::Response> {
        co_return http::Response::json_text(401, std::string(unauthorized_answer));
    });
    for (const char letter : {'a', 'b', 'c'}) {
        const auto record = [probe, letter](const http::Request& req) {
            std::lock_guard lock(probe->mutex);
            probe->hits.push_back({letter, req.body});
        };
        g.route(http::Method::Post, std::string("/ok-") + letter + "/v1/messages",
                [record, letter](http::Request& req) -> asio::awaitable<http::Response> {
                    record(req);
                    co_return http::Response::json_text(200, ok_answer(letter));
                });
        g.route(http::Method::Post, std::string("/down-") + letter + "/v1/messages",
                [record, letter](http::Request& req) -> asio::awaitable<http::Response> {
                    record(req);
                    co_return http::Response::json_text(500, down_answer(letter));
                });
    }
    // One event every 50 ms for 10 s, unless the reader goes away first.
    g.route(http::Method::Post, "/slow/v1/messages", [probe](http::Request&) -> asio::awaitable<http::Response> {
        auto ex = co_await asio::this_coro::executor;
        auto [response, writer] = http::Response::streaming(200, ex);
        response.headers.set("content-type", "text/event-stream");
        asio::co_spawn(
            ex,
            [w = std::move(writer), probe, ex]() mutable -> asio::awaitable<void> {
                asio::steady_timer pause(ex);
                for (int i = 0; i < 200; ++i) {
                    std::string frame = i == 0
                                            ? "event: message_start\ndata: {\"message\":{\"model\":\"glm-4.6\"}}\n\n"
                                            : "event: content_block_delta\ndata: {\"delta\":{\"text\":\"x\"}}\n\n";
                    if (!co_await w.write(std::move(frame))) {
                        probe->slow_stream_cut.set_value();
                        co_return;
                    }
                    pause.expires_after(std::chrono::milliseconds(50));
                    co_await pause.async_wait(asio::use_awaitable);
                }
                co_await w.finish();
            },
            asio::detached);
        co_return std::move(response);
    });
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
                std::string start = "event: message_start\ndata: {\"message\":{\"model\":\"glm-4.6\"}}\n\n";
                std::string stop = "event: message_stop\ndata: {}\n\n";
                co_await w.write(std::move(start));
                co_await w.write(std::move(stop));
                co_await w.finish();
            },
            asio::detached);
        co_return std::move(response);
    });
    return r;
}

class Pipeline : public ::testing::Test {
protected:
    std::shared_ptr<UpstreamProbe> probe = std::make_shared<UpstreamProbe>();
    testing::TestServer upstream{upstream_router(probe)};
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
        return client.post("/v1/messages?beta=true", request_body(model),
                           {{"x-api-key", std::string(token)}, {"content-type", "application/json"}});
    }

    // Every row of `sql` as text, once there are `expected` rows or after 8 s.
    std::vector<std::vector<std::string>> table(const std::string& sql, std::size_t expected) {
        std::vector<std::vector<std::string>> out;
        for (int i = 0; i < 80 && out.size() < expected; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            out = app.state().db->run_sync([&sql](SQLite::Database& db) {
                std::vector<std::vector<std::string>> r;
                SQLite::Statement q(db, sql);
                while (q.executeStep()) {
                    auto& row = r.emplace_back();
                    for (int c = 0; c < q.getColumnCount(); ++c) row.push_back(q.getColumn(c).getString());
                }
                return r;
            });
        }
        return out;
    }

    // The dump files by "<attempt id>_<kind>", once two reads in a row find
    // `expected` of them (a background task writes them), or after 5 s.
    std::map<std::string, std::string> dumps(std::size_t expected) {
        namespace fs = std::filesystem;
        const auto dir = app.data_dir() / "debug-dumps";
        std::map<std::string, std::string> out;
        bool enough_before = false;
        for (int i = 0; i < 50; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            out.clear();
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(dir, ec)) {
                // Bodies carry prompts: only the owner may read them.
                EXPECT_EQ(entry.status().permissions() & fs::perms::all,
                          fs::perms::owner_read | fs::perms::owner_write);
                // Drop the "<date>_<time>_" prefix and the ".txt".
                const auto name = entry.path().filename().string();
                const auto cut = name.find('_', name.find('_') + 1) + 1;
                std::ifstream in(entry.path(), std::ios::binary);
                std::stringstream content;
                content << in.rdbuf();
                out[name.substr(cut, name.size() - cut - 4)] = content.str();
            }
            // The second read gives the last file time to be written whole.
            if (out.size() >= expected && enough_before) break;
            enough_before = out.size() >= expected;
        }
        return out;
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

TEST_F(Pipeline, StreamingRequestRefusedForCredentialsAnswers503AndMarksTheSubscription) {
    const auto locked = add_subscription("Locked", "/unauthorized");
    bind({locked});
    const auto res = client.post("/v1/messages", R"({"model":"model-opus","stream":true,"messages":[]})",
                                 {{"x-api-key", std::string(token)}});
    ASSERT_EQ(res.status, 503u) << res.body;
    EXPECT_EQ(res.header("content-type"), "application/json");
    EXPECT_NE(res.body.find("\"type\":\"overloaded_error\""), std::string::npos) << res.body;
    EXPECT_NE(res.body.find("- Locked: AuthFailed"), std::string::npos) << res.body;
    EXPECT_EQ(app.state().subscription_runtime->get(locked)->snapshot().state, subscription::HealthState::AuthFailed);

    // Nothing was streamed, so the row is not a streaming one.
    const auto requests = table(
        "SELECT id, is_streaming, status, http_status, error_message, upstream_response_body FROM requests", 1);
    ASSERT_EQ(requests.size(), 1u);
    const std::vector<std::string> expected_row = {requests[0][0], "0", "error", "401", "HTTP 401",
                                                   std::string(unauthorized_answer)};
    EXPECT_EQ(requests[0], expected_row);
    EXPECT_EQ(table("SELECT is_auth_failed FROM subscriptions WHERE id = '" + locked + "'", 1),
              (std::vector<std::vector<std::string>>{{"1"}}));

    const auto events = table("SELECT kind, severity, request_id, payload FROM events ORDER BY kind", 3);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], (std::vector<std::string>{"request", "error", requests[0][0], ""}));
    EXPECT_EQ(events[1][0], "subscription_state_change");
    EXPECT_NE(events[1][3].find("\"to\":\"auth_failed\""), std::string::npos) << events[1][3];
    EXPECT_EQ(events[2][0], "system_error");
}

TEST_F(Pipeline, DebugModeDumpsTheBodiesOfEveryAttempt) {
    // Off by default: this request leaves no file behind, and the writer
    // keeps submission order, so its dumps would be on disk first.
    bind({add_subscription("Before", "/ok-c")});
    ASSERT_EQ(ask("model-opus").status, 200u);
    app.loop().run(app.state().settings->update([](settings::Settings& s) { s.debug_mode = true; }));

    const auto down = add_subscription("Down", "/down-a");
    const auto up = add_subscription("Up", "/ok-b");
    bind({down, up});
    ASSERT_EQ(ask("model-opus").status, 200u);
    const auto hits = probe->take();
    ASSERT_EQ(hits.size(), 3u);
    ASSERT_EQ(hits[1].letter, 'a');
    ASSERT_EQ(hits[2].letter, 'b');

    std::map<std::string, std::string> attempt_of;
    for (const auto& row : table("SELECT subscription_id, id FROM requests", 3)) attempt_of[row[0]] = row[1];
    ASSERT_TRUE(attempt_of.contains(down) && attempt_of.contains(up));
    // The client's body as the proxy holds it: compact, keys ascending.
    const auto client_body = core::json::to_string(boost::json::parse(request_body("model-opus")));
    const std::map<std::string, std::string> expected = {
        {attempt_of[down] + "_client_request", client_body},
        {attempt_of[down] + "_upstream_request", hits[1].body},
        {attempt_of[down] + "_upstream_response", down_answer('a')},
        {attempt_of[up] + "_client_request", client_body},
        {attempt_of[up] + "_upstream_request", hits[2].body},
        {attempt_of[up] + "_upstream_response", ok_answer('b')},
    };
    EXPECT_EQ(dumps(expected.size()), expected);
}

TEST_F(Pipeline, ClientLeavingMidStreamReleasesTheUpstreamAndLogsNoRow) {
    const auto slow = add_subscription("Slow", "/slow");
    bind({slow});
    auto cut = probe->slow_stream_cut.get_future();
    {
        const std::string body = R"({"model":"model-opus","stream":true,"messages":[]})";
        testing::StreamReader reader(app.port(), "POST /v1/messages HTTP/1.1\r\nHost: x\r\nx-api-key: " +
                                                     std::string(token) + "\r\ncontent-length: " +
                                                     std::to_string(body.size()) + "\r\n\r\n" + body);
        ASSERT_EQ(reader.status(), 200u);
        const auto first = reader.next();
        ASSERT_TRUE(first.has_value());
        EXPECT_NE(first->find("\"model\":\"model-opus\""), std::string::npos) << *first;
        reader.close();
    }
    // The upstream would go on for 10 s; its writes must fail well before.
    ASSERT_EQ(cut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // Leaving is the client's doing, not the subscription's.
    const auto after = app.state().subscription_runtime->get(slow)->snapshot();
    EXPECT_EQ(after.state, subscription::HealthState::Healthy);
    EXPECT_EQ(after.consecutive_failures, 0u);

    const auto good = add_subscription("Good", "/ok-a");
    bind({good});
    const auto res = ask("model-opus");
    ASSERT_EQ(res.status, 200u) << res.body;
    // Rows are written in submission order: a row for the cut stream would
    // have been submitted before this one.
    EXPECT_EQ(table("SELECT subscription_id FROM requests", 1), (std::vector<std::vector<std::string>>{{good}}));
}

TEST_F(Pipeline, RoundRobinStartsOneAfterTheLastFirstAcceptedCandidate) {
    struct Case {
        std::string name;
        std::vector<std::string> bases;  // positions 0, 1, 2
        std::vector<std::string> hits;  // the routes each request reached, in order
    };
    // The cursor rests on the first candidate accepted, even when that one
    // failed over; two 500s leave a subscription healthy.
    const std::vector<Case> cases = {
        {"all answer", {"/ok-a", "/ok-b", "/ok-c"}, {"b", "c", "a", "b", "c", "a"}},
        {"the second fails over", {"/ok-a", "/down-b", "/ok-c"}, {"bc", "c", "a", "bc", "c", "a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> ids;
        for (const auto& base : c.bases) ids.push_back(add_subscription(base, base));
        app.state().virtual_model_bindings_cache->replace(virtual_model::VirtualModel::Opus,
                                                          virtual_model::SchedulingMode::RoundRobin, std::move(ids));
        std::vector<std::string> hits;
        std::vector<std::string> answered_by;
        for (std::size_t i = 0; i < c.hits.size(); ++i) {
            const auto res = ask("model-opus");
            ASSERT_EQ(res.status, 200u) << res.body;
            std::string letters;
            for (const auto& hit : probe->take()) letters += hit.letter;
            hits.push_back(letters);
            answered_by.emplace_back(boost::json::parse(res.body).at("id").as_string());
        }
        EXPECT_EQ(hits, c.hits);
        std::vector<std::string> last_hit;
        for (const auto& h : c.hits) last_hit.push_back(h.substr(h.size() - 1));
        EXPECT_EQ(answered_by, last_hit);
    }
}

}  // namespace
}  // namespace tessary::proxy
