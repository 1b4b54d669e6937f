// ChatGPT access tokens: cached per subscription, refreshed from the
// long-lived refresh token shortly before they expire (one refresh per
// subscription at a time), with refresh-token rotation persisted. Tokens never
// leave this module except to the caller that sends them upstream.
#pragma once

#include "core/async_mutex.hpp"
#include "core/text.hpp"
#include "http/client.hpp"
#include "subscription/record.hpp"
#include "subscription/registry.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

namespace tessary::db {
class Pool;
}

namespace tessary::oauth {

inline constexpr std::string_view codex_client_version = "1.8.2";
inline constexpr std::string_view codex_originator = "codex_cli_rs";
inline constexpr std::int64_t refresh_margin_ms = 60'000;
inline constexpr std::int64_t fallback_lifetime_ms = 240'000;

// "codex_cli_rs/1.8.2 (linux; x86_64) tessary/1.8.2", with the build's OS and machine.
const std::string& codex_user_agent();

class OAuthError {
public:
    enum class Kind { UpstreamError, RefreshTokenInvalid, Network, Parse };

    OAuthError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    static OAuthError upstream(std::string text) { return {Kind::UpstreamError, std::move(text)}; }
    static OAuthError refresh_token_invalid() { return {Kind::RefreshTokenInvalid, {}}; }
    static OAuthError network(std::string text) { return {Kind::Network, std::move(text)}; }
    static OAuthError parse(std::string text) { return {Kind::Parse, std::move(text)}; }

    Kind kind() const { return kind_; }
    // What an operator is shown: "网络错误: ..." and so on.
    std::string text() const;
    // Variant name and message, for log lines: Parse("JWT 缺少 payload").
    std::string diagnostic() const;

private:
    Kind kind_;
    std::string detail_;
};

using TokenResult = std::variant<std::string, OAuthError>;

// Deployment constants, overridable for tests and other deployments.
struct ChatgptOptions {
    std::string auth_url = "https://auth.openai.com";  // TESSARY_CHATGPT_AUTH_URL
    std::string backend_url = "https://chatgpt.com";   // TESSARY_CHATGPT_BACKEND_URL
    // The Codex CLI's public OAuth client id (not a secret); TESSARY_CHATGPT_CLIENT_ID.
    std::string client_id = "app_EMoamEEZ73f0CkXaXp7hrann";
};

// What the id token tells about the account; every member optional.
struct IdTokenClaims {
    std::optional<std::int64_t> exp;  // seconds since the epoch
    std::optional<std::string> email;
    std::optional<std::string> chatgpt_account_id;
};

// The claims of a JWT's payload: the second segment, unpadded base64url, a
// JSON record. Fails with a Parse error saying which step failed.
std::variant<IdTokenClaims, OAuthError> decode_id_token(std::string_view jwt);

// What the token endpoint gave for one refresh token.
struct TokenGrant {
    std::string access_token;
    std::int64_t expires_at_ms = 0;
    // The refresh token the answer carried, if any. When it differs from the
    // one sent, the endpoint rotated it and the one sent is dead.
    std::optional<std::string> refresh_token;
    // From the answer's id token, when it had one that decoded.
    std::optional<IdTokenClaims> claims;
};

using GrantResult = std::variant<TokenGrant, OAuthError>;

class ChatgptService {
public:
    using Clock = std::function<std::int64_t()>;  // Unix ms

    ChatgptService(const boost::asio::any_io_executor& executor, std::shared_ptr<db::Pool> db,
                   std::shared_ptr<subscription::SubscriptionRegistry> registry,
                   std::shared_ptr<const http::HttpClient> oauth_client, ChatgptOptions options, Clock now = {});

    // A token valid for at least another minute, refreshed when needed. Pass
    // the arguments from named variables (see README on coroutine arguments).
    boost::asio::awaitable<TokenResult> get_access_token(std::string subscription_id,
                                                         subscription::OAuthMetadata metadata);
    // Forgets the cached token (the subscription is gone).
    void invalidate(std::string_view subscription_id);

    // One exchange of `refresh_token` at the token endpoint: nothing cached,
    // nothing stored. The caller owns what a rotation means.
    boost::asio::awaitable<GrantResult> exchange(std::string refresh_token);
    // Caches a token the caller obtained with exchange().
    void remember(std::string_view subscription_id, const TokenGrant& grant);

    // While held, refreshes of the subscription wait: a caller replacing its
    // sign-in data must not race one that still sends (and may rotate) the old.
    struct RefreshHold {
        std::shared_ptr<core::AsyncMutex> mutex;  // outlives the guard
        core::AsyncMutex::Guard guard;
    };
    boost::asio::awaitable<RefreshHold> hold_refreshes(std::string subscription_id);

    const ChatgptOptions& options() const { return options_; }

private:
    struct CachedToken {
        std::string token;
        std::int64_t expires_at_ms = 0;
    };
    std::optional<std::string> cached(std::string_view id) const;
    std::shared_ptr<core::AsyncMutex> refresh_lock(const std::string& id);
    boost::asio::awaitable<TokenResult> refresh(const std::string& id, const subscription::OAuthMetadata& metadata);
    boost::asio::awaitable<void> persist_rotation(const std::string& id, subscription::OAuthMetadata metadata);

    boost::asio::any_io_executor executor_;
    std::shared_ptr<db::Pool> db_;
    std::shared_ptr<subscription::SubscriptionRegistry> registry_;
    std::shared_ptr<const http::HttpClient> client_;
    ChatgptOptions options_;
    Clock now_;

    mutable std::shared_mutex cache_mutex_;
    std::unordered_map<std::string, CachedToken, core::StringHash, std::equal_to<>> cache_;
    std::mutex locks_mutex_;
    std::unordered_map<std::string, std::shared_ptr<core::AsyncMutex>> refresh_locks_;
};

}  // namespace tessary::oauth
