/*
 * Runs an authorization-code sign-in over two requests. The start handler stores the return path
 * under a new state value and redirects the browser to the provider. The callback takes that state
 * back, trades the code for an access token, reads the user info with it and stores the resulting
 * principal as a session, whose id goes out in a cookie. Failed provider calls surface as network
 * errors, while a bad callback query is a bad request.
 */
#include "web_api/oidc.hpp"

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "http/client.hpp"
#include "http/extract.hpp"
#include "http/percent.hpp"
#include "web_api/access.hpp"
#include "web_api/sign_in.hpp"

#include <boost/json/value.hpp>

#include <array>

namespace tessary::web_api {
namespace {

namespace json = boost::json;

const core::log::Logger log{"tessary_lib::web_api::oidc"};

// The redirect URI is built with this port when the request names no host,
// whatever port the service listens on.
constexpr std::uint16_t redirect_default_port = 8080;
constexpr std::string_view callback_path = "/auth/oidc.callback";
constexpr std::string_view scope = "openid profile email groups offline_access";
constexpr std::string_view default_return_path = "/virtual-models";

// Both halves of the sign-in call this. The token request must repeat the redirect URI of the
// authorization request, so both browser requests have to arrive under the same external address.
std::string redirect_uri(const http::Headers& headers) {
    return external_base_url(headers, redirect_default_port) + std::string(callback_path);
}

// Takes the first name whose value isn't blank, so a first variable holding only spaces falls
// through to the second. Trimming serves the test alone; the value is returned with its spaces.
std::string read_variable(const app::Environment& env, std::string_view first, std::string_view second) {
    for (const auto name : {first, second}) {
        if (auto value = env.get(name); value && !core::trim(*value).empty()) return std::move(*value);
    }
    throw core::AppError::internal("missing OIDC env: " + std::string(first) + " / " + std::string(second));
}

http::Response see_other(std::string location) {
    auto response = http::Response::empty(303);
    response.headers.add("location", std::move(location));
    return response;
}

// Each value is encoded as a component, so a `&` or `=` inside it can't start a new parameter. The
// `?` is appended here, so auth_uri has to come without a query of its own.
std::string authorization_url(const OidcConfig& config, const std::string& redirect, const std::string& state) {
    using http::percent_encode_component;
    return config.auth_uri + "?response_type=code&client_id=" + percent_encode_component(config.client_id) +
           "&redirect_uri=" + percent_encode_component(redirect) + "&scope=" + percent_encode_component(scope) +
           "&state=" + percent_encode_component(state);
}

// One provider call: an error status, a transport failure or a body that is
// not a JSON record is a network error. The provider's body is never shown.
boost::asio::awaitable<json::value> provider_record(const http::HttpClient& client, http::ClientRequest request,
                                                    std::string_view what) {
    auto sent = co_await client.send(std::move(request));
    if (!sent.ok()) {
        throw core::AppError::network(std::string(what) + " failed: " + sent.error.message);
    }
    // Only 4xx and 5xx fail here; other statuses go on to the body checks below.
    if (sent.response->status >= 400 && sent.response->status <= 599) {
        throw core::AppError::network(std::string(what) + " failed: status " + std::to_string(sent.response->status));
    }
    const auto body = co_await sent.response->body.read_all();
    // A transfer that breaks off is reported through error(), so it is tested after the read and
    // before parsing. Otherwise a cut-off body would be reported as an unexpected one.
    if (const auto& error = sent.response->body.error()) {
        throw core::AppError::network(std::string(what) + " failed: " + error->message);
    }
    // The catch replaces the parser's own message, which might quote the body, and also receives
    // the RecordError thrown for JSON that is not an object.
    try {
        auto value = core::json::parse_record(body);
        if (!value.is_object()) throw core::json::RecordError("not an object");
        co_return value;
    } catch (const std::exception&) {
        throw core::AppError::network(std::string(what) + " answered an unexpected body");
    }
}

// The code and redirect are taken by value, so they live in this coroutine's frame across the
// suspension. The client and config are references and must outlive the await, as they do in
// oidc_callback.
boost::asio::awaitable<std::string> exchange_code(const http::HttpClient& client, const OidcConfig& config,
                                                  std::string code, std::string redirect) {
    http::ClientRequest request{.method = "POST", .url = config.token_uri};
    // The client identifies itself in this header, so the form below carries neither its id nor
    // its secret.
    request.headers.add("authorization", http::basic_auth(config.client_id, config.client_secret));
    request.form = std::vector<std::pair<std::string, std::string>>{
        {"grant_type", "authorization_code"}, {"code", std::move(code)}, {"redirect_uri", std::move(redirect)}};
    const auto answer = co_await provider_record(client, std::move(request), "oidc token request");
    try {
        // A missing or mistyped access_token is the provider's failure, not the browser's, so the
        // RecordError becomes a network error.
        co_return core::json::Record(answer).require<std::string>("access_token");
    } catch (const core::json::RecordError&) {
        throw core::AppError::network("oidc token request answered an unexpected body");
    }
}

boost::asio::awaitable<json::value> fetch_userinfo(const http::HttpClient& client, const OidcConfig& config,
                                                   const std::string& access_token) {
    http::ClientRequest request{.method = "GET", .url = config.userinfo_uri};
    request.headers.add("authorization", http::bearer_auth(access_token));
    co_return co_await provider_record(client, std::move(request), "oidc userinfo request");
}

// Accepts an array of groups or one bare string. The match is exact and the first one in the
// provider's order wins: ["staff", "NORMAL", "ADMIN"] gives NORMAL. Elements that are not strings
// are skipped, and no match leaves the role unset without failing the sign-in.
std::optional<std::string> role_from_groups(const json::value* groups) {
    const auto role_of = [](const json::value& v) -> std::optional<std::string> {
        if (v.is_string() && (v.get_string() == "ADMIN" || v.get_string() == "NORMAL")) {
            return std::string(v.get_string());
        }
        return std::nullopt;
    };
    if (!groups) return std::nullopt;
    if (groups->is_array()) {
        for (const auto& group : groups->get_array()) {
            if (auto role = role_of(group)) return role;
        }
        return std::nullopt;
    }
    return role_of(*groups);
}

// The callback's query; a missing code or state is a bad request.
struct CallbackInput {
    std::string code;
    std::string state;
};

CallbackInput read_callback_query(const http::Query& query) {
    // Tested first, because a provider's error answer normally has no code and would otherwise be
    // reported as a missing code.
    if (const auto error = query.get("error")) {
        throw core::AppError::bad_request("oidc authorization failed: " + std::string(*error) + " " +
                                          std::string(query.get("error_description").value_or("")));
    }
    const auto code = query.get("code");
    if (!code) throw core::AppError::bad_request("oidc callback missing code");
    const auto state = query.get("state");
    if (!state) throw core::AppError::bad_request("oidc callback missing state");
    return {std::string(*code), std::string(*state)};
}

}  // namespace

OidcConfig read_oidc_config(const app::Environment& env) {
    OidcConfig config;
    config.client_id = read_variable(env, "OIDC_CLIENT_ID", "LAZYCAT_AUTH_OIDC_CLIENT_ID");
    config.client_secret = read_variable(env, "OIDC_CLIENT_SECRET", "LAZYCAT_AUTH_OIDC_CLIENT_SECRET");
    config.auth_uri = read_variable(env, "OIDC_AUTH_URI", "LAZYCAT_AUTH_OIDC_AUTH_URI");
    config.token_uri = read_variable(env, "OIDC_TOKEN_URI", "LAZYCAT_AUTH_OIDC_TOKEN_URI");
    config.userinfo_uri = read_variable(env, "OIDC_USERINFO_URI", "LAZYCAT_AUTH_OIDC_USERINFO_URI");
    return config;
}

std::string choose_return_path(std::optional<std::string_view> next) {
    // Browsers read `//host/path` as an address on another host, so the leading slash alone is not
    // enough. `/logs` is kept; `logs` and `//host/logs` give the default.
    if (next && next->starts_with('/') && (*next == "/" || !next->starts_with("//"))) return std::string(*next);
    return std::string(default_return_path);
}

app::AdminPrincipal principal_from_userinfo(const json::value& userinfo) {
    const core::json::Record record(userinfo);
    app::AdminPrincipal principal{.user_id = std::nullopt, .user_role = std::nullopt, .mode = "lazycat"};
    // The order is the preference: with an email and a sub but no preferred_username, the email
    // becomes the user id.
    for (const auto key : {"preferred_username", "email", "name", "sub"}) {
        if (auto value = record.get_nullable<std::string>(key)) {
            principal.user_id = std::move(value);
            break;
        }
    }
    if (!principal.user_id) throw core::AppError::bad_request("oidc userinfo missing user id");
    // get_object needs an object, which provider_record has already made sure of for the callback.
    principal.user_role = role_from_groups(userinfo.get_object().if_contains("groups"));
    return principal;
}

http::Handler oidc_start(app::AppState state) {
    return [state = std::move(state)](http::Request& request) -> boost::asio::awaitable<http::Response> {
        const auto query = http::query(request);
        // Read before the state is created, so a missing variable fails without leaving an unused
        // entry in oidc_states.
        const auto config = read_oidc_config(state.environment);
        auto oidc_state = state.oidc_states->create(choose_return_path(query.get("next")));
        co_return see_other(authorization_url(config, redirect_uri(request.headers), oidc_state));
    };
}

http::Handler oidc_callback(app::AppState state) {
    return [state = std::move(state)](http::Request& request) -> boost::asio::awaitable<http::Response> {
        auto input = read_callback_query(http::query(request));
        // Consumed now, whatever happens next: a state is good for one try.
        const auto return_path = state.oidc_states->take(input.state);
        if (!return_path) throw core::AppError::bad_request("oidc callback state expired");
        const auto config = read_oidc_config(state.environment);
        const auto& client = *state.http.upstream;

        // Named, not temporaries of the co_await (GCC 12).
        auto redirect = redirect_uri(request.headers);
        auto access_token = co_await exchange_code(client, config, std::move(input.code), std::move(redirect));
        const auto userinfo = co_await fetch_userinfo(client, config, access_token);
        // The lambda confines the try to this one conversion. A RecordError becomes a network
        // error, while the bad request for a missing user id passes through unchanged.
        auto principal = [&] {
            try {
                return principal_from_userinfo(userinfo);
            } catch (const core::json::RecordError&) {
                throw core::AppError::network("oidc userinfo request answered an unexpected body");
            }
        }();
        // Has to come before the principal is moved into the session store below.
        log.info("admin signed in", core::log::kv("user_id", principal.user_id.value_or("")),
                 core::log::kv("mode", principal.mode));
        const auto session_id = state.admin_sessions->create(std::move(principal));

        // The return path is encoded as one value, so a query string of its own stays inside
        // `next`.
        auto response = see_other("/auth/lazycat/complete?next=" + http::percent_encode_component(*return_path));
        // Secure is set only for an HTTPS request, since browsers don't send such a cookie back
        // over plain HTTP.
        response.headers.add("set-cookie", session_cookie_header(session_id, is_https_request(request.headers)));
        co_return response;
    };
}

}  // namespace tessary::web_api
