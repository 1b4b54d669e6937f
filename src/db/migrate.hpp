// Schema migrations: the embedded, ordered scripts (migrations/*.sql) and the
// algorithm that brings any database this service ever wrote up to date,
// including the repairs for databases left behind by older versions.
#pragma once

#include "core/embedded.hpp"
#include "db/pool.hpp"

#include <SQLiteCpp/Database.h>

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::embedded {
// Generated at build time from src/db/migrations/*.sql, sorted by file name.
const std::vector<core::EmbeddedFile>& migration_scripts();
}  // namespace tessary::embedded

namespace tessary::db {

struct Migration {
    int version;
    std::string_view name;  // file name, e.g. "0001_initial_schema.sql"
    std::string_view sql;
};

// The built-in list, versions 1..n in order (taken from the file names).
const std::vector<Migration>& migrations();

// Splits a script at the ';' that end statements; a ';' inside a '...'
// string ('' escapes a quote), a -- line comment or a /* */ block comment
// does not split. Comments stay in the statement they precede; statements
// are trimmed and empty ones dropped.
std::vector<std::string> split_statements(std::string_view script);

// Creates or upgrades the schema and writes the default rows. Runs every
// statement on `db`, outside any transaction. Throws on the first failing
// statement; what ran before it stays applied.
void migrate(SQLite::Database& db, std::span<const Migration> list);
inline void migrate(SQLite::Database& db) { migrate(db, migrations()); }

// The same, on one connection of the pool.
boost::asio::awaitable<void> migrate(Pool& pool);

// Startup: opens the pool (off the calling thread) and migrates it.
boost::asio::awaitable<std::shared_ptr<Pool>> open_and_migrate(std::filesystem::path file);

}  // namespace tessary::db
