// The management commands on subscriptions: list, read, create, update,
// replace the key, enable or disable, test, refresh the model list, delete.
#pragma once

#include "app/app_state.hpp"
#include "core/json.hpp"
#include "subscription/record.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tessary::commands {

struct TemplateSource {
    std::string provider_id;
    std::string endpoint_id;
};

struct CustomSource {
    std::string provider_display_name;
    std::string base_url;
    std::string messages_path;
    std::string auth_header_name;
    subscription::AuthHeaderFormat auth_header_format = subscription::AuthHeaderFormat::Bearer;
};

struct CreateSubscriptionInput {
    std::variant<TemplateSource, CustomSource> source;
    std::string display_name;
    std::string api_key;
    subscription::ModelSlots model_slots;
};

struct ConnectionPatch {
    std::optional<std::string> base_url;
    std::optional<std::string> messages_path;
    std::optional<std::string> auth_header_name;
    std::optional<subscription::AuthHeaderFormat> auth_header_format;
    std::optional<std::string> provider_display_name;
};

struct SubscriptionPatch {
    std::optional<std::string> display_name;
    std::optional<std::string> endpoint_id;
    std::optional<subscription::ModelSlots> model_slots;
    std::optional<ConnectionPatch> connection;
};

// Body readers: members not listed are ignored; a missing or mistyped member
// throws core::json::RecordError naming it.
CreateSubscriptionInput read_create_input(const core::json::Record& record);
SubscriptionPatch read_patch(const core::json::Record& record);
std::string read_new_key(const core::json::Record& record);
bool read_enabled(const core::json::Record& record);

// The path's id as canonical UUID text; anything else is BadRequest "无效 id".
std::string parse_subscription_id(std::string_view text);

// Every view sorted by display_name, with the virtual models that bind it.
boost::json::array list_subscriptions(const app::AppState& state);
// Throws SubscriptionNotFound.
boost::json::object read_subscription(const app::AppState& state, const std::string& id);

// The commands below validate before they write anything and throw
// core::AppError with the operator's message.
boost::asio::awaitable<boost::json::object> create_subscription(const app::AppState& state,
                                                                CreateSubscriptionInput input);
boost::asio::awaitable<boost::json::object> update_subscription(const app::AppState& state, std::string id,
                                                                SubscriptionPatch patch);
// An id without a subscription is not an error: nothing is changed.
boost::asio::awaitable<void> replace_api_key(app::AppState state, std::string id, std::string new_key);
boost::asio::awaitable<void> set_subscription_enabled(app::AppState state, std::string id, bool enabled);
// {ok, message, http_status?, model_used, state_reset}; a failed upstream is
// an answer, not an error.
boost::asio::awaitable<boost::json::object> test_subscription(app::AppState state, std::string id);
// {"kind":"auto",models,fetched_at} or {"kind":"manual_fallback",reason}.
boost::asio::awaitable<boost::json::object> refresh_models(app::AppState state, std::string id);
// Memory first (registry, bindings, access token), then the rows; a missing
// id is not an error.
boost::asio::awaitable<void> delete_subscription(app::AppState state, std::string id);

}  // namespace tessary::commands
