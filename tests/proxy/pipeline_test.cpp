#include "core/ids.hpp"
#include "core/json.hpp"
#include "subscription/state_machine.hpp"
#include "support/subscription_harness.hpp"
#include "support/http_client.hpp"
#include "support/mock_upstream.hpp"
#include "support/test_app.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace tessary::proxy {
namespace {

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

// Which marked route a request reached, from its path.
char letter_of(const http::Request& request) {
    const auto path = request.path();
    return path[path.find('-') + 1];
}

void script_upstream(testing::MockUpstream& upstream) {
    using http::Method;
    using testing::Reply;
    upstream.on(Method::Post, "/unauthorized/v1/messages", Reply::json(401, std::string(unauthorized_answer)));
    for (const char letter : {'a', 'b', 'c'}) {
        upstream.on(Method::Post, std::string("/ok-") + letter + "/v1/messages", Reply::json(200, ok_answer(letter)));
        upstream.on(Method::Post, std::string("/down-") + letter + "/v1/messages",
                    Reply::json(500, down_answer(letter)));
    }
    // One event every 50 ms for 10 s, unless the reader goes away first.
    std::vector<std::string> slow_events{"event: message_start\ndata: {\"message\":{\"model\":\"glm-4.6\"}}\n\n"};
    slow_events.resize(200, "event: content_block_delta\ndata: {\"delta\":{\"text\":\"x\"}}\n\n");
    upstream.on(Method::Post, "/slow/v1/messages", Reply::sse(std::move(slow_events)).paced(std::chrono::milliseconds(50)));
    upstream.on(Method::Post, "/limited/v1/messages",
                Reply::json(429, R"({"type":"error","error":{"type":"rate_limit_error"}})"));
    upstream.on(Method::Post, "/broken/v1/messages", Reply::json(500, R"({"type":"error"})"));
    upstream.on(Method::Post, "/good/v1/messages", [](const http::Request& req) {
        // Echo the model it was asked for, as vendors do.
        const auto body = boost::json::parse(req.body).as_object();
        const std::string model(body.at("model").as_string());
        return Reply::json(200, R"({"id":"msg_1","model":")" + model +
                                    R"(","usage":{"input_tokens":12,"output_tokens":40,"cache_read_input_tokens":3}})");
    });
    upstream.on(Method::Post, "/sse/v1/messages",
                Reply::sse({"event: message_start\ndata: {\"message\":{\"model\":\"glm-4.6\"}}\n\n",
                            "event: message_stop\ndata: {}\n\n"}));
}

class Pipeline : public ::testing::Test {
protected:
    testing::MockUpstream upstream;
    testing::TestApp app{{{"TESSARY_PROXY_TOKEN", std::string(token)}}};
    testing::HttpClient client{app.port()};

    void SetUp() override { script_upstream(upstream); }

