#include "db/pool.hpp"

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/thread_name.hpp"
#include "core/thread_priority.hpp"

#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tessary::db {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const core::log::Logger log{"tessary_lib::db"};

// How long a statement waits for another connection's write lock.
constexpr std::chrono::microseconds busy_wait_limit{5'000'000};
constexpr std::size_t statement_cache_size = 100;
// Each checkpoint copies every page written since the last one, once, and
// syncs both files: under load the same index pages are rewritten by every
// batch, so a checkpoint a second copies them a quarter as often as one
// every 250 ms did.
constexpr std::chrono::milliseconds checkpoint_interval{1000};

void lower_thread_priority() {
    if (!core::lower_this_thread_priority()) {
        log.warn("cannot lower a database thread's priority", core::log::kv("e", std::strerror(errno)));
    }
}

// About 32 MiB of log (4 KiB pages) before a checkpoint may hold writers back.
constexpr int restart_frames = 8192;
// How long a checkpoint waits for the running write before it tries again
// at the next interval.
constexpr int checkpoint_wait_ms = 1000;

// Pauses between tries for a lock: 50 µs, doubling up to 1 ms.
constexpr int first_pause_us = 50;
constexpr int doublings = 5;
constexpr int longest_pause_us = 1000;

// The pause after try `tries` + 1.
std::chrono::microseconds busy_pause(int tries) {
    return std::chrono::microseconds(std::min(first_pause_us << std::min(tries, doublings), longest_pause_us));
}

// The time spent in the pauses before try `tries` + 1: the doubling ramp,
// then the longest pause for each try after it.
std::chrono::microseconds busy_waited(int tries) {
    const int ramp_tries = std::min(tries, doublings);
    return std::chrono::microseconds(first_pause_us * ((1 << ramp_tries) - 1)) +
           (tries - ramp_tries) * busy_pause(doublings);
}

// SQLite's own busy handler sleeps 1, 2, 5, 10, 15, 20 ms... between tries:
// a management command that met a batch of the record writer (a few
// milliseconds) waited 18 ms and more. This one tries again within a
// millisecond of the lock's release, for the same five seconds in all.
int retry_soon(void*, int tries) {
    if (busy_waited(tries) >= busy_wait_limit) return 0;
    std::this_thread::sleep_for(busy_pause(tries));
    return 1;
}

class StatementCache {
public:
    explicit StatementCache(SQLite::Database& db) : db_(db) {}

    SQLite::Statement& get(std::string_view sql) {
        ++tick_;
        auto it = entries_.find(sql);
        if (it == entries_.end()) {
            if (entries_.size() >= statement_cache_size) evict_unused();
            auto statement = std::make_unique<SQLite::Statement>(db_, std::string{sql});
            it = entries_.emplace(std::string{sql}, Entry{std::move(statement), 0}).first;
        } else {
            it->second.statement->reset();
            it->second.statement->clearBindings();
        }
        it->second.last_use = tick_;
        used_.push_back(it->second.statement.get());
        return *it->second.statement;
    }

    // A statement left mid-way would keep a read transaction open on the
    // connection (and hold back WAL checkpoints).
    void release() noexcept {
        for (auto* statement : used_) statement->tryReset();
        used_.clear();
        job_floor_ = tick_;
    }

private:
    struct Entry {
        std::unique_ptr<SQLite::Statement> statement;
        std::uint64_t last_use;
    };

    // Evicts the least recently used statement that the running job has not
    // touched (it may still hold a reference); none such: the cache grows.
    void evict_unused() {
        auto oldest = entries_.end();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->second.last_use > job_floor_) continue;
            if (oldest == entries_.end() || it->second.last_use < oldest->second.last_use) oldest = it;
        }
        if (oldest != entries_.end()) entries_.erase(oldest);
    }

    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };

    SQLite::Database& db_;
    std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries_;
    std::vector<SQLite::Statement*> used_;
    std::uint64_t tick_ = 0;
    std::uint64_t job_floor_ = 0;  // statements used after this tick belong to the running job
};

