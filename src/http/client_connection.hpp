// One outbound connection: a TCP socket, possibly through a proxy's tunnel,
// possibly under TLS, with the read buffer and the deadline of the exchange
// it carries. Lives on one loop; pooled between exchanges.
#pragma once

#include "http/client.hpp"
#include "http/client_url.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace tessary::http {

// Where a connection goes: the origin, and the proxy in front of it if any.
struct ClientRoute {
    Origin origin;
    std::optional<ProxyEndpoint> proxy;

    // https:// through a proxy: CONNECT, then TLS inside the tunnel.
    bool tunnels() const { return proxy && origin.https; }
    // http:// through a proxy: the proxy gets the whole URL on the request line.
    bool absolute_form() const { return proxy && !origin.https; }
    // Connections are shared only between requests with the same key.
    std::string pool_key() const;
};

class ClientConnection : public std::enable_shared_from_this<ClientConnection> {
public:
    using Clock = std::chrono::steady_clock;
    using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

    ClientConnection(const boost::asio::any_io_executor& ex, std::string pool_key);
    ~ClientConnection();

    // Resolves, connects, tunnels and shakes hands; the caller arms the
    // deadline first. `tls` is needed for https:// only.
    boost::asio::awaitable<std::optional<ClientError>> establish(const ClientRoute& route,
                                                                 boost::asio::ssl::context* tls);

    // Runs `op(stream)` on the plain or the TLS stream.
    template <class Operation>
    decltype(auto) on_stream(Operation&& op) {
        if (auto* tls = std::get_if<TlsStream>(&stream_)) return op(*tls);
        return op(std::get<boost::asio::ip::tcp::socket>(stream_));
    }

    // The one timer of an exchange: re-armed at each phase, it closes the
    // socket when it fires, failing whatever operation is pending.
    void arm(Clock::time_point at);
    void disarm();
    bool expired() const { return expired_; }
    void close();
    bool is_open();

    boost::beast::flat_buffer& buffer() { return buffer_; }
    // Room for a head and a small body before a read; Beast would otherwise
    // read 512 bytes at a time into an empty buffer.
    void reserve_read_buffer();
    // Shrinks the read buffer to the bytes it holds: parked connections and
    // streams waiting for their next event keep no room to read into.
    void release_read_buffer();
    // Waits until the peer sends more, the read buffer shrunk meanwhile to
    // the bytes it holds; only for when those cannot be parsed further. The
    // deadline ends the wait by closing the socket. Returns at once under
    // TLS, whose stream may hold decrypted bytes the socket no longer signals.
    boost::asio::awaitable<void> wait_for_bytes();
    const std::string& pool_key() const { return pool_key_; }
    Clock::time_point idle_since() const { return idle_since_; }
    void mark_idle() { idle_since_ = Clock::now(); }

private:
    boost::asio::awaitable<std::optional<ClientError>> connect(const std::string& host, std::uint16_t port);
    boost::asio::awaitable<std::optional<ClientError>> open_tunnel(const ClientRoute& route);
    boost::asio::awaitable<std::optional<ClientError>> handshake(const Origin& origin, boost::asio::ssl::context& tls);
    boost::asio::ip::tcp::socket& socket();
    void expire();

    std::variant<boost::asio::ip::tcp::socket, TlsStream> stream_;
    std::optional<boost::asio::ip::tcp::resolver> resolver_;
    boost::asio::steady_timer deadline_;
    std::uint64_t deadline_generation_ = 0;
    bool expired_ = false;
    boost::beast::flat_buffer buffer_;
    std::string pool_key_;
    Clock::time_point idle_since_{};
};

}  // namespace tessary::http
