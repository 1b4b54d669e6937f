/*
 * Runs outbound requests on the loops that own their connections and hands back the answer's head
 * together with a body that keeps its transfer going. `HttpClient::send` uses the pool of the loop
 * it is called on, or else spawns the work on the first pool's loop. `ClientBody` makes the same
 * choice again for reads and for abandoning, because it may since have moved to another thread. A
 * body ends once: reaching the end, a broken read or `fail` sets `done_`, and later reads return
 * nothing.
 */
#include "http/client.hpp"

#include "core/base64.hpp"
#include "http/client_pool.hpp"
#include "http/client_transfer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <stdexcept>

namespace tessary::http {
namespace {

namespace asio = boost::asio;

// Gives the body a share of the transfer, which therefore outlives this coroutine until the body
// has been read or abandoned.
asio::awaitable<SendResult> run_transfer(std::shared_ptr<Transfer> transfer) {
    auto failure = co_await transfer->start();
    if (failure) co_return SendResult{std::nullopt, std::move(*failure)};
    ClientResponse response{transfer->status(), transfer->headers(), ClientBody{transfer}};
    co_return SendResult{std::move(response), {}};
}

// Takes the pointer by value so that the coroutine's own frame holds the transfer while it runs on
// the pool's loop.
asio::awaitable<BodyChunk> read_chunk(std::shared_ptr<Transfer> transfer) { co_return co_await transfer->read_chunk(); }

}  // namespace

std::string_view kind_name(ClientError::Kind kind) {
    using K = ClientError::Kind;
    switch (kind) {
    case K::BadUrl: return "bad_url";
    case K::Dns: return "dns";
    case K::Connect: return "connect";
    case K::Tls: return "tls";
    case K::ConnectTimeout: return "connect_timeout";
    case K::Timeout: return "timeout";
    case K::BodyBroken: return "body_broken";
    case K::TooManyRedirects: return "too_many_redirects";
    case K::Other: return "other";
    }
    // Reached only by a value outside the enumerators; leaving out a `default` label lets the
    // compiler warn about a new kind without a case.
    return "other";
}

std::string basic_auth(std::string_view user, std::string_view password) {
    return "Basic " + core::base64_encode(std::string(user) + ":" + std::string(password));
}

std::string bearer_auth(std::string_view token) { return "Bearer " + std::string(token); }

std::string proxy_for(const ProxySettings& proxy, std::string_view url) {
    const auto& own = url.starts_with("https://") ? proxy.https : url.starts_with("http://") ? proxy.http : proxy.all;
    return own.empty() ? proxy.all : own;
}

std::shared_ptr<ClientPool> make_client_pool(const asio::any_io_executor& executor) {
    return std::make_shared<ClientPool>(executor);
}

std::vector<std::shared_ptr<ClientPool>> make_client_pools(const std::vector<asio::any_io_executor>& loops) {
    std::vector<std::shared_ptr<ClientPool>> pools;
    for (const auto& loop : loops) pools.push_back(make_client_pool(loop));
    return pools;
}

ClientBody::ClientBody(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
ClientBody::ClientBody(ClientBody&&) noexcept = default;

ClientBody& ClientBody::operator=(ClientBody&& other) noexcept {
    if (this != &other) {
        // Has to come before the members are overwritten, since it needs the old transfer to
        // release its connection.
        abandon();
        transfer_ = std::move(other.transfer_);
        error_ = std::move(other.error_);
        done_ = other.done_;
    }
    return *this;
}

ClientBody::~ClientBody() { abandon(); }

void ClientBody::abandon() {
    if (!transfer_ || done_) return;
    // Emptying the member first makes a second call, such as the destructor's after `fail`, return
    // early.
    auto transfer = std::move(transfer_);
    if (transfer->pool().on_loop()) return transfer->abandon();
    // The connection belongs to its pool's loop.
    const auto& loop = transfer->pool().executor();
    // The capture empties `transfer`, which is why `loop` was fetched beforehand; the handler then
    // keeps the transfer alive until it has run.
    asio::post(loop, [transfer = std::move(transfer)] { transfer->abandon(); });
}

void ClientBody::fail(ClientError error) {
    // Must precede `done_ = true`, because `abandon` does nothing on a finished body.
    abandon();
    done_ = true;
    error_ = std::move(error);
}

asio::awaitable<std::optional<std::string>> ClientBody::next() {
    if (!transfer_ || done_) co_return std::nullopt;
    BodyChunk chunk;
    if (transfer_->pool().on_loop()) {
        chunk = co_await transfer_->read_chunk();
    } else {
        // The read runs on the pool's loop, while this coroutine resumes on its own executor.
        auto hop = asio::co_spawn(transfer_->pool().executor(), read_chunk(transfer_), asio::use_awaitable);
        chunk = co_await std::move(hop);
    }
    // Presence decides, not length: a chunk without bytes is the end, and its error, if any, tells
    // a broken body from a complete one.
    if (chunk.bytes) co_return std::move(chunk.bytes);
    done_ = true;
    error_ = std::move(chunk.error);
    transfer_.reset();
    co_return std::nullopt;
}

// A body that breaks off still returns the bytes gathered so far, so callers must check `error()`
// before treating the result as complete.
asio::awaitable<std::string> ClientBody::read_all() {
    std::string all;
    while (auto chunk = co_await next()) all += *chunk;
    co_return all;
}

HttpClient::HttpClient(std::shared_ptr<ClientPool> pool, ClientSettings settings)
    : HttpClient(std::vector{std::move(pool)}, std::move(settings)) {}

HttpClient::HttpClient(std::vector<std::shared_ptr<ClientPool>> pools, ClientSettings settings)
    : pools_(std::move(pools)), settings_(std::make_shared<const ClientSettings>(std::move(settings))) {
    // `send` falls back to `pools_.front()`, which is undefined on an empty vector.
    if (pools_.empty()) throw std::invalid_argument("an HTTP client needs a connection pool");
}

std::shared_ptr<ClientPool> HttpClient::pool_on_this_loop() const {
    for (const auto& pool : pools_) {
        if (pool->on_loop()) return pool;
    }
    return nullptr;
}

asio::awaitable<SendResult> HttpClient::send(ClientRequest request) const {
    auto pool = pool_on_this_loop();
    const bool hops = pool == nullptr;
    if (hops) pool = pools_.front();
    auto transfer = std::make_shared<Transfer>(pool, settings_, std::move(request));
    if (!hops) {
        auto here = run_transfer(std::move(transfer));
        co_return co_await std::move(here);
    }
    // With pools for loops A and B, a caller on B stays on B, while a caller on some other thread
    // runs the transfer on A and gets the result back on its own executor.
    auto hop = asio::co_spawn(pool->executor(), run_transfer(std::move(transfer)), asio::use_awaitable);
    co_return co_await std::move(hop);
}

}  // namespace tessary::http
