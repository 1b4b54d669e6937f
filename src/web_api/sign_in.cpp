/*
 * Reports who the caller is, checks a management token, ends sessions and controls the showing of
 * the bootstrap token. The session and token checks answer through one record, so the client reads
 * the same shape in either case. Signing in and signing out build their cookie with the same
 * function, which keeps its attributes equal.
 */
#include "web_api/sign_in.hpp"

#include "core/error.hpp"
#include "core/ids.hpp"
#include "http/extract.hpp"
#include "web_api/access.hpp"

#include <boost/json/object.hpp>

namespace tessary::web_api {
namespace {

namespace json = boost::json;

boost::json::value optional_text(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    return json::string(*text);
}

}  // namespace

http::Response session_info(const std::optional<app::AdminPrincipal>& principal) {
    json::object info;
    info["authenticated"] = principal.has_value();
    // An absent principal gives "none" here and null for the id and role, so the record has the
    // same four members in both cases.
    info["mode"] = principal ? principal->mode : "none";
    info["user_id"] = principal ? optional_text(principal->user_id) : nullptr;
    info["user_role"] = principal ? optional_text(principal->user_role) : nullptr;
    return http::Response::json_record(http::status::ok, info);
}

// An empty id gives the removal form, with an empty value and Max-Age=0. Browsers replace a cookie
// only when its name and path match, so both forms must keep the same Path.
std::string session_cookie_header(const std::string& session_id, bool secure) {
    std::string cookie(session_cookie_name);
    cookie += '=';
    cookie += session_id;
    cookie += "; Path=/; HttpOnly; SameSite=Lax";
    if (session_id.empty()) cookie += "; Max-Age=0";
    if (secure) cookie += "; Secure";
    return cookie;
}

http::Handler get_session(app::AppState state) {
    return [state = std::move(state)](http::Request& request) -> boost::asio::awaitable<http::Response> {
        co_return session_info(resolve_principal(state, request.headers));
    };
}

// A token sign-in creates no session: the client presents the token again on
// every management request.
http::Handler check_token(app::AppState state) {
    return [state = std::move(state)](http::Request& request) -> boost::asio::awaitable<http::Response> {
        const auto token = http::json_record(request, [](const core::json::Record& r) {
            return r.require<std::string>("token");
        });
        const auto settings = state.settings->snapshot();
        // The empty test matters: without it, an empty token from the client would equal an empty
        // stored one. Both tests use one snapshot, so they see the same token.
        if (settings->auth_token.empty() || !core::same_secret(token, settings->auth_token)) {
            throw core::AppError::bad_request("invalid management token");
        }
        co_return session_info(app::AdminPrincipal{.user_id = std::nullopt, .user_role = std::nullopt, .mode = "token"});
    };
}

http::Handler sign_out(app::AppState state) {
    return [state = std::move(state)](http::Request& request) -> boost::asio::awaitable<http::Response> {
        // Without a cookie there is no session to remove, but the clearing cookie is still sent,
        // so a repeated sign-out gets the same answer.
        if (const auto id = session_cookie(request.headers)) state.admin_sessions->remove(*id);
        auto response = http::Response::empty(http::status::no_content);
        response.headers.add("set-cookie", session_cookie_header("", is_https_request(request.headers)));
        co_return response;
    };
}

http::Handler get_bootstrap_token(app::AppState state) {
    return [state = std::move(state)](http::Request&) -> boost::asio::awaitable<http::Response> {
        // One snapshot supplies both the flag and the token, so a change between the two reads
        // can't mix old and new. When nothing is pending, the token member is left out.
        const auto settings = state.settings->snapshot();
        json::object info;
        info["pending"] = settings->bootstrap_token_pending;
        if (settings->bootstrap_token_pending) info["token"] = settings->auth_token;
        co_return http::Response::json_record(http::status::ok, info);
    };
}

http::Handler ack_bootstrap_token(app::AppState state) {
    return [state = std::move(state)](http::Request&) -> boost::asio::awaitable<http::Response> {
        // Returns true only when it changed the flag, so a second acknowledgement reports no
        // change and still gets 204. The flag is tested on the settings being updated, not on an
        // earlier snapshot.
        auto end_disclosure = [](settings::Settings& s) {
            if (!s.bootstrap_token_pending) return false;
            s.bootstrap_token_pending = false;
            return true;
        };
        co_await state.settings->update_if(end_disclosure);
        co_return http::Response::empty(http::status::no_content);
    };
}

}  // namespace tessary::web_api
