/*
 * Moves subscriptions and their cached model lists between SQLite rows and in-memory records. The
 * synchronous functions work on a connection they are given, while the coroutines at the end run
 * them through the pool and keep the registry in step with the table. Columns are matched by
 * position only, so the SQL texts, the bind helpers and decode_row must change together.
 * Subscription JSON is serialized before its statement is touched, and conversion failures surface
 * as AppError.
 */
#include "subscription/store.hpp"

#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"

#include <SQLiteCpp/Statement.h>

#include <boost/json/array.hpp>

#include <algorithm>
#include <cctype>
#include <limits>

namespace tessary::subscription {
namespace bj = boost::json;
using core::AppError;
using core::json::Record;
using core::json::RecordError;

namespace {

// decode_row reads these 25 columns by index, 0 for id up to 24 for oauth_metadata. A column added
// in the middle shifts every index after it. There is no ORDER BY, so callers can't rely on row
// order.
constexpr std::string_view select_columns =
    "SELECT id, provider_id, endpoint_id, display_name, api_key, model_slot_opus, model_slot_sonnet, "
    "model_slot_haiku, enabled, is_auth_failed, last_error_message, created_at, updated_at, base_url, "
    "messages_path, auth_header_name, auth_header_format, required_headers, forward_headers, "
    "model_discovery, provider_display_name, provider_icon, is_user_defined, auth_type, oauth_metadata "
    "FROM subscriptions";

// insert_row fills the 25 placeholders in exactly this column order.
constexpr std::string_view insert_sql =
    "INSERT INTO subscriptions (id, provider_id, endpoint_id, display_name, api_key, model_slot_opus, "
    "model_slot_sonnet, model_slot_haiku, enabled, is_auth_failed, last_error_message, created_at, "
    "updated_at, base_url, messages_path, auth_header_name, auth_header_format, required_headers, "
    "forward_headers, model_discovery, provider_display_name, provider_icon, is_user_defined, auth_type, "
    "oauth_metadata) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Leaves out provider_id, api_key, created_at, auth_type and oauth_metadata, so a full-row update
// can't overwrite a key or OAuth data stored meanwhile by set_key or set_oauth_data. The id in the
// WHERE clause is placeholder 20.
constexpr std::string_view update_sql =
    "UPDATE subscriptions SET endpoint_id = ?, display_name = ?, model_slot_opus = ?, model_slot_sonnet = ?, "
    "model_slot_haiku = ?, enabled = ?, is_auth_failed = ?, last_error_message = ?, updated_at = ?, "
    "base_url = ?, messages_path = ?, auth_header_name = ?, auth_header_format = ?, required_headers = ?, "
    "forward_headers = ?, model_discovery = ?, provider_display_name = ?, provider_icon = ?, "
    "is_user_defined = ? WHERE id = ?";

constexpr std::string_view load_cache_sql =
    "SELECT fetched_at, models_json FROM model_list_cache WHERE subscription_id = ? AND endpoint_id = ?";

// The JSON columns, serialized before anything is written.
struct JsonColumns {
    std::string required_headers;
    std::string forward_headers;
    std::string model_discovery;
    std::string oauth_metadata;
};

// Turns any serialization failure into AppError::json. Callers run it before they bind anything,
// and create() also runs it just for its check.
JsonColumns encode_json_columns(const Subscription& s) {
    try {
        bj::object headers;
        for (const auto& [name, value] : s.required_headers) headers.emplace(name, value);
        bj::array forward;
        for (const auto& name : s.forward_headers) forward.emplace_back(name);
        return {
            core::json::to_string(headers),
            core::json::to_string(forward),
            core::json::record_to_string(provider::to_json(s.model_discovery)),
            core::json::record_to_string(to_json(s.oauth_metadata)),
        };
    } catch (const std::exception& e) {
        throw AppError::json(e.what());
    }
}

// The copy gives bind an owned string, because a string_view need not end in a null character.
void bind_text(SQLite::Statement& st, int index, std::string_view text) { st.bind(index, std::string(text)); }

void bind_optional(SQLite::Statement& st, int index, const std::optional<std::string>& text) {
    if (text) {
        st.bind(index, *text);
    } else {
        // bind with an index and no value stores NULL, which keeps "no message" distinct from an
        // empty message.
        st.bind(index);
    }
}

// SQLite has no boolean type; flags are stored as 0 or 1 and decode_row reads them back with != 0.
void bind_bool(SQLite::Statement& st, int index, bool value) { st.bind(index, value ? 1 : 0); }

// A JSON column read with its own decode message.
template <class F>
auto decode_json(std::string_view column, const std::string& text, F&& read) {
    try {
        // Parsing and reading share one try block, so malformed JSON and valid JSON of the wrong
        // shape both end in a database error that names the column.
        return read(core::json::parse_record(text));
    } catch (const std::exception& e) {
        throw AppError::database(std::string(column) + " JSON 解析失败: " + e.what());
    }
}

// An empty array gives an empty vector; a single element that is not a string rejects the whole
// value. The thrown RecordError is turned into a database error by decode_json.
std::vector<std::string> read_string_array(const bj::value& v, std::string_view what) {
    if (!v.is_array()) throw RecordError(std::string(what) + ": expected an array");
    std::vector<std::string> out;
    for (const auto& item : v.as_array()) {
        if (!item.is_string()) throw RecordError(std::string(what) + ": expected strings");
        out.emplace_back(item.as_string());
    }
    return out;
}

// Builds a record from the row the statement currently stands on. A column that can't be decoded
// throws, so the caller never receives a half-filled record. model_cache is not part of the row
// and is filled in by load_subscriptions.
Subscription decode_row(SQLite::Statement& st) {
    Subscription s;
    // Ids are read as UUIDs, so they come back in their canonical form.
    try {
        s.id = core::parse_uuid(st.getColumn(0).getString());
    } catch (const std::invalid_argument& e) {
        throw AppError::database(std::string("无效 uuid: ") + e.what());
    }
    s.provider_id = st.getColumn(1).getString();
    s.endpoint_id = st.getColumn(2).getString();
    s.display_name = st.getColumn(3).getString();
    s.api_key = st.getColumn(4).getString();
    s.model_slots = {st.getColumn(5).getString(), st.getColumn(6).getString(), st.getColumn(7).getString()};
    s.enabled = st.getColumn(8).getInt64() != 0;
    s.is_auth_failed = st.getColumn(9).getInt64() != 0;
    // NULL leaves the optional empty. The text goes into loaded_error_message, the field that
    // bind_slots_and_health writes back to this column.
    if (!st.getColumn(10).isNull()) s.loaded_error_message = st.getColumn(10).getString();
    s.created_at = st.getColumn(11).getInt64();
    s.updated_at = st.getColumn(12).getInt64();
    s.base_url = st.getColumn(13).getString();
    s.messages_path = st.getColumn(14).getString();
    s.auth_header_name = st.getColumn(15).getString();

    // An unknown spelling throws instead of falling back to a default. A new format therefore has
    // to be accepted here as well as in provider::to_string, or a row written with it will not
    // load again.
    const std::string format = st.getColumn(16).getString();
    if (format == "raw") {
        s.auth_header_format = AuthHeaderFormat::Raw;
    } else if (format == "bearer") {
        s.auth_header_format = AuthHeaderFormat::Bearer;
    } else {
        throw AppError::database("无效 auth_header_format: " + format);
    }

    // The value must be an object whose members are all strings; a number, as in {"a": 1}, fails
    // the row rather than being converted.
    s.required_headers = decode_json("required_headers", st.getColumn(17).getString(), [](const bj::value& v) {
        std::map<std::string, std::string> out;
        for (const auto& member : Record(v).object()) {
            if (!member.value().is_string()) throw RecordError("expected string values");
            out.emplace(member.key(), member.value().as_string());
        }
        return out;
    });
    s.forward_headers = decode_json("forward_headers", st.getColumn(18).getString(),
                                    [](const bj::value& v) { return read_string_array(v, "forward_headers"); });
    s.model_discovery = decode_json("model_discovery", st.getColumn(19).getString(),
                                    [](const bj::value& v) { return provider::model_discovery_from_json(v); });
    s.provider_display_name = st.getColumn(20).getString();
    s.provider_icon = st.getColumn(21).getString();
    s.is_user_defined = st.getColumn(22).getInt64() != 0;

    // Same rule as auth_header_format: the accepted texts must cover what insert_row writes
    // through provider::to_string.
    const std::string auth = st.getColumn(23).getString();
    if (auth == "api_key") {
        s.auth_type = AuthType::ApiKey;
    } else if (auth == "chatgpt_oauth") {
        s.auth_type = AuthType::ChatgptOauth;
    } else {
        throw AppError::database("无效 auth_type: " + auth);
    }
    s.oauth_metadata = decode_json("oauth_metadata", st.getColumn(24).getString(),
                                   [](const bj::value& v) { return oauth_metadata_from_json(v); });
    return s;
}

}  // namespace

// ---------------------------------------------------------------- statements

std::optional<ModelCache> load_model_cache(SQLite::Database& db, std::string_view id, std::string_view endpoint_id) {
    auto& st = db::prepared(db, load_cache_sql);
    bind_text(st, 1, id);
    bind_text(st, 2, endpoint_id);
    // No cached list for this pair of ids is a normal result, not an error.
    if (!st.executeStep()) return std::nullopt;
    ModelCache cache;
    cache.fetched_at = st.getColumn(0).getInt64();
    const std::string text = st.getColumn(1).getString();
    try {
        // A stored list that can't be read throws AppError::json; it is not treated as a missing
        // cache.
        cache.models = models_from_json(text);
    } catch (const std::exception& e) {
        throw AppError::json(e.what());
    }
    return cache;
}

// Works in two passes: it first reads all rows, then looks up each record's cache. One bad row or
// cache entry throws and the whole load returns nothing.
std::vector<Subscription> load_subscriptions(SQLite::Database& db) {
    std::vector<Subscription> out;
    {
        // The row query is stepped to its end before the first cache query runs on the same
        // connection.
        auto& st = db::prepared(db, select_columns);
        while (st.executeStep()) out.push_back(decode_row(st));
    }
    // Read once, so all records of a load start their runtime state at the same time.
    const std::int64_t now = core::now_unix_ms();
    for (auto& s : out) {
        // Only the list for the record's current endpoint is loaded; lists cached for other
        // endpoints stay in the table.
        s.model_cache = load_model_cache(db, s.id, s.endpoint_id);
        reset_runtime(s, now);
    }
    return out;
}

namespace {

// Column runs that the insert and the update bind in the same order; `i` is
// the last index bound and advances.
void bind_slots_and_health(SQLite::Statement& st, int& i, const Subscription& s) {
    // The pre-increment makes i the index being bound, since SQLite placeholders start at 1.
    // insert_row enters with i at 5 and leaves with 11; update_row enters with 2 and leaves with
    // 8.
    bind_text(st, ++i, s.model_slots.opus);
    bind_text(st, ++i, s.model_slots.sonnet);
    bind_text(st, ++i, s.model_slots.haiku);
    bind_bool(st, ++i, s.enabled);
    bind_bool(st, ++i, s.is_auth_failed);
    bind_optional(st, ++i, s.loaded_error_message);
}

// Takes the JSON texts ready-made so that serialization can't fail halfway through binding.
// insert_row goes from 13 to 23 here, update_row from 9 to 19.
void bind_endpoint_and_provider(SQLite::Statement& st, int& i, const Subscription& s, const JsonColumns& json) {
    bind_text(st, ++i, s.base_url);
    bind_text(st, ++i, s.messages_path);
    bind_text(st, ++i, s.auth_header_name);
    bind_text(st, ++i, provider::to_string(s.auth_header_format));
    bind_text(st, ++i, json.required_headers);
    bind_text(st, ++i, json.forward_headers);
    bind_text(st, ++i, json.model_discovery);
    bind_text(st, ++i, s.provider_display_name);
    bind_text(st, ++i, s.provider_icon);
    bind_bool(st, ++i, s.is_user_defined);
}

}  // namespace

void insert_row(SQLite::Database& db, const Subscription& s) {
    const JsonColumns json = encode_json_columns(s);
    auto& st = db::prepared(db, insert_sql);
    int i = 0;
    bind_text(st, ++i, s.id);
    bind_text(st, ++i, s.provider_id);
    bind_text(st, ++i, s.endpoint_id);
    bind_text(st, ++i, s.display_name);
    bind_text(st, ++i, s.api_key);
    bind_slots_and_health(st, i, s);
    st.bind(++i, s.created_at);
    st.bind(++i, s.updated_at);
    bind_endpoint_and_provider(st, i, s, json);
    bind_text(st, ++i, provider::to_string(s.auth_type));
    bind_text(st, ++i, json.oauth_metadata);
    st.exec();
}

// Writes the record as given, including enabled and is_auth_failed, so a stale copy would undo a
// newer health change. update_full prevents that by holding the writer lock. An id without a row
// updates nothing and raises no error.
void update_row(SQLite::Database& db, const Subscription& s) {
    const JsonColumns json = encode_json_columns(s);
    auto& st = db::prepared(db, update_sql);
    int i = 0;
    bind_text(st, ++i, s.endpoint_id);
    bind_text(st, ++i, s.display_name);
    bind_slots_and_health(st, i, s);
    st.bind(++i, s.updated_at);
    bind_endpoint_and_provider(st, i, s, json);
    bind_text(st, ++i, s.id);
    st.exec();
}

void set_enabled(SQLite::Database& db, std::string_view id, bool enabled, std::int64_t updated_at) {
    auto& st = db::prepared(db, "UPDATE subscriptions SET enabled = ?, updated_at = ? WHERE id = ?");
    bind_bool(st, 1, enabled);
    st.bind(2, updated_at);
    bind_text(st, 3, id);
    st.exec();
}

// Key and failure flags change in one statement, so no reader sees the new key next to the old
// key's auth failure.
void set_key(SQLite::Database& db, std::string_view id, std::string_view api_key, std::int64_t updated_at) {
    auto& st = db::prepared(db,
                            "UPDATE subscriptions SET api_key = ?, is_auth_failed = 0, last_error_message = NULL, "
                            "updated_at = ? WHERE id = ?");
    bind_text(st, 1, api_key);
    st.bind(2, updated_at);
    bind_text(st, 3, id);
    st.exec();
}

// Replaces the stored message in every case: nullopt writes NULL rather than keeping the old text.
// The enabled column is not touched.
void set_health(SQLite::Database& db, std::string_view id, bool is_auth_failed,
                const std::optional<std::string>& last_error_message, std::int64_t updated_at) {
    auto& st = db::prepared(
        db, "UPDATE subscriptions SET is_auth_failed = ?, last_error_message = ?, updated_at = ? WHERE id = ?");
    bind_bool(st, 1, is_auth_failed);
    bind_optional(st, 2, last_error_message);
    st.bind(3, updated_at);
    bind_text(st, 4, id);
    st.exec();
}

// Like set_key, clears the stored auth failure in the same statement that stores the new data.
void set_oauth_data(SQLite::Database& db, std::string_view id, const OAuthMetadata& metadata,
                    std::int64_t updated_at) {
    std::string json;
    try {
        json = core::json::record_to_string(to_json(metadata));
    } catch (const std::exception& e) {
        throw AppError::json(e.what());
    }
    auto& st = db::prepared(db,
                            "UPDATE subscriptions SET oauth_metadata = ?, is_auth_failed = 0, "
                            "last_error_message = NULL, updated_at = ? WHERE id = ?");
    st.bind(1, json);
    st.bind(2, updated_at);
    bind_text(st, 3, id);
    st.exec();
}

// Keeps one row per subscription and endpoint: a second call for the same pair overwrites the time
// and the list. The conflict clause needs a unique constraint over exactly these two columns, or
// SQLite rejects the statement.
void upsert_model_cache(SQLite::Database& db, std::string_view id, std::string_view endpoint_id,
                        const ModelCache& cache) {
    const std::string json = models_to_json(cache.models);
    auto& st = db::prepared(db,
                            "INSERT INTO model_list_cache (subscription_id, endpoint_id, fetched_at, models_json) "
                            "VALUES (?, ?, ?, ?) ON CONFLICT(subscription_id, endpoint_id) DO UPDATE SET "
                            "fetched_at = excluded.fetched_at, models_json = excluded.models_json");
    bind_text(st, 1, id);
    bind_text(st, 2, endpoint_id);
    st.bind(3, cache.fetched_at);
    st.bind(4, json);
    st.exec();
}

// Removes the row together with the cached lists and bindings that refer to it. These are three
// separate statements with no transaction opened here, and the registry entry is left to the
// caller. An unknown id deletes nothing.
void delete_rows(SQLite::Database& db, std::string_view id) {
    for (std::string_view sql : {
             std::string_view{"DELETE FROM subscriptions WHERE id = ?"},
             std::string_view{"DELETE FROM model_list_cache WHERE subscription_id = ?"},
             std::string_view{"DELETE FROM virtual_model_bindings WHERE subscription_id = ?"},
         }) {
        auto& st = db::prepared(db, sql);
        bind_text(st, 1, id);
        st.exec();
    }
}

// ---------------------------------------------------------------- operations

boost::asio::awaitable<void> load_all(db::Pool& pool, SubscriptionRegistry& registry) {
    // All rows are decoded before the first insert, so a failed load leaves the registry as it
    // was. Entries with the same id are replaced; entries that have no row are not removed.
    auto records = co_await pool.run([](SQLite::Database& db) { return load_subscriptions(db); });
    for (auto& s : records) registry.insert(std::move(s));
}

namespace {

boost::asio::awaitable<SubscriptionPtr> insert_new(db::Pool& pool, SubscriptionRegistry& registry,
                                                   std::shared_ptr<Subscription> record) {
    // The row comes first: if the insert throws, the registry never shows a subscription that the
    // table lacks. Capturing record by reference works because this frame stays suspended until
    // the pool has finished.
    co_await pool.run([&record](SQLite::Database& db) { insert_row(db, *record); });
    reset_runtime(*record, core::now_unix_ms());
    co_return registry.insert(std::move(*record));
}

}  // namespace

// Not a coroutine itself: GCC 12 flags the frame of a coroutine that takes the
// record by value (-Wmismatched-new-delete).
boost::asio::awaitable<SubscriptionPtr> create(db::Pool& pool, SubscriptionRegistry& registry, Subscription draft) {
    // The draft's own id, timestamps, flags, stored error and model cache are overwritten below.
    // As this is a plain function, those steps and the serialization check run at the call, and a
    // failure throws there; the database insert starts only when the returned awaitable is
    // awaited.
    auto record = std::make_shared<Subscription>(std::move(draft));
    record->id = core::new_uuid();
    record->created_at = record->updated_at = core::now_unix_ms();
    record->enabled = true;
    record->is_auth_failed = false;
    record->loaded_error_message.reset();
    record->model_cache.reset();
    // Serialize first: a failure here must leave nothing written.
    (void)encode_json_columns(*record);
    return insert_new(pool, registry, std::move(record));
}

boost::asio::awaitable<void> update_full(db::Pool& pool, SharedSubscription& record,
                                         std::function<void(Subscription&)> change) {
    // Held until the coroutine ends, so a health transition in apply_event waits until the row is
    // written.
    auto guard = co_await record.lock_writer();
    // The change and the copy happen under one exclusive lock, so the row matches exactly what
    // readers see next. The callback must not call read, write or snapshot on the same record,
    // because the lock is not recursive.
    const Subscription row = record.write([&](Subscription& s) {
        change(s);
        return s;
    });
    // Writes from the copy, so readers of the record are not blocked during the I/O.
    co_await pool.run([&row](SQLite::Database& db) { update_row(db, row); });
}

}  // namespace tessary::subscription
