// Runs the real service in-process: loopback, ephemeral port, a temporary
// data directory, an environment of the test's choosing.
#pragma once

#include "startup/startup.hpp"
#include "core/runtime.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tessary::testing {

// Two event loops, as the service runs them, for the lifetime of the object.
class EventLoop {
public:
    EventLoop() { runtime_.start(); }

    boost::asio::io_context& context() { return runtime_.main(); }
    // Stops the loops and drops their pending work (see core::Runtime).
    void shutdown() { runtime_.shutdown(); }
    std::vector<boost::asio::any_io_executor> executors() const { return runtime_.executors(); }

    // Runs an awaitable on the main loop and waits for its result (rethrows).
    template <class T>
    T run(boost::asio::awaitable<T> work) {
        return boost::asio::co_spawn(runtime_.main(), std::move(work), boost::asio::use_future).get();
    }

private:
    core::Runtime runtime_{2};
};

class TestApp {
public:
    // Extra environment on top of TESSARY_DATA_DIR=<temp>, TESSARY_HOST=127.0.0.1,
    // TESSARY_PORT=0 and NO_COLOR=1. The data directory can be given to
    // restart on the same files.
    explicit TestApp(std::map<std::string, std::string> env = {}, std::filesystem::path data_dir = {});
    ~TestApp();

    std::uint16_t port() const { return service_.endpoint.port(); }
    const std::filesystem::path& data_dir() const { return data_dir_; }
    app::AppState& state() { return service_.state; }
    EventLoop& loop() { return *loop_; }

    // The request-log and event writers write what they hold now instead of
    // at their next 5 s tick. Asynchronous: poll for the rows afterwards.
    void flush_records();

private:
    std::unique_ptr<TempDir> owned_dir_;
    std::filesystem::path data_dir_;
    std::unique_ptr<EventLoop> loop_;
    startup::Service service_;
};

// A data directory whose settings keep every request row. Tests that seed
// rows older than the default retention need it: the cleanup at start runs
// beside them and would delete what they seeded.
std::unique_ptr<TempDir> data_dir_keeping_every_row();

// Serves a test-built router on 127.0.0.1 with an ephemeral port.
class TestServer {
public:
    explicit TestServer(http::Router router, http::ServerOptions options = {});
    ~TestServer();

    std::uint16_t port() const { return port_; }
    EventLoop& loop() { return *loop_; }

private:
    std::unique_ptr<EventLoop> loop_;
    std::uint16_t port_ = 0;
};

}  // namespace tessary::testing