struct Connection {
    explicit Connection(const fs::path& file)
        : db(file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX),
          opened(Clock::now()),
          last_used(opened) {
        sqlite3_busy_handler(db.getHandle(), retry_soon, nullptr);
        const auto mode = db.execAndGet("PRAGMA journal_mode=WAL").getString();
        if (mode != "wal") {
            throw core::AppError::database("cannot switch " + file.string() + " to WAL (journal mode is " + mode + ")");
        }
        db.exec("PRAGMA synchronous=NORMAL");
        db.exec("PRAGMA foreign_keys=ON");
        // Pages are read, not mapped (whatever SQLite's build default): while
        // a report query scanned a mapped file, faulting its pages in by the
        // thousand, the event loops in the same address space stalled. With
        // the statistics routes called alongside the proxy, its p99 rose by
        // 3-6 ms with a 256 MiB mapping and by 0.2-0.4 ms without.
        db.exec("PRAGMA mmap_size=0");
        // Checkpoints run on the pool's own thread (see checkpointer), not in
        // whichever job's commit crosses the threshold: that job would stall
        // for the copy and its fsync while its callers' queues fill up.
        db.exec("PRAGMA wal_autocheckpoint=0");
        // A burst may grow the log; once copied back it shrinks to this.
        db.exec("PRAGMA journal_size_limit=67108864");
    }

    // Before hand-out: no transaction or foreign-key switch left behind by
    // the previous job. False when the connection should be replaced.
    bool reset_for_use() noexcept {
        try {
            if (!sqlite3_get_autocommit(db.getHandle())) db.exec("ROLLBACK");
            int enabled = 0;
            sqlite3_db_config(db.getHandle(), SQLITE_DBCONFIG_ENABLE_FKEY, -1, &enabled);
            if (!enabled) db.exec("PRAGMA foreign_keys=ON");
            return true;
        } catch (const std::exception& e) {
            log.warn("dropping database connection", core::log::kv("e", e.what()));
            return false;
        }
    }

    // A connection opened while the file was read-only stays read-only, and
    // one that failed on the file may hold stale state: neither is reused.
    bool fit_for_reuse() const { return !faulted && sqlite3_db_readonly(db.getHandle(), "main") != 1; }

    // Declared before the cache: statements are finalized first.
    SQLite::Database db;
    StatementCache statements{db};
    Clock::time_point opened;
    Clock::time_point last_used;
    bool faulted = false;  // an error of the file itself was seen (set on this connection's thread)
};

thread_local Connection* current_connection = nullptr;

bool is_file_fault(int code) {
    switch (code & 0xff) {
        case SQLITE_READONLY:
        case SQLITE_IOERR:
        case SQLITE_FULL:
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
        case SQLITE_CANTOPEN:
            return true;
        default:
            return false;
    }
}

// SQLite reports every error here, also those a job catches and logs itself;
// the pool thread running the job is the one that sees it.
void note_error(void*, int code, const char*) {
    if (current_connection != nullptr && is_file_fault(code)) current_connection->faulted = true;
}

// Must precede SQLite's initialisation, hence a static initialiser.
const bool error_hook_installed = sqlite3_config(SQLITE_CONFIG_LOG, note_error, nullptr) == SQLITE_OK;

void create_file_private(const fs::path& file) {
    if (const auto parent = file.parent_path(); !parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) throw core::AppError::io("cannot create directory " + parent.string() + ": " + ec.message());
    }
    // The database holds upstream API keys: owner-only from the first byte.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw core::AppError::io("cannot open " + file.string() + ": " + std::strerror(errno));
    }
    ::close(fd);
}

}  // namespace

namespace detail {

std::exception_ptr current_error() {
    try {
        throw;
    } catch (const SQLite::Exception& e) {
        return std::make_exception_ptr(core::AppError::database(e.what()));
    } catch (...) {
        return std::current_exception();
    }
}

}  // namespace detail

struct Pool::State {
    fs::path file;
    PoolOptions options;

    mutable std::mutex mutex;
    std::condition_variable work_ready;   // workers
    std::condition_variable housekeeping; // the housekeeper
    std::condition_variable checkpointing;  // the checkpointer
    std::deque<std::unique_ptr<detail::Job>> queue;
    std::vector<std::unique_ptr<Connection>> idle;  // most recently used last
    std::size_t open = 0;
    bool stopping = false;
    Clock::time_point housekeeper_wakes = Clock::time_point::max();

