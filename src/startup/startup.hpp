// The startup sequence: logging, state, listener, router. Nothing listens
// before the state is complete, so the first request sees it whole.
#pragma once

#include "app/app_state.hpp"
#include "app/environment.hpp"
#include "http/server.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <vector>

namespace tessary::startup {

using app::AppState;
using app::Environment;

struct Service {
    AppState state;
    boost::asio::ip::tcp::endpoint endpoint;  // as bound (port 0 resolved)
    std::shared_ptr<http::ConnectionTracker> connections;
};

// How long each step of a stop may take; the whole stop is cut at `total`.
struct ShutdownLimits {
    std::chrono::milliseconds connections{std::chrono::seconds{3}};
    std::chrono::milliseconds records{std::chrono::seconds{4}};
    std::chrono::milliseconds dumps{std::chrono::seconds{1}};
    std::chrono::seconds total{10};
};

// Runs the startup sequence on the calling executor and starts serving, with
// connections spread over `connection_loops` (single-threaded loops, see
// core::Runtime); resumes once the listener is bound. Any failure throws,
// with causes nested.
boost::asio::awaitable<Service> start_service(Environment env,
                                              std::vector<boost::asio::any_io_executor> connection_loops);

// Stops accepting, cuts every open connection as a client leaving would,
// writes every queued record and dump, and checkpoints the database.
boost::asio::awaitable<void> stop_service(Service& service, ShutdownLimits limits = {});

// The service's life: starts it, serves until SIGTERM or SIGINT, then stops
// it; a second signal or a stop past ShutdownLimits::total exits at once.
boost::asio::awaitable<void> run_service(Environment env, std::vector<boost::asio::any_io_executor> connection_loops);

// Builds the shared state in its fixed order. The outbound clients get a
// connection pool on each of `loops` (none: the current loop).
boost::asio::awaitable<AppState> build_app_state(const Environment& env, const std::filesystem::path& data_dir,
                                                 std::vector<boost::asio::any_io_executor> loops = {});

}  // namespace tessary::startup
