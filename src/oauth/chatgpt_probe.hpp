// Probing a ChatGPT subscription: its backend does not speak Messages, so the
// probe asks for an access token and then for the account's model listing.
#pragma once

#include "oauth/chatgpt.hpp"
#include "subscription/ping.hpp"

#include <memory>

namespace tessary::oauth {

// "连接正常 (HTTP 200)" when the listing answers; a sign-in that cannot get a
// token is a failed result with the OAuth error's text and no status.
boost::asio::awaitable<subscription::ProbeResult> probe_chatgpt(ChatgptService& service,
                                                                const http::HttpClient& client,
                                                                const subscription::Subscription& subscription);

// Probes each subscription the way its kind needs; both handles are kept
// alive by the returned function and by each call.
subscription::Prober subscription_prober(std::shared_ptr<ChatgptService> service,
                                         std::shared_ptr<const http::HttpClient> probe_client);

}  // namespace tessary::oauth