    std::vector<std::thread> threads;

    Clock::time_point expiry(const Connection& c) const {
        return std::min(c.last_used + options.idle_timeout, c.opened + options.max_lifetime);
    }

    // Call with the lock held; the caller notifies after unlocking.
    bool needs_housekeeper_before(Clock::time_point t) const { return t < housekeeper_wakes; }

    void worker() {
        for (;;) {
            std::unique_ptr<detail::Job> job;
            std::unique_ptr<Connection> connection;
            {
                std::unique_lock lock{mutex};
                work_ready.wait(lock, [&] { return stopping || !queue.empty(); });
                if (stopping) return;
                job = std::move(queue.front());
                queue.pop_front();
                if (!idle.empty()) {
                    connection = std::move(idle.back());
                    idle.pop_back();
                }
            }
            const auto now = Clock::now();
            if (now >= job->deadline) {
                job->fail(std::make_exception_ptr(timeout_error()));
                job.reset();
                if (connection) give_back(std::move(connection));
                continue;
            }
            if (connection && (now >= connection->opened + options.max_lifetime || !connection->reset_for_use())) {
                close(std::move(connection));
            }
            if (!connection) {
                try {
                    connection = std::make_unique<Connection>(file);
                    std::lock_guard lock{mutex};
                    ++open;
                } catch (...) {
                    job->fail(detail::current_error());
                    continue;
                }
                log.debug("database connection opened", core::log::kv("open", open_count()));
            }
            current_connection = connection.get();
            job->run(connection->db);
            current_connection = nullptr;
            connection->statements.release();
            job.reset();
            if (!connection->fit_for_reuse()) {
                log.warn("closing a database connection after a file error",
                         core::log::kv("faulted", connection->faulted));
                close(std::move(connection));
                continue;
            }
            connection->last_used = Clock::now();
            give_back(std::move(connection));
        }
    }

    void give_back(std::unique_ptr<Connection> connection) {
        bool wake = false;
        {
            std::lock_guard lock{mutex};
            wake = needs_housekeeper_before(expiry(*connection));
            idle.push_back(std::move(connection));
        }
        if (wake) housekeeping.notify_one();
    }

    void close(std::unique_ptr<Connection> connection) {
        connection.reset();
        std::lock_guard lock{mutex};
        --open;
    }

    std::size_t open_count() const {
        std::lock_guard lock{mutex};
        return open;
    }

    static core::AppError timeout_error() {
        return core::AppError::database("pool timed out while waiting for an open connection");
    }

