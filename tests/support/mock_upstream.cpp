#include "support/mock_upstream.hpp"

#include "http/percent.hpp"
#include "http/router.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace tessary::testing {
namespace {

namespace asio = boost::asio;

std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    for (;;) {
        const auto slash = path.find('/', start);
        segments.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos) return segments;
        start = slash + 1;
    }
}

asio::awaitable<void> pause(asio::steady_timer& timer, std::chrono::milliseconds wait) {
    timer.expires_after(wait);
    co_await timer.async_wait(asio::use_awaitable);
}

Reply with_body(Reply r, std::string body) {
    r.body = std::move(body);
    return r;
}

}  // namespace

Reply Reply::empty(unsigned status) {
    Reply r;
    r.status = status;
    return r;
}

Reply Reply::json(unsigned status, std::string body) {
    return with_body(empty(status).header("content-type", "application/json"), std::move(body));
}

Reply Reply::text(unsigned status, std::string body) {
    return with_body(empty(status).header("content-type", "text/plain; charset=utf-8"), std::move(body));
}

Reply Reply::stream(std::vector<std::string> chunks) {
    Reply r;
    r.chunks = std::move(chunks);
    return r;
}

Reply Reply::sse(std::vector<std::string> chunks) {
    Reply r = stream(std::move(chunks));
    r.headers.set("content-type", "text/event-stream");
    return r;
}

Reply& Reply::header(std::string name, std::string value) {
    headers.set(std::move(name), std::move(value));
    return *this;
}

Reply& Reply::after(std::chrono::milliseconds wait) {
    delay = wait;
    return *this;
}

Reply& Reply::paced(std::chrono::milliseconds interval) {
    pace = interval;
    return *this;
}

Reply& Reply::cut_off() {
    cut = true;
    return *this;
}

Reply& Reply::held(std::shared_ptr<Gate> until, std::size_t before_chunk) {
    gate = std::move(until);
    hold_at = before_chunk;
    return *this;
}

struct MockUpstream::State {
    // A fixed reply is shared, not copied per request (some are large).
    using Make = std::function<std::shared_ptr<const Reply>(const http::Request&)>;
    struct Route {
        http::Method method;
        std::string pattern;
        Make make;
    };
    struct Progress {
        std::size_t bytes = 0;
        bool reader_gone = false;
    };

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Route> routes;
    std::vector<http::Request> received;
    std::map<std::string, Progress, std::less<>> progress;

    // Fills the path parameters of `request` when a route matches.
    std::optional<Route> find(http::Request& request) const {
        const auto path = split_path(request.path());
        std::lock_guard lock(mutex);
        // Literal routes win over routes with parameters.
        for (const auto& route : routes) {
            if (route.method == request.method && route.pattern == request.path()) return route;
        }
        for (const auto& route : routes) {
            if (route.method != request.method) continue;
            const auto pattern = split_path(route.pattern);
            if (pattern.size() != path.size()) continue;
            std::vector<std::pair<std::string, std::string>> params;
            bool matched = true;
            for (std::size_t i = 0; i < pattern.size() && matched; ++i) {
                if (pattern[i].starts_with(':')) {
                    params.emplace_back(std::string(pattern[i].substr(1)), http::percent_decode_segment(path[i]));
                } else {
                    matched = pattern[i] == path[i];
                }
            }
            if (matched) {
                request.params = std::move(params);
                return route;
            }
        }
        return std::nullopt;
    }

    void record(const http::Request& request) {
        std::lock_guard lock(mutex);
        received.push_back(request);
    }

    void streamed(const std::string& pattern, std::size_t bytes) {
        std::lock_guard lock(mutex);
        progress[pattern].bytes += bytes;
    }

    void reader_gone(const std::string& pattern) {
        {
            std::lock_guard lock(mutex);
            progress[pattern].reader_gone = true;
        }
        changed.notify_all();
    }
};

