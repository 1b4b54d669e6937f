#include "db/pool.hpp"

#include "core/error.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace tessary::db {
namespace {

using namespace std::chrono_literals;
using testing::EventLoop;
using testing::TempDir;

TEST(Pool, CreatesPrivateFileWithConnectionOptions) {
    TempDir dir;
    const auto file = dir.path() / "a" / "b" / "config.db";
    const auto pool = Pool::open(file);

    struct stat info{};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const std::pair<const char*, std::string> pragmas[] = {
        {"PRAGMA journal_mode", "wal"},
        {"PRAGMA synchronous", "1"},  // NORMAL
        {"PRAGMA foreign_keys", "1"},
        {"PRAGMA wal_autocheckpoint", "0"},  // the pool checkpoints on its own thread
        {"PRAGMA mmap_size", "0"},           // pages are read, not mapped
    };
    for (const auto& [pragma, expected] : pragmas) {
        EXPECT_EQ(pool->run_sync([p = pragma](SQLite::Database& db) { return db.execAndGet(p).getString(); }),
                  expected)
            << pragma;
    }
}

TEST(Pool, CopiesTheLogBackIntoTheDatabaseFileWhileWritersTakeTurns) {
    TempDir dir;
    const auto file = dir.path() / "config.db";
    const auto pool = Pool::open(file);
    pool->run_sync([](SQLite::Database& db) { db.exec("CREATE TABLE t (id TEXT PRIMARY KEY, v BLOB)"); });
    const auto wal = std::filesystem::path(file.string() + "-wal");
    const auto written_before = std::filesystem::file_size(file);

    // Two writers commit back to back, as the request and event writers do.
    std::atomic<int> next{0};
    const auto writer = [&] {
        for (int batch = 0; batch < 40; ++batch) {
            pool->run_sync([&](SQLite::Database& db) {
                db.exec("BEGIN IMMEDIATE");
                SQLite::Statement insert(db, "INSERT INTO t VALUES (?, zeroblob(400))");
                for (int i = 0; i < 50; ++i) {
                    insert.bind(1, std::to_string(next++ * 7919 % 100003));
                    insert.exec();
                    insert.reset();
                }
                db.exec("COMMIT");
            });
            std::this_thread::sleep_for(10ms);
        }
    };
    std::thread first(writer), second(writer);
    first.join();
    second.join();

    // Only a checkpoint moves pages into the main file.
    EXPECT_TRUE([&] {
        for (int i = 0; i < 100; ++i) {
            if (std::filesystem::file_size(file) > written_before + 1'000'000) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }()) << std::filesystem::file_size(file);
    EXPECT_LT(std::filesystem::file_size(wal), 64u * 1024 * 1024);
}

TEST(Pool, OpenFailsClearlyOnAFileThatIsNotADatabase) {
    TempDir dir;
    const auto file = dir.path() / "config.db";
    std::ofstream{file} << "this is not a database file, not even close to one; "
                           "it only has to be longer than the SQLite header.";
    try {
        Pool::open(file);
        FAIL() << "opened a non-database";
    } catch (const core::AppError& e) {
        EXPECT_EQ(e.kind(), core::AppError::Kind::Database);
        EXPECT_NE(e.detail().find("not a database"), std::string::npos) << e.detail();
    }
}

TEST(Pool, RunsOffTheCallerThreadAndResumesOnIt) {
    TempDir dir;
    const auto pool = Pool::open(dir.path() / "config.db");
    EventLoop loop;
    const auto [caller, worker, resumed, answer] =
        loop.run([&]() -> boost::asio::awaitable<std::tuple<std::thread::id, std::thread::id, std::thread::id, int>> {
            const auto before = std::this_thread::get_id();
            const auto [inside, value] = co_await pool->run([](SQLite::Database& db) {
                return std::pair{std::this_thread::get_id(), db.execAndGet("SELECT 6 * 7").getInt()};
            });
            co_return std::tuple{before, inside, std::this_thread::get_id(), value};
        }());
    EXPECT_NE(worker, caller);
    EXPECT_EQ(resumed, caller);
    EXPECT_EQ(answer, 42);
}

// A job of a low-priority pool gives its core to every loop thread that
// wakes and never takes one from a running loop; the normal pool competes
// on equal terms.
TEST(Pool, ALowPriorityPoolRunsOnTheIdlePolicyAndTheMainPoolOnTheNormalOne) {
    TempDir dir;
    const auto file = dir.path() / "config.db";
    const auto main_pool = Pool::open(file);
    const auto low_pool = Pool::open(file, PoolOptions{.max_connections = 1, .low_priority = true, .checkpoints = false});
    const auto policy = [](SQLite::Database&) { return ::sched_getscheduler(0); };
    EXPECT_EQ(low_pool->run_sync(policy), SCHED_IDLE);
    EXPECT_EQ(main_pool->run_sync(policy), SCHED_OTHER);
}

TEST(Pool, ErrorsReachTheCaller) {
    TempDir dir;
    const auto pool = Pool::open(dir.path() / "config.db");
    EventLoop loop;

    // SQLite's own errors become the application's database error.
    try {
        loop.run(pool->run([](SQLite::Database& db) { db.exec("SELECT * FROM missing_table"); }));
        FAIL() << "no error";
    } catch (const core::AppError& e) {
        EXPECT_EQ(e.kind(), core::AppError::Kind::Database);
        EXPECT_NE(e.detail().find("no such table: missing_table"), std::string::npos) << e.detail();
    }
    // Anything else arrives unchanged.
    EXPECT_THROW(loop.run(pool->run([](SQLite::Database&) -> int { throw std::out_of_range("x"); })),
                 std::out_of_range);
    try {
        loop.run(pool->run([](SQLite::Database&) { throw core::AppError::bad_request("nope"); }));
        FAIL() << "no error";
    } catch (const core::AppError& e) {
        EXPECT_EQ(e.kind(), core::AppError::Kind::BadRequest);
    }
    EXPECT_THROW(pool->run_sync([](SQLite::Database& db) { db.exec("garbage"); }), core::AppError);
}

// A write that meets another connection's lock takes it within a few
// milliseconds of its release (SQLite's own handler, asleep for 25-50 ms by
// then, would take it tens of milliseconds later), and gives up after about
// five seconds.
TEST(Pool, AWriterWaitingForTheLockTakesItSoonAfterItsReleaseAndGivesUpAfterFiveSeconds) {
    TempDir dir;
    const auto file = dir.path() / "config.db";
    const auto pool = Pool::open(file);
    pool->run_sync([](SQLite::Database& db) { db.exec("CREATE TABLE t (v INTEGER)"); });
    const auto insert = [&] {
        pool->run_sync([](SQLite::Database& db) { db.exec("INSERT INTO t VALUES (1)"); });
        return std::chrono::steady_clock::now();
    };
    SQLite::Database holder{file, SQLite::OPEN_READWRITE};

    holder.exec("BEGIN IMMEDIATE");
    auto waiting = std::async(std::launch::async, insert);
    std::this_thread::sleep_for(130ms);
    holder.exec("COMMIT");
    const auto released = std::chrono::steady_clock::now();
    EXPECT_LT(waiting.get() - released, 10ms);

    holder.exec("BEGIN IMMEDIATE");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(insert(), core::AppError);
    const auto gave_up_after = std::chrono::steady_clock::now() - started;
    EXPECT_GT(gave_up_after, 4500ms);
    EXPECT_LT(gave_up_after, 8s);
    holder.exec("ROLLBACK");
}

// A connection that failed on the file itself (here: refused a write as
// read-only) is closed instead of handed to the next job.
TEST(Pool, AConnectionThatHitAFileErrorIsNotReused) {
    TempDir dir;
    const auto pool = Pool::open(dir.path() / "config.db", PoolOptions{.max_connections = 1});
    pool->run_sync([](SQLite::Database& db) { db.exec("CREATE TABLE t (x INTEGER)"); });
    const bool refused = pool->run_sync([](SQLite::Database& db) {
        db.exec("PRAGMA query_only=1");
        try {
            db.exec("INSERT INTO t VALUES (1)");
            return false;
        } catch (const SQLite::Exception&) {
            return true;  // caught by the job, as the record writer does
        }
    });
    ASSERT_TRUE(refused);
    EXPECT_NO_THROW(pool->run_sync([](SQLite::Database& db) { db.exec("INSERT INTO t VALUES (2)"); }));
}

TEST(Pool, AtMostFiveConnectionsAtOnce) {
    TempDir dir;
    const auto pool = Pool::open(dir.path() / "config.db");
    std::atomic<int> active{0};
    std::atomic<int> peak{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 12; ++i) {
        callers.emplace_back([&] {
            pool->run_sync([&](SQLite::Database& db) {
                const int now = ++active;
                for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
                }
                db.exec("SELECT 1");
                std::this_thread::sleep_for(60ms);
                --active;
            });
        });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(peak.load(), 5);
    EXPECT_EQ(pool->open_connections(), 5u);
}

TEST(Pool, JobThatGetsNoConnectionInTimeFails) {
    TempDir dir;
    const auto pool =
        Pool::open(dir.path() / "config.db", PoolOptions{.max_connections = 1, .acquire_timeout = 150ms});
    std::promise<void> holding;
    std::thread holder{[&] {
        pool->run_sync([&](SQLite::Database&) {
            holding.set_value();
            std::this_thread::sleep_for(1500ms);
        });
    }};
    holding.get_future().wait();

    const auto start = std::chrono::steady_clock::now();
    try {
        pool->run_sync([](SQLite::Database&) {});
        ADD_FAILURE() << "got a connection";
    } catch (const core::AppError& e) {
        EXPECT_EQ(e.kind(), core::AppError::Kind::Database);
        EXPECT_EQ(e.detail(), "pool timed out while waiting for an open connection");
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 150ms);
    EXPECT_LT(waited, 1000ms);  // failed while the holder still had the connection
    holder.join();
}

// A TEMP table lives as long as its connection: it tells whether the second
// job got the same connection or a new one.
TEST(Pool, IdleAndOldConnectionsAreReplaced) {
    struct Case {
        const char* what;
        PoolOptions options;
        bool same_connection;
    };
    const Case cases[] = {
        {"fresh connection kept", {.max_connections = 1, .idle_timeout = 1h, .max_lifetime = 1h}, true},
        {"idle connection closed", {.max_connections = 1, .idle_timeout = 100ms, .max_lifetime = 1h}, false},
        {"old connection closed", {.max_connections = 1, .idle_timeout = 1h, .max_lifetime = 100ms}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const auto pool = Pool::open(dir.path() / "config.db", c.options);
        pool->run_sync([](SQLite::Database& db) { db.exec("CREATE TEMP TABLE marker (x)"); });
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(pool->open_connections(), c.same_connection ? 1u : 0u);
        const bool marker_seen = pool->run_sync([](SQLite::Database& db) {
            return db.execAndGet("SELECT COUNT(*) FROM sqlite_temp_master WHERE name = 'marker'").getInt() == 1;
        });
        EXPECT_EQ(marker_seen, c.same_connection);
    }
}

TEST(Pool, HandsOutConnectionsWithoutLeftoverTransaction) {
    TempDir dir;
    const auto pool = Pool::open(dir.path() / "config.db", PoolOptions{.max_connections = 1});
    pool->run_sync([](SQLite::Database& db) {
        db.exec("CREATE TABLE t (x)");
        db.exec("BEGIN");
        db.exec("INSERT INTO t VALUES (1)");
        db.exec("PRAGMA foreign_keys=OFF");  // ignored inside a transaction
    });
    pool->run_sync([](SQLite::Database& db) { db.exec("PRAGMA foreign_keys=OFF"); });
    const auto [rows, foreign_keys] = pool->run_sync([](SQLite::Database& db) {
        return std::pair{db.execAndGet("SELECT COUNT(*) FROM t").getInt(),
                         db.execAndGet("PRAGMA foreign_keys").getInt()};
    });
    EXPECT_EQ(rows, 0);
    EXPECT_EQ(foreign_keys, 1);
}

TEST(Pool, PreparedStatementsAreCachedAndReset) {
    TempDir dir;
    const auto pool = Pool::open(dir.path() / "config.db", PoolOptions{.max_connections = 1});
    auto* first = pool->run_sync([](SQLite::Database& db) {
        auto& statement = prepared(db, "SELECT ?1");
        statement.bind(1, 5);
        EXPECT_TRUE(statement.executeStep());
        EXPECT_EQ(statement.getColumn(0).getInt(), 5);
        return &statement;
    });
    auto* second = pool->run_sync([](SQLite::Database& db) {
        auto& statement = prepared(db, "SELECT ?1");
        EXPECT_TRUE(statement.executeStep());  // from the start again
        EXPECT_TRUE(statement.getColumn(0).isNull());  // bindings cleared
        return &statement;
    });
    EXPECT_EQ(first, second);

    TempDir other_dir;
    SQLite::Database outside{other_dir.path() / "x.db", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE};
    EXPECT_THROW(prepared(outside, "SELECT 1"), core::AppError);
}

}  // namespace
}  // namespace tessary::db
