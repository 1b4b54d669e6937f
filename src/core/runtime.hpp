// The event loops: one io_context per core, each run by its own thread.
// The HTTP server places each connection on one loop; everything on one
// connection then runs on one thread, so no strand or lock is needed for it,
// and the loops never contend for a shared queue. Shared state is reached
// from any loop and carries its own locking.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace tessary::core {

class Runtime {
public:
    // `loops` = 0 means one per core.
    explicit Runtime(unsigned loops = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Loop 0 runs startup and the background tasks.
    boost::asio::io_context& main() { return *contexts_.front(); }
    std::vector<boost::asio::any_io_executor> executors() const;
    std::size_t size() const { return contexts_.size(); }

    // Runs loops 1..n-1 on their own threads and loop 0 on the calling
    // thread; returns after stop().
    void run();
    // Starts every loop on its own thread and returns at once (tests).
    void start();
    void stop();
    // Stops, joins the threads and destroys the pending work of every loop
    // before any loop goes away: work on one loop may own objects bound to
    // another (a connection holding a channel of the main loop).
    void shutdown();

private:
    // io_context keeps shutdown() protected; the runtime needs it.
    class Loop : public boost::asio::io_context {
    public:
        Loop() : boost::asio::io_context(1) {}
        using boost::asio::io_context::shutdown;
    };
    using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    std::vector<std::unique_ptr<Loop>> contexts_;
    std::vector<Guard> guards_;
    std::vector<std::thread> threads_;
};

}  // namespace tessary::core
