#include "proxy/handler.hpp"

#include <gtest/gtest.h>

namespace tessary::proxy {
namespace {

std::variant<MessagesRequest, http::Response> intake(std::string body) {
    http::Request request;
    request.method = http::Method::Post;
    request.target = "/v1/messages?beta=true";
    request.headers.add("anthropic-beta", "interleaved-thinking-2025-05-14");
    request.body = std::move(body);
    return read_messages_request(request);
}

TEST(MessagesIntake, RefusesWhatIsNotAModelRequest) {
    struct Case {
        std::string body;
        std::string message_prefix;
    };
    const std::vector<Case> cases = {
        {"{\"model\":", "JSON 解析失败: "},
        {"", "JSON 解析失败: "},
        {"[1,2]", "缺少 model 字段"},
        {"{\"model\":5}", "缺少 model 字段"},
        {"{\"messages\":[]}", "缺少 model 字段"},
        {"{\"model\":null}", "缺少 model 字段"},
    };
    for (const auto& c : cases) {
        const auto result = intake(c.body);
        ASSERT_TRUE(std::holds_alternative<http::Response>(result)) << c.body;
        const auto& res = std::get<http::Response>(result);
        EXPECT_EQ(res.status, 400u) << c.body;
        EXPECT_NE(res.body.find("\"type\":\"invalid_request_error\""), std::string::npos) << res.body;
        EXPECT_NE(res.body.find("\"message\":\"" + c.message_prefix), std::string::npos) << res.body;
    }
}

TEST(MessagesIntake, AcceptsWhateverElseTheClientSends) {
    struct Case {
        std::string body;
        std::string model;
        bool stream;
    };
    const std::vector<Case> cases = {
        {R"({"model":"claude-opus-4","stream":true,"messages":[{"role":"system","content":"x"}]})", "claude-opus-4", true},
        {R"({"model":"","stream":false})", "", false},
        {R"({"model":"m","stream":"true"})", "m", false},
        {R"({"model":"m","stream":1})", "m", false},
        {R"({"model":"m"})", "m", false},
    };
    for (const auto& c : cases) {
        const auto result = intake(c.body);
        ASSERT_TRUE(std::holds_alternative<MessagesRequest>(result)) << c.body;
        const auto& accepted = std::get<MessagesRequest>(result);
        EXPECT_EQ(accepted.model, c.model) << c.body;
        EXPECT_EQ(accepted.stream, c.stream) << c.body;
        EXPECT_EQ(accepted.headers.get("anthropic-beta"), "interleaved-thinking-2025-05-14");
        EXPECT_TRUE(accepted.body.is_object());
        // Still in the request's own arena, not copied out of it.
        EXPECT_TRUE(accepted.body.storage().is_shared()) << c.body;
    }
}

}  // namespace
}  // namespace tessary::proxy