    std::string add_subscription(const std::string& name, const std::string& base_path) {
        auto draft = subscription::testing::sample_subscription(name);
        draft.base_url = upstream.url(base_path);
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

    // What `read` returns once it holds `expected` rows, or after 8 s. The
    // writers are asked to flush before every read, so no test waits for
    // their 5 s tick.
    template <class Read>
    auto poll_rows(std::size_t expected, Read read) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
        for (;;) {
            app.flush_records();
            auto out = app.state().db->run_sync(read);
            if (out.size() >= expected || std::chrono::steady_clock::now() >= deadline) return out;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Every row of `sql` as text.
    std::vector<std::vector<std::string>> table(const std::string& sql, std::size_t expected) {
        return poll_rows(expected, [&sql](SQLite::Database& db) {
            std::vector<std::vector<std::string>> r;
            SQLite::Statement q(db, sql);
            while (q.executeStep()) {
                auto& row = r.emplace_back();
                for (int c = 0; c < q.getColumnCount(); ++c) row.push_back(q.getColumn(c).getString());
            }
            return r;
        });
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

    std::vector<std::pair<int, std::string>> rows(std::size_t expected) {
        return poll_rows(expected, [](SQLite::Database& db) {
            std::vector<std::pair<int, std::string>> r;
            SQLite::Statement q(db, "SELECT retry_count, status FROM requests ORDER BY retry_count");
            while (q.executeStep()) r.emplace_back(q.getColumn(0).getInt(), q.getColumn(1).getString());
            return r;
        });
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

// An upstream that opens its stream with an error, before any content, is
// failed over like an error answer; once content went out, the error is the
// client's to see.
TEST_F(Pipeline, AnErrorOpeningTheStreamFailsOverOnlyBeforeContent) {
    using testing::Reply;
    const std::string start = "event: message_start\ndata: {\"message\":{\"model\":\"glm-4.6\"}}\n\n";
    const std::string ping = "event: ping\ndata: {\"type\":\"ping\"}\n\n";
    const std::string overloaded =
        "event: error\ndata: {\"error\":{\"message\":\"Overloaded\",\"type\":\"overloaded_error\"},\"type\":\"error\"}\n\n";
    const std::string content = "event: content_block_start\ndata: {\"index\":0}\n\n";
    const std::string stop = "event: message_stop\ndata: {}\n\n";
    upstream.on(http::Method::Post, "/overloaded/v1/messages", Reply::sse({start, ping, overloaded}));
    upstream.on(http::Method::Post, "/api-error/v1/messages",
                Reply::sse({start, "event: error\ndata: {\"error\":{\"type\":\"api_error\"}}\n\n"}));
    upstream.on(http::Method::Post, "/late-error/v1/messages", Reply::sse({start, content, overloaded}));
    upstream.on(http::Method::Post, "/cut/v1/messages", Reply::sse({start, ping}).cut_off());
    upstream.on(http::Method::Post, "/second/v1/messages", Reply::sse({start, content, stop}));
    const auto second_stream = "event: message_start\ndata: {\"message\":{\"model\":\"model-opus\"}}\n\n" + content + stop;

    struct Case {
        const char* name;
        const char* first_path;
        std::string client_body;
        std::vector<std::string> statuses;  // rows by retry count
        std::string first_error;
        std::optional<subscription::SubscriptionEvent> first_health;  // none: left healthy
    };
    const Case cases[] = {
        {"overloaded before content", "/overloaded", second_stream, {"error", "success"},
         "overloaded_error: Overloaded", subscription::SubscriptionEvent::http(529)},
        {"another error before content", "/api-error", second_stream, {"error", "success"}, "api_error",
         subscription::SubscriptionEvent::http(500)},
        {"stream cut before content", "/cut", second_stream, {"error", "success"}, "",
         subscription::SubscriptionEvent::of(subscription::EventKind::NetworkError)},
        {"error after content", "/late-error",
         "event: message_start\ndata: {\"message\":{\"model\":\"model-opus\"}}\n\n" + content + overloaded,
         {"success"}, "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app.state().db->run_sync([](SQLite::Database& db) { db.exec("DELETE FROM requests"); });
        const auto first = add_subscription("First", c.first_path);
        const auto second = add_subscription("Second", "/second");
        bind({first, second});
        upstream.take_requests();

        const auto res = client.post("/v1/messages", R"({"model":"model-opus","stream":true,"messages":[]})",
                                     {{"x-api-key", std::string(token)}});
        ASSERT_EQ(res.status, 200u);
        EXPECT_EQ(res.body, c.client_body);
        EXPECT_EQ(upstream.requests().size(), c.statuses.size()) << "the second is asked only on fail-over";

        const auto written = table("SELECT status, coalesce(error_message, '') FROM requests ORDER BY retry_count",
                                   c.statuses.size());
        ASSERT_EQ(written.size(), c.statuses.size());
        for (std::size_t i = 0; i < written.size(); ++i) EXPECT_EQ(written[i][0], c.statuses[i]);
        if (!c.first_error.empty()) {
            EXPECT_EQ(written[0][1], c.first_error);
        }

        auto expected = app.state().subscription_runtime->get(second)->snapshot();  // a healthy record
        if (c.first_health) subscription::transition(expected, *c.first_health, core::now_unix_ms());
        EXPECT_EQ(app.state().subscription_runtime->get(first)->snapshot().state, expected.state);
    }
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
    const auto hits = upstream.take_requests();
    ASSERT_EQ(hits.size(), 3u);
    ASSERT_EQ(letter_of(hits[1]), 'a');
    ASSERT_EQ(letter_of(hits[2]), 'b');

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
    ASSERT_TRUE(upstream.wait_for_reader_gone("/slow/v1/messages", std::chrono::seconds(5)));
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
            for (const auto& hit : upstream.take_requests()) letters += letter_of(hit);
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
