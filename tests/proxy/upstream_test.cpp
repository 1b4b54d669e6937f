/*
 * Checks the path of a proxied call from subscription settings to logged result. Table-driven
 * tests cover the pure steps: upstream_target joins the URL and formats the key,
 * build_upstream_headers and build_upstream_body shape what is sent, and classify, error_message,
 * response_model and logged_response_body read the UpstreamOutcome. The SendUpstreamTest cases
 * then run send_upstream on an event loop against a scripted local server and check which outcome
 * comes back: Streaming, Complete or NetworkError. Both halves share client_headers, so the
 * headers dropped in the table are also seen to be missing on the wire.
 */
#include "proxy/upstream.hpp"

#include "core/error.hpp"
#include "core/json.hpp"
#include "support/mock_upstream.hpp"
#include "support/test_app.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

namespace tessary::proxy {
namespace {

namespace asio = boost::asio;
using subscription::AuthHeaderFormat;
using subscription::EventKind;

using Entries = std::vector<std::pair<std::string, std::string>>;

// Flattens to ordered pairs so that EXPECT_EQ also compares position, spelling of names and
// repeats, which a lookup by name would not show.
Entries entries(const http::Headers& headers) { return {headers.begin(), headers.end()}; }

// Goes through add for each pair because client_headers repeats anthropic-beta, and the header
// test depends on the first of those values being the one picked.
http::Headers headers_of(const Entries& list) {
    http::Headers h;
    for (const auto& [name, value] : list) h.add(name, value);
    return h;
}

// All trailing slashes of the base go, but at most one leading slash of the path does:
// "//v1//messages" loses one, gets the joining slash back and so keeps its double slash. An empty
// path still leaves a final slash, and the base is not validated, so a bad URL only shows up when
// the request is sent.
TEST(UpstreamUrl, JoinsBaseAndPathWithExactlyOneSlash) {
    struct Case {
        std::string_view base, path, expected;
    };
    const Case cases[] = {
        {"https://api.example.com/anthropic/", "/v1/messages", "https://api.example.com/anthropic/v1/messages"},
        {"https://api.example.com/anthropic/", "v1/messages", "https://api.example.com/anthropic/v1/messages"},
        {"https://api.example.com/anthropic/", "", "https://api.example.com/anthropic/"},
        {"https://api.example.com/anthropic", "", "https://api.example.com/anthropic/"},
        {"https://api.example.com///", "/v1/messages", "https://api.example.com/v1/messages"},
        {"https://api.example.com", "//v1//messages", "https://api.example.com//v1//messages"},
        {"not a url", "v1", "not a url/v1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(join_upstream_url(c.base, c.path), c.expected) << c.base << " + " << c.path;
    }
}

// The Raw format hands the key through untouched, and an empty key gives an empty value rather
// than an error.
TEST(UpstreamAuth, BearerPrefixesAndRawKeepsTheKey) {
    EXPECT_EQ(auth_header_value(AuthHeaderFormat::Bearer, "sk-1"), "Bearer sk-1");
    EXPECT_EQ(auth_header_value(AuthHeaderFormat::Raw, "sk-1"), "sk-1");
    EXPECT_EQ(auth_header_value(AuthHeaderFormat::Raw, ""), "");
}

TEST(UpstreamTarget, CopiesWhatTheAttemptNeeds) {
    subscription::Subscription s;
    s.base_url = "https://h.example/x/";
    s.messages_path = "v1/messages";
    s.auth_header_name = "authorization";
    s.auth_header_format = AuthHeaderFormat::Bearer;
    s.api_key = "sk-secret";
    s.required_headers = {{"anthropic-version", "2023-06-01"}};
    s.forward_headers = {"anthropic-beta"};
    // The target carries the finished URL and the finished auth value, so the header and send
    // steps work without the subscription itself.
    const auto t = upstream_target(s);
    EXPECT_EQ(t.url, "https://h.example/x/v1/messages");
    EXPECT_EQ(t.auth_name, "authorization");
    EXPECT_EQ(t.auth_value, "Bearer sk-secret");
    EXPECT_EQ(t.required_headers, s.required_headers);
    EXPECT_EQ(t.forward_headers, s.forward_headers);
}

// The client of every header case: everything a coding agent typically sends.
const Entries client_headers = {
    {"Authorization", "Bearer client-token"},
    {"x-api-key", "client-key"},
    {"anthropic-version", "2024-01-01"},
    {"anthropic-beta", "tools-1"},
    {"anthropic-beta", "tools-2"},
    {"User-Agent", "agent/1.0"},
    {"Content-Type", "text/plain"},
    {"x-bad", "a\x01" "b"},
};

// The expected order shows the steps: auth header, required headers, forwarded client headers,
// then content-type. A later step replaces an earlier header of the same name, compared without
// regard to case, so moving a step changes which value wins.
TEST(UpstreamHeaders, StepsInOrderWithReplacementAndSilentSkips) {
    struct Case {
        std::string name;
        UpstreamTarget target;
        Entries expected;
    };
    // In the second case the client's 2024-01-01 replaces the required 2023-06-01, anthropic-beta
    // yields only tools-1, and x-missing adds nothing because the client never sent it. The name
    // is spelled as in forward_headers while the value comes from the client, hence
    // Anthropic-Beta. A name with a space or colon, an empty name, or a value with a line break or
    // control character drops just that header.
    const Case cases[] = {
        {"raw key; client auth, version and agent dropped",
         {.auth_name = "x-api-key", .auth_value = "sk-sub", .required_headers = {{"anthropic-version", "2023-06-01"}}},
         {{"x-api-key", "sk-sub"}, {"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}}},
        {"forwarded version beats the required one, first value of a repeated header",
         {.auth_name = "authorization",
          .auth_value = "Bearer sk-sub",
          .required_headers = {{"anthropic-version", "2023-06-01"}},
          .forward_headers = {"anthropic-version", "Anthropic-Beta", "x-missing"}},
         {{"authorization", "Bearer sk-sub"},
          {"anthropic-version", "2024-01-01"},
          {"Anthropic-Beta", "tools-1"},
          {"content-type", "application/json"}}},
        {"forwarded authorization replaces the subscription's auth",
         {.auth_name = "Authorization", .auth_value = "Bearer sk-sub", .forward_headers = {"authorization"}},
         {{"authorization", "Bearer client-token"}, {"content-type", "application/json"}}},
        {"content-type is always ours, even when required or forwarded",
         {.auth_name = "x-api-key",
          .auth_value = "k",
          .required_headers = {{"Content-Type", "application/xml"}},
          .forward_headers = {"content-type"}},
         {{"x-api-key", "k"}, {"content-type", "application/json"}}},
        {"invalid names and values are skipped, the rest still sent",
         {.auth_name = "x api key",
          .auth_value = "k",
          .required_headers = {{"x-ok", "1"}, {"x:colon", "1"}, {"x-crlf", "a\r\nx-injected: 1"}, {"", "v"}},
          .forward_headers = {"x-bad", "bad name"}},
         {{"x-ok", "1"}, {"content-type", "application/json"}}},
        {"an auth value with a newline is dropped",
         {.auth_name = "x-api-key", .auth_value = "sk\n"},
         {{"content-type", "application/json"}}},
    };
    // The same client headers serve every case, so what differs between results comes from the
    // target alone. User-Agent is in no forward list and therefore appears in no expected result.
    const auto client = headers_of(client_headers);
    for (const auto& c : cases) {
        EXPECT_EQ(entries(build_upstream_headers(c.target, client)), c.expected) << c.name;
    }
}

// Keys are ordered by their bytes at every depth: "Z" comes before "a", "mode" before "model"
// before "modelx", and "é" last because its first UTF-8 byte is above ASCII. Array elements keep
// their order, as [3,1] shows.
TEST(UpstreamBody, SetsTheModelUnlessPassThroughAndWritesKeysAscending) {
    struct Case {
        std::string name;
        std::string_view client;
        // nullopt means pass-through and leaves the client's model alone. An empty string is a
        // real value and is written as "model":"".
        std::optional<std::string_view> real_model;
        std::string_view expected;
    };
    // The number cases guard against a trip through a lossy or reformatting path:
    // 18446744073709551615 is the largest unsigned 64-bit value and a double cannot hold it
    // exactly, and 0.7 has to come back as 0.7, not in exponent form.
    const Case cases[] = {
        {"model replaced, nested keys sorted",
         R"({"stream":true,"model":"model-sonnet","messages":[{"role":"user","content":"hi"}],"max_tokens":10})",
         "glm-4.6",
         R"({"max_tokens":10,"messages":[{"content":"hi","role":"user"}],"model":"glm-4.6","stream":true})"},
        {"model added in its sorted place",
         R"({"modelx":1,"mode":2,"Z":3,"é":4,"a":{"y":1,"b":2}})",
         "m",
         R"({"Z":3,"a":{"b":2,"y":1},"mode":2,"model":"m","modelx":1,"é":4})"},
        {"model added to an empty object", "{}", "m", R"({"model":"m"})"},
        {"a non-string model is replaced too", R"({"model":5,"z":null})", "m", R"({"model":"m","z":null})"},
        {"an empty real model is still set", R"({"model":"model-opus"})", "", R"({"model":""})"},
        {"real model with characters to escape", R"({"model":"x"})", "a\"b\\c", R"({"model":"a\"b\\c"})"},
        {"pass-through keeps the model, still sorted",
         R"({"stream":false,"model":"claude-vendor-1","a":[3,1]})",
         std::nullopt,
         R"({"a":[3,1],"model":"claude-vendor-1","stream":false})"},
        {"numbers kept as sent",
         R"({"temperature":0.7,"top_p":2.5,"big":18446744073709551615,"neg":-3,"i":100,"model":"x"})",
         "m",
         R"({"big":18446744073709551615,"i":100,"model":"m","neg":-3,"temperature":0.7,"top_p":2.5})"},
        {"pass-through numbers kept as sent",
         R"({"temperature":0.7,"big":18446744073709551615})",
         std::nullopt,
         R"({"big":18446744073709551615,"temperature":0.7})"},
    };
    for (const auto& c : cases) {
        const auto body = core::json::parse(c.client);
        EXPECT_EQ(build_upstream_body(body, c.real_model), c.expected) << c.name;
    }
}

// What one outcome means for health, dispatch and the request-log row.
struct OutcomeRow {
    std::string name;
    // A factory rather than a stored outcome, so each row builds its own when the loop reaches it.
    std::function<UpstreamOutcome()> make;
    EventKind event;
    // Zero for successes and network failures, whose events carry no HTTP status.
    std::uint16_t event_status;
    // True when another subscription should be tried. It is separate from success: a 304 is
    // neither a success nor a reason to fail over.
    bool fail_over;
    bool success;
    std::optional<std::string> error;
};

// The body stays empty because these checks depend on the status alone. The return type wraps the
// Complete in the outcome variant.
UpstreamOutcome complete(unsigned status) { return Complete{.status = status, .body = boost::json::object{}}; }

// The rows sit on the edges of the ranges. 200 to 299 succeeds, 400 to 599 fails and fails over,
// and anything else, such as 199, 399 or 600, fails without failing over. A failed status is still
// reported as an HttpStatus event with its number, even when there is no failover.
TEST(UpstreamClassification, StatusDecidesEventVerdictAndRowFields) {
    const OutcomeRow rows[] = {
        {"stream 200", [] { return UpstreamOutcome(Streaming{.status = 200}); }, EventKind::RequestSucceeded, 0,
         false, true, std::nullopt},
        {"stream 201", [] { return UpstreamOutcome(Streaming{.status = 201}); }, EventKind::RequestSucceeded, 0,
         false, true, std::nullopt},
        {"200", [] { return complete(200); }, EventKind::RequestSucceeded, 0, false, true, std::nullopt},
        {"299", [] { return complete(299); }, EventKind::RequestSucceeded, 0, false, true, std::nullopt},
        {"400", [] { return complete(400); }, EventKind::HttpStatus, 400, true, false, "HTTP 400"},
        {"401", [] { return complete(401); }, EventKind::HttpStatus, 401, true, false, "HTTP 401"},
        {"403", [] { return complete(403); }, EventKind::HttpStatus, 403, true, false, "HTTP 403"},
        {"429", [] { return complete(429); }, EventKind::HttpStatus, 429, true, false, "HTTP 429"},
        {"599", [] { return complete(599); }, EventKind::HttpStatus, 599, true, false, "HTTP 599"},
        {"101", [] { return complete(101); }, EventKind::HttpStatus, 101, false, false, "HTTP 101"},
        {"199", [] { return complete(199); }, EventKind::HttpStatus, 199, false, false, "HTTP 199"},
        {"304", [] { return complete(304); }, EventKind::HttpStatus, 304, false, false, "HTTP 304"},
        {"399", [] { return complete(399); }, EventKind::HttpStatus, 399, false, false, "HTTP 399"},
        {"600", [] { return complete(600); }, EventKind::HttpStatus, 600, false, false, "HTTP 600"},
        {"999", [] { return complete(999); }, EventKind::HttpStatus, 999, false, false, "HTTP 999"},
        {"network",
         [] {
             // The client's message is kept word for word behind a fixed prefix, and that prefix
             // is part of the expected log text.
             return UpstreamOutcome(NetworkError{{http::ClientError::Kind::Connect, "connection refused: 127.0.0.1:9"}});
         },
         EventKind::NetworkError, 0, true, false, "网络错误: connection refused: 127.0.0.1:9"},
    };
    for (const auto& row : rows) {
        // One outcome is fed to all three functions, so a change to the status ranges in one of
        // them that the others do not follow fails here.
        const auto outcome = row.make();
        const auto c = classify(outcome);
        EXPECT_EQ(c.event.kind, row.event) << row.name;
        EXPECT_EQ(c.event.status, row.event_status) << row.name;
        EXPECT_EQ(c.fail_over, row.fail_over) << row.name;
        EXPECT_EQ(is_success(outcome), row.success) << row.name;
        EXPECT_EQ(error_message(outcome), row.error) << row.name;
    }
}

// The limit is 4096 bytes, not characters, and applies to the kept text only. The marker comes on
// top, so a truncated result can reach 4096 + 14 = 4110 bytes.
TEST(UpstreamRow, TruncatesAtACharacterBoundary) {
    const std::string a(4096, 'a');
    const std::string marker = "...[truncated]";
    struct Case {
        std::string name;
        std::string text;
        std::string expected;
    };
    // A character that would cross the limit is dropped whole. With 4094 letters and a 3-byte "€",
    // the character covers bytes 4094 to 4096 counted from zero, one past the limit, so the cut
    // moves back to 4094. With 4093 letters it ends exactly at the limit and stays.
    const Case cases[] = {
        {"empty", "", ""},
        {"exactly 4096 bytes kept whole", a, a},
        {"4097 ASCII bytes", a + "b", a + marker},
        {"4093 + 3-byte char ends at 4096", a.substr(0, 4093) + "€", a.substr(0, 4093) + "€"},
        {"2-byte char straddling the limit", a.substr(0, 4095) + "é", a.substr(0, 4095) + marker},
        {"3-byte char straddling the limit", a.substr(0, 4094) + "€x", a.substr(0, 4094) + marker},
        {"4-byte char straddling the limit", a.substr(0, 4093) + "😀", a.substr(0, 4093) + marker},
        {"char ending at 4096, more after", a.substr(0, 4094) + "é" + "zz", a.substr(0, 4094) + "é" + marker},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(truncate_for_log(c.text), c.expected) << c.name;
    }
}

TEST(UpstreamRow, ResponseBodyAndModelComeFromCompleteAnswersOnly) {
    // body and raw differ on purpose: the logged text must come from raw, cut from 5000 to 4096
    // bytes, while the model must come from the parsed body.
    Complete limited{.status = 429, .body = core::json::parse(R"({"model":"glm-4.6"})"), .raw = std::string(5000, 'x')};
    const UpstreamOutcome error = std::move(limited);
    EXPECT_EQ(logged_response_body(error), std::string(4096, 'x') + "...[truncated]");
    EXPECT_EQ(response_model(error), "glm-4.6");

    // A successful answer has no raw text, so nothing is logged as its body, yet its model is
    // still reported.
    const UpstreamOutcome ok = Complete{.status = 200, .body = core::json::parse(R"({"model":"glm-4.6","id":"m1"})")};
    EXPECT_EQ(logged_response_body(ok), std::nullopt);
    EXPECT_EQ(response_model(ok), "glm-4.6");

    // The model counts only when the body is an object with a string under "model". A number, an
    // array, a missing key and null each give nullopt instead of an exception.
    for (std::string_view body : {R"({"model":5})", R"(["model"])", R"({"raw":"model"})", "null"}) {
        const UpstreamOutcome other = Complete{.status = 200, .body = core::json::parse(body)};
        EXPECT_EQ(response_model(other), std::nullopt) << body;
    }
    const UpstreamOutcome network = NetworkError{{http::ClientError::Kind::Dns, "no such host"}};
    EXPECT_EQ(response_model(network), std::nullopt);
    EXPECT_EQ(logged_response_body(network), std::nullopt);
}

// A sequence that starts correctly and breaks off becomes one replacement character, so E2 82
// gives one. Bytes that cannot start or continue a sequence are replaced one by one, so ED A0 80
// gives three. The byte that breaks a sequence is read again, which is why "é" survives after F0
// 9F 98.
TEST(UpstreamText, InvalidUtf8BecomesReplacementCharacters) {
    // U+FFFD, the replacement character, in UTF-8.
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string name, bytes, expected;
    };
    // Some literals are split because a hex escape swallows every hex digit that follows: without
    // the split, the "b" after \xFF would become part of the escape.
    const Case cases[] = {
        {"valid text unchanged", "héllo €😀", "héllo €😀"},
        {"stray byte", "a\xFF" "b", "a" + r + "b"},
        {"lone continuation", "\x80x", r + "x"},
        {"sequence cut short", "x\xE2\x82", "x" + r},
        {"sequence cut by ASCII", "\xE2\x82y", r + "y"},
        {"overlong form", "\xC0\xAF", r + r},
        {"surrogate", "\xED\xA0\x80", r + r + r},
        {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
        {"valid after invalid", "\xF0\x9F\x98" "\xC3\xA9", r + "é"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_utf8_lossy(c.bytes), c.expected) << c.name;
    }
}

// ------------------------------------------------------------ over the wire

void script_upstream(testing::MockUpstream& upstream) {
    using http::Method;
    using testing::Reply;
    // This route only matches if the base "/ok/" and the path "/v1/messages" are joined with a
    // single slash.
    upstream.on(Method::Post, "/ok/v1/messages",
                Reply::json(200, R"({"id":"msg_1","model":"glm-4.6","usage":{"input_tokens":3}})")
                    .header("x-request-id", "up-1"));
    upstream.on(Method::Post, "/text", Reply::text(200, "plain words"));
    upstream.on(Method::Post, "/limited", Reply::json(429, R"({"error":{"type":"rate_limit_error"}})"));
    // The 0xFF byte is invalid in UTF-8, so this answer is neither JSON nor valid text and
    // exercises both fallbacks.
    upstream.on(Method::Post, "/broken", Reply::text(502, "bad \xFF gateway"));
    upstream.on(Method::Post, "/stream", Reply::sse({"event: ping\ndata: {}\n\n"}));
    // The connection ends partway through the body, so the failure appears while reading the
    // answer and not while connecting.
    upstream.on(Method::Post, "/cut", Reply::stream({"{\"partial\":"}).cut_off());
}

// GoogleTest builds a new fixture for each test, so routes and recorded requests do not carry
// over. The loop is declared before the client because the client's pool uses its executor.
// Members are destroyed in reverse order, so the client goes first.
class SendUpstreamTest : public ::testing::Test {
protected:
    testing::MockUpstream upstream;
    testing::EventLoop loop;
    // The total timeout makes a stuck exchange end as a failure instead of hanging the test run.
    // The user agent set here is the one expected on the wire later.
    http::HttpClient client{http::make_client_pool(loop.executors()[0]),
                            http::ClientSettings{.user_agent = "tessary/1.8.2", .total_timeout = std::chrono::seconds(10)}};

    void SetUp() override { script_upstream(upstream); }

    std::string url(std::string_view path) const { return upstream.url(path); }
    // Sends a minimal request without the header and body builders, for tests that only care about
    // how the answer is handled. It blocks until send_upstream has finished on the loop.
    UpstreamOutcome send(std::string target, bool stream, std::string body = "{}") {
        UpstreamRequest request{.url = std::move(target), .body = std::move(body), .stream = stream};
        request.headers.set("x-api-key", "sk-sub");
        request.headers.set("content-type", "application/json");
        return loop.run(send_upstream(client, std::move(request)));
    }
};

TEST_F(SendUpstreamTest, PostsTheRequestAndReadsACompleteAnswer) {
    subscription::Subscription s;
    s.base_url = url("/ok/");
    s.messages_path = "/v1/messages";
    s.auth_header_name = "x-api-key";
    s.auth_header_format = AuthHeaderFormat::Raw;
    s.api_key = "sk-sub";
    s.required_headers = {{"anthropic-version", "2023-06-01"}};
    const auto target = upstream_target(s);
    const auto client_body = core::json::parse(R"({"model":"model-sonnet","max_tokens":5})");
    // The request is assembled from the real builders, so this test covers the whole chain from
    // subscription to wire.
    UpstreamRequest request{.url = target.url,
                            .headers = build_upstream_headers(target, headers_of(client_headers)),
                            .body = build_upstream_body(client_body, "glm-4.6")};

    const auto outcome = loop.run(send_upstream(client, std::move(request)));
    const auto* c = std::get_if<Complete>(&outcome);
    // Stops the test here, since get_if returns null for any other outcome and the lines below
    // dereference the pointer.
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->status, 200u);
    EXPECT_EQ(c->headers.get("x-request-id"), "up-1");
    EXPECT_EQ(core::json::to_string(c->body), R"({"id":"msg_1","model":"glm-4.6","usage":{"input_tokens":3}})");
    // The original text is kept only for error answers. For a 200 the parsed body is enough.
    EXPECT_EQ(c->raw, std::nullopt);
    EXPECT_EQ(response_model(outcome), "glm-4.6");

    // From here on the checks look at what the server received. The client's own x-api-key,
    // version, user agent and authorization must all have been replaced or dropped.
    const auto req = upstream.last_request();
    EXPECT_EQ(req.method, http::Method::Post);
    EXPECT_EQ(req.body, R"({"max_tokens":5,"model":"glm-4.6"})");
    EXPECT_EQ(req.headers.get("x-api-key"), "sk-sub");
    EXPECT_EQ(req.headers.get("anthropic-version"), "2023-06-01");
    EXPECT_EQ(req.headers.get("content-type"), "application/json");
    EXPECT_EQ(req.headers.get("user-agent"), "tessary/1.8.2");
    EXPECT_FALSE(req.headers.contains("authorization"));
}

// Streaming needs both a streaming request and a successful status. The 429 row of the next test
// covers a streaming request that is answered with an error.
TEST_F(SendUpstreamTest, StreamsOnlySuccessfulStreamingAnswers) {
    auto streamed = send(url("/stream"), true);
    auto* s = std::get_if<Streaming>(&streamed);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->status, 200u);
    EXPECT_EQ(s->headers.get("content-type"), "text/event-stream");
    // The body is pulled after send_upstream has returned, so the loop has to be run again. The
    // error check comes after the read because a broken stream may only show itself then.
    EXPECT_EQ(loop.run(s->body.read_all()), "event: ping\ndata: {}\n\n");
    EXPECT_FALSE(s->body.error());

    // The same answer to a non-streaming request is read whole, wrapped as text.
    const auto whole = send(url("/stream"), false);
    // Text that does not parse as JSON is wrapped as {"raw": text}, so the body is a JSON value
    // for later steps either way.
    const auto* c = std::get_if<Complete>(&whole);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(core::json::to_string(c->body), R"({"raw":"event: ping\ndata: {}\n\n"})");
}

TEST_F(SendUpstreamTest, ErrorAnswersAreReadWholeWithTheirText) {
    struct Case {
        std::string path;
        bool stream;
        unsigned status;
        std::string json;
        // The answer's text as kept for the log, not the "raw" key of the wrapped body. The /text
        // row has the key but not this field, because its status is 200.
        std::optional<std::string> raw;
        bool fail_over;
    };
    const Case cases[] = {
        {"/limited", true, 429, R"({"error":{"type":"rate_limit_error"}})", R"({"error":{"type":"rate_limit_error"}})",
         true},
        {"/broken", false, 502, R"({"raw":"bad \ufffd gateway"})", "bad \xEF\xBF\xBD gateway", true},
        {"/text", false, 200, R"({"raw":"plain words"})", std::nullopt, false},
    };
    for (const auto& k : cases) {
        const auto outcome = send(url(k.path), k.stream);
        const auto* c = std::get_if<Complete>(&outcome);
        ASSERT_NE(c, nullptr) << k.path;
        EXPECT_EQ(c->status, k.status) << k.path;
        EXPECT_EQ(c->body, core::json::parse(k.json)) << k.path;
        EXPECT_EQ(c->raw, k.raw) << k.path;
        EXPECT_EQ(classify(outcome).fail_over, k.fail_over) << k.path;
    }
}

TEST_F(SendUpstreamTest, FailuresBeforeOrDuringTheBodyAreNetworkErrors) {
    std::uint16_t closed_port = 0;
    {
        asio::io_context io;
        // Port 0 lets the system pick a free port. Leaving the block closes the acceptor, so
        // nothing should be listening there and the connection is refused.
        asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
        closed_port = probe.local_endpoint().port();
    }
    struct Case {
        std::string url;
        http::ClientError::Kind kind;
    };
    // The rows fail at different stages: while connecting, while reading the URL, and while
    // reading the body. The /cut row shows that a partly received answer becomes a NetworkError,
    // not a Complete holding half a body.
    const Case cases[] = {
        {"http://127.0.0.1:" + std::to_string(closed_port) + "/v1/messages", http::ClientError::Kind::Connect},
        {"not a url/v1/messages", http::ClientError::Kind::BadUrl},
        {url("/cut"), http::ClientError::Kind::BodyBroken},
    };
    for (const auto& k : cases) {
        const auto outcome = send(k.url, false);
        const auto* e = std::get_if<NetworkError>(&outcome);
        ASSERT_NE(e, nullptr) << k.url;
        EXPECT_EQ(e->error.kind, k.kind) << k.url << ": " << e->error.message;
        EXPECT_EQ(classify(outcome).event.kind, EventKind::NetworkError);
        // The expected text is built from the outcome's own message because its wording depends on
        // the failure and the platform.
        EXPECT_EQ(error_message(outcome), "网络错误: " + e->error.message);
    }
}

}  // namespace
}  // namespace tessary::proxy
