// The management API's object for a subscription.
#pragma once

#include "subscription/registry.hpp"
#include "virtual_model/scheduler.hpp"

#include <boost/json/object.hpp>

#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace tessary::commands {

// Subscription id -> the virtual models whose lists hold it, once per binding.
using ReferencedBy = std::unordered_map<std::string, std::vector<std::string>>;
ReferencedBy referenced_by_map(std::span<const virtual_model::BindingList> bindings);

// One subscription's view, members in their fixed order; never the API key
// or the refresh token.
boost::json::object build_view(const subscription::Subscription& s, std::span<const std::string> referenced_by);

// One record's view with the virtual models that bind it.
boost::json::object view_with_references(const virtual_model::BindingCache& bindings,
                                         const subscription::SharedSubscription& record);

// Every view, sorted by display_name bytes; equal names keep registry order.
std::vector<boost::json::object> list_views(const subscription::SubscriptionRegistry& registry,
                                            const ReferencedBy& referenced_by);

}  // namespace tessary::commands
