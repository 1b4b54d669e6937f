// The HTTP/1.1 server: accepts connections and serves each on its own
// coroutine through a Router, with keep-alive, streamed bodies and limits.
#pragma once

#include "http/router.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace tessary::http {

// What the server does with a request's body, decided on its head before
// any body byte is read.
struct BodyPolicy {
    std::size_t limit = 2 * 1024 * 1024;
    // False: the head is answered with an empty body and the connection closes
    // after the answer (a caller that may not send us a body at all).
    bool read_body = true;
    // The answer to a body over the limit; a plain-text 413 when unset.
    std::shared_ptr<const Response> too_large;
};
using BodyPolicyFn = std::function<BodyPolicy(const Request& head)>;

// The open connections of one server, counted against a cap and closed
// together when the service stops.
class ConnectionTracker {
public:
    // What the tracker needs of a connection; each lives on its own loop.
    class Member {
    public:
        virtual ~Member() = default;
        virtual boost::asio::any_io_executor executor() = 0;
        // Called on the member's executor: end the connection now, as a
        // client leaving would end it.
        virtual void close() = 0;
    };

    explicit ConnectionTracker(std::size_t limit) : limit_(limit) {}

    std::size_t open() const;
    std::size_t limit() const { return limit_; }
    bool closing() const { return closing_.load(std::memory_order_acquire); }

    // Stops the accept loop and closes every open connection.
    void close_all();

    // Used by the server.
    bool add(const std::shared_ptr<Member>& member);
    void remove(const Member* member);
    void on_close(std::function<void()> stop_accepting);

private:
    const std::size_t limit_;
    mutable std::mutex mutex_;
    std::unordered_map<const Member*, std::weak_ptr<Member>> members_;
    std::function<void()> stop_accepting_;
    std::atomic<bool> closing_{false};
};

// A cap on open connections that keeps descriptors in reserve: a proxied
// stream holds two (client and upstream), and the database, the log and
// outbound calls need some of their own.
std::size_t connection_limit_for(std::uint64_t descriptor_limit);

struct ServerOptions {
    // A keep-alive connection with no new request for this long is closed.
    std::chrono::seconds idle_timeout{75};
    // Receiving one request's body may take this long.
    std::chrono::seconds body_timeout{300};
    // Writing a complete (non-streamed) response may take this long.
    std::chrono::seconds write_timeout{300};
    // A streamed response's client that takes no byte for this long is gone.
    std::chrono::seconds stream_write_timeout{300};
    std::size_t body_limit = 2 * 1024 * 1024;
    // Per request: overrides body_limit when set.
    BodyPolicyFn body_policy;
    std::uint32_t header_limit = 64 * 1024;
    // A body slower than this (after a grace period) is cut like a slow head.
    std::size_t body_floor_bytes_per_second = 16 * 1024;
    std::chrono::seconds body_grace{10};
    // New connections fill each loop up to this many before the next loop
    // takes any (see LoopAssigner).
    std::size_t connections_per_loop = 8;
    // Unset: a tracker whose cap follows the process's descriptor limit.
    std::shared_ptr<ConnectionTracker> connections;
};

// "0.0.0.0:8080", "[::1]:8080".
std::string format_endpoint(const boost::asio::ip::tcp::endpoint& endpoint);

// Opens, binds (address reuse on) and listens (backlog 128 for the service).
// On failure throws "failed to bind <address>" with the OS error nested as cause.
boost::asio::ip::tcp::acceptor bind_listener(const boost::asio::any_io_executor& ex,
                                             const boost::asio::ip::tcp::endpoint& endpoint, int backlog = 128);

// Serves connections from `acceptor` until it is closed. Connections fill
// `loops` in order (see LoopAssigner); each loop must run on a single
// thread (see core::Runtime). Without loops each connection gets a strand
// of the acceptor's executor.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<const Router> router,
                                   ServerOptions options = {}, std::vector<boost::asio::any_io_executor> loops = {});

}  // namespace tessary::http
