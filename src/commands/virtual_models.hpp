// Showing and replacing the virtual models' modes and bound subscriptions.
#pragma once

#include "app/app_state.hpp"
#include "core/async_mutex.hpp"
#include "core/json.hpp"
#include "virtual_model/scheduler.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::commands {

struct UpdateVirtualModelInput {
    virtual_model::SchedulingMode mode = virtual_model::SchedulingMode::Sequential;
    std::vector<std::string> subscription_ids;  // as received, not yet parsed
};

// Strict: `mode` must be "sequential" or "round_robin", `subscription_ids`
// an array of strings. Throws core::json::RecordError.
UpdateVirtualModelInput read_update_input(const core::json::Record& record);

// {name, mode, subscription_ids} per virtual model, from the cache only.
boost::json::array list_virtual_models(const virtual_model::BindingCache& cache);

// The name as the path carries it ("anthropic/" dropped); an unknown name is
// an error here, never the fallback.
virtual_model::VirtualModel virtual_model_from_path(std::string_view name);

// Orders the updates: each holds it from its database write to its cache
// swap, so the cache always ends with the update that committed last.
class VirtualModelWriter {
public:
    boost::asio::awaitable<core::AsyncMutex::Guard> lock();

private:
    std::once_flag created_;
    std::optional<core::AsyncMutex> mutex_;
};

// Validates the ids, stores mode and bindings in one transaction, then
// replaces the cache entry (rotation restarts). Throws core::AppError.
boost::asio::awaitable<void> update_virtual_model(const app::AppState& state, VirtualModelWriter& writer,
                                                  std::string name,
                                                  UpdateVirtualModelInput input);

}  // namespace tessary::commands
