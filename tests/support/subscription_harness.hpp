// A migrated temporary database, a registry and an event channel the test
// can read, on two running event loops.
#pragma once

#include "core/ids.hpp"
#include "db/migrate.hpp"
#include "observability/events.hpp"
#include "subscription/state_machine.hpp"
#include "subscription/store.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

#include <SQLiteCpp/Database.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessary::subscription::testing {

struct Harness {
    tessary::testing::TempDir dir;
    tessary::testing::EventLoop loop;
    std::shared_ptr<db::Pool> pool = loop.run(db::open_and_migrate(dir.path() / "config.db"));
    SubscriptionRegistry registry{loop.context().get_executor()};
    std::shared_ptr<observability::RecordChannel> channel =
        std::make_shared<observability::RecordChannel>(loop.context().get_executor(), 1024);
    // Cooldown timers stay far in the future unless a test shrinks the unit.
    HealthContext ctx{pool, observability::EventSender{channel}, loop.context().get_executor(),
                      std::chrono::hours{1}};

    ~Harness() { loop.shutdown(); }

    template <class F>
    auto sql(F fn) {
        return pool->run_sync(std::move(fn));
    }

    void apply(const SubscriptionPtr& sub, SubscriptionEvent event) { loop.run(apply_event(ctx, sub, event)); }

    std::vector<observability::EventRecord> drain_events() {
        std::vector<observability::EventRecord> out;
        while (channel->try_receive(
            [&](boost::system::error_code, observability::ObservedRecord r) {
                if (auto* event = std::get_if<observability::EventRecord>(&r)) out.push_back(std::move(*event));
            })) {
        }
        return out;
    }
};

// A catalogue-style API-key subscription with every field filled.
inline Subscription sample_subscription(std::string name = "Zhipu main") {
    Subscription s;
    s.id = core::new_uuid();
    s.provider_id = "zhipu";
    s.endpoint_id = "cn_endpoint";
    s.display_name = std::move(name);
    s.api_key = "sk-secret-key-0123456789";
    s.model_slots = {"glm-4.6", "glm-4-plus", "glm-4-air"};
    s.created_at = 1700000000000;
    s.updated_at = 1700000000001;
    s.base_url = "https://open.example.cn/api/anthropic";
    s.messages_path = "/v1/messages";
    s.auth_header_name = "Authorization";
    s.auth_header_format = AuthHeaderFormat::Bearer;
    s.required_headers = {{"anthropic-version", "2023-06-01"}, {"x-extra", "1"}};
    s.forward_headers = {"anthropic-beta"};
    s.model_discovery.url = "https://open.example.cn/api/paas/v4/models";
    s.model_discovery.example_models = {"glm-4.6"};
    s.provider_display_name = "智谱 GLM";
    s.provider_icon = "zhipu";
    return s;
}

// A ChatGPT subscription with sign-in data (refresh token "rt-secret-refresh").
inline Subscription sample_chatgpt_subscription() {
    Subscription s = sample_subscription("Codex");
    s.provider_id = "openai_codex";
    s.endpoint_id = "chatgpt_subscription";
    s.api_key.clear();
    s.auth_type = AuthType::ChatgptOauth;
    s.oauth_metadata = {"acct-1", "me@example.com", "rt-secret-refresh", 1700000000123};
    s.provider_icon = "openai";
    return s;
}

}  // namespace tessary::subscription::testing
