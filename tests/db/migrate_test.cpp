#include "db/migrate.hpp"

#include "core/error.hpp"
#include "core/log.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace tessary::db {
namespace {

using testing::EventLoop;
using testing::TempDir;
using Strings = std::vector<std::string>;

struct TableShape {
    std::string name;
    Strings columns;       // "name TYPE [NOT NULL] [DEFAULT x] [PK n]", in table order
    Strings indexes;       // created indexes by name: "name(col, col DESC)"
    Strings foreign_keys;  // "from -> table(to) ON DELETE action"
};

const Strings v1_subscription_columns = {
    "id TEXT PK1",
    "provider_id TEXT NOT NULL",
    "endpoint_id TEXT NOT NULL",
    "display_name TEXT NOT NULL",
    "api_key TEXT NOT NULL DEFAULT ''",
    "model_slot_opus TEXT NOT NULL",
    "model_slot_sonnet TEXT NOT NULL",
    "model_slot_haiku TEXT NOT NULL",
    "enabled INTEGER NOT NULL DEFAULT 1",
    "is_auth_failed INTEGER NOT NULL DEFAULT 0",
    "last_error_message TEXT",
    "created_at INTEGER NOT NULL",
    "updated_at INTEGER NOT NULL",
    "base_url TEXT NOT NULL",
    "messages_path TEXT NOT NULL",
    "auth_header_name TEXT NOT NULL",
    "auth_header_format TEXT NOT NULL",
    "required_headers TEXT NOT NULL DEFAULT '{}'",
    "forward_headers TEXT NOT NULL DEFAULT '[]'",
    "model_discovery TEXT NOT NULL DEFAULT '{}'",
    "provider_display_name TEXT NOT NULL",
    "provider_icon TEXT NOT NULL DEFAULT ''",
    "is_user_defined INTEGER NOT NULL DEFAULT 0",
};

Strings final_subscription_columns() {
    auto columns = v1_subscription_columns;
    columns.push_back("auth_type TEXT NOT NULL DEFAULT 'api_key'");
    columns.push_back("oauth_metadata TEXT NOT NULL DEFAULT '{}'");
    return columns;
}

std::vector<TableShape> final_schema() {
    return {
        {"_schema_version", {"version INTEGER PK1", "applied_at INTEGER NOT NULL"}, {}, {}},
        {"events",
         {"id TEXT PK1", "timestamp INTEGER NOT NULL", "kind TEXT NOT NULL", "severity TEXT NOT NULL",
          "subscription_id TEXT", "request_id TEXT", "summary TEXT NOT NULL", "payload TEXT"},
         {"idx_events_kind_ts(kind, timestamp DESC)", "idx_events_subscription_ts(subscription_id, timestamp DESC)",
          "idx_events_timestamp(timestamp DESC)"},
         {}},
        {"model_list_cache",
         {"subscription_id TEXT NOT NULL PK1", "endpoint_id TEXT NOT NULL PK2", "fetched_at INTEGER NOT NULL",
          "models_json TEXT NOT NULL"},
         {},
         {}},
        {"onboarding", {"id INTEGER PK1", "completed INTEGER NOT NULL DEFAULT 0"}, {}, {}},
        {"request_stats_daily",
         {"date_utc INTEGER NOT NULL PK1", "virtual_model_name TEXT NOT NULL PK2", "subscription_id TEXT NOT NULL PK3",
          "provider_id TEXT NOT NULL", "request_count INTEGER NOT NULL DEFAULT 0",
          "success_count INTEGER NOT NULL DEFAULT 0", "error_count INTEGER NOT NULL DEFAULT 0",
          "timeout_count INTEGER NOT NULL DEFAULT 0", "input_tokens INTEGER NOT NULL DEFAULT 0",
          "output_tokens INTEGER NOT NULL DEFAULT 0", "cache_creation_tokens INTEGER NOT NULL DEFAULT 0",
          "cache_read_tokens INTEGER NOT NULL DEFAULT 0", "total_duration_ms_sum INTEGER NOT NULL DEFAULT 0",
          "total_duration_ms_count INTEGER NOT NULL DEFAULT 0", "ttft_ms_sum INTEGER NOT NULL DEFAULT 0",
          "ttft_ms_count INTEGER NOT NULL DEFAULT 0", "retry_count_sum INTEGER NOT NULL DEFAULT 0"},
         {"idx_stats_daily_date(date_utc DESC)"},
         {}},
        {"requests",
         {"id TEXT PK1", "timestamp INTEGER NOT NULL", "virtual_model_name TEXT NOT NULL",
          "subscription_id TEXT NOT NULL", "provider_id TEXT NOT NULL", "endpoint_id TEXT NOT NULL",
          "real_model_name TEXT NOT NULL", "response_model_name TEXT", "is_streaming INTEGER NOT NULL",
          "status TEXT NOT NULL", "http_status INTEGER", "ttft_ms INTEGER", "total_latency_ms INTEGER",
          "upstream_input_tokens INTEGER", "upstream_output_tokens INTEGER", "upstream_cache_creation INTEGER",
          "upstream_cache_read INTEGER", "retry_count INTEGER NOT NULL DEFAULT 0", "error_message TEXT",
          "upstream_response_body TEXT"},
         {"idx_status(status)", "idx_subscription(subscription_id)", "idx_timestamp(timestamp)",
          "idx_virtual_model_ts(virtual_model_name, timestamp)"},
         {}},
        {"subscriptions", final_subscription_columns(), {}, {}},
        {"virtual_model_bindings",
         {"virtual_model_name TEXT NOT NULL PK1", "position INTEGER NOT NULL PK2", "subscription_id TEXT NOT NULL"},
         {"idx_virtual_model_bindings_sub(subscription_id)"},
         {"subscription_id -> subscriptions(id) ON DELETE CASCADE"}},
        {"virtual_model_config", {"virtual_model_name TEXT PK1", "mode TEXT NOT NULL DEFAULT 'sequential'"}, {}, {}},
    };
}

Strings query_strings(SQLite::Database& db, const std::string& sql, const std::string& arg = {}) {
    SQLite::Statement query{db, sql};
    if (query.getBindParameterCount() > 0) query.bind(1, arg);
    Strings rows;
    while (query.executeStep()) {
        std::string row;
        for (int i = 0; i < query.getColumnCount(); ++i) {
            if (i > 0) row += '|';
            row += query.getColumn(i).isNull() ? "NULL" : query.getColumn(i).getString();
        }
        rows.push_back(row);
    }
    return rows;
}

Strings columns_of(SQLite::Database& db, const std::string& table) {
    SQLite::Statement query{db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?) ORDER BY cid"};
    query.bind(1, table);
    Strings columns;
    while (query.executeStep()) {
        std::string text = query.getColumn(0).getString() + " " + query.getColumn(1).getString();
        if (query.getColumn(2).getInt()) text += " NOT NULL";
        if (!query.getColumn(3).isNull()) text += " DEFAULT " + query.getColumn(3).getString();
        if (query.getColumn(4).getInt()) text += " PK" + query.getColumn(4).getString();
        columns.push_back(text);
    }
    return columns;
}

TableShape shape_of(SQLite::Database& db, const std::string& table) {
    TableShape shape{table, columns_of(db, table), {}, {}};
    for (const auto& index :
         query_strings(db, "SELECT name FROM pragma_index_list(?) WHERE origin = 'c' ORDER BY name", table)) {
        std::string text = index + "(";
        const auto keys =
            query_strings(db, "SELECT name, \"desc\" FROM pragma_index_xinfo(?) WHERE key = 1 ORDER BY seqno", index);
        for (std::size_t i = 0; i < keys.size(); ++i) {
            const auto bar = keys[i].find('|');
            text += (i ? ", " : "") + keys[i].substr(0, bar) + (keys[i].substr(bar + 1) == "1" ? " DESC" : "");
        }
        shape.indexes.push_back(text + ")");
    }
    SQLite::Statement keys{db, "SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list(?)"};
    keys.bind(1, table);
    while (keys.executeStep()) {
        shape.foreign_keys.push_back(keys.getColumn(0).getString() + " -> " + keys.getColumn(1).getString() + "(" +
                                     keys.getColumn(2).getString() + ") ON DELETE " + keys.getColumn(3).getString());
    }
    return shape;
}

void expect_final_schema(SQLite::Database& db) {
    const auto expected = final_schema();
    Strings expected_tables;
    for (const auto& table : expected) expected_tables.push_back(table.name);
    ASSERT_EQ(query_strings(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                                "ORDER BY name"),
              expected_tables);
    for (const auto& table : expected) {
        const auto actual = shape_of(db, table.name);
        EXPECT_EQ(actual.columns, table.columns) << table.name;
        EXPECT_EQ(actual.indexes, table.indexes) << table.name;
        EXPECT_EQ(actual.foreign_keys, table.foreign_keys) << table.name;
    }
}

Strings versions(SQLite::Database& db) { return query_strings(db, "SELECT version FROM _schema_version ORDER BY version"); }

const Strings all_versions = {"1", "2", "3", "4", "5", "6", "7", "8"};

// Every row of every table, for before/after comparisons.
std::map<std::string, Strings> snapshot(SQLite::Database& db) {
    std::map<std::string, Strings> rows;
    for (const auto& table :
         query_strings(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'")) {
        rows[table] = query_strings(db, "SELECT * FROM \"" + table + "\" ORDER BY rowid");
    }
    return rows;
}

SQLite::Database open_db(const std::filesystem::path& file) {
    SQLite::Database db{file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE};
    db.exec("PRAGMA journal_mode=WAL");
    db.exec("PRAGMA synchronous=NORMAL");
    db.exec("PRAGMA foreign_keys=ON");
    return db;
}

void exec_script(SQLite::Database& db, std::string_view script) {
    for (const auto& statement : split_statements(script)) db.exec(statement);
}

// Writes only the columns every schema version has.
void insert_subscription(SQLite::Database& db, const std::string& id, const std::string& provider) {
    SQLite::Statement insert{db,
                             "INSERT INTO subscriptions (id, provider_id, endpoint_id, display_name, api_key, "
                             "model_slot_opus, model_slot_sonnet, model_slot_haiku, last_error_message, created_at, "
                             "updated_at, base_url, messages_path, auth_header_name, auth_header_format, "
                             "provider_display_name) VALUES (?, ?, 'main', ?, 'sk-' || ?, 'big', 'mid', 'small', "
                             "'it''s; broken', 1700000000000, 1700000000001, 'https://up.example', '/v1/messages', "
                             "'x-api-key', 'raw', ?)"};
    insert.bind(1, id);
    insert.bind(2, provider);
    insert.bind(3, "name of " + id);
    insert.bind(4, id);
    insert.bind(5, provider + " display");
    insert.exec();
}

void insert_binding(SQLite::Database& db, const std::string& model, int position, const std::string& subscription) {
    SQLite::Statement insert{db,
                             "INSERT INTO virtual_model_bindings (virtual_model_name, position, subscription_id) "
                             "VALUES (?, ?, ?)"};
    insert.bind(1, model);
    insert.bind(2, position);
    insert.bind(3, subscription);
    insert.exec();
}

const char* const select_v1_subscriptions =
    "SELECT id, provider_id, endpoint_id, display_name, api_key, model_slot_opus, model_slot_sonnet, "
    "model_slot_haiku, enabled, is_auth_failed, last_error_message, created_at, updated_at, base_url, "
    "messages_path, auth_header_name, auth_header_format, required_headers, forward_headers, model_discovery, "
    "provider_display_name, provider_icon, is_user_defined FROM subscriptions ORDER BY id";

const char* const select_bindings =
    "SELECT virtual_model_name, position, subscription_id FROM virtual_model_bindings "
    "ORDER BY virtual_model_name, position";

TEST(Migrations, BuiltInListIsVersionsOneToEight) {
    const auto& list = migrations();
    ASSERT_EQ(list.size(), 8u);
    for (std::size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i].version, static_cast<int>(i) + 1) << list[i].name;
        EXPECT_FALSE(split_statements(list[i].sql).empty()) << list[i].name;
    }
}

