#include "proxy/overloaded.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <string>
#include <vector>

namespace tessary::proxy {
namespace {

using virtual_model::VirtualModel;

TEST(Overloaded, MessageListsTheDetailsOrSaysNothingIsBound) {
    const struct {
        VirtualModel vm;
        std::vector<std::string> details;
        std::string message;
    } cases[] = {
        {VirtualModel::Sonnet,
         {"- Alpha: RateLimited", "- Beta: Disabled"},
         "All subscriptions for model-sonnet are unavailable.\nDetails:\n- Alpha: RateLimited\n- Beta: Disabled"},
        {VirtualModel::Opus, {"- Solo: AuthFailed"},
         "All subscriptions for model-opus are unavailable.\nDetails:\n- Solo: AuthFailed"},
        {VirtualModel::Fallback, {}, "All subscriptions for model-fallback are unavailable.\nDetails:\n未绑定任何订阅"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(overloaded_message(c.vm, c.details), c.message);
    }
}

TEST(Overloaded, ResponseIs503WithTheAnthropicEnvelope) {
    const std::vector<std::string> details = {"- Alpha: QuotaExhausted"};
    const http::Response r = overloaded_response(VirtualModel::Haiku, details);
    EXPECT_EQ(r.status, 503u);
    EXPECT_EQ(r.headers.get("content-type"), "application/json");
    EXPECT_EQ(boost::json::parse(r.body),
              boost::json::parse(R"({"error":{"message":"All subscriptions for model-haiku are unavailable.\n)"
                                 R"(Details:\n- Alpha: QuotaExhausted","type":"overloaded_error"},"type":"error"})"));

    const http::Response none = overloaded_response(VirtualModel::Opus);
    EXPECT_EQ(boost::json::parse(none.body).at("error").at("message"),
              "All subscriptions for model-opus are unavailable.\nDetails:\n未绑定任何订阅");
}

}  // namespace
}  // namespace tessary::proxy
