/*
 * Checks how subscriptions are turned into the JSON that clients see. The first test builds
 * records, passes them with the names that refer to them through build_view, and compares the
 * serialized text in full. The second fills a registry, derives the reverse map from bindings with
 * referenced_by_map, and hands both to list_views to check sorting and per-item references.
 * Nothing here goes over HTTP or touches a database.
 */
#include "commands/subscription_view.hpp"

#include "core/json.hpp"
#include "support/subscription_harness.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessary::commands {
namespace {

using subscription::HealthState;
using subscription::ModelCache;
using subscription::Subscription;
using subscription::testing::Harness;
using subscription::testing::sample_chatgpt_subscription;
using subscription::testing::sample_subscription;

TEST(SubscriptionView, MembersInOrderWithEmptyOnesLeftOut) {
    Subscription codex = sample_chatgpt_subscription();
    codex.id = "6f1c2f6e-2b1a-4a57-9d59-0c1f8a7e3b21";
    codex.state = HealthState::RateLimited;
    codex.cooldown_until = 1700000060000;
    codex.last_error_message = "HTTP 429: 限流";
    // The second model has no display name, so its entry must come out as {"id":"gpt-5"}, with no
    // display_name member and no null.
    codex.model_cache = ModelCache{1700000000500, {{"gpt-5.5", "GPT 5.5"}, {"gpt-5", std::nullopt}}};
    codex.oauth_metadata.email.reset();

    // Clearing these two fields shows that not every empty value is dropped: the discovery url is
    // still written as null and example_models as [], while cooldown_until, last_error_message,
    // model_cache and oauth_account vanish entirely.
    Subscription plain = sample_subscription();
    plain.id = "0a5e0c0e-8d7e-4a8b-9a43-59f1d5c0b0aa";
    plain.model_discovery.url.reset();
    plain.model_discovery.example_models.clear();

    // Only the account id is cleared here; the rest of the sample sign-in data stays. That alone
    // must be enough to leave out oauth_account.
    Subscription no_account = sample_chatgpt_subscription();
    no_account.id = plain.id;
    no_account.oauth_metadata.account_id.clear();

    const std::vector<std::string> refs{"model-opus", "model-fallback"};
    // Each case points at a local declared above instead of copying it, so those records must
    // outlive the table.
    const struct {
        const Subscription* s;
        std::vector<std::string> refs;
        std::string json;
    } cases[] = {
        {&codex, refs,
         R"({"id":"6f1c2f6e-2b1a-4a57-9d59-0c1f8a7e3b21","provider_id":"openai_codex","endpoint_id":"chatgpt_subscription",)"
         R"("display_name":"Codex","model_slots":{"opus":"glm-4.6","sonnet":"glm-4-plus","haiku":"glm-4-air"},)"
         R"("enabled":true,"state":"rate_limited","cooldown_until":1700000060000,"last_error_message":"HTTP 429: 限流",)"
         R"("created_at":1700000000000,"updated_at":1700000000001,"referenced_by":["model-opus","model-fallback"],)"
         R"("model_cache":{"fetched_at":1700000000500,"models":[{"id":"gpt-5.5","display_name":"GPT 5.5"},{"id":"gpt-5"}]},)"
         R"("base_url":"https://open.example.cn/api/anthropic","messages_path":"/v1/messages",)"
         R"("auth_header_name":"Authorization","auth_header_format":"bearer",)"
         R"("required_headers":{"anthropic-version":"2023-06-01","x-extra":"1"},"forward_headers":["anthropic-beta"],)"
         R"("model_discovery":{"enabled":true,"path":"/v1/models","url":"https://open.example.cn/api/paas/v4/models",)"
         R"("cache_ttl_hours":24,"example_models":["glm-4.6"]},"provider_display_name":"智谱 GLM","provider_icon":"openai",)"
         R"("is_user_defined":false,"auth_type":"chatgpt_oauth",)"
         R"("oauth_account":{"account_id":"acct-1","authenticated_at":1700000000123}})"},
        {&plain, {},
         R"({"id":"0a5e0c0e-8d7e-4a8b-9a43-59f1d5c0b0aa","provider_id":"zhipu","endpoint_id":"cn_endpoint",)"
         R"("display_name":"Zhipu main","model_slots":{"opus":"glm-4.6","sonnet":"glm-4-plus","haiku":"glm-4-air"},)"
         R"("enabled":true,"state":"healthy","created_at":1700000000000,"updated_at":1700000000001,"referenced_by":[],)"
         R"("base_url":"https://open.example.cn/api/anthropic","messages_path":"/v1/messages",)"
         R"("auth_header_name":"Authorization","auth_header_format":"bearer",)"
         R"("required_headers":{"anthropic-version":"2023-06-01","x-extra":"1"},"forward_headers":["anthropic-beta"],)"
         R"("model_discovery":{"enabled":true,"path":"/v1/models","url":null,"cache_ttl_hours":24,"example_models":[]},)"
         R"("provider_display_name":"智谱 GLM","provider_icon":"zhipu","is_user_defined":false,"auth_type":"api_key"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.s->display_name);
        const std::string json = core::json::record_to_string(build_view(*c.s, c.refs));
        // Comparing text, not parsed values, makes the order of members part of the check. A new
        // or moved field in the view needs the same change in these literals.
        EXPECT_EQ(json, c.json);
        // Searching for an empty string matches at position 0, so a record without an API key
        // would fail this check for no reason. Such a record is searched for the start of its
        // refresh token instead.
        EXPECT_EQ(json.find(c.s->api_key.empty() ? "rt-secret" : c.s->api_key), std::string::npos);
        EXPECT_EQ(json.find("rt-secret-refresh"), std::string::npos);
    }
    EXPECT_FALSE(build_view(no_account, {}).contains("oauth_account"));
}

TEST(SubscriptionView, ListSortsByNameBytesAndKeepsRegistryOrderForTies) {
    Harness h;
    std::vector<std::string> ids;
    // Indexes into ids follow this list: 0 is the first "b", 1 is "Zed", 2 is "a", 3 is the second
    // "b" and 4 is "é".
    for (const char* name : {"b", "Zed", "a", "b", "é"}) {
        Subscription s = sample_subscription(name);
        ids.push_back(s.id);
        h.registry.insert(s);
    }
    // ids[0] is bound under three names and twice within the last one. The map keeps binding order
    // and does not merge repeats, so "model-fallback" is expected twice for it.
    const virtual_model::BindingList bindings[] = {
        {"model-opus", {ids[0], ids[2]}},
        {"model-sonnet", {ids[0]}},
        {"model-fallback", {ids[0], ids[0]}},
    };
    const auto refs = referenced_by_map(bindings);
    EXPECT_EQ(refs.at(ids[0]), (std::vector<std::string>{"model-opus", "model-sonnet", "model-fallback", "model-fallback"}));
    EXPECT_EQ(refs.at(ids[2]), (std::vector<std::string>{"model-opus"}));
    // An unbound subscription gets no entry at all rather than an empty list, so list_views has to
    // cope with an absent key. The "[]" expected for ids[1] further down covers that.
    EXPECT_FALSE(refs.contains(ids[1]));

    std::vector<std::string> registry_order;
    // The order is read back from the registry because it need not be the order of insertion. The
    // two "b" records are later compared with this sequence.
    h.registry.for_each([&](const Subscription& s) { registry_order.push_back(s.id); });
    const auto views = list_views(h.registry, refs);
    std::vector<std::string> names;
    std::vector<std::string> b_ids;
    for (const auto& v : views) {
        names.emplace_back(v.at("display_name").as_string());
        if (v.at("display_name") == "b") b_ids.emplace_back(v.at("id").as_string());
    }
    // Sorting is by UTF-8 bytes, not by language rules: "Z" is 0x5A, "a" 0x61, "b" 0x62, and "é"
    // starts with 0xC3, so the capital comes first and the accented letter last.
    EXPECT_EQ(names, (std::vector<std::string>{"Zed", "a", "b", "b", "é"}));
    std::vector<std::string> b_in_registry;
    for (const auto& id : registry_order) {
        if (id == ids[0] || id == ids[3]) b_in_registry.push_back(id);
    }
    // Equal names must keep their registry order, which a sort that is not stable would not
    // guarantee.
    EXPECT_EQ(b_ids, b_in_registry);
    for (const auto& v : views) {
        const std::string refs_json = core::json::to_string(v.at("referenced_by"));
        if (v.at("id").as_string() == ids[2]) {
            EXPECT_EQ(refs_json, R"(["model-opus"])");
        }
        if (v.at("id").as_string() == ids[1]) {
            EXPECT_EQ(refs_json, "[]");
        }
    }
}

}  // namespace
}  // namespace tessary::commands
