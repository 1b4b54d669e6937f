// A small blocking HTTP/1.1 client for tests: one keep-alive connection,
// plus raw exchanges for malformed input.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessary::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
    unsigned status = 0;
    HeaderList headers;
    std::string body;
    bool keep_alive = true;

    std::optional<std::string> header(std::string_view name) const;
};

class HttpClient {
public:
    explicit HttpClient(std::uint16_t port, std::string host = "127.0.0.1");
    ~HttpClient();

    HttpResponse request(const std::string& method, const std::string& target, const HeaderList& headers = {},
                         const std::string& body = {});
    HttpResponse get(const std::string& target, const HeaderList& headers = {}) {
        return request("GET", target, headers);
    }
    HttpResponse post(const std::string& target, const std::string& body, const HeaderList& headers = {}) {
        return request("POST", target, headers, body);
    }

    // Sends `bytes` on a new connection and returns everything the server
    // sends until it closes the connection or `timeout` passes.
    std::string raw_exchange(const std::string& bytes, std::chrono::milliseconds timeout = std::chrono::seconds(3));

    // True when the server closed this client's keep-alive connection.
    bool connection_closed_by_server(std::chrono::milliseconds wait);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Reads a chunked response incrementally (streaming tests).
class StreamReader {
public:
    StreamReader(std::uint16_t port, const std::string& raw_request);
    ~StreamReader();

    unsigned status() const;
    std::optional<std::string> header(std::string_view name) const;
    // Reads the next body bytes as they arrive; nullopt at the end of the body.
    std::optional<std::string> next(std::chrono::milliseconds timeout = std::chrono::seconds(3));
    // Closes the connection early (a client that goes away).
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tessary::testing
