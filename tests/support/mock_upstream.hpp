// A scriptable upstream for tests, served by the project's own HTTP server:
// each route (method + path, ":name" segments allowed) gets a reply that can
// be whole or streamed in chosen chunks, paced, delayed, held or cut off.
// Every request it receives is kept for the test to read.
#pragma once

#include "http/message.hpp"
#include "support/test_app.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::testing {

// Holds a streamed reply at a chosen chunk until the test opens it.
class Gate {
public:
    void open() { open_.store(true, std::memory_order_release); }
    bool is_open() const { return open_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> open_{false};
};

struct Reply {
    unsigned status = http::status::ok;
    http::Headers headers;
    // The whole body, sent with a content-length (unless streamed or cut off).
    std::string body;
    // When set, the body is streamed: one write per chunk, chunked encoding.
    std::optional<std::vector<std::string>> chunks;
    // Waited before the head goes out.
    std::chrono::milliseconds delay{0};
    // Waited between two chunks.
    std::chrono::milliseconds pace{0};
    // The connection closes after the last chunk without ending the body. A
    // whole body that is cut off goes out as one chunk first.
    bool cut = false;
    // The stream waits before chunk `hold_at` until `gate` is open.
    std::shared_ptr<Gate> gate;
    std::size_t hold_at = 0;

    static Reply json(unsigned status, std::string body);
    static Reply text(unsigned status, std::string body);
    static Reply empty(unsigned status);
    // A streamed body with no content type of its own.
    static Reply stream(std::vector<std::string> chunks);
    // A streamed body as text/event-stream.
    static Reply sse(std::vector<std::string> chunks);

    Reply& header(std::string name, std::string value);
    Reply& after(std::chrono::milliseconds wait);
    Reply& paced(std::chrono::milliseconds interval);
    Reply& cut_off();
    Reply& held(std::shared_ptr<Gate> until, std::size_t before_chunk);
};

class MockUpstream {
public:
    // Decides the reply from the request (path parameters filled in).
    using Script = std::function<Reply(const http::Request&)>;

    MockUpstream();
    ~MockUpstream();
    MockUpstream(const MockUpstream&) = delete;
    MockUpstream& operator=(const MockUpstream&) = delete;

    std::uint16_t port() const { return server_.port(); }
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(std::string_view path = {}) const;

    // Routes can be added or replaced at any time; a request no route
    // matches is recorded and answered 404.
    void on(http::Method method, std::string pattern, Reply reply);
    void on(http::Method method, std::string pattern, Script script);

    // Every request received so far, in arrival order.
    std::vector<http::Request> requests() const;
    // The same, forgetting them.
    std::vector<http::Request> take_requests();
    // The latest request; throws when there was none.
    http::Request last_request() const;

    // Body bytes the streams of a route handed to the connection so far.
    std::size_t bytes_streamed(std::string_view pattern) const;
    // True once a stream of the route found its reader gone (its next write
    // failed), waiting up to `timeout` for that.
    bool wait_for_reader_gone(std::string_view pattern, std::chrono::milliseconds timeout) const;

    struct State;

private:
    void add(http::Method method, std::string pattern,
             std::function<std::shared_ptr<const Reply>(const http::Request&)> make);

    std::shared_ptr<State> state_;
    TestServer server_;
};

}  // namespace tessary::testing
