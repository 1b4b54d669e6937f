// The rows of `subscriptions` and `model_list_cache`, and the operations that
// change a record in memory and in the database together.
#pragma once

#include "db/pool.hpp"
#include "subscription/registry.hpp"

#include <SQLiteCpp/Database.h>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::subscription {

// ---------------------------------------------------------------- statements
// Each runs alone (no transaction) on a pool connection; database errors
// arrive as core::AppError database.

// Every row with its cached model list, as runtime records (state from the
// flags, state_since = now). An undecodable row throws AppError database with
// its reason ("无效 uuid: ...", "required_headers JSON 解析失败: ...");
// a cached list that does not read as models throws AppError json.
std::vector<Subscription> load_subscriptions(SQLite::Database& db);
std::optional<ModelCache> load_model_cache(SQLite::Database& db, std::string_view id, std::string_view endpoint_id);

void insert_row(SQLite::Database& db, const Subscription& s);
// Writes the connection, names, slots, enabled, is_auth_failed,
// loaded_error_message and updated_at; never provider_id, api_key,
// auth_type, oauth_metadata or created_at.
void update_row(SQLite::Database& db, const Subscription& s);
void set_enabled(SQLite::Database& db, std::string_view id, bool enabled, std::int64_t updated_at);
// Also clears is_auth_failed and last_error_message.
void set_key(SQLite::Database& db, std::string_view id, std::string_view api_key, std::int64_t updated_at);
void set_health(SQLite::Database& db, std::string_view id, bool is_auth_failed,
                const std::optional<std::string>& last_error_message, std::int64_t updated_at);
// Also clears is_auth_failed and last_error_message.
void set_oauth_data(SQLite::Database& db, std::string_view id, const OAuthMetadata& metadata,
                    std::int64_t updated_at);
void upsert_model_cache(SQLite::Database& db, std::string_view id, std::string_view endpoint_id,
                        const ModelCache& cache);
// The row, its cached lists and its bindings; stops at the first failure.
void delete_rows(SQLite::Database& db, std::string_view id);

// ---------------------------------------------------------------- operations

// Startup: fills `registry` from the database.
boost::asio::awaitable<void> load_all(db::Pool& pool, SubscriptionRegistry& registry);

// Gives `draft` a new id, timestamps, enabled and no failure, writes its row
// and registers it (healthy). The draft's connection, names, slots, key and
// OAuth data are kept as given.
boost::asio::awaitable<SubscriptionPtr> create(db::Pool& pool, SubscriptionRegistry& registry, Subscription draft);

// Applies `change` and writes the full row while holding the record's writer
// lock; a failed write throws and leaves the change in memory.
boost::asio::awaitable<void> update_full(db::Pool& pool, SharedSubscription& record,
                                         std::function<void(Subscription&)> change);

}  // namespace tessary::subscription
