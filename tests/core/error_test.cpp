#include "core/error.hpp"
#include "core/json.hpp"

#include <gtest/gtest.h>

namespace tessary::core {
namespace {

TEST(AppError, EachVariantHasItsCodeStatusAndMessage) {
    struct Case {
        AppError error;
        std::string_view code;
        unsigned status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {AppError::database("locked"), "database", 500, "sqlite 错误: locked"},
        {AppError::io("denied"), "io", 500, "IO 错误: denied"},
        {AppError::yaml("bad"), "yaml", 500, "YAML 解析错误: bad"},
        {AppError::json("eof"), "json", 500, "JSON 错误: eof"},
        {AppError::network("refused"), "network", 500, "http 错误: refused"},
        {AppError::provider_not_found("p"), "provider_not_found", 404, "未找到 provider: p"},
        {AppError::endpoint_not_found("e"), "endpoint_not_found", 404, "未找到 endpoint: e"},
        {AppError::subscription_not_found("s"), "subscription_not_found", 404, "未找到订阅: s"},
        {AppError::no_healthy_subscription("model-opus"), "no_healthy_subscription", 409,
         "虚拟模型 'model-opus' 未绑定任何订阅"},
        {AppError::unknown_virtual_model("m"), "unknown_virtual_model", 400, "未知虚拟模型: m"},
        {AppError::bad_request("invalid management token"), "bad_request", 400,
         "请求内容错误: invalid management token"},
        {AppError::internal("x"), "internal", 500, "内部错误: x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.status(), c.status) << c.code;
        EXPECT_EQ(c.error.message(), c.message) << c.code;
        EXPECT_EQ(app_error_body(c.error),
                  json::record_to_string(boost::json::object{
                      {"error", boost::json::object{{"code", c.code}, {"message", c.message}}}}));
    }
}

TEST(AppError, BodyIsCodeThenMessage) {
    EXPECT_EQ(app_error_body(AppError::no_healthy_subscription("model-opus")),
              R"({"error":{"code":"no_healthy_subscription","message":"虚拟模型 'model-opus' 未绑定任何订阅"}})");
}

TEST(AppError, ConversionsKeepTheUnderlyingText) {
    const auto from = [](auto thrown) { return to_app_error(std::make_exception_ptr(thrown)); };
    const auto json_error = from(json::SyntaxError("expected value at line 1 column 1"));
    EXPECT_EQ(json_error.code(), "json");
    EXPECT_EQ(json_error.message(), "JSON 错误: expected value at line 1 column 1");
    EXPECT_EQ(from(AppError::bad_request("x")).code(), "bad_request");
    EXPECT_EQ(from(std::filesystem::filesystem_error("mkdir", std::make_error_code(std::errc::permission_denied)))
                  .code(),
              "io");
    EXPECT_EQ(from(std::logic_error("oops")).message(), "内部错误: oops");
}

TEST(AnthropicEnvelope, MembersComeOutInKeyOrder) {
    EXPECT_EQ(json::to_string(anthropic_error_body("overloaded_error", "x")),
              R"({"error":{"message":"x","type":"overloaded_error"},"type":"error"})");
}

TEST(StartFailure, PrintsTheCauseChain) {
    try {
        try {
            throw std::runtime_error("Address already in use (os error 98)");
        } catch (...) {
            std::throw_with_nested(std::runtime_error("failed to bind 0.0.0.0:8080"));
        }
    } catch (const std::exception& e) {
        EXPECT_EQ(format_start_failure(e),
                  "tessary failed to start: failed to bind 0.0.0.0:8080\n\nCaused by:\n"
                  "    Address already in use (os error 98)\n");
    }
    EXPECT_EQ(format_start_failure(std::runtime_error("plain")), "tessary failed to start: plain\n");
}

}  // namespace
}  // namespace tessary::core
