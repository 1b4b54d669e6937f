#include "provider/catalogue.hpp"

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

namespace tp = tessary::provider;
using tessary::core::EmbeddedFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A complete, valid document; `extra` is appended as more top-level keys.
std::string document(std::string_view id, std::string_view extra = "") {
    std::string text = "# test provider\nid: " + std::string(id) + R"(
display_name: Test
compatibility: verified
endpoints:
  - id: main
    label: 全球 · 按量付费 API
    base_url: https://api.example.test
    messages_path: /v1/messages
auth:
  type: api_key
  header_name: x-api-key
  header_format: raw
)";
    text += extra;
    return text;
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    if (at == std::string::npos) throw std::logic_error("no " + std::string(from));
    return text.replace(at, from.size(), to);
}

std::vector<std::string> ids(const tp::Catalogue& catalogue) {
    std::vector<std::string> out;
    for (const auto& [id, p] : catalogue) out.push_back(id);
    return out;
}

const tp::Provider& builtin(std::string_view id) {
    static const tp::Catalogue catalogue = tp::builtin_catalogue();
    auto it = catalogue.find(id);
    if (it == catalogue.end()) throw std::runtime_error("no provider " + std::string(id));
    return it->second;
}

// ---------------------------------------------------------------- loader

TEST(CatalogueLoad, BuiltinDocumentsAllLoadInTableOrder) {
    tessary::core::log::Capture capture;
    const auto docs = tp::builtin_documents();
    std::vector<std::string_view> names;
    for (const auto& d : docs) names.push_back(d.name);
    EXPECT_THAT(names, ElementsAre("anthropic.yaml", "zhipu.yaml", "deepseek.yaml", "moonshot.yaml",
                                   "minimax.yaml", "xiaomi.yaml", "alibaba.yaml", "volcengine.yaml",
                                   "openrouter.yaml", "tencent.yaml", "aiberm.yaml", "whatai.yaml",
                                   "ollama.yaml", "fireworks.yaml", "stepfun.yaml", "baidu.yaml",
                                   "modelscope.yaml", "ucloud.yaml", "openai-codex.yaml"));

    const auto catalogue = tp::load_catalogue(docs);
    EXPECT_EQ(catalogue.size(), 19u);
    EXPECT_TRUE(catalogue.contains("openai_codex"));
    ASSERT_TRUE(capture.wait_for("provider loaded provider=openai_codex file=providers/openai-codex.yaml"));
    EXPECT_TRUE(capture.contains("provider parsed file=providers/anthropic.yaml provider=anthropic"));
    EXPECT_FALSE(capture.contains("provider 加载失败"));
}

TEST(CatalogueLoad, DocumentMissingAuthIsSkippedAndTheRestLoad) {
    tessary::core::log::Capture capture;
    auto docs = tp::builtin_documents();
    auto it = std::find_if(docs.begin(), docs.end(), [](const auto& d) { return d.name == "deepseek.yaml"; });
    ASSERT_NE(it, docs.end());
    std::string without_auth(it->content);
    const auto start = without_auth.find("\nauth:");
    ASSERT_NE(start, std::string::npos);
    const auto end = without_auth.find("\n", without_auth.find("header_format:", start));
    without_auth.erase(start, end - start);
    it->content = without_auth;

    const auto catalogue = tp::load_catalogue(docs);
    EXPECT_EQ(catalogue.size(), 18u);
    EXPECT_FALSE(catalogue.contains("deepseek"));
    EXPECT_TRUE(catalogue.contains("moonshot"));  // loaded after the broken one
    ASSERT_TRUE(capture.wait_for("provider loaded provider=openai_codex"));
    EXPECT_TRUE(capture.contains(
        "provider 加载失败, 跳过 e=\"JSON 错误: missing field `auth`\" file=providers/deepseek.yaml"));
}

