#include "subscription/model_discovery.hpp"

#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "db/pool.hpp"
#include "subscription/store.hpp"
#include "subscription/upstream_target.hpp"

#include <memory>

namespace tessary::subscription {
namespace {

namespace asio = boost::asio;

const core::log::Logger log{"tessary_lib::subscription::model_discovery"};

// What the coroutine needs once the request is built; the key stays in the request only.
struct Fetch {
    http::ClientRequest request;
    std::string subscription_id;
    std::string endpoint_id;
};

// A blank id would be cached as a model nobody can pick.
std::optional<std::string> non_blank(std::optional<std::string> text) {
    if (text && core::trim(*text).empty()) return std::nullopt;
    return text;
}

asio::awaitable<ModelListing> fetch_models(const http::HttpClient& client, db::Pool& pool,
                                           SubscriptionRegistry& registry, std::unique_ptr<Fetch> fetch) {
    auto request = std::move(fetch->request);
    auto sent = co_await client.send(std::move(request));
    if (!sent.ok()) co_return ListingError::network(sent.error.message);
    const auto status = sent.response->status;
    if (!http::is_2xx(status)) co_return ListingError::status(status);
    const auto body = co_await sent.response->body.read_all();
    if (const auto& error = sent.response->body.error()) co_return ListingError::network(error->message);

    std::vector<ModelInfo> models;
    try {
        models = parse_models_envelope(body);
    } catch (const std::exception& e) {
        co_return ListingError::invalid_response(e.what());
    }
    if (models.empty()) co_return ListingError::invalid_response("无法解析模型 id");
    ModelCache cache{.fetched_at = core::now_unix_ms(), .models = std::move(models)};
    auto keeping = keep_model_list(pool, registry, fetch->subscription_id, fetch->endpoint_id, cache, "model list cached");
    co_await std::move(keeping);
    co_return cache;
}

asio::awaitable<ModelListing> refuse(ListingError error) { co_return error; }

}  // namespace

asio::awaitable<void> keep_model_list(db::Pool& pool, SubscriptionRegistry& registry, const std::string& id,
                                      const std::string& endpoint_id, ModelCache cache, std::string_view cached_line) {
    try {
        co_await pool.run([&](SQLite::Database& conn) { upsert_model_cache(conn, id, endpoint_id, cache); });
        log.info(cached_line, core::log::kv("subscription_id", id));
    } catch (const std::exception& e) {
        log.warn("model cache 持久化失败", core::log::kv("e", e.what()));
    }
    if (const auto record = registry.get(id)) {
        record->write([&](Subscription& s) { s.model_cache = std::move(cache); });
    }
}

std::vector<ModelInfo> parse_models_envelope(std::string_view body) {
    const auto value = core::json::parse_record(body);
    const auto data = core::json::Record(value).require<boost::json::array>("data");
    std::vector<ModelInfo> models;
    models.reserve(data.size());
    for (const auto& item : data) {
        const core::json::Record record(item);
        auto id = non_blank(record.get_nullable<std::string>("id"));
        if (!id) id = non_blank(record.get_nullable<std::string>("model"));
        if (!id) continue;
        models.push_back(ModelInfo{.id = std::move(*id), .display_name = record.get_nullable<std::string>("display_name")});
    }
    return models;
}

// Not a coroutine: the large record is reduced to the request before anything is suspended.
asio::awaitable<ModelListing> discover_models(const http::HttpClient& client, db::Pool& pool,
                                              SubscriptionRegistry& registry, Subscription sub) {
    const auto& discovery = sub.model_discovery;
    if (!discovery.enabled) {
        return refuse(ListingError::invalid_response(std::string(discovery_disabled_message)));
    }
    auto target = upstream_target(sub);
    auto fetch = std::make_unique<Fetch>();
    fetch->request.method = "GET";
    fetch->request.url = discovery.url ? *discovery.url : join_upstream_url(sub.base_url, discovery.path);
    fetch->request.headers = subscription_headers(target);
    fetch->subscription_id = std::move(sub.id);
    fetch->endpoint_id = std::move(sub.endpoint_id);
    return fetch_models(client, pool, registry, std::move(fetch));
}

}  // namespace tessary::subscription
