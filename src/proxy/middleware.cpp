/*
 * Decides which requests reach the proxy routes and adds the CORS headers to what comes back. The
 * body policy and the token guard both ask token_admits, so the same settings and headers get the
 * same verdict before the body is read and before the route runs. The CORS layer wraps the call to
 * the next handler, so refusals returned from inside it carry the headers too.
 */
#include "proxy/middleware.hpp"

#include "core/ids.hpp"
#include "http/errors.hpp"
#include "proxy/messages.hpp"

namespace tessary::proxy {
namespace {

// An origin that is not a valid header value is left out, while the other four headers are still
// set.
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

// The view points into `headers` and is valid only while they are unchanged. An empty or
// non-visible `x-api-key` falls through to `authorization`, but a usable one wins even if it is
// the wrong token.
std::optional<std::string_view> presented_token(const http::Headers& headers) {
    if (const auto key = headers.get("x-api-key"); key && !key->empty() && http::is_visible_ascii(*key)) return key;
    static constexpr std::string_view scheme = "Bearer ";
    if (const auto auth = headers.get("authorization"); auth && http::is_visible_ascii(*auth) && auth->starts_with(scheme)) {
        const auto token = auth->substr(scheme.size());
        if (!token.empty()) return token;
    }
    return std::nullopt;
}

bool token_admits(const settings::Settings& settings, const http::Headers& headers) {
    if (!settings.auth_enabled) return true;
    const auto token = presented_token(headers);
    return token && core::same_secret(*token, settings.auth_token);
}

http::BodyPolicy proxy_body_policy(const settings::Settings& settings, const http::Headers& headers) {
    static const auto too_large = std::make_shared<const http::Response>(http::anthropic_error_response(
        http::status::payload_too_large, "request_too_large", "Request exceeds the maximum allowed number of bytes."));
    // The null answer goes with a body that is not read; the refusal itself comes from
    // proxy_token_guard.
    if (!token_admits(settings, headers)) return {.limit = 0, .read_body = false, .too_large = nullptr};
    return {.limit = proxy_body_limit, .read_body = true, .too_large = too_large};
}

http::Middleware proxy_token_guard(std::shared_ptr<settings::SettingsStore> settings) {
    return [settings](http::Request& request, const http::Handler& next) -> boost::asio::awaitable<http::Response> {
        // Browsers send preflight requests without credentials, so OPTIONS must pass without a
        // token.
        if (request.method == http::Method::Options || request.path() == "/health") co_return co_await next(request);
        if (token_admits(*settings->snapshot(), request.headers)) co_return co_await next(request);
        co_return http::anthropic_error_response(http::status::unauthorized, "authentication_error",
                                                 std::string(messages::missing_token));
    };
}

http::Middleware proxy_cors(std::shared_ptr<settings::SettingsStore> settings) {
    return [settings](http::Request& request, const http::Handler& next) -> boost::asio::awaitable<http::Response> {
        // Taken before the handler runs and kept across the await, so a settings change meanwhile
        // does not affect this response.
        const auto snapshot = settings->snapshot();
        http::Response response;
        // OPTIONS is answered here with 204 and never reaches `next`, even when CORS is disabled;
        // then it just lacks the headers.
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
