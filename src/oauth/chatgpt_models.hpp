// The models a ChatGPT account may use, from the Codex backend's listing.
#pragma once

#include "oauth/chatgpt.hpp"
#include "subscription/listing_error.hpp"

#include <variant>
#include <vector>

namespace tessary::oauth {

using subscription::ModelListing;

inline constexpr std::string_view missing_credentials_message =
    "订阅缺少 OAuth 凭据 (refresh_token / account_id), 请重新登录";

// True when the stored sign-in data can get an access token at all.
bool has_credentials(const subscription::OAuthMetadata& metadata);

// The Codex backend's model listing, asked with an access token.
http::ClientRequest models_request(const std::string& backend_url, const std::string& token,
                                   const std::string& account_id);

// Lists the account's visible models, caches them in the database and on the
// record. Needs the subscription's refresh token and account id.
boost::asio::awaitable<ModelListing> list_codex_models(ChatgptService& service, const http::HttpClient& client,
                                                       db::Pool& db, subscription::SubscriptionRegistry& registry,
                                                       subscription::Subscription subscription);

}  // namespace tessary::oauth
