#include "db/migrate.hpp"

#include "core/blocking.hpp"
#include "core/embedded.hpp"
#include "core/error.hpp"
#include "core/log.hpp"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <charconv>
#include <chrono>
#include <cstdint>

namespace tessary::db {
namespace {

const core::log::Logger log{"tessary_lib::db"};

constexpr std::string_view insert_version =
    "INSERT OR IGNORE INTO _schema_version (version, applied_at) VALUES (?, ?)";

constexpr std::string_view virtual_models[] = {"model-opus", "model-sonnet", "model-haiku", "model-fallback"};

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Unicode White_Space, the set a statement is trimmed of.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Decodes the code point of `len` bytes at `p` (the scripts are valid UTF-8;
// anything else simply never counts as whitespace).
char32_t decode(const unsigned char* p, std::size_t len) {
    if (len == 1) return p[0];
    char32_t c = p[0] & (0xFF >> (len + 1));
    for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (p[i] & 0x3F);
    return c;
}

std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;
}

std::string_view trim(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end) {
        const auto len = std::min(sequence_length(bytes[begin]), end - begin);
        if (!is_space(decode(bytes + begin, len))) break;
        begin += len;
    }
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (bytes[start] & 0xC0) == 0x80) --start;
        if (sequence_length(bytes[start]) != end - start || !is_space(decode(bytes + start, end - start))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

int count_tables(SQLite::Database& db, const char* name) {
    SQLite::Statement query{db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?"};
    query.bind(1, name);
    query.executeStep();
    return query.getColumn(0).getInt();
}

void record_version(SQLite::Database& db, int version) {
    SQLite::Statement insert{db, std::string{insert_version}};
    insert.bind(1, version);
    insert.bind(2, static_cast<std::int64_t>(now_ms()));
    insert.exec();
}

// A failed rebuild script leaves foreign keys off; the connection goes back
// to the pool afterwards and must not keep that.
struct ForeignKeysBackOn {
    SQLite::Database& db;
    ~ForeignKeysBackOn() {
        try {
            db.exec("PRAGMA foreign_keys=ON");
        } catch (const std::exception& e) {
            log.warn("cannot turn foreign keys back on", core::log::kv("e", e.what()));
        }
    }
};

std::vector<Migration> load_migrations() {
    std::vector<Migration> list;
    for (const auto& file : embedded::migration_scripts()) {
        const auto underscore = file.name.find('_');
        int version = 0;
        const auto digits = file.name.substr(0, underscore);
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), version);
        if (underscore == std::string_view::npos || ec != std::errc{} || end != digits.data() + digits.size()) {
            throw core::AppError::internal("migration file name without a version: " + std::string{file.name});
        }
        if (version != static_cast<int>(list.size()) + 1) {
            throw core::AppError::internal("migration versions must run 1, 2, 3, ...: " + std::string{file.name});
        }
        list.push_back(Migration{version, file.name, file.content});
    }
    return list;
}

}  // namespace

const std::vector<Migration>& migrations() {
    static const std::vector<Migration> list = load_migrations();
    return list;
}

std::vector<std::string> split_statements(std::string_view script) {
    enum class State { Normal, String, LineComment, BlockComment };
    std::vector<std::string> statements;
    std::string current;
    auto finish = [&] {
        if (const auto statement = trim(current); !statement.empty()) statements.emplace_back(statement);
        current.clear();
    };
    auto state = State::Normal;
    for (std::size_t i = 0; i < script.size(); ++i) {
        const char c = script[i];
        const bool has_next = i + 1 < script.size();
        const char next = has_next ? script[i + 1] : '\0';
        switch (state) {
        case State::Normal:
            if (c == ';') {
                finish();
                continue;
            }
            if (c == '\'') {
                state = State::String;
            } else if (has_next && c == '-' && next == '-') {
                state = State::LineComment;
                current += c;
                current += next;
                ++i;
                continue;
            } else if (has_next && c == '/' && next == '*') {
                state = State::BlockComment;
                current += c;
                current += next;
                ++i;
                continue;
            }
            break;
        case State::String:
            if (c == '\'') {
                if (has_next && next == '\'') {
                    current += "''";
                    ++i;
                    continue;
                }
                state = State::Normal;
            }
            break;
        case State::LineComment:
            if (c == '\n') state = State::Normal;
            break;
        case State::BlockComment:
            if (has_next && c == '*' && next == '/') {
                state = State::Normal;
                current += "*/";
                ++i;
                continue;
            }
            break;
        }
        current += c;
    }
    finish();
    return statements;
}

void migrate(SQLite::Database& db, std::span<const Migration> list) {
    ForeignKeysBackOn guard{db};

    db.exec(
        "CREATE TABLE IF NOT EXISTS _schema_version ("
        "version INTEGER PRIMARY KEY, "
        "applied_at INTEGER NOT NULL)");

    const int subscriptions = count_tables(db, "subscriptions");
    const int recorded = db.execAndGet("SELECT COUNT(*) FROM _schema_version").getInt();

    // Databases from before versioning hold exactly the first schema.
    if (recorded == 0 && subscriptions >= 1) {
        log.info("legacy v1 schema detected, baselining at v=1");
        record_version(db, 1);
    }

    // A table rebuild (versions 5 and 7) that stopped between dropping
    // subscriptions and renaming its replacement.
    if (count_tables(db, "subscriptions_new") >= 1 && subscriptions == 0) {
        log.info("detected v5 half-finished migration, completing rename");
        db.exec("PRAGMA foreign_keys=OFF");
        db.exec("ALTER TABLE subscriptions_new RENAME TO subscriptions");
        record_version(db, 5);
        db.exec("PRAGMA foreign_keys=ON");
    }

    const int current = db.execAndGet("SELECT COALESCE(MAX(version), 0) FROM _schema_version").getInt();

    for (const auto& migration : list) {
        if (migration.version <= current) continue;
        log.info("applying migration", core::log::kv("version", migration.version));
        const auto statements = split_statements(migration.sql);
        for (std::size_t i = 0; i < statements.size(); ++i) {
            try {
                db.exec(statements[i]);
            } catch (const SQLite::Exception& e) {
                log.error("migration failed", core::log::kv("version", migration.version),
                          core::log::kv("statement", i + 1), core::log::kv("e", e.what()));
                throw;
            }
        }
        record_version(db, migration.version);
    }

    // Defaults that every database holds; a changed row is kept.
    SQLite::Statement seed_mode{db,
                                "INSERT OR IGNORE INTO virtual_model_config (virtual_model_name, mode) "
                                "VALUES (?, 'sequential')"};
    for (const auto name : virtual_models) {
        seed_mode.bind(1, std::string{name});
        seed_mode.exec();
        seed_mode.reset();
    }
    db.exec("INSERT OR IGNORE INTO onboarding (id, completed) VALUES (1, 0)");
}

boost::asio::awaitable<void> migrate(Pool& pool) {
    co_await pool.run([](SQLite::Database& db) { migrate(db); });
}

boost::asio::awaitable<std::shared_ptr<Pool>> open_and_migrate(std::filesystem::path file) {
    auto pool = co_await core::run_blocking([&file] { return Pool::open(file); });
    co_await migrate(*pool);
    co_return pool;
}

}  // namespace tessary::db
