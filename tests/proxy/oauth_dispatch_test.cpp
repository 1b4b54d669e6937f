#include "core/json.hpp"
#include "subscription/store.hpp"
#include "support/http_client.hpp"
#include "support/mock_upstream.hpp"
#include "support/subscription_harness.hpp"
#include "support/test_app.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <thread>

namespace tessary::proxy {
namespace {

using http::Method;
using testing::Reply;

constexpr std::string_view token = "0123456789abcdef0123456789abcdef";
constexpr std::string_view codex_path = "/backend-api/codex/responses";

std::string frame(std::string_view name, std::string_view data) {
    return "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
}

// A Responses stream: created, a text message in two deltas, then `ending`.
std::vector<std::string> text_stream(std::vector<std::string> ending) {
    std::vector<std::string> events{
        frame("response.created", R"({"response":{"id":"resp_1","model":"gpt-5-codex"}})"),
        frame("response.output_item.added", R"({"output_index":0,"item":{"type":"message"}})"),
        frame("response.output_text.delta", R"({"output_index":0,"delta":"Hel"})"),
        frame("response.output_text.delta", R"({"output_index":0,"delta":"lo"})"),
        frame("response.output_item.done", R"({"output_index":0,"item":{"type":"message"}})"),
    };
    for (auto& e : ending) events.push_back(std::move(e));
    return events;
}

const std::string completed =
    frame("response.completed", R"({"response":{"status":"completed","usage":{"input_tokens":11,"output_tokens":22}}})");

// Reasoning first, then a function call whose arguments come in pieces.
std::vector<std::string> tool_stream() {
    return {
        frame("response.created", R"({"response":{"id":"resp_2","model":"gpt-5-codex"}})"),
        frame("response.output_item.added", R"({"output_index":0,"item":{"type":"reasoning"}})"),
        frame("response.output_item.done", R"({"output_index":0,"item":{"type":"reasoning"}})"),
        frame("response.output_item.added", R"({"output_index":1,"item":{"type":"message"}})"),
        frame("response.output_text.delta", R"({"output_index":1,"delta":"Let me look."})"),
        frame("response.output_item.done", R"({"output_index":1})"),
        frame("response.output_item.added",
              R"({"output_index":2,"item":{"type":"function_call","call_id":"call_7","name":"read_file"}})"),
        frame("response.function_call_arguments.delta", R"({"output_index":2,"delta":"{\"path\":"})"),
        frame("response.function_call_arguments.delta", R"({"output_index":2,"delta":"\"a.txt\"}"})"),
        frame("response.output_item.done", R"({"output_index":2})"),
        completed,
    };
}

// A ChatGPT subscription first and an API-key one after it, bound to opus.
struct CodexSetup {
    CodexSetup() {
        codex.on(Method::Post, "/oauth/token",
                 Reply::json(200, R"({"access_token":"at-1","expires_in":3600})"));
        fallback.on(Method::Post, "/v1/messages",
                    Reply::json(200, R"({"id":"msg_f","model":"glm-4.6","content":[],"usage":{"input_tokens":1,"output_tokens":1}})"));
        chatgpt_id = add_chatgpt();
        auto draft = subscription::testing::sample_subscription("Fallback");
        draft.base_url = fallback.url();
        fallback_id = create(std::move(draft));
        app.state().virtual_model_bindings_cache->replace(virtual_model::VirtualModel::Opus,
                                                          virtual_model::SchedulingMode::Sequential,
                                                          {chatgpt_id, fallback_id});
    }

    testing::MockUpstream codex;     // authorization server and Codex backend in one
    testing::MockUpstream fallback;  // an API-key subscription's vendor
    testing::TestApp app{{{"TESSARY_PROXY_TOKEN", std::string(token)}, {"TESSARY_CHATGPT_AUTH_URL", codex.url()}}};
    testing::HttpClient client{app.port()};
    std::string chatgpt_id;
    std::string fallback_id;

    std::string create(subscription::Subscription draft) {
        return app.loop()
            .run(subscription::create(*app.state().db, *app.state().subscription_runtime, std::move(draft)))
            ->snapshot()
            .id;
    }

