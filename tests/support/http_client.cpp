#include "support/http_client.hpp"

#include "http/message.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <poll.h>

#include <stdexcept>

namespace tessary::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// Asio's blocking reads ignore SO_RCVTIMEO, so wait with poll() first.
bool wait_readable(tcp::socket& socket, std::chrono::milliseconds timeout) {
    pollfd pfd{socket.native_handle(), POLLIN, 0};
    return ::poll(&pfd, 1, static_cast<int>(timeout.count())) > 0;
}

tcp::socket connect(asio::io_context& io, const std::string& host, std::uint16_t port) {
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address(host), port));
    return socket;
}


template <class Fields>
HeaderList copy_headers(const Fields& fields) {
    HeaderList out;
    for (const auto& f : fields) out.emplace_back(std::string(f.name_string()), std::string(f.value()));
    return out;
}

std::optional<std::string> find_header(const HeaderList& headers, std::string_view name) {
    for (const auto& [k, v] : headers) {
        if (http::iequals(k, name)) return v;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const { return find_header(headers, name); }

struct HttpClient::Impl {
    asio::io_context io;
    std::string host;
    std::uint16_t port;
    std::optional<tcp::socket> socket;
    beast::flat_buffer buffer;

    tcp::socket& ensure_connected() {
        if (!socket || !socket->is_open()) {
            socket.emplace(connect(io, host, port));
            buffer.clear();
        }
        return *socket;
    }
};

HttpClient::HttpClient(std::uint16_t port, std::string host) : impl_(std::make_unique<Impl>()) {
    impl_->host = std::move(host);
    impl_->port = port;
}

HttpClient::~HttpClient() = default;

HttpResponse HttpClient::request(const std::string& method, const std::string& target, const HeaderList& headers,
                                 const std::string& body) {
    auto& socket = impl_->ensure_connected();
    bhttp::request<bhttp::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    req.set(bhttp::field::host, impl_->host);
    for (const auto& [k, v] : headers) req.insert(k, v);
    req.body() = body;
    if (!body.empty() || method == "POST" || method == "PATCH" || method == "PUT") req.prepare_payload();
    bhttp::write(socket, req);

    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    if (method == "HEAD") parser.skip(true);
    bhttp::read(socket, impl_->buffer, parser);
    auto res = parser.release();
    HttpResponse out;
    out.status = res.result_int();
    out.headers = copy_headers(res);
    out.body = std::move(res.body());
    out.keep_alive = res.keep_alive();
    if (!out.keep_alive) impl_->socket.reset();
    return out;
}

std::string HttpClient::raw_exchange(const std::string& bytes, std::chrono::milliseconds timeout) {
    auto socket = connect(impl_->io, impl_->host, impl_->port);
    asio::write(socket, asio::buffer(bytes));
    std::string received;
    std::array<char, 16 * 1024> chunk;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !wait_readable(socket, left)) break;
        boost::system::error_code ec;
        const auto n = socket.read_some(asio::buffer(chunk), ec);
        received.append(chunk.data(), n);
        if (ec) break;
    }
    return received;
}

bool HttpClient::connection_closed_by_server(std::chrono::milliseconds wait) {
    if (!impl_->socket) return true;
    if (!wait_readable(*impl_->socket, wait)) return false;
    char byte;
    boost::system::error_code ec;
    impl_->socket->read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
}

struct StreamReader::Impl {
    asio::io_context io;
    std::optional<tcp::socket> socket;
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::buffer_body> parser;
    HeaderList headers;
};

StreamReader::StreamReader(std::uint16_t port, const std::string& raw_request) : impl_(std::make_unique<Impl>()) {
    impl_->socket.emplace(connect(impl_->io, "127.0.0.1", port));
    asio::write(*impl_->socket, asio::buffer(raw_request));
    bhttp::read_header(*impl_->socket, impl_->buffer, impl_->parser);
    impl_->headers = copy_headers(impl_->parser.get());
}

StreamReader::~StreamReader() = default;

unsigned StreamReader::status() const { return impl_->parser.get().result_int(); }

std::optional<std::string> StreamReader::header(std::string_view name) const {
    return find_header(impl_->headers, name);
}

std::optional<std::string> StreamReader::next(std::chrono::milliseconds timeout) {
    std::array<char, 64 * 1024> data;
    while (!impl_->parser.is_done()) {
        if (impl_->buffer.size() == 0 && !wait_readable(*impl_->socket, timeout)) {
            throw std::runtime_error("stream read timed out");
        }
        auto& body = impl_->parser.get().body();
        body.data = data.data();
        body.size = data.size();
        boost::system::error_code ec;
        bhttp::read_some(*impl_->socket, impl_->buffer, impl_->parser, ec);
        if (ec && ec != bhttp::error::need_buffer) throw std::runtime_error("stream read failed: " + ec.message());
        const auto got = data.size() - impl_->parser.get().body().size;
        if (got > 0) return std::string(data.data(), got);
    }
    return std::nullopt;
}

void StreamReader::close() {
    boost::system::error_code ec;
    impl_->socket->close(ec);
}

}  // namespace tessary::testing
