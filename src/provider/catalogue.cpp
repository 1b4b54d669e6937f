#include "provider/catalogue.hpp"

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/log.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <fmt/format.h>

namespace tessary::provider {
namespace bj = boost::json;
using core::json::Record;
using core::json::RecordError;

namespace {

const core::log::Logger log{"tessary_lib::provider"};

// ------------------------------------------------------------ YAML -> JSON
//
// The documents are read through a JSON tree so that they follow the same
// record rules (types, duplicates, unknown members) as every other input.

constexpr int max_depth = 64;  // also stops alias cycles

bool is_one_of(std::string_view s, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), s) != words.end();
}

bool all_of(std::string_view s, bool (*pred)(char)) {
    return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// YAML 1.2 core schema float: [-+]? (. digits | digits [. digits*]) ([eE] [-+]? digits)?
bool is_float(std::string_view s) {
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    std::size_t i = 0;
    std::size_t int_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
    std::size_t frac_digits = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
    }
    if (int_digits == 0 && frac_digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
        if (!all_of(s.substr(std::min(i, s.size())), is_digit)) return false;
        i = s.size();
    }
    return i == s.size();
}

template <class T>
std::optional<T> parse_int(std::string_view s, int base) {
    T value{};
    const auto* end = s.data() + s.size();
    auto [ptr, ec] = std::from_chars(s.data(), end, value, base);
    if (ec != std::errc{} || ptr != end) return std::nullopt;
    return value;
}

// Plain scalars resolve to null, booleans and numbers; quoted or tagged ones stay text.
bj::value scalar_value(const YAML::Node& node) {
    const std::string& text = node.Scalar();
    if (node.Tag() != "?") return bj::string(text);
    std::string_view s = text;
    if (is_one_of(s, {"", "~", "null", "Null", "NULL"})) return nullptr;
    if (is_one_of(s, {"true", "True", "TRUE"})) return true;
    if (is_one_of(s, {"false", "False", "FALSE"})) return false;

    // Integers: decimal with an optional sign, or 0x / 0o without one.
    int base = 0;
    std::string number;
    if (s.size() > 2 && (s.starts_with("0x") || s.starts_with("0o"))) {
        base = s[1] == 'x' ? 16 : 8;
        number = s.substr(2);
    } else {
        std::string_view body = s;
        if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
        if (all_of(body, is_digit)) {
            base = 10;
            number = (s[0] == '-' ? "-" : "") + std::string(body);
        }
    }
    if (base != 0) {
        if (auto v = parse_int<std::int64_t>(number, base)) return *v;
        if (auto v = parse_int<std::uint64_t>(number, base)) return *v;
        // Beyond 64 bits a decimal becomes a float, as a JSON reader would.
    }
    if (base == 10 || is_float(s)) {
        double v = std::strtod(text.c_str(), nullptr);
        if (!std::isfinite(v)) throw RecordError("number out of range: " + text);
        return v;
    }
    std::string_view unsigned_text = s;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) unsigned_text.remove_prefix(1);
    if (is_one_of(unsigned_text, {".inf", ".Inf", ".INF", ".nan", ".NaN", ".NAN"})) {
        throw RecordError("cannot represent " + text + " in JSON");
    }
    return bj::string(text);
}

bj::value to_json_tree(const YAML::Node& node, int depth) {
    if (depth > max_depth) throw RecordError("document nested too deeply");
    switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
        return nullptr;
    case YAML::NodeType::Scalar:
        return scalar_value(node);
    case YAML::NodeType::Sequence: {
        bj::array out;
        out.reserve(node.size());
        for (const auto& item : node) out.push_back(to_json_tree(item, depth + 1));
        return out;
    }
    case YAML::NodeType::Map: {
        bj::object out;
        for (const auto& entry : node) {
            if (!entry.first.IsScalar()) throw RecordError("mapping key must be a string");
            const std::string& key = entry.first.Scalar();
            // yaml-cpp keeps repeated keys; a record must not.
            if (out.contains(key)) throw RecordError("duplicate field `" + key + "`");
            out.emplace(key, to_json_tree(entry.second, depth + 1));
        }
        return out;
    }
    }
    return nullptr;
}