    std::string add_chatgpt() {
        auto draft = subscription::testing::sample_subscription("ChatGPT Pro");
        draft.provider_id = "chatgpt";
        draft.auth_type = subscription::AuthType::ChatgptOauth;
        draft.api_key.clear();
        draft.base_url = codex.url("/backend-api/codex");
        draft.messages_path = "/responses";
        draft.required_headers = {{"User-Agent", "spoofed"}, {"originator", "spoofed"}, {"x-extra", "1"}};
        draft.forward_headers = {"session_id"};
        draft.oauth_metadata = {.account_id = "acct-1", .email = "a@example.com", .refresh_token = "rt-1",
                                .authenticated_at = 1};
        return create(std::move(draft));
    }

    testing::HttpResponse ask(bool stream) {
        const std::string body = std::string(R"({"model":"model-opus","max_tokens":64,"stream":)") +
                                 (stream ? "true" : "false") +
                                 R"(,"system":"be brief","messages":[{"role":"user","content":"hi"}]})";
        return client.post("/v1/messages", body,
                           {{"x-api-key", std::string(token)}, {"content-type", "application/json"},
                            {"session_id", "s-9"}});
    }

    // Rows as "status|http_status|is_streaming|error|input|output|model|subscription", by retry count.
    std::vector<std::string> rows(std::size_t expected) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
        for (;;) {
            app.flush_records();
            auto out = app.state().db->run_sync([](SQLite::Database& db) {
                std::vector<std::string> r;
                SQLite::Statement q(db,
                                    "SELECT status, coalesce(http_status,'-'), is_streaming, coalesce(error_message,'-'), "
                                    "coalesce(upstream_input_tokens,'-'), coalesce(upstream_output_tokens,'-'), "
                                    "coalesce(response_model_name,'-'), subscription_id FROM requests ORDER BY retry_count");
                while (q.executeStep()) {
                    std::string line;
                    for (int c = 0; c < q.getColumnCount(); ++c) line += (c ? "|" : "") + q.getColumn(c).getString();
                    r.push_back(line);
                }
                return r;
            });
            if (out.size() >= expected || std::chrono::steady_clock::now() >= deadline) return out;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    subscription::HealthState health() { return app.state().subscription_runtime->get(chatgpt_id)->snapshot().state; }
};

class CodexDispatch : public ::testing::Test, protected CodexSetup {};

// The frames of a streamed answer, as (event name, data object).
std::vector<std::pair<std::string, boost::json::object>> frames_of(const std::string& body) {
    std::vector<std::pair<std::string, boost::json::object>> out;
    std::size_t at = 0;
    while (at < body.size()) {
        const auto end = body.find("\n\n", at);
        if (end == std::string::npos) break;
        const auto text = body.substr(at, end - at);
        at = end + 2;
        const auto data_at = text.find("\ndata: ");
        out.emplace_back(text.substr(7, data_at - 7), core::json::parse(text.substr(data_at + 7)).as_object());
    }
    return out;
}

// Every block opened is closed, indexes count up from 0, message_stop is last.
void expect_well_formed(const std::vector<std::pair<std::string, boost::json::object>>& frames,
                        std::string_view stop_reason) {
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front().first, "message_start");
    EXPECT_EQ(frames.back().first, "message_stop");
    std::int64_t next_index = 0;
    std::optional<std::int64_t> open;
    for (const auto& [name, data] : frames) {
        EXPECT_EQ(data.at("type").as_string(), name) << "the data names its event";
        if (name == "content_block_start") {
            EXPECT_FALSE(open) << "a block opened inside another";
            EXPECT_EQ(data.at("index").as_int64(), next_index++);
            open = data.at("index").as_int64();
        } else if (name == "content_block_delta") {
            EXPECT_EQ(open, data.at("index").as_int64());
        } else if (name == "content_block_stop") {
            EXPECT_EQ(open, data.at("index").as_int64());
            open.reset();
        } else if (name == "message_delta") {
            EXPECT_FALSE(open);
            EXPECT_EQ(data.at("delta").at("stop_reason").as_string(), stop_reason);
        }
    }
    EXPECT_FALSE(open);
}

TEST_F(CodexDispatch, StreamsAToolCallAsWellFormedMessagesEvents) {
    codex.on(Method::Post, std::string(codex_path), Reply::sse(tool_stream()));
    const auto answer = ask(true);
    ASSERT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(answer.header("content-type"), "text/event-stream");
    EXPECT_EQ(answer.header("cache-control"), "no-cache");
    const auto frames = frames_of(answer.body);
    expect_well_formed(frames, "tool_use");
    std::string arguments;
    for (const auto& [name, data] : frames) {
        if (name == "content_block_delta" && data.at("delta").at("type") == "input_json_delta") {
            arguments += data.at("delta").at("partial_json").as_string();
        }
    }
    EXPECT_EQ(arguments, R"({"path":"a.txt"})");

    // What the backend was sent: the translated body and the fixed client headers.
    const auto sent = codex.last_request();
    EXPECT_EQ(sent.headers.get("authorization"), "Bearer at-1");
    EXPECT_EQ(sent.headers.get("chatgpt-account-id"), "acct-1");
    EXPECT_EQ(sent.headers.get("originator"), "codex_cli_rs");
    EXPECT_NE(sent.headers.get("user-agent").value_or("").find("codex_cli_rs/"), std::string::npos);
    EXPECT_EQ(sent.headers.get("accept"), "text/event-stream");
    EXPECT_EQ(sent.headers.get("x-extra"), "1");
    EXPECT_EQ(sent.headers.get("session_id"), "s-9");
    const auto body = core::json::parse(sent.body).as_object();
    EXPECT_EQ(body.at("model"), "glm-4.6") << "the real model of the opus slot";
    EXPECT_EQ(body.at("instructions"), "be brief");
    EXPECT_EQ(body.at("stream"), true);

    EXPECT_EQ(rows(1), (std::vector<std::string>{"success|200|1|-|11|22|gpt-5-codex|" + chatgpt_id}));
}

TEST_F(CodexDispatch, GathersTheAnswerForANonStreamingClient) {
    codex.on(Method::Post, std::string(codex_path), Reply::sse(text_stream({completed})));
    const auto answer = ask(false);
    ASSERT_EQ(answer.status, 200u) << answer.body;
    const auto message = core::json::parse(answer.body).as_object();
    EXPECT_EQ(message.at("stop_reason"), "end_turn");
    EXPECT_EQ(message.at("model"), "gpt-5-codex");
    EXPECT_EQ(message.at("content").at(0).at("text"), "Hello");
    EXPECT_EQ(message.at("usage").at("input_tokens"), 11);
    EXPECT_EQ(rows(1), (std::vector<std::string>{"success|200|0|-|11|22|gpt-5-codex|" + chatgpt_id}));
}

TEST_F(CodexDispatch, ARotatedRefreshTokenSurvivesARestart) {
    codex.on(Method::Post, "/oauth/token", Reply::json(200, R"({"access_token":"at-2","refresh_token":"rt-2"})"));
    codex.on(Method::Post, std::string(codex_path), Reply::sse(text_stream({completed})));
    ASSERT_EQ(ask(false).status, 200u);
    EXPECT_EQ(app.state().subscription_runtime->get(chatgpt_id)->snapshot().oauth_metadata.refresh_token, "rt-2");

    testing::TestApp restarted({{"TESSARY_PROXY_TOKEN", std::string(token)}}, app.data_dir());
    const auto metadata = restarted.state().subscription_runtime->get(chatgpt_id)->snapshot().oauth_metadata;
    EXPECT_EQ(metadata.refresh_token, "rt-2");
    EXPECT_EQ(metadata.account_id, "acct-1") << "kept: the answer named no account";
}

// A stream that stops early, or that the backend gives up on, is not a success.
TEST(CodexDispatchEnds, ABrokenOrFailedStreamIsRecordedAsAFailure) {
    struct Case {
        const char* name;
        Reply reply;
        bool stream;
        std::string error;  // the row's error message starts with it
    };
    const auto failed = frame("response.failed", R"({"response":{"status":"failed","error":{"message":"overloaded"}}})");
    const Case cases[] = {
        {"cut after text, streaming", Reply::sse(text_stream({})).cut_off(), true, "流式中断: "},
        {"backend gave up, streaming", Reply::sse(text_stream({failed})), true, "流式中断: overloaded"},
        {"cut after text, not streaming", Reply::sse(text_stream({})).cut_off(), false, "流式中断: "},
        {"backend gave up, not streaming", Reply::sse(text_stream({failed})), false, "流式中断: overloaded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CodexSetup s;
        s.codex.on(Method::Post, std::string(codex_path), c.reply);
        const auto answer = s.ask(c.stream);
        ASSERT_EQ(answer.status, 200u);
        if (c.stream) {
            EXPECT_NE(answer.body.find("event: error\ndata: {\"error\":"), std::string::npos) << answer.body;
            EXPECT_TRUE(answer.body.ends_with("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"))
                << answer.body;
            const auto r = s.rows(1);
            ASSERT_EQ(r.size(), 1u);
            EXPECT_TRUE(r[0].starts_with("error|200|1|" + c.error)) << r[0];
        } else {
            EXPECT_EQ(core::json::parse(answer.body).at("id"), "msg_f") << "failed over to the next candidate";
            const auto r = s.rows(2);
            ASSERT_EQ(r.size(), 2u);
            EXPECT_TRUE(r[0].starts_with("error|200|0|" + c.error)) << r[0];
            EXPECT_TRUE(r[1].starts_with("success|200|0|")) << r[1];
        }
    }
}

TEST(CodexDispatchEnds, FailuresBeforeTheAnswerFollowTheirTable) {
    struct Case {
        const char* name;
        std::function<void(CodexSetup&)> script;
        unsigned client_status;       // 0: answered by the fallback
        std::string row;  // the ChatGPT row's "status|http_status|...|error" prefix
        std::optional<subscription::HealthState> state;
    };
    const Case cases[] = {
        {"revoked refresh token: 401, no fail-over",
         [](CodexSetup& s) { s.codex.on(Method::Post, "/oauth/token", Reply::json(401, R"({"error":"invalid_grant"})")); },
         401,
         "error|401|1|refresh_token 已失效, 需要重新登录 ChatGPT", subscription::HealthState::AuthFailed},
        {"429: fail-over with the body as error",
         [](CodexSetup& s) {
             s.codex.on(Method::Post, std::string(codex_path), Reply::json(429, R"({"detail":"slow down"})"));
         },
         0,
         R"(error|429|1|{"detail":"slow down"})", subscription::HealthState::RateLimited},
        {"unreachable backend: no status, fail-over",
         [](CodexSetup& s) {
             s.app.state().subscription_runtime->get(s.chatgpt_id)->write(
                 [](subscription::Subscription& sub) { sub.base_url = "http://127.0.0.1:9"; });
         },
         0, "error|-|1|网络错误: ", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CodexSetup s;
        c.script(s);
        const auto answer = s.ask(true);
        if (c.client_status) {
            EXPECT_EQ(answer.status, c.client_status);
            EXPECT_NE(answer.body.find(R"("type":"oauth_auth_failed")"), std::string::npos) << answer.body;
            EXPECT_NE(answer.body.find("refresh_token 已失效, 需要重新登录 ChatGPT"), std::string::npos);
            EXPECT_EQ(s.fallback.requests().size(), 0u) << "no other candidate tried";
        } else {
            EXPECT_EQ(answer.status, 200u);
            EXPECT_EQ(s.fallback.requests().size(), 1u);
        }
        const auto r = s.rows(c.client_status ? 1 : 2);
        ASSERT_FALSE(r.empty());
        EXPECT_TRUE(r[0].starts_with(c.row)) << r[0];
        if (c.state) {
            EXPECT_EQ(s.health(), *c.state);
        }
    }
}

}  // namespace
}  // namespace tessary::proxy
