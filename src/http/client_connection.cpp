/*
 * Sets up one outbound connection and limits how long its operations may take. `establish` dials
 * the proxy or the origin, opens a CONNECT tunnel for https through a proxy, then adds TLS,
 * stopping at the first step that fails. `stream_` begins as a plain socket and becomes a TLS
 * stream in `handshake`; `socket()` finds the TCP socket in either form, so closing works at every
 * stage. The deadline works by closing that socket, which makes the pending operation fail, and
 * `expired_` records the cause.
 */
#include "http/client_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <vector>

namespace tessary::http {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using Kind = ClientError::Kind;

// Operations awaited with this token return their error code as the first tuple element instead of
// throwing, which lets failures travel as `ClientError` values.
constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t read_buffer_bytes = 8 * 1024;

std::string endpoint_text(const std::string& host, std::uint16_t port) { return Origin{false, host, port}.authority(); }

ClientError connect_failure(const error_code& ec, const std::string& where) {
    if (ec == asio::error::connection_refused) return {Kind::Connect, "connection refused: " + where};
    return {Kind::Connect, "cannot connect to " + where + ": " + ec.message()};
}

// OpenSSL's reason ("self-signed certificate") says more than "certificate verify failed".
std::string tls_failure_text(const error_code& ec, SSL* ssl) {
    std::string text = ec.message();
    // Stays `X509_V_OK` when the failure has nothing to do with a certificate, for instance when
    // the peer hangs up before sending one; the plain message then stands alone.
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
    return text;
}

}  // namespace

std::string ClientRoute::pool_key() const {
    std::string key = (origin.https ? "https://" : "http://") + origin.authority();
    // The proxy's authorization is part of the key so that a tunnel opened with one set of
    // credentials is not reused under another. The key therefore contains those credentials and
    // should stay out of logs.
    if (proxy) key += " via " + endpoint_text(proxy->host, proxy->port) + " " + proxy->authorization;
    return key;
}

ClientConnection::ClientConnection(const asio::any_io_executor& ex, std::string pool_key)
    : stream_(std::in_place_type<tcp::socket>, ex), deadline_(ex), pool_key_(std::move(pool_key)) {}

ClientConnection::~ClientConnection() = default;

// Don't keep the returned reference across `handshake`, which moves the socket into a new TLS
// stream and destroys the old object.
tcp::socket& ClientConnection::socket() {
    if (auto* tls = std::get_if<TlsStream>(&stream_)) return tls->next_layer();
    return std::get<tcp::socket>(stream_);
}

asio::awaitable<std::optional<ClientError>> ClientConnection::establish(const ClientRoute& route,
                                                                        ssl::context* tls) {
    // Only the dialled address changes with a proxy; the tunnel target and the TLS peer remain the
    // origin.
    const auto& host = route.proxy ? route.proxy->host : route.origin.host;
    const auto port = route.proxy ? route.proxy->port : route.origin.port;
    auto failure = co_await connect(host, port);
    if (!failure && route.tunnels()) failure = co_await open_tunnel(route);
    if (!failure && route.origin.https) failure = co_await handshake(route.origin, *tls);
    // After the deadline closes the socket, the interrupted step reports a cancelled lookup or
    // connect; this replaces that misleading error with the timeout.
    if (failure && expired_) {
        failure = ClientError{Kind::ConnectTimeout, "timed out connecting to " + route.origin.authority()};
    }
    co_return failure;
}

asio::awaitable<std::optional<ClientError>> ClientConnection::connect(const std::string& host, std::uint16_t port) {
    const auto where = endpoint_text(host, port);
    std::vector<tcp::endpoint> endpoints;
    error_code ec;
    // A literal address goes straight to connecting and skips the resolver.
    if (const auto address = asio::ip::make_address(host, ec); !ec) {
        endpoints.emplace_back(address, port);
    } else {
        // Kept as a member so that `expire` can cancel it: closing the socket does not stop a name
        // lookup.
        resolver_.emplace(deadline_.get_executor());
        const auto service = std::to_string(port);
        auto resolve = resolver_->async_resolve(host, service, as_tuple_awaitable);
        auto [resolve_error, results] = co_await std::move(resolve);
        if (resolve_error) co_return ClientError{Kind::Dns, "cannot resolve host: " + host};
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }
    // Tries the addresses in order until one accepts. If the first of two refuses and the second
    // accepts, the connection succeeds; if both fail, the error is that of the last one tried.
    auto connecting = asio::async_connect(socket(), endpoints, as_tuple_awaitable);
    auto [connect_error, connected] = co_await std::move(connecting);
    if (connect_error) co_return connect_failure(connect_error, where);
    // These options are best effort: passing `ec` keeps a failure from throwing, and its value is
    // not examined.
    socket().set_option(tcp::no_delay(true), ec);
    socket().non_blocking(true, ec);  // a plain request is written at once when it can be
    socket().set_option(asio::socket_base::keep_alive(true), ec);
    co_return std::nullopt;
}

