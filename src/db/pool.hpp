// The SQLite connection pool. SQLite calls block, so they never run on an
// event-loop thread: `co_await pool.run(fn)` hands fn(connection) to one of the
// pool's own threads and resumes the caller on its executor when it is done.
#pragma once

#include "core/offload.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>

namespace tessary::db {

struct PoolOptions {
    std::size_t max_connections = 5;  // also the number of pool threads
    std::chrono::milliseconds acquire_timeout{std::chrono::seconds{30}};
    std::chrono::milliseconds idle_timeout{std::chrono::minutes{10}};
    std::chrono::milliseconds max_lifetime{std::chrono::minutes{30}};
    // The pool's threads yield the CPU to everything else, the event loops
    // at once (a pool for work that must not slow the proxy down).
    bool low_priority = false;
    // Checkpoints the WAL on its own thread; one pool per file does it.
    bool checkpoints = true;
};

namespace detail {

// A unit of work waiting for a connection. Exactly one of run() or fail() is
// called, once.
class Job {
public:
    virtual ~Job() = default;
    virtual void run(SQLite::Database& db) noexcept = 0;
    virtual void fail(std::exception_ptr error) noexcept = 0;

    std::chrono::steady_clock::time_point deadline{};
};

// The exception in flight, with SQLite's own exception turned into the
// application's database error. Call only inside a catch block.
std::exception_ptr current_error();

template <class R>
struct Outcome {
    std::optional<R> value;
    std::exception_ptr error;

    template <class F>
    void produce(F& fn, SQLite::Database& db) noexcept {
        try {
            value.emplace(fn(db));
        } catch (...) {
            error = current_error();
        }
    }
    R take() {
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
};

template <>
struct Outcome<void> {
    std::exception_ptr error;

    template <class F>
    void produce(F& fn, SQLite::Database& db) noexcept {
        try {
            fn(db);
        } catch (...) {
            error = current_error();
        }
    }
    void take() {
        if (error) std::rethrow_exception(error);
    }
};

// Completes an awaiting coroutine: the outcome lives in the coroutine frame,
// which stays suspended until the handler runs on the coroutine's executor.
template <class F, class R, class Handler>
class AwaitJob final : public Job {
public:
    AwaitJob(F fn, Outcome<R>& outcome, Handler handler)
        : fn_(std::move(fn)),
          outcome_(outcome),
          handler_(std::move(handler)),
          work_(boost::asio::get_associated_executor(handler_)) {}

    void run(SQLite::Database& db) noexcept override {
        outcome_.produce(*fn_, db);
        complete();
    }
    void fail(std::exception_ptr error) noexcept override {
        outcome_.error = std::move(error);
        complete();
    }

private:
    void complete() noexcept {
        // The caller's captures are released here, before it resumes.
        fn_.reset();
        // The work guard travels with the handler: once posted, this thread
        // must not touch the caller's io_context, which may already be gone.
        auto executor = work_.get_executor();
        boost::asio::post(executor, [handler = std::move(handler_), work = std::move(work_)]() mutable {
            work.reset();
            std::move(handler)();
        });
    }

    std::optional<F> fn_;
    Outcome<R>& outcome_;
    Handler handler_;
    boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work_;
    // Released with the job, after its completion has been posted.
    core::OffloadTicket ticket_;
};

// The job owns the promise, so the caller may return (and drop the future)
// as soon as the value is set.
template <class F, class R>
class SyncJob final : public Job {
public:
    explicit SyncJob(F fn) : fn_(std::move(fn)) {}

    std::future<R> result() { return promise_.get_future(); }

    void run(SQLite::Database& db) noexcept override {
        try {
            if constexpr (std::is_void_v<R>) {
                fn_(db);
                promise_.set_value();
            } else {
                promise_.set_value(fn_(db));
            }
        } catch (...) {
            promise_.set_exception(current_error());
        }
    }
    void fail(std::exception_ptr error) noexcept override { promise_.set_exception(std::move(error)); }

private:
    F fn_;
    std::promise<R> promise_;
};

}  // namespace detail

class Pool {
public:
    // Opens (creating with mode 0600 when missing) the database file, after
    // creating its directory with any missing ancestors, and checks that a
    // first connection opens. Throws core::AppError (io or database).
    static std::shared_ptr<Pool> open(const std::filesystem::path& file, PoolOptions options = {});

    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Runs fn(SQLite::Database&) on a pool thread with a connection of its
    // own, and resumes on the caller's executor with fn's result. SQLite
    // errors arrive as core::AppError database, other exceptions unchanged.
    // A job that gets no connection within the acquire timeout fails with
    // "pool timed out while waiting for an open connection".
    template <class F>
    auto run(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&, SQLite::Database&>> {
        using R = std::invoke_result_t<F&, SQLite::Database&>;
        detail::Outcome<R> outcome;
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
            [this, &fn, &outcome](auto handler) {
                using Handler = decltype(handler);
                submit(std::make_unique<detail::AwaitJob<F, R, Handler>>(
                    std::move(fn), outcome, std::move(handler)));
            },
            boost::asio::use_awaitable);
        co_return outcome.take();
    }

    // Blocking form for startup and tests; never call it from a pool thread
    // or an event-loop thread.
    template <class F>
    auto run_sync(F fn) -> std::invoke_result_t<F&, SQLite::Database&> {
        using R = std::invoke_result_t<F&, SQLite::Database&>;
        auto job = std::make_unique<detail::SyncJob<F, R>>(std::move(fn));
        auto result = job->result();
        submit(std::move(job));
        return result.get();
    }

    const std::filesystem::path& file() const;
    // Connections currently open, idle or in use.
    std::size_t open_connections() const;

private:
    struct State;
    Pool(std::filesystem::path file, PoolOptions options);
    void submit(std::unique_ptr<detail::Job> job);

    std::unique_ptr<State> state_;
};

// A prepared statement cached on the pool connection `db` (at most 100 per
// connection), reset and with its bindings cleared. Valid inside the job that
// received `db`; the pool resets it when the job ends. Do not use the same
// SQL text twice at once in one job.
SQLite::Statement& prepared(SQLite::Database& db, std::string_view sql);

}  // namespace tessary::db
