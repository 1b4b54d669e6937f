// The texts of the proxy path that clients and operators read: error
// messages, request-log errors and event summaries.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tessary::proxy::messages {

// 401 of the proxy token check.
inline constexpr std::string_view missing_token =
    "missing or invalid tessary token. set ANTHROPIC_API_KEY=<token> or Authorization: Bearer <token>";

// 400 of the request intake.
inline constexpr std::string_view json_parse_failed = "JSON 解析失败: ";
inline constexpr std::string_view missing_model = "缺少 model 字段";

// 503 when no subscription of a virtual model can be tried.
inline std::string overloaded_head(std::string_view virtual_model) {
    return fmt::format("All subscriptions for {} are unavailable.\nDetails:\n", virtual_model);
}
inline constexpr std::string_view nothing_bound = "未绑定任何订阅";

// Request-log errors of one attempt.
inline std::string http_status_error(unsigned status) { return fmt::format("HTTP {}", status); }
inline std::string network_error(std::string_view cause) { return fmt::format("网络错误: {}", cause); }
inline std::string stream_broken(std::string_view cause) { return fmt::format("流式中断: {}", cause); }

// Attempt errors of a ChatGPT subscription.
inline constexpr std::string_view refresh_token_revoked = "refresh_token 已失效, 需要重新登录 ChatGPT";
inline std::string oauth_refresh_failed(std::string_view cause) { return fmt::format("OAuth 刷新失败: {}", cause); }
inline std::string body_translation_failed(std::string_view cause) { return fmt::format("body 翻译失败: {}", cause); }
inline std::string body_serialization_failed(std::string_view cause) {
    return fmt::format("body 序列化失败: {}", cause);
}
inline constexpr std::string_view stream_ended_early = "上游流在 response.completed 之前结束";

// Event summaries: "<virtual model> · <subscription> · <model sent upstream>",
// then " (SSE)" for a relayed stream or " <error>" for a failure.
inline std::string attempt_summary(std::string_view virtual_model, std::string_view display_name,
                                   std::string_view real_model) {
    return fmt::format("{} · {} · {}", virtual_model, display_name, real_model);
}
inline constexpr std::string_view streamed_suffix = " (SSE)";
// A failed ChatGPT attempt: "<virtual model> · <subscription> · OAuth · <error>".
inline std::string oauth_failure_summary(std::string_view virtual_model, std::string_view display_name,
                                         std::string_view error) {
    return fmt::format("{} · {} · OAuth · {}", virtual_model, display_name, error);
}
inline std::string all_candidates_failed(std::string_view virtual_model) {
    return fmt::format("虚拟模型 {} 全部候选不可用", virtual_model);
}

}  // namespace tessary::proxy::messages
