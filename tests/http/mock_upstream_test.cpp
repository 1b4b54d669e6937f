// The mock upstream other tests rely on: if it misroutes, loses a request or
// streams differently than scripted, their failures would mislead.
#include "support/http_client.hpp"
#include "support/mock_upstream.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessary::testing {
namespace {

using namespace std::chrono_literals;
using http::Method;
using Clock = std::chrono::steady_clock;

// The stream reader sends this text as it stands, so it has to be a complete request, with the
// Host header that HTTP/1.1 demands and the blank line at the end.
std::string get_request(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

TEST(MockUpstream, RoutesByMethodAndPathAndRecordsEveryRequest) {
    MockUpstream upstream;
    upstream.on(Method::Post, "/v1/messages", Reply::json(201, R"({"ok":true})").header("x-upstream", "yes"));
    upstream.on(Method::Get, "/items/:id",
                [](const http::Request& req) { return Reply::text(200, "item " + std::string(req.param("id"))); });
    // Registered after the pattern that also matches it: the fixed path must win for
    // "/items/special".
    upstream.on(Method::Get, "/items/special", Reply::text(200, "special"));
    HttpClient client(upstream.port());

    struct Case {
        std::string method;
        std::string target;
        unsigned status;
        std::string body;  // checked unless the route is unknown
    };
    // Covers a query string that routing ignores, a parameter that arrives decoded, and three ways
    // to miss: wrong method on either known route, and one path segment too many.
    const std::vector<Case> cases = {
        {"POST", "/v1/messages?beta=true", 201, R"({"ok":true})"},
        {"GET", "/items/a%20b", 200, "item a b"},
        {"GET", "/items/special", 200, "special"},
        {"GET", "/v1/messages", 404, ""},
        {"POST", "/items/x", 404, ""},
        {"GET", "/items/x/more", 404, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        // The header and the body carry the target, so that each recorded request can be matched
        // to its case below.
        const auto res = client.request(c.method, c.target, {{"x-case", c.target}}, "sent to " + c.target);
        EXPECT_EQ(res.status, c.status);
        if (c.status != 404) {
            EXPECT_EQ(res.body, c.body);
        }
    }
    EXPECT_EQ(client.post("/v1/messages", "{}").header("x-upstream"), "yes");
    EXPECT_EQ(upstream.last_request().body, "{}");

    const auto seen = upstream.take_requests();
    // Six cases and the one post after them. Requests that were answered with 404 are recorded
    // too.
    ASSERT_EQ(seen.size(), cases.size() + 1);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].target);
        EXPECT_EQ(http::method_name(seen[i].method), cases[i].method);
        EXPECT_EQ(seen[i].target, cases[i].target);
        EXPECT_EQ(seen[i].headers.get("x-case"), cases[i].target);
        EXPECT_EQ(seen[i].body, "sent to " + cases[i].target);
    }
    // Taking the requests empties the record, after which asking for the last one throws instead
    // of returning an empty request.
    EXPECT_TRUE(upstream.requests().empty());
    EXPECT_THROW(upstream.last_request(), std::runtime_error);

    // A route given again answers the new way.
    upstream.on(Method::Post, "/v1/messages", Reply::text(503, "replaced"));
    const auto replaced = client.post("/v1/messages", "{}");
    EXPECT_EQ(replaced.status, 503u);
    EXPECT_EQ(replaced.body, "replaced");
    EXPECT_EQ(upstream.requests().size(), 1u);
}

TEST(MockUpstream, DelaysTheHeadAndPacesTheChunks) {
    MockUpstream upstream;
    upstream.on(Method::Get, "/late", Reply::text(200, "late").after(300ms));
    upstream.on(Method::Get, "/paced", Reply::sse({"a", "b", "c"}).paced(200ms));

    HttpClient client(upstream.port());
    const auto asked = Clock::now();
    EXPECT_EQ(client.get("/late").body, "late");
    // Only a lower bound is checked, because a busy machine may add any amount of time to the
    // delay.
    EXPECT_GE(Clock::now() - asked, 300ms);

    StreamReader reader(upstream.port(), get_request("/paced"));
    EXPECT_EQ(reader.header("content-type"), "text/event-stream");
    std::vector<std::string> chunks;
    std::vector<Clock::time_point> arrivals;
    // The reader returns each chunk as it comes, so the time noted after it is close to its
    // arrival.
    while (auto chunk = reader.next()) {
        chunks.push_back(*chunk);
        arrivals.push_back(Clock::now());
    }
    ASSERT_EQ(chunks, (std::vector<std::string>{"a", "b", "c"}));
    // A little slack for the reader's own scheduling.
    EXPECT_GE(arrivals[1] - arrivals[0], 150ms);
    EXPECT_GE(arrivals[2] - arrivals[1], 150ms);
    // A reader that stays until the end does not count as gone, so the wait runs out after 50 ms
    // and returns false.
    EXPECT_FALSE(upstream.wait_for_reader_gone("/paced", 50ms)) << "the reader stayed to the end";
    // Three chunks of one byte each: the count covers the payload without the framing around it.
    EXPECT_EQ(upstream.bytes_streamed("/paced"), 3u);
}

TEST(MockUpstream, CutRepliesBreakOffAndAReaderLeavingIsNoticed) {
    MockUpstream upstream;
    upstream.on(Method::Get, "/broken", Reply::json(200, R"({"partial":)").cut_off());
    upstream.on(Method::Get, "/endless",
                Reply::sse(std::vector<std::string>(1000, "data: x\n\n")).paced(20ms));

    {
        StreamReader reader(upstream.port(), get_request("/broken"));
        EXPECT_EQ(reader.status(), 200u);
        EXPECT_EQ(reader.header("content-type"), "application/json");
        EXPECT_EQ(reader.next(), R"({"partial":)");
        // A cut reply throws on the next read, whereas a complete one would return an empty
        // optional, so a test can tell a break from an end.
        EXPECT_THROW(reader.next(), std::runtime_error);
    }
    {
        StreamReader reader(upstream.port(), get_request("/endless"));
        ASSERT_TRUE(reader.next().has_value());
        // Sent in full, the stream would last about 20 seconds, 1,000 chunks at 20 ms. Closing
        // after the first chunk therefore leaves the server in the middle of it.
        reader.close();
    }
    EXPECT_TRUE(upstream.wait_for_reader_gone("/endless", 3s));
    EXPECT_GT(upstream.bytes_streamed("/endless"), 0u);
    // Each event is 9 bytes long, so the complete script would be 9,000 bytes; staying below that
    // shows that the server stopped early.
    EXPECT_LT(upstream.bytes_streamed("/endless"), 1000u * 9);
}

}  // namespace
}  // namespace tessary::testing
