// Outbound HTTP/1.1 on Beast, with a keep-alive connection pool per event
// loop (no thread per request, no blocking call on a loop thread). `send`
// resumes as soon as the answer's head has arrived; the body is then read
// chunk by chunk, only when asked for. A reader that stops reading stops the
// upstream read, so a slow client slows the upstream instead of growing
// memory; dropping the body closes the connection. Failures are values,
// never exceptions.
#pragma once

#include "http/message.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessary::http {

struct ClientError {
    enum class Kind { BadUrl, Dns, Connect, Tls, ConnectTimeout, Timeout, BodyBroken, TooManyRedirects, Other };
    Kind kind = Kind::Other;
    std::string message;  // what an operator can act on, e.g. "connection refused: 127.0.0.1:9"
};

std::string_view kind_name(ClientError::Kind kind);

struct ClientRequest {
    std::string method = "GET";
    std::string url{};
    Headers headers{};  // replace the client's default headers of the same name
    std::string body{};
    // When set, the body is these fields form-encoded (and Content-Type says so).
    std::optional<std::vector<std::pair<std::string, std::string>>> form{};
};

// "Basic base64(user:password)" and "Bearer token", for an Authorization header.
std::string basic_auth(std::string_view user, std::string_view password);
std::string bearer_auth(std::string_view token);

// Outbound proxies, as the usual environment variables name them. Only
// these decide: a proxy variable of the process is not read behind them.
struct ProxySettings {
    std::string https{};     // for https:// URLs
    std::string http{};      // for http:// URLs
    std::string all{};       // for either, when the scheme's own is unset
    std::string no_proxy{};  // hosts reached directly (comma-separated, "*" for all)
};

// The proxy for `url`, or empty for a direct connection (before no_proxy).
std::string proxy_for(const ProxySettings& proxy, std::string_view url);

struct ClientSettings {
    std::string user_agent{};
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
    // Bounds the whole exchange, a streamed body included; 0 = none.
    std::chrono::milliseconds total_timeout{0};
    Headers default_headers{};
    // Extra CA bundle to trust (tests); the system store is used otherwise.
    std::string ca_file{};
    ProxySettings proxy{};
};

class Transfer;

// The answer's body, read in order. Destroying it before the end closes the
// connection.
class ClientBody {
public:
    ClientBody() = default;
    explicit ClientBody(std::shared_ptr<Transfer> transfer);
    ClientBody(ClientBody&&) noexcept;
    ClientBody& operator=(ClientBody&&) noexcept;
    ~ClientBody();

    // The next bytes; an empty optional at the end of the body. A body that
    // breaks off (or times out) sets `error` and returns an empty optional.
    boost::asio::awaitable<std::optional<std::string>> next();
    // Everything up to the end; `error` is set when the body broke off.
    boost::asio::awaitable<std::string> read_all();

    const std::optional<ClientError>& error() const { return error_; }

    // Stops reading (the reader refuses the rest): the body ends here with
    // `error`, as if it had broken off.
    void fail(ClientError error);

private:
    void abandon();

    std::shared_ptr<Transfer> transfer_;
    std::optional<ClientError> error_;
    bool done_ = false;
};

struct ClientResponse {
    unsigned status = 0;
    Headers headers;
    ClientBody body;
};

struct SendResult {
    std::optional<ClientResponse> response;  // set on success
    ClientError error;                       // meaningful when response is empty
    bool ok() const { return response.has_value(); }
};

class ClientPool;

class HttpClient {
public:
    HttpClient(std::shared_ptr<ClientPool> pool, ClientSettings settings);
    // One pool per event loop: a transfer runs on the pool of the loop that
    // sends it, so the request never hops to another thread; a sender on no
    // listed loop uses the first pool (through that pool's loop).
    HttpClient(std::vector<std::shared_ptr<ClientPool>> pools, ClientSettings settings);

    // Inside a coroutine, pass a named request (`co_await c.send(std::move(r))`):
    // GCC 12 relocates temporaries of a co_await expression bitwise, which
    // breaks any temporary whose destructor matters (see README).
    boost::asio::awaitable<SendResult> send(ClientRequest request) const;
    const ClientSettings& settings() const { return *settings_; }

private:
    // The pool of the loop running the caller; none on any other thread.
    std::shared_ptr<ClientPool> pool_on_this_loop() const;

    std::vector<std::shared_ptr<ClientPool>> pools_;
    std::shared_ptr<const ClientSettings> settings_;
};

// A connection pool on `executor`, a loop run by one thread; clients that
// share one share its idle connections.
std::shared_ptr<ClientPool> make_client_pool(const boost::asio::any_io_executor& executor);
// One pool per loop, in the order of `loops`.
std::vector<std::shared_ptr<ClientPool>> make_client_pools(const std::vector<boost::asio::any_io_executor>& loops);

}  // namespace tessary::http
