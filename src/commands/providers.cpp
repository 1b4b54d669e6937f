/*
 * Renders the provider catalogue as a JSON array. list_providers first picks the entries with
 * API-key authentication as pointers, then sorts those pointers by display name, and finally
 * passes each one to provider_view, which calls endpoint_view for the nested endpoints. The
 * pointers borrow from the catalogue, so it has to stay unchanged until the function returns.
 */
#include "commands/providers.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace tessary::commands {
namespace {

namespace json = boost::json;

// An absent text becomes JSON null instead of a missing member, so the views keep the same set of
// members for each entry. A present but empty text stays an empty string.
json::value optional_text(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    return json::string(*text);
}

json::object endpoint_view(const provider::ProviderEndpoint& e) {
    json::object o;
    o["id"] = e.id;
    o["label"] = e.label;
    o["description"] = optional_text(e.description);
    o["base_url"] = e.base_url;
    o["messages_path"] = e.messages_path;
    o["region"] = optional_text(e.region);
    o["billing"] = optional_text(e.billing);
    return o;
}

// Boost.JSON objects keep insertion order, so the order of these assignments is the order on the
// wire; moving a line reorders the output.
json::object provider_view(const provider::Provider& p) {
    json::object o;
    o["id"] = p.id;
    o["display_name"] = p.display_name;
    o["description"] = optional_text(p.description);
    o["homepage"] = optional_text(p.homepage);
    o["docs_url"] = optional_text(p.docs_url);
    o["api_key_url"] = optional_text(p.api_key_url);
    o["icon"] = optional_text(p.icon);
    o["compatibility"] = provider::to_string(p.compatibility);
    o["compatibility_notes"] = optional_text(p.compatibility_notes);
    json::array endpoints;
    for (const auto& e : p.endpoints) endpoints.push_back(endpoint_view(e));
    o["endpoints"] = std::move(endpoints);
    o["default_endpoint"] = optional_text(p.default_endpoint);
    json::object auth;
    auth["type"] = provider::to_string(p.auth.type);
    auth["header_name"] = p.auth.header_name;
    auth["header_format"] = provider::to_string(p.auth.header_format);
    o["auth"] = std::move(auth);
    o["model_discovery"] = provider::to_json(p.model_discovery);
    return o;
}

}  // namespace

json::array list_providers(const provider::Catalogue& catalogue) {
    // Sorting pointers moves no Provider records and leaves the const catalogue untouched.
    std::vector<const provider::Provider*> listed;
    for (const auto& [id, p] : catalogue) {
        if (p.auth.type == provider::AuthType::ApiKey) listed.push_back(&p);
    }
    // std::string compares as unsigned bytes: capitals before lower case,
    // ASCII before multi-byte UTF-8.
    std::stable_sort(listed.begin(), listed.end(),
                     [](const auto* a, const auto* b) { return a->display_name < b->display_name; });
    json::array out;
    out.reserve(listed.size());
    for (const auto* p : listed) out.push_back(provider_view(*p));
    return out;
}

}  // namespace tessary::commands
