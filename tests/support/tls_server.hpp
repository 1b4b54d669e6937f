// A TLS server for client tests: a self-signed certificate made at start
// (for 127.0.0.1 and localhost), answering every request with 200 "ok".
#pragma once

#include "support/temp_dir.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>

namespace tessary::testing {

class TlsServer {
public:
    TlsServer();
    ~TlsServer();

    std::uint16_t port() const;
    // The certificate in PEM form, to trust it explicitly.
    const std::filesystem::path& certificate_file() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tessary::testing