asio::awaitable<std::optional<ClientError>> ClientConnection::open_tunnel(const ClientRoute& route) {
    const auto target = route.origin.authority();
    const auto proxy = endpoint_text(route.proxy->host, route.proxy->port);
    std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    if (!route.proxy->authorization.empty()) request += "Proxy-Authorization: " + route.proxy->authorization + "\r\n";
    request += "\r\n";
    // The buffer only points into `request`, which has to stay alive in this frame until the write
    // completes.
    auto writing = asio::async_write(socket(), asio::buffer(request), as_tuple_awaitable);
    auto [write_error, written] = co_await std::move(writing);
    if (write_error) co_return ClientError{Kind::Connect, "proxy " + proxy + " closed the connection: " + write_error.message()};

    // The answer to CONNECT has no body, whatever its headers say.
    bhttp::response_parser<bhttp::empty_body> parser;
    parser.skip(true);
    auto reading = bhttp::async_read_header(socket(), buffer_, parser, as_tuple_awaitable);
    auto [read_error, read] = co_await std::move(reading);
    if (read_error) co_return ClientError{Kind::Connect, "proxy " + proxy + " did not answer CONNECT: " + read_error.message()};
    const unsigned status = parser.get().result_int();
    // Any 2xx opens the tunnel. A 407, for example, is reported as a connect failure with the
    // status in its message.
    if (status < 200 || status > 299) {
        co_return ClientError{Kind::Connect, "proxy " + proxy + " refused the tunnel to " + target + ": " + std::to_string(status)};
    }
    // Drops anything read past the proxy's head, because the same buffer later receives the
    // origin's answer and leftovers would be parsed as its start.
    buffer_.consume(buffer_.size());
    co_return std::nullopt;
}

asio::awaitable<std::optional<ClientError>> ClientConnection::handshake(const Origin& origin, ssl::context& tls) {
    // The socket must be moved out first, since `emplace` destroys the variant's current value
    // before building the TLS stream. `std::get` throws if the stream is already TLS, so this runs
    // once per connection.
    tcp::socket plain = std::move(std::get<tcp::socket>(stream_));
    auto& stream = stream_.emplace<TlsStream>(std::move(plain), tls);
    // SNI takes names only, never an address.
    if (!is_ip_literal(origin.host)) SSL_set_tlsext_host_name(stream.native_handle(), origin.host.c_str());
    stream.set_verify_mode(ssl::verify_peer);
    // Checks the certificate against the origin's name, even through a proxy. Both verify settings
    // must be in place before the handshake starts.
    stream.set_verify_callback(ssl::host_name_verification(origin.host));
    auto shaking = stream.async_handshake(ssl::stream_base::client, as_tuple_awaitable);
    auto [ec] = co_await std::move(shaking);
    if (ec) {
        co_return ClientError{Kind::Tls, "TLS handshake with " + origin.authority() + " failed: " +
                                             tls_failure_text(ec, stream.native_handle())};
    }
    co_return std::nullopt;
}

void ClientConnection::arm(Clock::time_point at) {
    if (at == Clock::time_point::max()) return disarm();
    // Setting a new expiry cancels the previous wait, whose handler then leaves through the `ec`
    // check.
    deadline_.expires_at(at);
    const auto generation = ++deadline_generation_;
    // The weak pointer keeps a pending timer from prolonging the connection's life. It also means
    // the connection must be owned by a `shared_ptr`; otherwise `lock()` yields null and the
    // deadline has no effect.
    deadline_.async_wait([weak = weak_from_this(), generation](error_code ec) {
        if (ec) return;
        // A wait that completed just before a re-arm must not close the connection.
        if (auto self = weak.lock(); self && self->deadline_generation_ == generation) self->expire();
    });
}

void ClientConnection::disarm() {
    // `cancel` cannot recall a handler that is already queued with success. If that handler
    // captured generation 5, the counter now reads 6 and it does nothing.
    ++deadline_generation_;
    deadline_.cancel();
}

void ClientConnection::expire() {
    // Nothing resets this flag, so it stays true for the rest of the object's life.
    expired_ = true;
    if (resolver_) resolver_->cancel();
    close();
}

void ClientConnection::close() {
    error_code ignored;
    socket().close(ignored);
}

// Reflects only whether this side has closed the socket; a peer's close shows up when a read or
// write fails.
bool ClientConnection::is_open() { return socket().is_open(); }

void ClientConnection::reserve_read_buffer() { buffer_.reserve(read_buffer_bytes); }

void ClientConnection::release_read_buffer() { buffer_.shrink_to_fit(); }

// The buffer shrinks before the wait and grows again after it, even when the wait failed. With 300
// unparsed bytes it holds just those while idle, then has room for 8192 in total, the 300 bytes
// still in front.
asio::awaitable<void> ClientConnection::wait_for_bytes() {
    if (std::holds_alternative<TlsStream>(stream_)) co_return;
    release_read_buffer();
    // A failed wait needs no handling here: the read that follows fails too.
    auto waiting = socket().async_wait(tcp::socket::wait_read, as_tuple_awaitable);
    co_await std::move(waiting);
    reserve_read_buffer();
}

}  // namespace tessary::http
