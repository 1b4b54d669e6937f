/*
 * Builds the JSON views of subscriptions, each with the names of the virtual models that refer to
 * it. referenced_by_map turns the bindings around once, so that a subscription's names are found
 * by its id. view_with_references does this for a single record, while list_views takes a finished
 * map and covers the whole registry. Both call build_view inside the callback that lends them the
 * record, and only the built JSON leaves it.
 */
#include "commands/subscription_view.hpp"

#include <boost/json/array.hpp>

#include <algorithm>

namespace tessary::commands {
namespace bj = boost::json;

// Bindings m1 with [a, b] and m2 with [b] give a: [m1] and b: [m1, m2]. Names follow the order of
// the bindings, and an id that no binding lists has no entry.
ReferencedBy referenced_by_map(std::span<const virtual_model::BindingList> bindings) {
    ReferencedBy out;
    for (const auto& binding : bindings) {
        for (const auto& id : binding.subscription_ids) out[id].push_back(binding.virtual_model);
    }
    return out;
}

// Unlike the provider views, absent optional members such as cooldown_until are left out rather
// than written as null. referenced_by is present even when empty. Members appear in the order they
// are emplaced.
bj::object build_view(const subscription::Subscription& s, std::span<const std::string> referenced_by) {
    bj::object v;
    v.emplace("id", s.id);
    v.emplace("provider_id", s.provider_id);
    v.emplace("endpoint_id", s.endpoint_id);
    v.emplace("display_name", s.display_name);
    bj::object slots;
    slots.emplace("opus", s.model_slots.opus);
    slots.emplace("sonnet", s.model_slots.sonnet);
    slots.emplace("haiku", s.model_slots.haiku);
    v.emplace("model_slots", std::move(slots));
    v.emplace("enabled", s.enabled);
    v.emplace("state", subscription::to_string(s.state));
    if (s.cooldown_until) v.emplace("cooldown_until", *s.cooldown_until);
    if (s.last_error_message) v.emplace("last_error_message", *s.last_error_message);
    v.emplace("created_at", s.created_at);
    v.emplace("updated_at", s.updated_at);
    bj::array refs;
    for (const auto& name : referenced_by) refs.emplace_back(name);
    v.emplace("referenced_by", std::move(refs));
    if (s.model_cache) {
        bj::object cache;
        cache.emplace("fetched_at", s.model_cache->fetched_at);
        cache.emplace("models", subscription::models_array(s.model_cache->models));
        v.emplace("model_cache", std::move(cache));
    }
    v.emplace("base_url", s.base_url);
    v.emplace("messages_path", s.messages_path);
    v.emplace("auth_header_name", s.auth_header_name);
    v.emplace("auth_header_format", provider::to_string(s.auth_header_format));
    bj::object headers;
    // emplace does not overwrite, so if a name occurred twice the first value would stay.
    for (const auto& [name, value] : s.required_headers) headers.emplace(name, value);
    v.emplace("required_headers", std::move(headers));
    bj::array forward;
    for (const auto& name : s.forward_headers) forward.emplace_back(name);
    v.emplace("forward_headers", std::move(forward));
    v.emplace("model_discovery", provider::to_json(s.model_discovery));
    v.emplace("provider_display_name", s.provider_display_name);
    v.emplace("provider_icon", s.provider_icon);
    v.emplace("is_user_defined", s.is_user_defined);
    v.emplace("auth_type", provider::to_string(s.auth_type));
    // Both conditions are needed: the account block is left out for other sign-in types and also
    // while the account id is empty.
    if (s.auth_type == provider::AuthType::ChatgptOauth && !s.oauth_metadata.account_id.empty()) {
        bj::object account;
        account.emplace("account_id", s.oauth_metadata.account_id);
        if (s.oauth_metadata.email) account.emplace("email", *s.oauth_metadata.email);
        account.emplace("authenticated_at", s.oauth_metadata.authenticated_at);
        v.emplace("oauth_account", std::move(account));
    }
    return v;
}

bj::object view_with_references(const virtual_model::BindingCache& bindings,
                                 const subscription::SharedSubscription& record) {
    // The bindings are fetched and turned around before the record is read, which keeps that work
    // out of the read callback. `refs` is captured by reference and has to live until read
    // returns.
    const auto lists = bindings.lists();
    const auto refs = referenced_by_map(lists);
    return record.read([&refs](const subscription::Subscription& s) {
        const auto it = refs.find(s.id);
        // A subscription that no virtual model uses is normal and gets an empty list.
        return it == refs.end() ? build_view(s, {}) : build_view(s, it->second);
    });
}

// Views are collected in the registry's visiting order and then sorted by display name; the stable
// sort keeps that order among equal names.
std::vector<bj::object> list_views(const subscription::SubscriptionRegistry& registry, const ReferencedBy& referenced_by) {
    // Keeps the sort key beside the view, so comparing needs no lookup in the JSON.
    struct Entry {
        std::string name;
        bj::object view;
    };
    std::vector<Entry> entries;
    registry.for_each([&](const subscription::Subscription& s) {
        auto it = referenced_by.find(s.id);
        // The span borrows the vector inside `referenced_by`, which outlives this callback, so no
        // names are copied until build_view writes them.
        const std::span<const std::string> refs =
            it == referenced_by.end() ? std::span<const std::string>{} : std::span<const std::string>{it->second};
        entries.push_back({s.display_name, build_view(s, refs)});
    });
    // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp-like).
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.name < b.name; });
    std::vector<bj::object> out;
    out.reserve(entries.size());
    // The views are moved out, which is fine here because the entries are not used again after the
    // sort.
    for (auto& e : entries) out.push_back(std::move(e.view));
    return out;
}

}  // namespace tessary::commands
