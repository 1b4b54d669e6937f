/*
 * Fetches the model listing of a ChatGPT account and keeps the models the account may pick. A
 * listing runs in a fixed order: check the record, get an access token from ChatgptService, send
 * the request, filter the JSON, then pass the result to keep_model_list. A failed check, token,
 * request or parse ends the run early with a ListingError, before anything is stored. The probe
 * also uses has_credentials and models_request, so a change to either affects both.
 */
#include "oauth/chatgpt_models.hpp"

#include "core/ids.hpp"
#include "core/json.hpp"
#include "http/percent.hpp"
#include "subscription/model_discovery.hpp"

namespace tessary::oauth {
namespace {

namespace asio = boost::asio;
using subscription::ListingError;
using subscription::ModelInfo;

// The listing's items that the account may pick ("list"); hidden ones are left out.
std::vector<ModelInfo> visible_models(std::string_view body) {
    const auto value = core::json::parse_record(body);
    const auto models = core::json::Record(value).require<boost::json::array>("models");
    std::vector<ModelInfo> visible;
    for (const auto& item : models) {
        const core::json::Record record(item);
        // The slug is read before the visibility is looked at, so a hidden item has to carry one
        // too.
        auto slug = record.require<std::string>("slug");
        auto display_name = record.get<std::string>("display_name");
        // Of two items marked "list" and "hide" only the first is kept; an item with no visibility
        // does not equal "list" and is dropped as well.
        if (record.get<std::string>("visibility") == "list") {
            visible.push_back(ModelInfo{.id = std::move(slug), .display_name = std::move(display_name)});
        }
    }
    return visible;
}

// Named arguments throughout: GCC 12 mishandles temporaries of a co_await
// expression (see README).
asio::awaitable<ModelListing> list_owned(ChatgptService& service, const http::HttpClient& client, db::Pool& db,
                                         subscription::SubscriptionRegistry& registry,
                                         std::unique_ptr<const subscription::Subscription> owned) {
    // `owned` lives in the coroutine frame, so this reference and `credentials` stay valid across
    // every co_await below.
    const auto& sub = *owned;
    if (!sub.model_discovery.enabled) {
        co_return ListingError::invalid_response(std::string(subscription::discovery_disabled_message));
    }
    const auto& credentials = sub.oauth_metadata;
    if (!has_credentials(credentials)) co_return ListingError::invalid_response(std::string(missing_credentials_message));
    auto id = sub.id;
    // The call consumes these copies; the record itself must stay intact because its account id,
    // subscription id and endpoint id are read again further down.
    auto metadata = credentials;
    auto token = co_await service.get_access_token(std::move(id), std::move(metadata));
    if (const auto* error = std::get_if<OAuthError>(&token)) {
        co_return ListingError::invalid_response("OAuth 刷新失败: " + error->text());
    }
    auto request = models_request(service.options().backend_url, std::get<std::string>(token), credentials.account_id);
    auto sent = co_await client.send(std::move(request));
    if (!sent.ok()) co_return ListingError::network(sent.error.message);
    const auto body = co_await sent.response->body.read_all();
    // Tested before the status: a 500 answer whose body breaks off is reported as a network error,
    // not as status 500.
    if (const auto& error = sent.response->body.error()) co_return ListingError::network(error->message);
    if (!http::is_2xx(sent.response->status)) co_return ListingError::status(sent.response->status);

    std::vector<ModelInfo> models;
    try {
        models = visible_models(body);
    } catch (const std::exception& e) {
        co_return ListingError::invalid_response(e.what());
    }
    // Returning here keeps an empty answer from reaching keep_model_list.
    if (models.empty()) {
        co_return ListingError::invalid_response("返回的模型列表为空 (账号无 Codex 权限或全部 visibility=hide)");
    }
    subscription::ModelCache cache{.fetched_at = core::now_unix_ms(), .models = std::move(models)};
    auto keeping =
        subscription::keep_model_list(db, registry, sub.id, sub.endpoint_id, cache, "ChatGPT codex models cached");
    co_await std::move(keeping);
    co_return cache;
}

}  // namespace

// Both parts are needed: the refresh token obtains the access token, and the account id goes out
// as a request header. Only emptiness is tested, so a revoked refresh token passes here and fails
// later in get_access_token.
bool has_credentials(const subscription::OAuthMetadata& metadata) {
    return !metadata.refresh_token.empty() && !metadata.account_id.empty();
}

http::ClientRequest models_request(const std::string& backend_url, const std::string& token,
                                   const std::string& account_id) {
    http::ClientRequest request{.method = "GET",
                                .url = backend_url + "/backend-api/codex/models?client_version=" +
                                       http::percent_encode_component(codex_client_version)};
    request.headers.set("authorization", http::bearer_auth(token));
    request.headers.set("chatgpt-account-id", account_id);
    request.headers.set("user-agent", codex_user_agent());
    request.headers.set("openai-beta", "responses=experimental");
    request.headers.set("originator", std::string(codex_originator));
    return request;
}

// The record is large: it waits on the heap rather than in the coroutine's arguments.
asio::awaitable<ModelListing> list_codex_models(ChatgptService& service, const http::HttpClient& client,
                                                db::Pool& db, subscription::SubscriptionRegistry& registry,
                                                subscription::Subscription sub) {
    // Not a coroutine itself: it moves the record to the heap and returns the awaitable of
    // list_owned. The other arguments travel on as references, so their objects must outlive that
    // awaitable.
    return list_owned(service, client, db, registry,
                      std::make_unique<const subscription::Subscription>(std::move(sub)));
}

}  // namespace tessary::oauth
