// One request, its same-origin redirects and then its answer's body, on the
// loop of its pool. The head is ready when `start` returns; the body is read
// only as the reader asks, so a reader that stops stops the upstream.
#pragma once

#include "http/client.hpp"
#include "http/client_pool.hpp"
#include "http/client_url.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <memory>
#include <optional>
#include <string>

namespace tessary::http {

struct BodyChunk {
    std::optional<std::string> bytes;  // empty at the end or on failure
    std::optional<ClientError> error;
};

class Transfer {
public:
    Transfer(std::shared_ptr<ClientPool> pool, std::shared_ptr<const ClientSettings> settings, ClientRequest request);
    ~Transfer();

    ClientPool& pool() const { return *pool_; }

    // Sends the request and follows redirects up to the final answer's head.
    boost::asio::awaitable<std::optional<ClientError>> start();
    unsigned status() const;
    Headers headers() const;

    boost::asio::awaitable<BodyChunk> read_chunk();
    // The reader left before the end: the connection cannot be reused.
    void abandon();

private:
    using Parser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;

    void prepare_headers();
    bool sends_body() const;
    std::string compose_head(const ClientUrl& url, const ClientRoute& route) const;
    std::optional<ClientRoute> route_for(const ClientUrl& url) const;

    boost::asio::awaitable<std::optional<ClientError>> exchange(const ClientUrl& url);
    boost::asio::awaitable<std::optional<ClientError>> open(const ClientRoute& route);
    // A failure on a reused connection before any byte of the answer comes
    // back as `stale`: the server closed it while it sat idle.
    struct Attempt {
        std::optional<ClientError> failure;
        bool stale = false;
    };
    boost::asio::awaitable<Attempt> send_and_read_head(const std::string& head, bool reused);
    Attempt failed_before_answer(const boost::system::error_code& ec, bool reused, bool sending) const;
    void reset_parser();

    std::optional<ClientUrl> same_origin_redirect(const ClientUrl& current) const;
    void follow_redirect(unsigned status);
    boost::asio::awaitable<void> discard_body();

    std::size_t chunk_capacity() const;
    std::optional<std::string> parse_buffered();
    // A string of `size` bytes that the parser writes the body into.
    std::string body_target(std::size_t size);
    // The body bytes a parse left in `chunk`; settles the transfer when the
    // parse ended it or failed with `ec`.
    std::optional<std::string> take_body(std::string& chunk, boost::system::error_code ec);
    void finish_body();
    void fail_body(const boost::system::error_code& ec);

    std::shared_ptr<ClientPool> pool_;
    std::shared_ptr<const ClientSettings> settings_;
    ClientRequest request_;
    std::string where_;  // the origin now asked, for messages
    bool keep_alive_ = true;
    std::chrono::steady_clock::time_point deadline_;
    std::shared_ptr<ClientConnection> connection_;
    std::optional<Parser> parser_;
    bool finished_ = false;
    std::optional<ClientError> body_error_;
};

}  // namespace tessary::http
