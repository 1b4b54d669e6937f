// A forward proxy for client tests that speaks CONNECT only: it opens the
// tunnel to the named host and relays bytes both ways, remembering every
// target it was asked for.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tessary::testing {

class ConnectProxy {
public:
    ConnectProxy();
    ~ConnectProxy();

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>"
    std::string url() const;
    // The "host:port" of every CONNECT so far.
    std::vector<std::string> targets() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tessary::testing
