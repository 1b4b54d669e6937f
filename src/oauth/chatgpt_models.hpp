// The models a ChatGPT account may use, from the Codex backend's listing.
#pragma once

#include "oauth/chatgpt.hpp"
#include "subscription/listing_error.hpp"

#include <variant>
#include <vector>

namespace tessary::oauth {

using subscription::ModelListing;

// Lists the account's visible models, caches them in the database and on the
// record. Needs the subscription's refresh token and account id.
boost::asio::awaitable<ModelListing> list_codex_models(ChatgptService& service, const http::HttpClient& client,
                                                       db::Pool& db, subscription::SubscriptionRegistry& registry,
                                                       subscription::Subscription subscription);

}  // namespace tessary::oauth