TEST(Migrate, FreshDatabaseGetsFullSchemaAndDefaults) {
    TempDir dir;
    const auto file = dir.path() / "data" / "config.db";
    EventLoop loop;
    core::log::Capture capture;
    const auto pool = loop.run(open_and_migrate(file));
    ASSERT_TRUE(capture.wait_for("applying migration version=8"));
    EXPECT_FALSE(capture.contains("legacy v1 schema"));
    EXPECT_FALSE(capture.contains("half-finished"));

    auto db = open_db(file);
    expect_final_schema(db);
    EXPECT_EQ(versions(db), all_versions);
    EXPECT_EQ(query_strings(db, "SELECT virtual_model_name, mode FROM virtual_model_config ORDER BY rowid"),
              (Strings{"model-opus|sequential", "model-sonnet|sequential", "model-haiku|sequential",
                       "model-fallback|sequential"}));
    EXPECT_EQ(query_strings(db, "SELECT id, completed FROM onboarding"), Strings{"1|0"});
}

TEST(Migrate, RestartChangesNoRow) {
    TempDir dir;
    const auto file = dir.path() / "config.db";
    auto db = open_db(file);
    migrate(db);
    // User changes that the defaults must not overwrite.
    db.exec("UPDATE virtual_model_config SET mode = 'round_robin' WHERE virtual_model_name = 'model-haiku'");
    db.exec("UPDATE onboarding SET completed = 1");
    insert_subscription(db, "a", "zhipu");
    insert_binding(db, "model-opus", 0, "a");
    const auto before = snapshot(db);

    core::log::Capture capture;
    migrate(db);
    auto reopened = open_db(file);
    migrate(reopened);

    EXPECT_EQ(snapshot(db), before);
    EXPECT_EQ(query_strings(db, "SELECT mode FROM virtual_model_config WHERE virtual_model_name = 'model-haiku'"),
              Strings{"round_robin"});
    EXPECT_FALSE(capture.contains("applying migration"));
}