// ------------------------------------------------------------ records

// Prefixes errors from a nested record with its member name ("auth: ...").
template <class F>
auto nested(std::string_view key, F&& read) {
    try {
        return read();
    } catch (const RecordError& e) {
        throw RecordError(std::string(key) + ": " + e.what());
    }
}

template <class E, std::size_t N>
E read_enum(const Record& r, std::string_view key, const std::array<E, N>& values) {
    const std::string word = r.require<std::string>(key);
    for (E v : values) {
        if (to_string(v) == word) return v;
    }
    std::string expected;
    for (E v : values) {
        if (!expected.empty()) expected += ", ";
        expected += fmt::format("`{}`", to_string(v));
    }
    throw RecordError(fmt::format("{}: unknown variant `{}`, expected one of {}", key, word, expected));
}

std::vector<std::string> read_strings(const bj::value& v, std::string_view key) {
    std::vector<std::string> out;
    const bj::array items = core::json::convert<bj::array>(v, key);
    out.reserve(items.size());
    for (const auto& item : items) out.push_back(core::json::convert<std::string>(item, key));
    return out;
}

ProviderEndpoint read_endpoint(const bj::value& v) {
    const Record r(v);
    ProviderEndpoint e;
    e.id = r.require<std::string>("id");
    e.label = r.require<std::string>("label");
    e.description = r.get_nullable<std::string>("description");
    e.base_url = r.require<std::string>("base_url");
    e.messages_path = r.require<std::string>("messages_path");
    e.region = r.get_nullable<std::string>("region");
    e.billing = r.get_nullable<std::string>("billing");
    return e;
}

Auth read_auth(const bj::value& v) {
    const Record r(v);
    Auth a;
    a.type = read_enum(r, "type", std::array{AuthType::ApiKey, AuthType::ChatgptOauth});
    a.header_name = r.require<std::string>("header_name");
    a.header_format = read_enum(r, "header_format", std::array{HeaderFormat::Bearer, HeaderFormat::Raw});
    return a;
}

Provider read_provider(const bj::value& v) {
    const Record r(v);
    Provider p;
    p.id = r.require<std::string>("id");
    p.display_name = r.require<std::string>("display_name");
    p.icon = r.get_nullable<std::string>("icon");
    p.description = r.get_nullable<std::string>("description");
    p.homepage = r.get_nullable<std::string>("homepage");
    p.docs_url = r.get_nullable<std::string>("docs_url");
    p.api_key_url = r.get_nullable<std::string>("api_key_url");
    p.compatibility = read_enum(
        r, "compatibility", std::array{Compatibility::Verified, Compatibility::Partial, Compatibility::Untested});
    p.compatibility_notes = r.get_nullable<std::string>("compatibility_notes");
    if (p.compatibility_notes && p.compatibility_notes->empty()) p.compatibility_notes.reset();

    const bj::array endpoints = r.require<bj::array>("endpoints");
    p.endpoints.reserve(endpoints.size());
    for (const auto& e : endpoints) p.endpoints.push_back(nested("endpoints", [&] { return read_endpoint(e); }));
    p.default_endpoint = r.get_nullable<std::string>("default_endpoint");

    if (!r.has("auth")) throw RecordError("missing field `auth`");
    p.auth = nested("auth", [&] { return read_auth(r.object().at("auth")); });

    if (auto headers = r.get<bj::object>("required_headers")) {
        for (const auto& h : *headers) {
            p.required_headers.emplace(std::string(h.key()),
                                       core::json::convert<std::string>(h.value(), "required_headers"));
        }
    }
    if (const auto* f = r.object().if_contains("forward_headers")) {
        p.forward_headers = read_strings(*f, "forward_headers");
    }
    if (const auto* d = r.object().if_contains("model_discovery")) {
        p.model_discovery = nested("model_discovery", [&] { return model_discovery_from_json(*d); });
    }
    return p;
}

// Fixed load order of the built-in documents (file stems).
constexpr std::array<std::string_view, 19> builtin_order = {
    "anthropic", "zhipu",  "deepseek", "moonshot", "minimax",  "xiaomi",     "alibaba",
    "volcengine", "openrouter", "tencent", "aiberm", "whatai", "ollama",   "fireworks",
    "stepfun",   "baidu",  "modelscope", "ucloud", "openai-codex",
};

