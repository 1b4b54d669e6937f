/*
 * Checks the provider listing at two levels: list_providers called directly on a small hand-built
 * catalogue, then GET /api/providers on a running TestApp. The first pins the sort order and the
 * OAuth filter with chosen names. The second derives what it expects from the app's own catalogue,
 * so it still holds when built-in providers change, and it also pins the JSON shape.
 */
#include "commands/providers.hpp"
#include "core/json.hpp"
#include "support/http_client.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace tessary::commands {
namespace {

const std::string token = "00112233445566778899aabbccddeeff";

// The API key type is the default, so a case names a type just where the listing should drop it.
provider::Provider named(std::string id, std::string display_name,
                         provider::AuthType auth = provider::AuthType::ApiKey) {
    provider::Provider p;
    p.id = std::move(id);
    p.display_name = std::move(display_name);
    p.auth.type = auth;
    p.auth.header_name = "x-api-key";
    return p;
}

std::vector<std::string> ids_of(const boost::json::array& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.emplace_back(p.at("id").as_string());
    return out;
}

// Byte order of display names (capitals first, ASCII before Chinese, a
// prefix first), equal names in catalogue order, OAuth providers left out.
TEST(ProviderListing, SortsByDisplayNameBytesAndLeavesOutOauth) {
    provider::Catalogue catalogue;
    // Traced by first differing byte: Al is a prefix of Alpha, Z (0x5A) comes before a (0x61), and
    // the Chinese name starts with 0xE4 in UTF-8. Aaa would sort first, so an OAuth provider that
    // slipped through would head the list.
    for (auto p : {named("a_lower", "alpha"), named("b_upper", "Alpha"), named("c_cn", "中文"),
                   named("d_prefix", "Al"), named("e_same", "Zed"), named("f_same", "Zed"),
                   named("g_oauth", "Aaa", provider::AuthType::ChatgptOauth)}) {
        catalogue.emplace(p.id, p);
    }
    EXPECT_EQ(ids_of(list_providers(catalogue)),
              (std::vector<std::string>{"d_prefix", "b_upper", "e_same", "f_same", "a_lower", "c_cn"}));
    EXPECT_TRUE(list_providers({}).empty());
}

TEST(ProviderListing, BuiltInCatalogueOverHttp) {
    testing::TestApp app{{{"TESSARY_PROXY_TOKEN", token}}};
    testing::HttpClient client(app.port());
    const auto answer = client.request("GET", "/api/providers", {{"x-api-key", token}});
    ASSERT_EQ(answer.status, 200u) << answer.body;
    const auto list = core::json::parse(answer.body).as_array();

    std::set<std::string> expected;
    for (const auto& [id, p] : *app.state().providers) {
        if (p.auth.type == provider::AuthType::ApiKey) expected.insert(id);
    }
    const auto listed = ids_of(list);
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), expected);
    // The set above hides repeats; comparing the sizes exposes them.
    EXPECT_EQ(listed.size(), expected.size()) << "each provider once";
    // Named outright because the expected set follows the stored auth type: were this provider
    // marked ApiKey, the set comparison would still agree.
    EXPECT_EQ(std::count(listed.begin(), listed.end(), "openai_codex"), 0);
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end(), [](const auto& a, const auto& b) {
        return std::string(a.at("display_name").as_string()) < std::string(b.at("display_name").as_string());
    }));

    // Declared member order, absent texts as null, headers not exposed.
    const auto& first = list.at(0).as_object();
    // Boost.JSON objects iterate in insertion order, so the keys come out as the server wrote
    // them.
    std::vector<std::string> keys;
    for (const auto& m : first) keys.emplace_back(m.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "display_name", "description", "homepage", "docs_url",
                                              "api_key_url", "icon", "compatibility", "compatibility_notes",
                                              "endpoints", "default_endpoint", "auth", "model_discovery"}));
    // Whichever provider sorts first, its catalogue entry decides whether null is right.
    const auto& source = app.state().providers->at(std::string(first.at("id").as_string()));
    EXPECT_EQ(first.at("icon").is_null(), !source.icon.has_value());
    EXPECT_EQ(first.at("description").is_null(), !source.description.has_value());
    std::vector<std::string> endpoint_keys;
    for (const auto& m : first.at("endpoints").as_array().at(0).as_object()) endpoint_keys.emplace_back(m.key());
    EXPECT_EQ(endpoint_keys, (std::vector<std::string>{"id", "label", "description", "base_url", "messages_path",
                                                       "region", "billing"}));
    EXPECT_EQ(first.at("auth").at("type"), "api_key");
    // Searching the raw body covers the whole list at any depth, not just the first entry.
    EXPECT_EQ(answer.body.find("required_headers"), std::string::npos);
    EXPECT_EQ(answer.body.find("forward_headers"), std::string::npos);
}

}  // namespace
}  // namespace tessary::commands
