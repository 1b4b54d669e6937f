// Helpers shared by the writer tests: read the database from a connection of
// the test's own and wait for background writers.
#pragma once

#include "core/offload.hpp"
#include "support/test_app.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tessary::observability::test {

using Rows = std::vector<std::string>;

// Each row as its columns joined by '|', NULL as "NULL".
inline Rows query(const std::filesystem::path& file, std::string_view sql) {
    SQLite::Database db{file, SQLite::OPEN_READONLY};
    SQLite::Statement statement{db, std::string{sql}};
    Rows rows;
    while (statement.executeStep()) {
        std::string row;
        for (int i = 0; i < statement.getColumnCount(); ++i) {
            if (i > 0) row += '|';
            const auto column = statement.getColumn(i);
            row += column.isNull() ? std::string{"NULL"} : column.getString();
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

inline long long count_rows(const std::filesystem::path& file, std::string_view table) {
    return std::stoll(query(file, "SELECT COUNT(*) FROM " + std::string{table}).at(0));
}

template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds timeout = std::chrono::seconds{3}) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
    }
    return true;
}

// A loop of the test's own for one writer. start() returns once the writer
// has served its first tick (which comes at start) and waits for records, so
// that records submitted afterwards cannot meet that tick.
class WriterLoop {
public:
    WriterLoop() = default;
    ~WriterLoop() {
        context_.stop();
        if (thread_.joinable()) thread_.join();
        core::wait_for_offloaded_work();
    }

    boost::asio::any_io_executor executor() { return context_.get_executor(); }

    // The future is ready when the writer has ended.
    std::future<void> start(boost::asio::awaitable<void> writer) {
        auto done = boost::asio::co_spawn(context_, std::move(writer), boost::asio::use_future);
        context_.poll();
        thread_ = std::thread([this] { context_.run(); });
        return done;
    }

private:
    boost::asio::io_context context_;
    std::thread thread_;
};

// Starts a writer on the main loop; the future is ready when it has ended.
inline std::future<void> spawn(testing::EventLoop& loop, boost::asio::awaitable<void> work) {
    return boost::asio::co_spawn(loop.context(), std::move(work), boost::asio::use_future);
}

inline bool ends_within(std::future<void>& done, std::chrono::milliseconds timeout = std::chrono::seconds{3}) {
    if (done.wait_for(timeout) != std::future_status::ready) return false;
    done.get();
    return true;
}

inline std::size_t count_lines(const std::vector<std::string>& lines, std::string_view needle) {
    std::size_t n = 0;
    for (const auto& line : lines) n += line.find(needle) != std::string::npos;
    return n;
}

}  // namespace tessary::observability::test
