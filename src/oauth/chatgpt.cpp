/*
 * Hands out ChatGPT access tokens by subscription id and renews them when they near expiry.
 * get_access_token answers from an in-memory cache; on a miss it takes that id's async lock, looks
 * again and calls refresh, which trades the refresh token through exchange, persists a rotated one
 * and then caches the access token. The cache and the table of locks have a mutex each, neither
 * held across a co_await; the per-id lock is. Failures of the exchange travel as OAuthError
 * values, while a failed database write is logged and does not fail the refresh.
 */
#include "oauth/chatgpt.hpp"

#include "core/base64.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/version.hpp"
#include "db/pool.hpp"
#include "subscription/store.hpp"

#include <fmt/format.h>

namespace tessary::oauth {
namespace {

namespace asio = boost::asio;

const core::log::Logger log{"tessary_lib::oauth::chatgpt"};

constexpr std::string_view token_scope = "openid profile email";
constexpr std::string_view auth_claim_key = "https://api.openai.com/auth";

struct TokenAnswer {
    std::string access_token;
    std::optional<std::int64_t> expires_in;
    std::optional<std::string> id_token;
    std::optional<std::string> refresh_token;
};

TokenAnswer parse_token_answer(std::string_view body) {
    const auto value = core::json::parse_record(body);
    const core::json::Record record(value);
    return TokenAnswer{.access_token = record.require<std::string>("access_token"),
                       .expires_in = record.get<std::int64_t>("expires_in"),
                       .id_token = record.get<std::string>("id_token"),
                       .refresh_token = record.get<std::string>("refresh_token")};
}

// Lets exceptions out; decode_id_token, its caller, turns them into an OAuthError. The account id
// sits in a nested object and stays empty when that object is absent.
IdTokenClaims parse_claims(std::string_view json) {
    const auto value = core::json::parse_record(json);
    const core::json::Record record(value);
    IdTokenClaims claims{
        .exp = record.get<std::int64_t>("exp"), .email = record.get<std::string>("email"), .chatgpt_account_id = {}};
    if (const auto auth = record.get<boost::json::object>(auth_claim_key)) {
        claims.chatgpt_account_id = core::json::Record(boost::json::value(*auth)).get<std::string>("chatgpt_account_id");
    }
    return claims;
}

// When the token expires, in Unix ms: the id token's `exp`, else
// `expires_in` from now, else a short fallback.
std::int64_t expiry_of(const TokenAnswer& answer, const std::optional<IdTokenClaims>& claims, std::int64_t now) {
    // `exp` and `expires_in` are in seconds: an `exp` of 1700000000 becomes 1700000000000, and an
    // `expires_in` of 3600 adds 3,600,000 to `now`.
    if (claims && claims->exp) return *claims->exp * 1000;
    if (answer.expires_in) return now + *answer.expires_in * 1000;
    return now + fallback_lifetime_ms;
}

// An id token that is absent or cannot be decoded does not fail the refresh: without claims,
// expiry_of goes on to `expires_in`.
std::optional<IdTokenClaims> claims_of(const TokenAnswer& answer) {
    if (!answer.id_token) return std::nullopt;
    auto decoded = decode_id_token(*answer.id_token);
    if (auto* claims = std::get_if<IdTokenClaims>(&decoded)) return *claims;
    log.warn("解 id_token JWT 失败, 沿用 expires_in 推算",
             core::log::kv("e", std::get<OAuthError>(decoded).diagnostic()));
    return std::nullopt;
}

// The rotated sign-in data. An id token that names no account keeps the
// previous account id and e-mail: without them every later call fails.
subscription::OAuthMetadata rotated_metadata(const subscription::OAuthMetadata& previous,
                                             const std::optional<IdTokenClaims>& claims, std::string refresh_token,
                                             std::int64_t now) {
    subscription::OAuthMetadata next = previous;
    if (claims && claims->chatgpt_account_id && !claims->chatgpt_account_id->empty()) {
        next.account_id = *claims->chatgpt_account_id;
    }
    if (claims && claims->email) next.email = claims->email;
    next.refresh_token = std::move(refresh_token);
    next.authenticated_at = now;
    return next;
}

OAuthError refresh_failure(unsigned status, std::string_view body) {
    // These two are reported as a need to sign in again. Another status, a 500 for instance, keeps
    // its body in the error text.
    if (status == 401 || status == 403) return OAuthError::refresh_token_invalid();
    return OAuthError::upstream(fmt::format("refresh 失败: {} {} {}", status, http::reason_phrase(status), body));
}

constexpr std::string_view build_os =
#if defined(__linux__)
    "linux";
#elif defined(__APPLE__)
    "macos";
#else
    "unknown";
#endif

constexpr std::string_view build_machine =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#else
    "unknown";
#endif

}  // namespace

const std::string& codex_user_agent() {
    static const std::string agent =
        fmt::format("codex_cli_rs/{} ({}; {}) tessary/{}", core::version, build_os, build_machine, core::version);
    return agent;
}

std::string OAuthError::text() const {
    switch (kind_) {
    case Kind::UpstreamError: return "OAuth 服务返回错误: " + detail_;
    case Kind::RefreshTokenInvalid: return "Refresh Token 已失效, 需要重新登录";
    case Kind::Network: return "网络错误: " + detail_;
    case Kind::Parse: return "解析错误: " + detail_;
    }
    return detail_;
}

// For logs, where text() is worded for people. {:?} quotes and escapes, so a line break in an
// upstream body does not split the log line.
std::string OAuthError::diagnostic() const {
    switch (kind_) {
    case Kind::UpstreamError: return fmt::format("UpstreamError({:?})", detail_);
    case Kind::RefreshTokenInvalid: return "RefreshTokenInvalid";
    case Kind::Network: return fmt::format("Network({:?})", detail_);
    case Kind::Parse: return fmt::format("Parse({:?})", detail_);
    }
    return detail_;
}

std::variant<IdTokenClaims, OAuthError> decode_id_token(std::string_view jwt) {
    const auto first_dot = jwt.find('.');
    if (first_dot == std::string_view::npos) return OAuthError::parse("JWT 缺少 payload");
    auto payload = jwt.substr(first_dot + 1);
    // find gives npos when there is no second dot, and substr then takes the rest: "a.b.c" and
    // "a.b" both give "b".
    payload = payload.substr(0, payload.find('.'));
    // Unpadded only: a padded segment is as wrong as any other bad input.
    const auto bytes = payload.ends_with('=') ? std::nullopt : core::base64url_decode(payload);
    if (!bytes) return OAuthError::parse("JWT base64 解码失败: Invalid input");
    try {
        return parse_claims(*bytes);
    } catch (const std::exception& e) {
        return OAuthError::parse(e.what());
    }
}

ChatgptService::ChatgptService(const asio::any_io_executor& executor, std::shared_ptr<db::Pool> db,
                               std::shared_ptr<subscription::SubscriptionRegistry> registry,
                               std::shared_ptr<const http::HttpClient> oauth_client, ChatgptOptions options,
                               Clock now)
    : executor_(executor),
      db_(std::move(db)),
      registry_(std::move(registry)),
      client_(std::move(oauth_client)),
      options_(std::move(options)),
      now_(now ? std::move(now) : Clock(&core::now_unix_ms)) {}

std::optional<std::string> ChatgptService::cached(std::string_view id) const {
    std::shared_lock lock(cache_mutex_);
    const auto it = cache_.find(id);
    // A token counts as expired refresh_margin_ms early, so that one handed out does not run out
    // on the way. With a margin of 60,000 and an expiry at 1,000,000, say, it is served up to
    // 939,999.
    if (it == cache_.end() || now_() + refresh_margin_ms >= it->second.expires_at_ms) return std::nullopt;
    return it->second.token;
}

// Makes the lock on first use. The caller gets shared ownership because invalidate may drop the
// table's entry while someone holds or awaits the lock.
std::shared_ptr<core::AsyncMutex> ChatgptService::refresh_lock(const std::string& id) {
    std::lock_guard lock(locks_mutex_);
    auto& slot = refresh_locks_[id];
    if (!slot) slot = std::make_shared<core::AsyncMutex>(executor_);
    return slot;
}

void ChatgptService::invalidate(std::string_view id) {
    {
        std::unique_lock lock(cache_mutex_);
        if (const auto it = cache_.find(id); it != cache_.end()) cache_.erase(it);
    }
    std::lock_guard lock(locks_mutex_);
    // A refresh under way keeps the old lock alive by its own reference; later callers get a new
    // one. The two mutexes are taken one after the other, not nested, so no order between them
    // matters.
    refresh_locks_.erase(std::string(id));
}

asio::awaitable<TokenResult> ChatgptService::get_access_token(std::string id, subscription::OAuthMetadata metadata) {
    if (auto token = cached(id)) co_return std::move(*token);
    const auto mutex = refresh_lock(id);
    auto guard = co_await mutex->lock();
    // Whoever held the lock before us may have refreshed already.
    if (auto token = cached(id)) co_return std::move(*token);
    // The guard is held to the end. Ten calls that find one token expired thus make one exchange
    // if it succeeds; the nine that waited return from the second cached check. After a failure
    // the next in line tries again.
    co_return co_await refresh(id, metadata);
}

asio::awaitable<GrantResult> ChatgptService::exchange(std::string refresh_token) {
    http::ClientRequest request{.method = "POST", .url = options_.auth_url + "/oauth/token"};
    request.form = std::vector<std::pair<std::string, std::string>>{{"grant_type", "refresh_token"},
                                                                    {"refresh_token", std::move(refresh_token)},
                                                                    {"client_id", options_.client_id},
                                                                    {"scope", std::string(token_scope)}};
    auto sending = client_->send(std::move(request));
    auto sent = co_await std::move(sending);
    if (!sent.ok()) co_return OAuthError::network(sent.error.message);
    const auto body = co_await sent.response->body.read_all();
    // Checked before the body is used: one that broke off would otherwise be taken for the whole
    // answer.
    if (const auto& error = sent.response->body.error()) co_return OAuthError::network(error->message);
    const auto status = sent.response->status;
    if (!http::is_2xx(status)) co_return refresh_failure(status, body);

    TokenAnswer answer;
    try {
        answer = parse_token_answer(body);
    } catch (const std::exception& e) {
        co_return OAuthError::network(e.what());
    }
    TokenGrant grant;
    // Claims and expiry are read from `answer` before its strings are moved out.
    grant.claims = claims_of(answer);
    grant.expires_at_ms = expiry_of(answer, grant.claims, now_());
    grant.access_token = std::move(answer.access_token);
    grant.refresh_token = std::move(answer.refresh_token);
    co_return grant;
}

void ChatgptService::remember(std::string_view id, const TokenGrant& grant) {
    std::unique_lock lock(cache_mutex_);
    cache_.insert_or_assign(std::string(id), CachedToken{grant.access_token, grant.expires_at_ms});
}

// The hold carries the lock along with its guard, so it outlasts an invalidate. While it is held,
// get_access_token still answers from the cache; only callers that need this same lock wait.
asio::awaitable<ChatgptService::RefreshHold> ChatgptService::hold_refreshes(std::string id) {
    auto mutex = refresh_lock(id);
    auto locking = mutex->lock();
    auto guard = co_await std::move(locking);
    co_return RefreshHold{std::move(mutex), std::move(guard)};
}

// Runs under the lock of `id`, taken by get_access_token; without it two refreshes could spend the
// same refresh token.
asio::awaitable<TokenResult> ChatgptService::refresh(const std::string& id,
                                                     const subscription::OAuthMetadata& metadata) {
    log.info("refreshing ChatGPT access_token", core::log::kv("sub_id", id));
    auto exchanging = exchange(metadata.refresh_token);
    auto result = co_await std::move(exchanging);
    if (auto* error = std::get_if<OAuthError>(&result)) co_return std::move(*error);
    auto& grant = std::get<TokenGrant>(result);
    // The answer may leave the refresh token out or repeat the old one; only a different one is
    // written.
    if (grant.refresh_token && *grant.refresh_token != metadata.refresh_token) {
        log.info("refresh_token rotated, persisting", core::log::kv("sub_id", id));
        auto next = rotated_metadata(metadata, grant.claims, *grant.refresh_token, now_());
        // Comes before the access token is cached, so whoever finds that one in the cache arrives
        // after the attempt to store the new refresh token.
        co_await persist_rotation(id, std::move(next));
    }
    remember(id, grant);
    co_return std::move(grant.access_token);
}

// A failed write is logged; the new token stays in memory either way, so the
// next refresh sends it.
asio::awaitable<void> ChatgptService::persist_rotation(const std::string& id, subscription::OAuthMetadata metadata) {
    const auto now = now_();
    try {
        // The lambda borrows from this frame, which stays alive until the co_await ends.
        // `metadata` is not moved from here, as the registry still needs it.
        co_await db_->run([&](SQLite::Database& db) { subscription::set_oauth_data(db, id, metadata, now); });
    } catch (const std::exception& e) {
        log.warn("落盘新 refresh_token 失败", core::log::kv("sub_id", id), core::log::kv("error", e.what()));
    }
    // Nothing is updated when the registry has no such id. The move comes last, after the database
    // write has used `metadata`.
    if (const auto record = registry_->get(id)) {
        record->write([&](subscription::Subscription& s) { s.oauth_metadata = std::move(metadata); });
    }
}

}  // namespace tessary::oauth