std::string document_path(std::string_view name) { return "providers/" + std::string(name); }

}  // namespace

std::string_view to_string(Compatibility value) {
    switch (value) {
    case Compatibility::Verified: return "verified";
    case Compatibility::Partial: return "partial";
    case Compatibility::Untested: return "untested";
    }
    return "untested";
}

std::string_view to_string(AuthType value) {
    return value == AuthType::ChatgptOauth ? "chatgpt_oauth" : "api_key";
}

std::string_view to_string(HeaderFormat value) { return value == HeaderFormat::Raw ? "raw" : "bearer"; }

bj::value to_json(const ModelDiscovery& d) {
    bj::object out;
    out.emplace("enabled", d.enabled);
    out.emplace("path", d.path);
    out.emplace("url", d.url ? bj::value(*d.url) : bj::value(nullptr));
    out.emplace("cache_ttl_hours", d.cache_ttl_hours);
    bj::array examples;
    for (const auto& m : d.example_models) examples.emplace_back(m);
    out.emplace("example_models", std::move(examples));
    return out;
}

ModelDiscovery model_discovery_from_json(const bj::value& v) {
    const Record r(v);
    ModelDiscovery d;
    if (auto enabled = r.get<bool>("enabled")) d.enabled = *enabled;
    d.url = r.get_nullable<std::string>("url");
    if (auto path = r.get<std::string>("path")) d.path = std::move(*path);
    if (auto ttl = r.get<std::uint32_t>("cache_ttl_hours")) d.cache_ttl_hours = *ttl;
    if (const auto* examples = r.object().if_contains("example_models")) {
        d.example_models = read_strings(*examples, "example_models");
    }
    return d;
}

const ProviderEndpoint* Provider::find_endpoint(std::string_view endpoint_id) const {
    auto it = std::find_if(endpoints.begin(), endpoints.end(),
                           [&](const ProviderEndpoint& e) { return e.id == endpoint_id; });
    return it == endpoints.end() ? nullptr : &*it;
}

Provider parse_provider(std::string_view yaml_text) {
    YAML::Node root;
    try {
        root = YAML::Load(std::string(yaml_text));
    } catch (const YAML::Exception& e) {
        throw core::AppError::yaml(e.what());
    }
    try {
        return read_provider(to_json_tree(root, 0));
    } catch (const RecordError& e) {
        throw core::AppError::json(e.what());
    }
}

Catalogue load_catalogue(const std::vector<core::EmbeddedFile>& documents) {
    Catalogue catalogue;
    for (const auto& doc : documents) {
        const std::string file = document_path(doc.name);
        Provider provider;
        try {
            provider = parse_provider(doc.content);
        } catch (const core::AppError& e) {
            log.error("provider 加载失败, 跳过", core::log::kv("e", e.message()), core::log::kv("file", file));
            continue;
        }
        log.info("provider parsed", core::log::kv("file", file), core::log::kv("provider", provider.id));
        if (catalogue.contains(provider.id)) {
            throw DuplicateProviderId(fmt::format("provider id '{}' 冲突 (内置资源: {})", provider.id, file));
        }
        const std::string id = provider.id;
        catalogue.emplace(id, std::move(provider));
        log.info("provider loaded", core::log::kv("provider", id), core::log::kv("file", file));
    }
    return catalogue;
}

std::vector<core::EmbeddedFile> builtin_documents() {
    std::vector<core::EmbeddedFile> ordered = embedded::provider_documents();
    auto rank = [](const core::EmbeddedFile& f) {
        std::string_view stem = f.name.substr(0, f.name.rfind('.'));
        auto it = std::find(builtin_order.begin(), builtin_order.end(), stem);
        return static_cast<std::size_t>(it - builtin_order.begin());
    };
    // A file not in the list keeps its place after the listed ones, by name.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
    return ordered;
}

Catalogue builtin_catalogue() { return load_catalogue(builtin_documents()); }

}  // namespace tessary::provider