TEST(Migrate, LegacyVersionOneDatabaseIsBaselinedAndUpgraded) {
    TempDir dir;
    const auto file = dir.path() / "config.db";
    auto db = open_db(file);
    exec_script(db, migrations().front().sql);
    insert_subscription(db, "a", "deepseek");
    insert_subscription(db, "b", "zhipu");
    insert_binding(db, "model-opus", 0, "b");
    insert_binding(db, "model-opus", 1, "a");
    insert_binding(db, "model-fallback", 0, "a");
    const auto subscriptions = query_strings(db, select_v1_subscriptions);
    const auto bindings = query_strings(db, select_bindings);

    core::log::Capture capture;
    migrate(db);
    ASSERT_TRUE(capture.wait_for("applying migration version=8"));
    EXPECT_TRUE(capture.contains("legacy v1 schema detected, baselining at v=1"));
    EXPECT_FALSE(capture.contains("applying migration version=1"));
    EXPECT_TRUE(capture.contains("applying migration version=2"));

    expect_final_schema(db);
    EXPECT_EQ(versions(db), all_versions);
    EXPECT_EQ(query_strings(db, select_v1_subscriptions), subscriptions);
    EXPECT_EQ(query_strings(db, "SELECT auth_type, oauth_metadata FROM subscriptions"),
              (Strings{"api_key|{}", "api_key|{}"}));
    EXPECT_EQ(query_strings(db, select_bindings), bindings);
}

