/*
 * Checks whether a subscription works, choosing the probe by its auth type. ChatgptOauth records
 * go through a token request and then the model listing request; other records go to
 * subscription::probe. A ChatGPT probe that fails before sending gives a result without an HTTP
 * status, and one that sends leaves the verdict to send_probe.
 */
#include "oauth/chatgpt_probe.hpp"

#include "oauth/chatgpt_models.hpp"

namespace tessary::oauth {
namespace {

namespace asio = boost::asio;
using subscription::ProbeResult;

// The two handles are held by value for the whole call, but `sub` is a reference: the caller must
// keep the record alive until the probe ends. `model` has no effect for ChatgptOauth.
asio::awaitable<ProbeResult> probe_any(std::shared_ptr<ChatgptService> service,
                                       std::shared_ptr<const http::HttpClient> client,
                                       const subscription::Subscription& sub, std::string model) {
    if (sub.auth_type == subscription::AuthType::ChatgptOauth) {
        auto probing = probe_chatgpt(*service, *client, sub);
        co_return co_await std::move(probing);
    }
    auto probing = subscription::probe(*client, sub, std::move(model));
    co_return co_await std::move(probing);
}

}  // namespace

asio::awaitable<ProbeResult> probe_chatgpt(ChatgptService& service, const http::HttpClient& client,
                                           const subscription::Subscription& sub) {
    if (!has_credentials(sub.oauth_metadata)) {
        co_return ProbeResult{.ok = false, .message = std::string(missing_credentials_message), .http_status = {}};
    }
    auto id = sub.id;
    auto metadata = sub.oauth_metadata;
    // The service may answer from its token cache, so a token here does not prove that the refresh
    // token still works.
    auto token = co_await service.get_access_token(std::move(id), std::move(metadata));
    if (const auto* error = std::get_if<OAuthError>(&token)) {
        co_return ProbeResult{.ok = false, .message = "OAuth 刷新失败: " + error->text(), .http_status = {}};
    }
    auto request = models_request(service.options().backend_url, std::get<std::string>(token),
                                  sub.oauth_metadata.account_id);
    auto sending = subscription::send_probe(client, std::move(request));
    co_return co_await std::move(sending);
}

subscription::Prober subscription_prober(std::shared_ptr<ChatgptService> service,
                                         std::shared_ptr<const http::HttpClient> probe_client) {
    return [service = std::move(service), client = std::move(probe_client)](const subscription::Subscription& sub,
                                                                            std::string model) {
        return probe_any(service, client, sub, std::move(model));
    };
}

}  // namespace tessary::oauth
