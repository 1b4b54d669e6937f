// The stored bindings of the virtual models (`virtual_model_config`,
// `virtual_model_bindings`).
#pragma once

#include "db/pool.hpp"
#include "virtual_model/scheduler.hpp"

#include <SQLiteCpp/Database.h>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <vector>

namespace tessary::virtual_model {

// Reads the four entries from `virtual_model_config` and
// `virtual_model_bindings`, cursors 0. A binding that is not a UUID throws
// AppError internal "invalid uuid in binding: <reason>".
std::vector<VirtualModelBinding> load_bindings(SQLite::Database& db);

// Startup: the same on a pool connection.
boost::asio::awaitable<std::shared_ptr<BindingCache>> load_binding_cache(db::Pool& pool);

}  // namespace tessary::virtual_model
