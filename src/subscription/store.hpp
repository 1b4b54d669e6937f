// Subscriptions: the in-memory record, the registry that shares it between
// tasks, the management API's view of it, and its rows in `subscriptions`
// and `model_list_cache`.
#pragma once

#include "core/async_mutex.hpp"
#include "db/pool.hpp"
#include "provider/catalogue.hpp"
#include "core/text.hpp"
#include "subscription/health.hpp"

#include <SQLiteCpp/Database.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tessary::subscription {

using AuthHeaderFormat = provider::HeaderFormat;
using AuthType = provider::AuthType;

inline constexpr std::string_view custom_id = "__custom__";

struct ModelSlots {
    std::string opus;
    std::string sonnet;
    std::string haiku;
    bool operator==(const ModelSlots&) const = default;
};

// ChatGPT sign-in data kept with the subscription. Secret: only its account
// id, e-mail and time ever leave the process.
struct OAuthMetadata {
    std::string account_id;  // empty when absent
    std::optional<std::string> email;
    std::string refresh_token;  // empty when absent
    std::int64_t authenticated_at = 0;
    bool operator==(const OAuthMetadata&) const = default;
};

// Stored form: account_id and refresh_token only when not empty, email only
// when present, authenticated_at always.
boost::json::value to_json(const OAuthMetadata& m);
// Every member optional. Throws core::json::RecordError.
OAuthMetadata oauth_metadata_from_json(const boost::json::value& v);

struct ModelInfo {
    std::string id;
    std::optional<std::string> display_name;
    bool operator==(const ModelInfo&) const = default;
};

struct ModelCache {
    std::int64_t fetched_at = 0;  // Unix ms
    std::vector<ModelInfo> models;
    bool operator==(const ModelCache&) const = default;
};

// [{"id":..,"display_name":..}], display_name only when present.
std::string models_to_json(const std::vector<ModelInfo>& models);
// Throws core::json::SyntaxError / RecordError.
std::vector<ModelInfo> models_from_json(std::string_view text);

struct Subscription {
    // Stored, in column order.
    std::string id;
    std::string provider_id;
    std::string endpoint_id;
    std::string display_name;
    std::string api_key;
    ModelSlots model_slots;
    bool enabled = true;
    bool is_auth_failed = false;
    // What the full-row update writes back; only a key update or a manual
    // reset clears it after load.
    std::optional<std::string> loaded_error_message;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::string base_url;
    std::string messages_path;
    std::string auth_header_name;
    AuthHeaderFormat auth_header_format = AuthHeaderFormat::Bearer;
    std::map<std::string, std::string> required_headers;
    std::vector<std::string> forward_headers;
    provider::ModelDiscovery model_discovery;
    std::string provider_display_name;
    std::string provider_icon;
    bool is_user_defined = false;
    AuthType auth_type = AuthType::ApiKey;
    OAuthMetadata oauth_metadata;

    // Runtime only.
    std::optional<std::string> last_error_message;  // live, shown by the API
    std::optional<ModelCache> model_cache;
    HealthState state = HealthState::Healthy;
    std::int64_t state_since = 0;
    std::optional<std::int64_t> cooldown_until;
    std::uint32_t consecutive_failures = 0;
    std::uint32_t transient_level = 0;

    bool operator==(const Subscription&) const = default;
};

// The runtime fields as a freshly loaded or created record has them: state
// from the stored flags (disabled wins over auth_failed), no cooldown, zero
// counters, the stored message as the live one.
void reset_runtime(Subscription& s, std::int64_t now_ms);

// One shared record. Fields sit behind a std::shared_mutex for short
// sections; changes that must stay ordered with a database write (the
// full-row update, health transitions) first take the writer lock, an async
// mutex that may be held across I/O. Readers never wait on I/O.
class SharedSubscription {
public:
    SharedSubscription(const boost::asio::any_io_executor& ex, Subscription record)
        : record_(std::move(record)), writer_(ex) {}

    template <class F>
    auto read(F&& f) const {
        std::shared_lock lock(mutex_);
        return std::forward<F>(f)(static_cast<const Subscription&>(record_));
    }
    template <class F>
    auto write(F&& f) {
        std::unique_lock lock(mutex_);
        return std::forward<F>(f)(record_);
    }
    Subscription snapshot() const {
        return read([](const Subscription& s) { return s; });
    }

    boost::asio::awaitable<core::AsyncMutex::Guard> lock_writer() { return writer_.lock(); }

private:
    mutable std::shared_mutex mutex_;
    Subscription record_;
    core::AsyncMutex writer_;
};

using SubscriptionPtr = std::shared_ptr<SharedSubscription>;

// Subscription id -> shared record. Lock order: the map first, then a record.
class SubscriptionRegistry {
public:
    explicit SubscriptionRegistry(boost::asio::any_io_executor ex) : executor_(std::move(ex)) {}

    // nullptr when the id is unknown.
    SubscriptionPtr get(std::string_view id) const;
    // Replaces an entry with the same id.
    SubscriptionPtr insert(Subscription record);
    void remove(std::string_view id);
    std::size_t size() const;

    // Calls f(const Subscription&) for every record under the map's read
    // lock and each record's read lock, in the map's iteration order.
    template <class F>
    void for_each(F&& f) const {
        std::shared_lock lock(mutex_);
        for (const auto& [id, record] : map_) record->read(f);
    }

private:
    boost::asio::any_io_executor executor_;
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::string, SubscriptionPtr, core::StringHash, std::equal_to<>> map_;
};

// One virtual model's ordered binding list.
struct BindingList {
    std::string virtual_model;  // "model-opus", ...
    std::vector<std::string> subscription_ids;
};

// Subscription id -> the virtual models whose lists hold it, once per binding.
using ReferencedBy = std::unordered_map<std::string, std::vector<std::string>>;
ReferencedBy referenced_by_map(std::span<const BindingList> bindings);

// The management API's object for one subscription, members in their fixed
// order; never the API key or the refresh token.
boost::json::object build_view(const Subscription& s, std::span<const std::string> referenced_by);

// Every view, sorted by display_name bytes; equal names keep registry order.
std::vector<boost::json::object> list_views(const SubscriptionRegistry& registry, const ReferencedBy& referenced_by);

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
