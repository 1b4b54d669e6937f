#include "oauth/chatgpt_probe.hpp"
#include "subscription/recheck_worker.hpp"
#include "subscription/store.hpp"
#include "support/mock_upstream.hpp"
#include "support/subscription_harness.hpp"

#include <gtest/gtest.h>

namespace tessary::oauth {
namespace {

using http::Method;
using subscription::HealthState;
using tessary::testing::MockUpstream;
using tessary::testing::Reply;

// The recheck worker brings a ChatGPT subscription back through its token and
// model listing, and leaves it down while the sign-in is refused.
TEST(ChatgptProbe, RecheckRevivesAChatgptSubscriptionOnlyWhenItsSignInWorks) {
    subscription::testing::Harness h;
    MockUpstream codex;
    codex.on(Method::Get, "/backend-api/codex/models", Reply::json(200, R"({"models":[]})"));
    auto client = std::make_shared<const http::HttpClient>(http::make_client_pool(h.loop.context().get_executor()),
                                                           http::ClientSettings{});
    auto registry = std::shared_ptr<subscription::SubscriptionRegistry>(std::shared_ptr<void>{}, &h.registry);
    auto service = std::make_shared<ChatgptService>(
        h.loop.context().get_executor(), h.pool, registry, client,
        ChatgptOptions{.auth_url = codex.url(), .backend_url = codex.url(), .client_id = "app_test"});

    auto draft = subscription::testing::sample_chatgpt_subscription();
    draft.is_auth_failed = true;
    h.sql([&](SQLite::Database& db) { subscription::insert_row(db, draft); });
    draft.state = HealthState::AuthFailed;
    const auto record = h.registry.insert(draft);

    const subscription::RecheckContext ctx{.registry = registry,
                                           .bound_ids = [&] { return std::vector<std::string>{draft.id}; },
                                           .probe = subscription_prober(service, client),
                                           .health = h.ctx};
    codex.on(Method::Post, "/oauth/token", Reply::json(401, R"({"error":"invalid_grant"})"));
    h.loop.run(subscription::recheck_once(ctx));
    EXPECT_EQ(record->snapshot().state, HealthState::AuthFailed);

    codex.on(Method::Post, "/oauth/token", Reply::json(200, R"({"access_token":"at-9","expires_in":3600})"));
    h.loop.run(subscription::recheck_once(ctx));
    EXPECT_EQ(record->snapshot().state, HealthState::Healthy);
    const auto listing = codex.last_request();
    EXPECT_EQ(listing.path(), "/backend-api/codex/models");
    EXPECT_EQ(listing.headers.get("authorization"), "Bearer at-9");
    EXPECT_EQ(codex.requests().size(), 3u) << "refused token, then token and listing; no Messages ping";
}

}  // namespace
}  // namespace tessary::oauth