// A crash between "DROP TABLE subscriptions" and the rename of its
// replacement, in either rebuild.
TEST(Migrate, InterruptedRebuildIsCompletedWithoutLosingBindings) {
    for (const int interrupted : {5, 7}) {
        SCOPED_TRACE(interrupted);
        TempDir dir;
        const auto file = dir.path() / "config.db";
        const auto& list = migrations();
        Strings subscriptions;
        Strings bindings;
        {
            auto db = open_db(file);
            migrate(db, std::span{list}.first(interrupted - 1));
            insert_subscription(db, "a", "deepseek");
            insert_subscription(db, "b", "zhipu");
            insert_binding(db, "model-opus", 0, "a");
            insert_binding(db, "model-sonnet", 0, "b");
            insert_binding(db, "model-sonnet", 1, "a");
            subscriptions = query_strings(db, select_v1_subscriptions);
            bindings = query_strings(db, select_bindings);
            for (const auto& statement : split_statements(list[interrupted - 1].sql)) {
                db.exec(statement);
                if (statement == "DROP TABLE subscriptions") break;
            }
            ASSERT_FALSE(db.tableExists("subscriptions"));
            ASSERT_TRUE(db.tableExists("subscriptions_new"));
        }

        auto db = open_db(file);
        core::log::Capture capture;
        migrate(db);
        ASSERT_TRUE(capture.wait_for("applying migration version=8"));
        EXPECT_TRUE(capture.contains("detected v5 half-finished migration, completing rename"));

        expect_final_schema(db);
        EXPECT_EQ(versions(db), all_versions);
        EXPECT_EQ(query_strings(db, select_v1_subscriptions), subscriptions);
        EXPECT_EQ(query_strings(db, select_bindings), bindings);
        // The cascade still works on the repaired table.
        db.exec("DELETE FROM subscriptions WHERE id = 'a'");
        EXPECT_EQ(query_strings(db, select_bindings), Strings{"model-sonnet|0|b"});
    }
}

TEST(Migrate, FailingStatementStopsWithoutRecordingItsVersion) {
    TempDir dir;
    const auto pool = Pool::open(dir.path() / "config.db", PoolOptions{.max_connections = 1});
    const std::vector<Migration> list = {
        migrations().front(),
        {2, "0002_broken.sql",
         "PRAGMA foreign_keys=OFF; CREATE TABLE kept (x); INSERT INTO no_such_table VALUES (1);\nCREATE TABLE never (x);"},
    };
    EventLoop loop;
    try {
        loop.run(pool->run([&list](SQLite::Database& db) { migrate(db, list); }));
        FAIL() << "migration did not fail";
    } catch (const core::AppError& e) {
        EXPECT_EQ(e.kind(), core::AppError::Kind::Database);
        EXPECT_NE(e.detail().find("no such table: no_such_table"), std::string::npos) << e.detail();
    }
    pool->run_sync([](SQLite::Database& db) {
        EXPECT_EQ(versions(db), Strings{"1"});
        EXPECT_TRUE(db.tableExists("kept"));
        EXPECT_FALSE(db.tableExists("never"));
        // The connection goes back to the pool with foreign keys on.
        EXPECT_EQ(db.execAndGet("PRAGMA foreign_keys").getInt(), 1);
    });
}

}  // namespace
}  // namespace tessary::db
