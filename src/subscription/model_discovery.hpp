// Asks an API-key subscription's provider which models it offers and caches
// the list per subscription and endpoint (ChatGPT subscriptions list through
// oauth::list_codex_models instead).
#pragma once

#include "http/client.hpp"
#include "subscription/listing_error.hpp"
#include "subscription/registry.hpp"

#include <boost/asio/awaitable.hpp>

namespace tessary::db {
class Pool;
}

namespace tessary::subscription {

inline constexpr std::string_view discovery_disabled_message = "该订阅未启用 /models 自动发现, 请使用手动输入";

// GETs the discovery URL (`model_discovery.url` verbatim, else base_url
// joined with `model_discovery.path`) with the subscription's auth and
// required headers. On success the list is written to `model_list_cache`
// (a failed write only logs) and set on the registry's record.
boost::asio::awaitable<ModelListing> discover_models(const http::HttpClient& client, db::Pool& pool,
                                                     SubscriptionRegistry& registry, Subscription subscription);

// Keeps a fetched list: written to `model_list_cache` (a failed write only
// logs a WARN, `cached_line` goes to INFO after a good one) and set on the
// registry's record either way.
boost::asio::awaitable<void> keep_model_list(db::Pool& pool, SubscriptionRegistry& registry, const std::string& id,
                                             const std::string& endpoint_id, ModelCache cache,
                                             std::string_view cached_line);

// The items' ids (`id`, else `model`, blank counting as absent) with their
// display names, in order. Throws core::json::SyntaxError / RecordError for
// a body that is not a models envelope.
std::vector<ModelInfo> parse_models_envelope(std::string_view body);

}  // namespace tessary::subscription
