#include "web_api/access.hpp"

#include "core/ids.hpp"
#include "core/text.hpp"
#include "proxy/middleware.hpp"

namespace tessary::web_api {
namespace {

std::optional<std::string_view> first_of(const http::Headers& headers, std::string_view name,
                                         std::string_view fallback_name) {
    if (auto value = read_header(headers, name)) return value;
    return read_header(headers, fallback_name);
}

std::optional<app::AdminPrincipal> platform_principal(const http::Headers& headers) {
    const auto mode = read_header(headers, "x-tessary-session-mode");
    if (!mode || !http::iequals(*mode, "lazycat")) return std::nullopt;
    const auto user_id = first_of(headers, "x-hc-user-id", "safe_uid");
    if (!user_id) return std::nullopt;
    app::AdminPrincipal principal{.user_id = std::string(*user_id), .user_role = std::nullopt, .mode = "lazycat"};
    if (const auto role = first_of(headers, "x-hc-user-role", "safe_user_groups")) principal.user_role = *role;
    return principal;
}

std::optional<app::AdminPrincipal> token_principal(const app::AppState& state, const http::Headers& headers) {
    const auto token = proxy::presented_token(headers);
    if (!token) return std::nullopt;
    const auto settings = state.settings->snapshot();
    // With no token configured nobody gets in this way.
    if (settings->auth_token.empty() || !core::same_secret(*token, settings->auth_token)) return std::nullopt;
    return app::AdminPrincipal{.user_id = std::nullopt, .user_role = std::nullopt, .mode = "token"};
}

http::Response unauthorized() {
    return http::Response::json_text(
        http::status::unauthorized,
        R"({"error":{"code":"unauthorized","message":"missing explicit lazycat session or management token"}})");
}

}  // namespace

std::optional<std::string_view> read_header(const http::Headers& headers, std::string_view name) {
    const auto value = headers.get(name);
    if (!value || !http::is_visible_ascii(*value)) return std::nullopt;
    const auto trimmed = core::trim(*value);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

std::optional<std::string_view> session_cookie(const http::Headers& headers) {
    const auto cookie = headers.get("cookie");
    if (!cookie || !http::is_visible_ascii(*cookie)) return std::nullopt;
    std::string_view rest = *cookie;
    while (!rest.empty()) {
        const auto semicolon = rest.find(';');
        const auto piece = core::trim(rest.substr(0, semicolon));
        rest = semicolon == std::string_view::npos ? std::string_view{} : rest.substr(semicolon + 1);
        const auto equals = piece.find('=');
        if (equals == std::string_view::npos) continue;
        if (piece.substr(0, equals) == session_cookie_name) return piece.substr(equals + 1);
    }
    return std::nullopt;
}

std::optional<app::AdminPrincipal> resolve_principal(const app::AppState& state, const http::Headers& headers) {
    if (state.platform_headers_trusted) {
        if (auto principal = platform_principal(headers)) return principal;
    }
    if (const auto id = session_cookie(headers)) {
        if (auto principal = state.admin_sessions->find(*id)) return principal;
    }
    return token_principal(state, headers);
}

http::Middleware require_admin(app::AppState state) {
    return [state = std::move(state)](http::Request& request,
                                      const http::Handler& next) -> boost::asio::awaitable<http::Response> {
        if (request.method == http::Method::Options || resolve_principal(state, request.headers)) {
            co_return co_await next(request);
        }
        co_return unauthorized();
    };
}

bool is_https_request(const http::Headers& headers) {
    const auto proto = first_of(headers, "x-forwarded-proto", "x-scheme");
    return proto && http::iequals(*proto, "https");
}

std::string external_base_url(const http::Headers& headers, std::uint16_t default_port) {
    const auto scheme = read_header(headers, "x-forwarded-proto");
    std::string url(scheme ? *scheme : "http");
    url += "://";
    if (const auto host = first_of(headers, "x-forwarded-host", "host")) {
        url += *host;
    } else {
        url += "127.0.0.1:" + std::to_string(default_port);
    }
    return url;
}

}  // namespace tessary::web_api
