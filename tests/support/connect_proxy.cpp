#include "support/connect_proxy.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <mutex>
#include <thread>

namespace tessary::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    std::array<char, 16 * 1024> buffer;
    try {
        for (;;) {
            const auto n = co_await from->async_read_some(asio::buffer(buffer), asio::use_awaitable);
            co_await asio::async_write(*to, asio::buffer(buffer.data(), n), asio::use_awaitable);
        }
    } catch (const std::exception&) {
        boost::system::error_code ignored;
        to->shutdown(tcp::socket::shutdown_send, ignored);
    }
}

}  // namespace

struct ConnectProxy::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
    mutable std::mutex mutex;
    std::vector<std::string> targets;
    std::thread thread;

    asio::awaitable<void> tunnel(std::shared_ptr<tcp::socket> client) {
        try {
            asio::streambuf head;
            co_await asio::async_read_until(*client, head, "\r\n\r\n", asio::use_awaitable);
            std::istream lines(&head);
            std::string method, target;
            lines >> method >> target;
            std::string rest;
            std::getline(lines, rest);
            while (std::getline(lines, rest) && rest != "\r") {
            }
            {
                std::lock_guard lock(mutex);
                targets.push_back(target);
            }
            const auto colon = target.rfind(':');
            if (method != "CONNECT" || colon == std::string::npos) {
                co_await asio::async_write(*client, asio::buffer(std::string("HTTP/1.1 405 Method Not Allowed\r\n\r\n")),
                                           asio::use_awaitable);
                co_return;
            }
            auto upstream = std::make_shared<tcp::socket>(io);
            tcp::resolver resolver(io);
            const auto endpoints =
                co_await resolver.async_resolve(target.substr(0, colon), target.substr(colon + 1), asio::use_awaitable);
            co_await asio::async_connect(*upstream, endpoints, asio::use_awaitable);
            co_await asio::async_write(*client, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")),
                                       asio::use_awaitable);
            if (head.size() > 0) co_await asio::async_write(*upstream, head.data(), asio::use_awaitable);
            asio::co_spawn(io, pump(client, upstream), asio::detached);
            asio::co_spawn(io, pump(upstream, client), asio::detached);
        } catch (const std::exception&) {
        }
    }

    asio::awaitable<void> accept() {
        for (;;) {
            auto client = std::make_shared<tcp::socket>(co_await acceptor.async_accept(asio::use_awaitable));
            asio::co_spawn(io, tunnel(std::move(client)), asio::detached);
        }
    }
};

ConnectProxy::ConnectProxy() : impl_(std::make_unique<Impl>()) {
    asio::co_spawn(impl_->io, impl_->accept(), asio::detached);
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

ConnectProxy::~ConnectProxy() {
    impl_->io.stop();
    impl_->thread.join();
}

std::uint16_t ConnectProxy::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::vector<std::string> ConnectProxy::targets() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->targets;
}

}  // namespace tessary::testing