namespace {

using State = MockUpstream::State;

asio::awaitable<void> play(std::shared_ptr<State> state, std::string pattern, std::shared_ptr<const Reply> reply,
                           http::BodyWriter writer) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const std::vector<std::string> whole{reply->body};
    const auto& chunks = reply->chunks ? *reply->chunks : whole;
    for (std::size_t i = 0; i <= chunks.size(); ++i) {
        if (reply->gate && i == reply->hold_at) {
            while (!reply->gate->is_open()) co_await pause(timer, std::chrono::milliseconds(5));
        }
        if (i == chunks.size()) break;
        if (i > 0 && reply->pace.count() > 0) co_await pause(timer, reply->pace);
        std::string chunk = chunks[i];
        if (!co_await writer.write(std::move(chunk))) {
            state->reader_gone(pattern);
            co_return;
        }
        state->streamed(pattern, chunks[i].size());
    }
    // Returning without finish() drops the writer, which breaks the body off.
    if (!reply->cut) co_await writer.finish();
}

asio::awaitable<http::Response> answer(std::shared_ptr<State> state, http::Request& request) {
    const auto route = state->find(request);
    state->record(request);
    if (!route) co_return http::Response::text(http::status::not_found, "no such route in the mock upstream");

    auto reply = route->make(request);
    auto ex = co_await asio::this_coro::executor;
    if (reply->delay.count() > 0) {
        asio::steady_timer timer(ex);
        co_await pause(timer, reply->delay);
    }
    if (!reply->chunks && !reply->cut) {
        http::Response response;
        response.status = reply->status;
        response.headers = reply->headers;
        response.body = reply->body;
        co_return response;
    }
    auto [response, writer] = http::Response::streaming(reply->status, ex);
    response.headers = reply->headers;
    asio::co_spawn(ex, play(state, route->pattern, std::move(reply), std::move(writer)), asio::detached);
    co_return std::move(response);
}

http::Router router_for(std::shared_ptr<State> state) {
    http::Router router;
    router.fallback([state](http::Request& request) { return answer(state, request); });
    return router;
}

}  // namespace

// Vendors take bodies of tens of megabytes.
MockUpstream::MockUpstream()
    : state_(std::make_shared<State>()), server_(router_for(state_), [] {
          http::ServerOptions options;
          options.body_limit = 64 * 1024 * 1024;
          return options;
      }()) {}

MockUpstream::~MockUpstream() = default;

std::string MockUpstream::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

void MockUpstream::on(http::Method method, std::string pattern, Reply reply) {
    add(method, std::move(pattern),
        [shared = std::make_shared<const Reply>(std::move(reply))](const http::Request&) { return shared; });
}

void MockUpstream::on(http::Method method, std::string pattern, Script script) {
    add(method, std::move(pattern), [script = std::move(script)](const http::Request& request) {
        return std::make_shared<const Reply>(script(request));
    });
}

void MockUpstream::add(http::Method method, std::string pattern, State::Make make) {
    std::lock_guard lock(state_->mutex);
    for (auto& route : state_->routes) {
        if (route.method == method && route.pattern == pattern) {
            route.make = std::move(make);
            return;
        }
    }
    state_->routes.push_back({method, std::move(pattern), std::move(make)});
}

std::vector<http::Request> MockUpstream::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->received;
}

std::vector<http::Request> MockUpstream::take_requests() {
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->received, {});
}

http::Request MockUpstream::last_request() const {
    std::lock_guard lock(state_->mutex);
    if (state_->received.empty()) throw std::runtime_error("the mock upstream received no request");
    return state_->received.back();
}

std::size_t MockUpstream::bytes_streamed(std::string_view pattern) const {
    std::lock_guard lock(state_->mutex);
    const auto it = state_->progress.find(pattern);
    return it == state_->progress.end() ? 0 : it->second.bytes;
}

bool MockUpstream::wait_for_reader_gone(std::string_view pattern, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] {
        const auto it = state_->progress.find(pattern);
        return it != state_->progress.end() && it->second.reader_gone;
    });
}

}  // namespace tessary::testing