    // Copies the write-ahead log back into the database file every interval,
    // on a connection of its own. A PASSIVE pass copies alongside the writers
    // and never holds them back. But while two writers take turns it rarely
    // catches the end of the log, which then never starts over and grows
    // without bound; so once the log passes `restart_frames`, RESTART waits
    // for the running write, holds the next one back while it copies what is
    // left, and lets the log start over from its beginning.
    static void checkpoint(SQLite::Database& db) {
        int frames = 0;
        int copied = 0;
        int rc = sqlite3_wal_checkpoint_v2(db.getHandle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
        if (rc == SQLITE_OK && frames > restart_frames) {
            rc = sqlite3_wal_checkpoint_v2(db.getHandle(), nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
        }
        if (rc != SQLITE_OK && rc != SQLITE_BUSY) throw SQLite::Exception(db.getHandle(), rc);
    }

    void checkpointer() {
        std::unique_ptr<SQLite::Database> db;
        std::unique_lock lock{mutex};
        while (!stopping) {
            checkpointing.wait_for(lock, checkpoint_interval, [&] { return stopping; });
            if (stopping) break;
            lock.unlock();
            try {
                if (!db) {
                    db = std::make_unique<SQLite::Database>(file, SQLite::OPEN_READWRITE, checkpoint_wait_ms);
                    // A connection learns that the file is in WAL mode on its first read.
                    db->exec("PRAGMA journal_mode=WAL");
                }
                checkpoint(*db);
            } catch (const std::exception& e) {
                log.warn("wal checkpoint failed", core::log::kv("e", e.what()));
                db.reset();
            }
            lock.lock();
        }
    }

    // Fails jobs that waited too long for a connection (all threads busy) and
    // closes idle or old connections.
    void housekeeper() {
        std::unique_lock lock{mutex};
        while (!stopping) {
            const auto now = Clock::now();
            std::vector<std::unique_ptr<detail::Job>> expired;
            std::vector<std::unique_ptr<Connection>> closing;
            auto next = Clock::time_point::max();
            for (auto it = queue.begin(); it != queue.end();) {
                if ((*it)->deadline <= now) {
                    expired.push_back(std::move(*it));
                    it = queue.erase(it);
                } else {
                    next = std::min(next, (*it)->deadline);
                    ++it;
                }
            }
            for (auto it = idle.begin(); it != idle.end();) {
                if (expiry(**it) <= now) {
                    closing.push_back(std::move(*it));
                    it = idle.erase(it);
                    --open;
                } else {
                    next = std::min(next, expiry(**it));
                    ++it;
                }
            }
            if (!expired.empty() || !closing.empty()) {
                lock.unlock();
                for (auto& job : expired) job->fail(std::make_exception_ptr(timeout_error()));
                expired.clear();
                if (!closing.empty()) log.debug("closing idle database connections", core::log::kv("count", closing.size()));
                closing.clear();
                lock.lock();
                continue;
            }
            housekeeper_wakes = next;
            if (next == Clock::time_point::max()) {
                housekeeping.wait(lock);
            } else {
                housekeeping.wait_until(lock, next);
            }
            housekeeper_wakes = Clock::time_point::max();
        }
    }
};

Pool::Pool(fs::path file, PoolOptions options) : state_(std::make_unique<State>()) {
    if (!error_hook_installed) log.debug("sqlite error hook unavailable: only read-only connections are replaced");
    state_->file = std::move(file);
    state_->options = options;
    const auto threads = std::max<std::size_t>(options.max_connections, 1);
    for (std::size_t i = 0; i < threads; ++i) {
        state_->threads.emplace_back([s = state_.get()] {
            core::name_this_thread(s->options.low_priority ? "db-low" : "db");
            if (s->options.low_priority) lower_thread_priority();
            s->worker();
        });
    }
    state_->threads.emplace_back([s = state_.get()] {
        core::name_this_thread("db-housekeeper");
        s->housekeeper();
    });
    if (options.checkpoints) {
        state_->threads.emplace_back([s = state_.get()] {
            core::name_this_thread("db-checkpoint");
            s->checkpointer();
        });
    }
}

Pool::~Pool() {
    {
        std::lock_guard lock{state_->mutex};
        state_->stopping = true;
    }
    state_->work_ready.notify_all();
    state_->housekeeping.notify_all();
    state_->checkpointing.notify_all();
    for (auto& thread : state_->threads) thread.join();
    for (auto& job : state_->queue) job->fail(std::make_exception_ptr(core::AppError::database("database pool closed")));
}

std::shared_ptr<Pool> Pool::open(const fs::path& file, PoolOptions options) {
    create_file_private(file);
    std::shared_ptr<Pool> pool{new Pool(file, options)};
    // Fails now, with the reason, when the file is not a usable database.
    pool->run_sync([](SQLite::Database&) {});
    return pool;
}

void Pool::submit(std::unique_ptr<detail::Job> job) {
    job->deadline = Clock::now() + state_->options.acquire_timeout;
    bool wake_housekeeper = false;
    {
        std::lock_guard lock{state_->mutex};
        if (state_->stopping) {
            job->fail(std::make_exception_ptr(core::AppError::database("database pool closed")));
            return;
        }
        wake_housekeeper = state_->needs_housekeeper_before(job->deadline);
        state_->queue.push_back(std::move(job));
    }
    state_->work_ready.notify_one();
    if (wake_housekeeper) state_->housekeeping.notify_one();
}

const fs::path& Pool::file() const { return state_->file; }

std::size_t Pool::open_connections() const { return state_->open_count(); }

SQLite::Statement& prepared(SQLite::Database& db, std::string_view sql) {
    if (current_connection == nullptr || &current_connection->db != &db) {
        throw core::AppError::internal("prepared statements need the connection of the running pool job");
    }
    return current_connection->statements.get(sql);
}

}  // namespace tessary::db