TEST(CatalogueLoad, BrokenDocumentsAreSkippedWithTheirCause) {
    struct Case {
        std::string name;
        std::string text;
        std::string cause;  // expected start of the logged error text
    };
    const Case cases[] = {
        {"not_yaml", "id: [unclosed\n", "YAML 解析错误: "},
        {"not_a_mapping", "- a\n- b\n", "JSON 错误: "},
        {"mapping_key", document("k", "? [a, b]\n: value\n"), "JSON 错误: mapping key"},
        {"repeated_key", document("r", "display_name: Again\n"), "JSON 错误: duplicate field `display_name`"},
        {"unknown_compatibility", replaced(document("c"), "verified", "maybe"),
         "JSON 错误: compatibility: unknown variant `maybe`"},
        {"unknown_auth_type", replaced(document("a"), "api_key", "oauth"), "JSON 错误: auth: type: unknown variant"},
        {"number_as_id", document("42"), "JSON 错误: "},
        {"no_endpoints", "id: e\ndisplay_name: E\ncompatibility: verified\n"
                         "auth: {type: api_key, header_name: x-api-key, header_format: raw}\n",
         "JSON 错误: missing field `endpoints`"},
        {"endpoint_without_base_url", replaced(document("u"), "    base_url: https://api.example.test\n", ""),
         "JSON 错误: endpoints: missing field `base_url`"},
        {"quoted_boolean", document("b", "model_discovery:\n  enabled: \"false\"\n"),
         "JSON 错误: model_discovery: "},
        {"negative_ttl", document("t", "model_discovery:\n  cache_ttl_hours: -1\n"), "JSON 错误: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tessary::core::log::Capture capture;
        const std::string file = c.name + ".yaml";
        const auto catalogue = tp::load_catalogue({{"good.yaml", document("good")}, {file, c.text}});
        EXPECT_THAT(ids(catalogue), ElementsAre("good"));
        const std::string needle = "file=providers/" + file;
        ASSERT_TRUE(capture.wait_for(needle));
        std::string line;
        for (const auto& l : capture.lines()) {
            if (l.find(needle) != std::string::npos) line = l;
        }
        EXPECT_THAT(line, HasSubstr("ERROR"));
        EXPECT_THAT(line, HasSubstr("provider 加载失败, 跳过 e=\"" + c.cause));
    }
}

TEST(CatalogueLoad, DuplicateIdFailsNamingTheSecondDocument) {
    const std::string first = document("dup");
    const std::string second = document("dup");
    try {
        tp::load_catalogue({{"a.yaml", first}, {"b.yaml", document("other")}, {"c.yaml", second}});
        FAIL() << "expected DuplicateProviderId";
    } catch (const tp::DuplicateProviderId& e) {
        EXPECT_STREQ(e.what(), "provider id 'dup' 冲突 (内置资源: providers/c.yaml)");
    }
}

// ---------------------------------------------------------------- reading

TEST(ProviderDocument, OptionalValuesAndDefaults) {
    const auto minimal = tp::parse_provider(document("m"));
    EXPECT_FALSE(minimal.icon);
    EXPECT_FALSE(minimal.default_endpoint);
    EXPECT_TRUE(minimal.required_headers.empty());
    EXPECT_TRUE(minimal.forward_headers.empty());
    EXPECT_EQ(minimal.model_discovery, tp::ModelDiscovery{});
    EXPECT_TRUE(minimal.model_discovery.enabled);
    EXPECT_EQ(minimal.model_discovery.path, "/v1/models");
    EXPECT_EQ(minimal.model_discovery.cache_ttl_hours, 24u);
    EXPECT_FALSE(minimal.endpoints.at(0).region);

    const auto disabled = tp::parse_provider(document("d", "compatibility_notes:\nmodel_discovery:\n  enabled: false\n"
                                                             "unknown_key: [1, 2]\n"));
    EXPECT_FALSE(disabled.compatibility_notes);
    EXPECT_FALSE(disabled.model_discovery.enabled);
    EXPECT_EQ(disabled.model_discovery.path, "/v1/models");
    EXPECT_EQ(disabled.model_discovery.cache_ttl_hours, 24u);
    EXPECT_FALSE(disabled.model_discovery.url);
    EXPECT_TRUE(disabled.model_discovery.example_models.empty());

    EXPECT_FALSE(tp::parse_provider(document("q", "compatibility_notes: \"\"\n")).compatibility_notes);
    EXPECT_EQ(tp::parse_provider(document("n", "compatibility_notes: 流式可用\n")).compatibility_notes, "流式可用");
}

TEST(ProviderDocument, ScalarsKeepTheirText) {
    // Plain text that merely looks like a date, a version or a number stays text
    // where text is expected, and quoting keeps numbers as text.
    const auto p = tp::parse_provider(document("s", R"(icon: ""
required_headers:
  anthropic-version: "2023-06-01"
  x-version: '2'
forward_headers: [anthropic-beta]
model_discovery:
  url: https://api.example.test/models
  cache_ttl_hours: 168
  example_models: [glm-4.6, "1.5", deepseek-v3.2]
)"));
    EXPECT_EQ(p.icon, "");
    EXPECT_EQ(p.required_headers.at("anthropic-version"), "2023-06-01");
    EXPECT_EQ(p.required_headers.at("x-version"), "2");
    EXPECT_THAT(p.forward_headers, ElementsAre("anthropic-beta"));
    EXPECT_EQ(p.model_discovery.url, "https://api.example.test/models");
    EXPECT_EQ(p.model_discovery.cache_ttl_hours, 168u);
    EXPECT_THAT(p.model_discovery.example_models, ElementsAre("glm-4.6", "1.5", "deepseek-v3.2"));
}

TEST(ModelDiscoveryJson, WritesDeclaredOrderAndReadsBack) {
    tp::ModelDiscovery d;
    d.example_models = {"a", "b"};
    EXPECT_EQ(tessary::core::json::record_to_string(tp::to_json(d)),
              R"({"enabled":true,"path":"/v1/models","url":null,"cache_ttl_hours":24,"example_models":["a","b"]})");

    tp::ModelDiscovery custom{false, "https://x.test/models", "", 0, {}};
    EXPECT_EQ(tp::model_discovery_from_json(tp::to_json(custom)), custom);
    EXPECT_EQ(tp::model_discovery_from_json(tessary::core::json::parse("{}")), tp::ModelDiscovery{});
    EXPECT_THROW(tp::model_discovery_from_json(tessary::core::json::parse(R"({"enabled":1})")),
                 tessary::core::json::RecordError);
}

// ---------------------------------------------------------------- built-in content

TEST(BuiltinCatalogue, ProvidersMatchTheirTable) {
    struct Row {
        std::string_view id;
        std::string_view display_name;
        std::string_view icon;
        tp::Compatibility compatibility;
        std::string_view default_endpoint;
        // endpoint id, region, billing, base path (the part of base_url after the host)
        std::vector<std::array<std::string_view, 4>> endpoints;
        std::string_view auth_header;
        tp::HeaderFormat format;
        bool discovery;
        std::string_view first_example;
    };
    using C = tp::Compatibility;
    using F = tp::HeaderFormat;
    const Row rows[] = {
        {"anthropic", "Anthropic", "anthropic", C::Untested, "api_paygo",
         {{"api_paygo", "global", "pay_as_you_go", ""}}, "x-api-key", F::Raw, true, "claude-opus-4-7"},
        {"zhipu", "智谱 GLM", "zhipu", C::Untested, "cn_endpoint_coding_plan",
         {{"cn_endpoint_coding_plan", "china", "subscription", "/api/anthropic"},
          {"cn_endpoint", "china", "pay_as_you_go", "/api/anthropic"}},
         "Authorization", F::Bearer, true, "glm-4.6"},
        {"deepseek", "DeepSeek", "deepseek", C::Verified, "anthropic_endpoint",
         {{"anthropic_endpoint", "global", "pay_as_you_go", "/anthropic"}}, "Authorization", F::Bearer, true,
         "deepseek-v4-pro"},
        {"moonshot", "Moonshot Kimi", "moonshot", C::Untested, "cn_endpoint",
         {{"cn_endpoint_subscription", "china", "subscription", "/coding"},
          {"cn_endpoint", "china", "pay_as_you_go", "/anthropic"},
          {"global_endpoint", "global", "pay_as_you_go", "/anthropic"}},
         "Authorization", F::Bearer, true, "kimi-k2-turbo-preview"},
        {"minimax", "MiniMax", "minimax", C::Untested, "china_coding_plan",
         {{"china_coding_plan", "china", "subscription", "/anthropic"},
          {"global_coding_plan", "global", "subscription", "/anthropic"},
          {"china_paygo", "china", "pay_as_you_go", "/anthropic"},
          {"global_paygo", "global", "pay_as_you_go", "/anthropic"}},
         "Authorization", F::Bearer, false, "MiniMax-M2.7"},
        {"xiaomi", "小米 MiMo", "xiaomi", C::Verified, "token_plan_cn",
         {{"token_plan_cn", "china", "subscription", "/anthropic"},
          {"paygo", "global", "pay_as_you_go", "/anthropic"},
          {"token_plan_sgp", "global", "subscription", "/anthropic"},
          {"token_plan_ams", "global", "subscription", "/anthropic"}},
         "Authorization", F::Bearer, true, "mimo-v2.5-pro"},
        {"alibaba", "阿里云百炼", "alibaba", C::Verified, "token_plan_team_beijing",
         {{"token_plan_team_beijing", "china", "subscription", "/apps/anthropic"},
          {"dashscope_beijing", "china", "pay_as_you_go", "/apps/anthropic"},
          {"dashscope_singapore", "global", "pay_as_you_go", "/apps/anthropic"},
          {"coding_plan", "china", "subscription", "/apps/anthropic"}},
         "Authorization", F::Bearer, true, "qwen3.6-plus"},
        {"volcengine", "火山方舟", "volcengine", C::Untested, "coding_plan",
         {{"coding_plan", "china", "subscription", "/api/coding"},
          {"agent_plan", "china", "subscription", "/api/plan"},
          {"paygo", "china", "pay_as_you_go", "/api/compatible"}},
         "Authorization", F::Bearer, false, "doubao-seed-2.0-code"},
        {"openrouter", "OpenRouter", "openrouter", C::Verified, "paygo",
         {{"paygo", "global", "pay_as_you_go", "/api"}}, "Authorization", F::Bearer, true,
         "anthropic/claude-sonnet-4-5"},
        {"tencent", "腾讯云大模型", "tencent", C::Untested, "token_plan",
         {{"token_plan", "china", "subscription", "/plan/anthropic"},
          {"tokenhub_cn", "china", "pay_as_you_go", ""},
          {"tokenhub_intl", "global", "pay_as_you_go", ""}},
         "Authorization", F::Bearer, false, "hunyuan-T1"},
        {"aiberm", "Aiberm", "aiberm", C::Untested, "paygo", {{"paygo", "global", "pay_as_you_go", ""}},
         "Authorization", F::Bearer, true, "claude-sonnet-4-5"},
        {"whatai", "神马中转 API", "whatai", C::Verified, "paygo", {{"paygo", "global", "pay_as_you_go", ""}},
         "Authorization", F::Bearer, true, "claude-sonnet-4-5"},
        {"ollama", "Ollama", "ollama", C::Untested, "localhost", {{"localhost", "local", "free", ""}},
         "x-api-key", F::Raw, false, ""},
        {"fireworks", "Fireworks AI", "fireworks", C::Verified, "paygo",
         {{"paygo", "global", "pay_as_you_go", "/inference"},
          {"subscription_fire_pass", "global", "subscription", "/inference"}},
         "Authorization", F::Bearer, true, "accounts/fireworks/models/deepseek-v3p1"},
        {"stepfun", "阶跃星辰 Stepfun", "stepfun", C::Untested, "step_plan",
         {{"step_plan", "china", "subscription", "/step_plan"},
          {"api_endpoint", "china", "pay_as_you_go", ""},
          {"step_plan_global", "global", "subscription", "/step_plan"}},
         "Authorization", F::Bearer, true, "step-3.5-flash"},
        {"baidu", "百度千帆", "baidu", C::Untested, "coding_plan",
         {{"coding_plan", "china", "subscription", "/anthropic/coding"},
          {"pay_as_you_go_baidu", "china", "pay_as_you_go", "/anthropic"}},
         "Authorization", F::Bearer, false, "qianfan-code-latest"},
        {"modelscope", "魔搭 ModelScope", "modelscope", C::Partial, "api_endpoint",
         {{"api_endpoint", "china", "pay_as_you_go", ""}}, "Authorization", F::Bearer, true,
         "Qwen/Qwen3-Coder-480B-A35B-Instruct"},
        {"ucloud", "优云智算 UCloud", "", C::Untested, "coding_plan",
         {{"coding_plan", "china", "subscription", ""},
          {"paygo_cn", "china", "pay_as_you_go", ""},
          {"paygo_global", "global", "pay_as_you_go", ""}},
         "Authorization", F::Bearer, true, "claude-opus-4-7"},
        {"openai_codex", "OpenAI Codex (ChatGPT 订阅)", "openai", C::Untested, "chatgpt_subscription",
         {{"chatgpt_subscription", "global", "subscription", ""}}, "Authorization", F::Bearer, true, "gpt-5.5"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.id));
        const auto& p = builtin(row.id);
        EXPECT_EQ(p.id, row.id);
        EXPECT_EQ(p.display_name, row.display_name);
        EXPECT_EQ(p.icon, std::string(row.icon));  // present even when empty (ucloud)
        EXPECT_EQ(p.compatibility, row.compatibility);
        EXPECT_EQ(p.default_endpoint, std::string(row.default_endpoint));
        ASSERT_EQ(p.endpoints.size(), row.endpoints.size());
        for (std::size_t i = 0; i < row.endpoints.size(); ++i) {
            const auto& e = p.endpoints[i];
            const auto& [id, region, billing, base_path] = row.endpoints[i];
            SCOPED_TRACE(e.id);
            EXPECT_EQ(e.id, id);
            EXPECT_EQ(e.region, std::string(region));
            EXPECT_EQ(e.billing, std::string(billing));
            const auto scheme_end = e.base_url.find("://");
            ASSERT_NE(scheme_end, std::string::npos);
            const auto path_start = e.base_url.find('/', scheme_end + 3);
            EXPECT_EQ(path_start == std::string::npos ? "" : e.base_url.substr(path_start), base_path);
            EXPECT_THAT(e.label, HasSubstr(" · "));
            EXPECT_TRUE(e.description && !e.description->empty());
        }
        EXPECT_EQ(p.auth.header_name, row.auth_header);
        EXPECT_EQ(p.auth.header_format, row.format);
        EXPECT_EQ(p.auth.type, row.id == "openai_codex" ? tp::AuthType::ChatgptOauth : tp::AuthType::ApiKey);
        EXPECT_EQ(p.model_discovery.enabled, row.discovery);
        if (row.first_example.empty()) {
            EXPECT_TRUE(p.model_discovery.example_models.empty());
        } else {
            ASSERT_FALSE(p.model_discovery.example_models.empty());
            EXPECT_EQ(p.model_discovery.example_models.front(), row.first_example);
        }
        EXPECT_TRUE(p.forward_headers.empty());
        EXPECT_TRUE(p.description && p.homepage && p.docs_url);
    }
}

TEST(BuiltinCatalogue, SharedConventions) {
    for (const auto& [id, p] : tp::builtin_catalogue()) {
        SCOPED_TRACE(id);
        std::set<std::string> endpoint_ids;
        for (const auto& e : p.endpoints) {
            EXPECT_TRUE(endpoint_ids.insert(e.id).second) << "repeated endpoint " << e.id;
            EXPECT_NE(e.base_url.back(), '/');
            const bool local = e.region == std::string("local");
            EXPECT_TRUE(e.base_url.starts_with(local ? "http://" : "https://")) << e.base_url;
            EXPECT_EQ(e.messages_path,
                      id == "openai_codex" ? "/backend-api/codex/responses" : "/v1/messages");
        }
        EXPECT_NE(p.find_endpoint(*p.default_endpoint), nullptr);
        if (p.model_discovery.url) {
            EXPECT_TRUE(p.model_discovery.url->starts_with("https://"));
        }
        EXPECT_EQ(p.model_discovery.cache_ttl_hours, id == "openai_codex" ? 168u : 24u);
        if (id != "openai_codex") {
            EXPECT_EQ(p.required_headers, (std::map<std::string, std::string>{{"anthropic-version", "2023-06-01"}}));
        }
    }
}

TEST(BuiltinCatalogue, CodexAndDiscoveryUrls) {
    const auto& codex = builtin("openai_codex");
    EXPECT_EQ(codex.required_headers, (std::map<std::string, std::string>{{"OpenAI-Beta", "responses=experimental"},
                                                                            {"User-Agent", "codex_cli_rs tessary"},
                                                                            {"originator", "codex_cli_rs"}}));
    EXPECT_EQ(codex.endpoints.at(0).base_url, "https://chatgpt.com");
    EXPECT_FALSE(codex.model_discovery.url);

    EXPECT_EQ(builtin("ollama").endpoints.at(0).base_url, "http://127.0.0.1:11434");

    // Discovery through an absolute URL, by its path.
    const std::pair<std::string_view, std::string_view> absolute[] = {
        {"zhipu", "/api/paas/v4/models"}, {"deepseek", "/models"}, {"moonshot", "/v1/models"},
        {"xiaomi", "/v1/models"},         {"stepfun", "/v1/models"},
    };
    for (const auto& [id, path] : absolute) {
        SCOPED_TRACE(std::string(id));
        const auto& url = builtin(id).model_discovery.url;
        ASSERT_TRUE(url);
        EXPECT_TRUE(url->ends_with(path)) << *url;
        EXPECT_EQ(std::count(url->begin(), url->end(), '/'), 2 + std::count(path.begin(), path.end(), '/'));
    }
    // Stepfun lists models from its domestic host.
    EXPECT_TRUE(builtin("stepfun").model_discovery.url->starts_with(
        builtin("stepfun").find_endpoint("api_endpoint")->base_url));
}

}  // namespace
