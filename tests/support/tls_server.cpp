#include "support/tls_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>
#include <thread>

namespace tessary::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

void write_pem(const std::filesystem::path& path, auto writer) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f || !writer(f)) throw std::runtime_error("cannot write " + path.string());
    std::fclose(f);
}

// A P-256 key and a one-day self-signed certificate valid for the loopback names.
void make_certificate(const std::filesystem::path& cert_file, const std::filesystem::path& key_file) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                                     std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
    write_pem(cert_file, [&](FILE* f) { return PEM_write_X509(f, cert) == 1; });
    write_pem(key_file, [&](FILE* f) { return PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1; });
    X509_free(cert);
    EVP_PKEY_free(key);
}

asio::awaitable<void> answer(asio::ssl::stream<tcp::socket> stream) {
    try {
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        std::string request;
        co_await asio::async_read_until(stream, asio::dynamic_buffer(request), "\r\n\r\n", asio::use_awaitable);
        static constexpr std::string_view reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        co_await asio::async_write(stream, asio::buffer(reply), asio::use_awaitable);
        co_await stream.async_shutdown(asio::use_awaitable);
    } catch (const std::exception&) {
        // A client that refuses the certificate ends the handshake: expected.
    }
}

}  // namespace

struct TlsServer::Impl {
    TempDir dir;
    std::filesystem::path cert_file = dir.path() / "cert.pem";
    asio::io_context io;
    asio::ssl::context tls{asio::ssl::context::tls_server};
    tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
    std::thread thread;

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto socket = co_await acceptor.async_accept(asio::use_awaitable);
            asio::co_spawn(io, answer(asio::ssl::stream<tcp::socket>(std::move(socket), tls)), asio::detached);
        }
    }
};

TlsServer::TlsServer() : impl_(std::make_unique<Impl>()) {
    const auto key_file = impl_->dir.path() / "key.pem";
    make_certificate(impl_->cert_file, key_file);
    impl_->tls.use_certificate_chain_file(impl_->cert_file.string());
    impl_->tls.use_private_key_file(key_file.string(), asio::ssl::context::pem);
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

TlsServer::~TlsServer() {
    impl_->io.stop();
    impl_->thread.join();
}

std::uint16_t TlsServer::port() const { return impl_->acceptor.local_endpoint().port(); }

const std::filesystem::path& TlsServer::certificate_file() const { return impl_->cert_file; }

}  // namespace tessary::testing
