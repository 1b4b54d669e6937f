#include "proxy/middleware.hpp"

#include "core/ids.hpp"
#include "http/errors.hpp"
#include "proxy/messages.hpp"

namespace tessary::proxy {
namespace {

void set_cors_headers(http::Response& response, const settings::Settings& s) {
    if (http::is_valid_header_value(s.cors_allow_origin)) {
        response.headers.set("access-control-allow-origin", s.cors_allow_origin);
    }
    response.headers.set("access-control-allow-methods", "GET, POST, OPTIONS");
    response.headers.set("access-control-allow-headers", "*");
    response.headers.set("access-control-max-age", "86400");
    response.headers.set("access-control-expose-headers", "*");
}

}  // namespace

std::optional<std::string_view> presented_token(const http::Headers& headers) {
    if (const auto key = headers.get("x-api-key"); key && !key->empty() && http::is_visible_ascii(*key)) return key;
    static constexpr std::string_view scheme = "Bearer ";
    if (const auto auth = headers.get("authorization"); auth && http::is_visible_ascii(*auth) && auth->starts_with(scheme)) {
        const auto token = auth->substr(scheme.size());
        if (!token.empty()) return token;
    }
    return std::nullopt;
}

http::Middleware proxy_token_guard(std::shared_ptr<settings::SettingsStore> settings) {
    return [settings](http::Request& request, const http::Handler& next) -> boost::asio::awaitable<http::Response> {
        if (request.method == http::Method::Options || request.path() == "/health") co_return co_await next(request);
        const auto snapshot = settings->snapshot();
        if (!snapshot->auth_enabled) co_return co_await next(request);
        const auto token = presented_token(request.headers);
        if (token && core::same_secret(*token, snapshot->auth_token)) co_return co_await next(request);
        co_return http::anthropic_error_response(http::status::unauthorized, "authentication_error",
                                                 std::string(messages::missing_token));
    };
}

http::Middleware proxy_cors(std::shared_ptr<settings::SettingsStore> settings) {
    return [settings](http::Request& request, const http::Handler& next) -> boost::asio::awaitable<http::Response> {
        const auto snapshot = settings->snapshot();
        http::Response response;
        if (request.method == http::Method::Options) {
            response = http::Response::empty(http::status::no_content);
        } else {
            response = co_await next(request);
        }
        if (snapshot->cors_enabled) set_cors_headers(response, *snapshot);
        co_return response;
    };
}

}  // namespace tessary::proxy
