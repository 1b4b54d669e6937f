// The proxy benchmark's pieces, one executable with three commands:
//   proxy_load mock PORT                 a fast mock upstream: Anthropic JSON and SSE answers
//   proxy_load seed DATA_DIR URL         a data directory whose one subscription (on URL) serves model-opus
//   proxy_load run KEY=VALUE...          the loads and the report
// bench/proxy.sh starts the mock, tessary and nginx and runs all of it.
#include "core/runtime.hpp"
#include "db/migrate.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace tessary;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// ------------------------------------------------------------ shared content

constexpr std::string_view client_model = "model-opus";
constexpr std::string_view upstream_model = "glm-4.6";
constexpr int stream_events = 200;

// An event stream as vendors send it. message_start's data is compact with
// keys in ascending order, the form the proxy writes back after its model
// rewrite, so the same bytes are expected straight from the mock and through
// the proxy.
std::vector<std::string> sse_events(std::string_view model) {
    std::vector<std::string> events;
    events.push_back(fmt::format(
        "event: message_start\ndata: {{\"message\":{{\"content\":[],\"id\":\"msg_bench\",\"model\":\"{}\","
        "\"role\":\"assistant\",\"stop_reason\":null,\"type\":\"message\",\"usage\":{{\"input_tokens\":2048,"
        "\"output_tokens\":1}}}},\"type\":\"message_start\"}}\n\n",
        model));
    events.push_back(
        "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":"
        "{\"type\":\"text\",\"text\":\"\"}}\n\n");
    for (int i = 0; events.size() < stream_events - 3; ++i) {
        events.push_back(fmt::format(
            "event: content_block_delta\ndata: {{\"type\":\"content_block_delta\",\"index\":0,\"delta\":"
            "{{\"type\":\"text_delta\",\"text\":\"token {} of the answer \"}}}}\n\n",
            i));
    }
    events.push_back(
        "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},"
        "\"usage\":{\"output_tokens\":197}}\n\n");
    events.push_back("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
    return events;
}

// The same answer as the ChatGPT backend streams it (Responses events), for
// the subscription bound to `chatgpt_model`.
constexpr std::string_view chatgpt_model = "model-sonnet";

std::vector<std::string> responses_events() {
    std::vector<std::string> events;
    events.push_back(
        "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"id\":\"resp_bench\","
        "\"model\":\"gpt-5-codex\",\"status\":\"in_progress\"}}\n\n");
    events.push_back(
        "event: response.output_item.added\ndata: {\"type\":\"response.output_item.added\",\"output_index\":0,"
        "\"item\":{\"type\":\"message\",\"id\":\"msg_1\",\"role\":\"assistant\",\"content\":[]}}\n\n");
    for (int i = 0; events.size() < stream_events - 2; ++i) {
        events.push_back(fmt::format(
            "event: response.output_text.delta\ndata: {{\"type\":\"response.output_text.delta\",\"output_index\":0,"
            "\"item_id\":\"msg_1\",\"delta\":\"token {} of the answer \"}}\n\n",
            i));
    }
    events.push_back(
        "event: response.output_item.done\ndata: {\"type\":\"response.output_item.done\",\"output_index\":0,"
        "\"item\":{\"type\":\"message\"}}\n\n");
    events.push_back(
        "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"status\":\"completed\","
        "\"usage\":{\"input_tokens\":2048,\"output_tokens\":197}}}\n\n");
    return events;
}

// What a client of the ChatGPT subscription must receive: every text delta,
// the block closed, the message ended.
bool is_translated_answer(const std::string& body) {
    std::size_t deltas = 0;
    for (auto at = body.find("event: content_block_delta"); at != std::string::npos;
         at = body.find("event: content_block_delta", at + 1)) {
        ++deltas;
    }
    return deltas == stream_events - 4 && body.starts_with("event: message_start") &&
           body.find("event: content_block_stop") != std::string::npos &&
           body.ends_with("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += p;
    return out;
}

// About 1 KB, as a short answer is.
std::string answer_json(std::string_view model) {
    return fmt::format(
        "{{\"id\":\"msg_bench\",\"type\":\"message\",\"role\":\"assistant\",\"model\":\"{}\",\"content\":[{{"
        "\"type\":\"text\",\"text\":\"{}\"}}],\"stop_reason\":\"end_turn\",\"stop_sequence\":null,\"usage\":{{"
        "\"input_tokens\":2048,\"output_tokens\":180,\"cache_read_input_tokens\":1024}}}}",
        model, std::string(800, 'a'));
}

// A Messages request whose body is about `bytes` long.
std::string request_body(std::size_t bytes, bool stream, std::string_view model = client_model) {
    const std::string head =
        fmt::format(R"({{"model":"{}","max_tokens":1024,"stream":{},"messages":[)", model, stream ? "true" : "false");
    std::string body = head + R"({"role":"user","content":")";
    const std::size_t tail = 4;  // "}]}
    if (bytes > body.size() + tail) body.append(bytes - body.size() - tail, 'x');
    body += R"("}]})";
    return body;
}

// ------------------------------------------------------------------- mock

struct MockOptions {
    int events_per_tick = 5;
    std::chrono::milliseconds tick{250};
};

// The model the request asked for: the proxy writes compact JSON, and the
// benchmark's own bodies are compact too.
std::string requested_model(std::string_view body) {
    constexpr std::string_view key = "\"model\":\"";
    const auto at = body.find(key);
    if (at == std::string_view::npos) return "unknown";
    const auto start = at + key.size();
    return std::string(body.substr(start, body.find('"', start) - start));
}

asio::awaitable<void> feed_stream(http::BodyWriter writer, std::vector<std::string> events, MockOptions options) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    if (!co_await writer.write(std::move(events.front()))) co_return;
    auto next = Clock::now();
    for (std::size_t i = 1; i < events.size();) {
        next += options.tick;
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
        std::string burst;
        for (int n = 0; n < options.events_per_tick && i < events.size(); ++n) burst += events[i++];
        if (!co_await writer.write(std::move(burst))) co_return;
    }
    co_await writer.finish();
}

int run_mock(std::uint16_t port, MockOptions options) {
    core::Runtime runtime(1);
    http::Router router;
    router.group().route(http::Method::Post, "/v1/messages", [options](http::Request& req) -> asio::awaitable<http::Response> {
        const auto model = requested_model(req.body);
        if (req.body.find("\"stream\":true") == std::string::npos) {
            auto answer = answer_json(model);
            co_return http::Response::json_text(200, std::move(answer));
        }
        auto ex = co_await asio::this_coro::executor;
        auto [response, writer] = http::Response::streaming(200, ex);
        response.headers.set("content-type", "text/event-stream");
        auto events = sse_events(model);
        asio::co_spawn(ex, feed_stream(std::move(writer), std::move(events), options), asio::detached);
        co_return std::move(response);
    });
    router.group()
        .route(http::Method::Post, "/oauth/token",
               [](http::Request&) -> asio::awaitable<http::Response> {
                   co_return http::Response::json_text(200, R"({"access_token":"at-bench","expires_in":86400})");
               })
        .route(http::Method::Post, "/backend-api/codex/responses",
               [options](http::Request&) -> asio::awaitable<http::Response> {
                   auto ex = co_await asio::this_coro::executor;
                   auto [response, writer] = http::Response::streaming(200, ex);
                   response.headers.set("content-type", "text/event-stream");
                   auto events = responses_events();
                   asio::co_spawn(ex, feed_stream(std::move(writer), std::move(events), options), asio::detached);
                   co_return std::move(response);
               });
    router.finalize();
    auto acceptor =
        http::bind_listener(runtime.main().get_executor(), {asio::ip::make_address("127.0.0.1"), port}, 4096);
    asio::co_spawn(runtime.main(),
                   http::serve(std::move(acceptor), std::make_shared<const http::Router>(std::move(router))),
                   asio::detached);
    runtime.run();
    return 0;
}

// ------------------------------------------------------------------- seed

int run_seed(const std::string& data_dir, const std::string& upstream_url) {
    std::filesystem::create_directories(data_dir);
    SQLite::Database db(data_dir + "/config.db", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db::migrate(db);
    const std::string id = "0b6f1c1e-4d1a-4c52-9d43-5b7a1f0e2a11";
    SQLite::Statement insert(
        db,
        "INSERT OR REPLACE INTO subscriptions (id, provider_id, endpoint_id, display_name, api_key, model_slot_opus, "
        "model_slot_sonnet, model_slot_haiku, created_at, updated_at, base_url, messages_path, auth_header_name, "
        "auth_header_format, provider_display_name) VALUES (?, 'custom', 'default', 'Bench mock', 'sk-bench', ?, ?, "
        "?, 0, 0, ?, '/v1/messages', 'x-api-key', 'raw', 'Bench')");
    insert.bind(1, id);
    for (int slot = 2; slot <= 4; ++slot) insert.bind(slot, std::string(upstream_model));
    insert.bind(5, upstream_url);
    insert.exec();
    // A ChatGPT account served by the same mock, bound to the sonnet model.
    const std::string chatgpt_id = "0b6f1c1e-4d1a-4c52-9d43-5b7a1f0e2a12";
    SQLite::Statement chatgpt(
        db,
        "INSERT OR REPLACE INTO subscriptions (id, provider_id, endpoint_id, display_name, api_key, model_slot_opus, "
        "model_slot_sonnet, model_slot_haiku, created_at, updated_at, base_url, messages_path, auth_header_name, "
        "auth_header_format, provider_display_name, auth_type, oauth_metadata) VALUES (?, 'chatgpt', 'default', "
        "'Bench ChatGPT', '', 'gpt-5-codex', 'gpt-5-codex', 'gpt-5-codex', 0, 0, ?, '/responses', 'authorization', "
        "'bearer', 'ChatGPT', 'chatgpt_oauth', "
        "'{\"account_id\":\"acct-bench\",\"refresh_token\":\"rt-bench\",\"authenticated_at\":0}')");
    chatgpt.bind(1, chatgpt_id);
    chatgpt.bind(2, upstream_url + "/backend-api/codex");
    chatgpt.exec();
    db.exec("DELETE FROM virtual_model_bindings");
    SQLite::Statement bind(db, "INSERT INTO virtual_model_bindings VALUES ('model-opus', 0, ?), ('model-sonnet', 0, ?)");
    bind.bind(1, id);
    bind.bind(2, chatgpt_id);
    bind.exec();
    return 0;
}

// ------------------------------------------------------------- the client

struct Target {
    std::string name;
    std::uint16_t port = 0;
};

struct Exchange {
    bool ok = false;
    unsigned status = 0;
    std::string body;
    Clock::time_point sent;
    Clock::time_point first_byte;  // of the body
    Clock::time_point done;
};

// One keep-alive connection speaking HTTP/1.1.
class Connection {
public:
    Connection(const asio::any_io_executor& ex, const Target& target, std::string token)
        : stream_(ex), target_(target), token_(std::move(token)) {}

    // `on_first_byte` runs when the first bytes of the answer's body arrive.
    asio::awaitable<Exchange> post(const std::string& body, const std::function<void()>& on_first_byte = {}) {
        return send(beast::http::verb::post, "/v1/messages?beta=true", body, on_first_byte);
    }

    asio::awaitable<Exchange> send(beast::http::verb method, std::string target, std::string body,
                                   std::function<void()> on_first_byte = {}) {
        Exchange x;
        try {
            if (!stream_.socket().is_open()) {
                auto endpoint = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), target_.port);
                co_await stream_.async_connect(endpoint, asio::use_awaitable);
                stream_.socket().set_option(asio::ip::tcp::no_delay(true));
            }
            beast::http::request<beast::http::string_body> request{method, target, 11};
            request.set(beast::http::field::host, "127.0.0.1");
            if (!body.empty()) request.set(beast::http::field::content_type, "application/json");
            request.set("x-api-key", token_);
            request.set("anthropic-version", "2023-06-01");
            request.body() = body;
            request.prepare_payload();
            x.sent = Clock::now();
            co_await beast::http::async_write(stream_, request, asio::use_awaitable);
            beast::http::response_parser<beast::http::string_body> parser;
            parser.body_limit(64 * 1024 * 1024);
            bool first = true;
            while (!parser.is_done()) {
                co_await beast::http::async_read_some(stream_, buffer_, parser, asio::use_awaitable);
                if (first && parser.is_header_done() && !parser.get().body().empty()) {
                    first = false;
                    x.first_byte = Clock::now();
                    if (on_first_byte) on_first_byte();
                }
            }
            x.done = Clock::now();
            x.status = parser.get().result_int();
            x.body = std::move(parser.get().body());
            x.ok = true;
            if (!parser.keep_alive()) close();
        } catch (const std::exception&) {
            close();
        }
        co_return x;
    }

    void close() {
        beast::error_code ignored;
        stream_.socket().close(ignored);
        buffer_.clear();
    }

private:
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    Target target_;
    std::string token_;
};

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Latencies {
    std::vector<double> us;
    long errors = 0;
    long late = 0;  // sends more than 1 ms behind their schedule

    double percentile(double p) {
        if (us.empty()) return 0;
        std::sort(us.begin(), us.end());
        const auto rank = static_cast<std::size_t>(p / 100.0 * static_cast<double>(us.size() - 1) + 0.5);
        return us[std::min(rank, us.size() - 1)];
    }
};

// The answers of one route: times of its 200s, the last status seen.
struct RouteTimes {
    Latencies latencies;
    unsigned status = 0;
};

// ---------------------------------------------------------- process probes

struct ProcessProbe {
    pid_t pid = 0;

    long resident_kib() const {
        if (pid == 0) return 0;
        std::ifstream status(fmt::format("/proc/{}/status", pid));
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
        }
        return 0;
    }

    double cpu_seconds() const {
        if (pid == 0) return 0;
        std::ifstream stat(fmt::format("/proc/{}/stat", pid));
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // Fields after the parenthesised command name; utime and stime are 14 and 15.
        std::istringstream rest(text.substr(text.rfind(')') + 2));
        std::string field;
        double ticks = 0;
        for (int n = 3; rest >> field && n <= 15; ++n) {
            if (n >= 14) ticks += std::stod(field);
        }
        return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
};

// ------------------------------------------------------------------ loads

struct Bench {
    asio::any_io_executor ex;
    std::string token;
    ProcessProbe proxy;
    std::map<std::string, long> answered;  // 200 answers per target, warm-ups included

    void tally(const Target& target, const Exchange& x) {
        if (x.ok && x.status == 200) ++answered[target.name];
    }

    // Every connection sends its next request as soon as it has the answer.
    asio::awaitable<double> closed_loop(const Target& target, const std::string& body, int connections,
                                        Clock::duration length, Latencies& latencies) {
        const auto end = Clock::now() + length;
        long completed = 0;
        int running = connections;
        asio::steady_timer all_done(ex, Clock::time_point::max());
        for (int c = 0; c < connections; ++c) {
            asio::co_spawn(
                ex,
                [&]() -> asio::awaitable<void> {
                    Connection conn(ex, target, token);
                    while (Clock::now() < end) {
                        auto x = co_await conn.post(body);
                        tally(target, x);
                        if (x.ok && x.status == 200) {
                            ++completed;
                            latencies.us.push_back(micros(x.done - x.sent));
                        } else {
                            ++latencies.errors;
                        }
                    }
                    if (--running == 0) all_done.cancel();
                },
                asio::detached);
        }
        const auto start = Clock::now();
        boost::system::error_code ec;
        co_await all_done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_return static_cast<double>(completed) / std::chrono::duration<double>(Clock::now() - start).count();
    }

    // Requests go out on a fixed schedule, spread over the connections; the
    // latency is from the send to the last byte of the answer.
    asio::awaitable<void> fixed_rate(const Target& target, const std::string& body, int connections, double rate,
                                     Clock::duration length, Latencies& latencies) {
        const auto start = Clock::now() + 20ms;
        const auto end = start + length;
        const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
        int running = connections;
        asio::steady_timer all_done(ex, Clock::time_point::max());
        for (int c = 0; c < connections; ++c) {
            asio::co_spawn(
                ex,
                [&, c]() -> asio::awaitable<void> {
                    Connection conn(ex, target, token);
                    asio::steady_timer timer(ex);
                    for (long k = 0;; ++k) {
                        const auto due = start + period * (k * connections + c);
                        if (due >= end) break;
                        timer.expires_at(due);
                        co_await timer.async_wait(asio::use_awaitable);
                        auto x = co_await conn.post(body);
                        tally(target, x);
                        if (!x.ok || x.status != 200) {
                            ++latencies.errors;
                            continue;
                        }
                        if (x.sent - due > 1ms) ++latencies.late;
                        latencies.us.push_back(micros(x.done - x.sent));
                    }
                    if (--running == 0) all_done.cancel();
                },
                asio::detached);
        }
        boost::system::error_code ec;
        co_await all_done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }

    // The proxy load of the "busy" measurements (16 connections, 2000 req/s)
    // with side(load_done) running from its start; `load_done` turns true
    // when the load has ended. Returns once both have ended.
    asio::awaitable<void> load_alongside(const Target& target, const std::string& body, Clock::duration length,
                                         Latencies& latencies,
                                         std::function<asio::awaitable<void>(const bool&)> side) {
        bool load_done = false;
        bool side_done = false;
        asio::steady_timer side_wait(ex, Clock::time_point::max());
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
                co_await side(load_done);
                side_done = true;
                side_wait.cancel();
            },
            asio::detached);
        co_await fixed_rate(target, body, 16, 2000, length, latencies);
        load_done = true;
        if (!side_done) {
            boost::system::error_code ec;
            co_await side_wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
    }

    // Management commands paced evenly over `length`, in cycles of create,
    // rename, bind, test (against the mock) and delete.
    asio::awaitable<void> management(const Target& target, std::uint16_t mock_port, int commands,
                                     Clock::duration length, Latencies& latencies) {
        using beast::http::verb;
        Connection conn(ex, target, token);
        asio::steady_timer timer(ex);
        const auto start = Clock::now();
        const auto period = length / commands;
        int sent = 0;
        const auto timed = [&](verb method, std::string path, std::string body) -> asio::awaitable<Exchange> {
            timer.expires_at(start + period * sent++);
            co_await timer.async_wait(asio::use_awaitable);
            auto sending = conn.send(method, std::move(path), std::move(body));
            auto x = co_await std::move(sending);
            if (x.ok && x.status < 300) {
                latencies.us.push_back(micros(x.done - x.sent));
            } else {
                ++latencies.errors;
            }
            co_return x;
        };
        const std::string create =
            R"({"source":{"kind":"custom","provider_display_name":"Bench","base_url":"http://127.0.0.1:)" +
            std::to_string(mock_port) +
            R"(","messages_path":"/v1/messages","auth_header_name":"x-api-key","auth_header_format":"raw"},)"
            R"("display_name":"Churn","api_key":"sk-churn","model_slots":{"opus":"m","sonnet":"m","haiku":"m"}})";
        while (sent + 5 <= commands) {
            auto creating = timed(verb::post, "/api/subscriptions", create);
            const auto created = co_await std::move(creating);
            const auto at = created.body.find(R"("id":")");
            if (at == std::string::npos) continue;
            const auto id = created.body.substr(at + 6, 36);
            const auto path = "/api/subscriptions/" + id;
            auto renaming = timed(verb::patch, path, R"({"display_name":"Renamed"})");
            co_await std::move(renaming);
            auto binding = timed(verb::patch, "/api/virtual-models/model-haiku",
                                 R"({"mode":"sequential","subscription_ids":[")" + id + "\"]}");
            co_await std::move(binding);
            auto testing = timed(verb::post, path + "/test", "");
            co_await std::move(testing);
            auto deleting = timed(verb::delete_, path, "");
            co_await std::move(deleting);
        }
    }

    // GET `paths` one after another, round after round: at least `rounds`
    // rounds, and on until `load_done`. A path answering 501 is left out
    // after its first call (the route is not there yet).
    asio::awaitable<void> routes(const Target& target, const std::vector<std::string>& paths, int rounds,
                                 const bool& load_done, std::map<std::string, RouteTimes>& by_path) {
        Connection conn(ex, target, token);
        for (int round = 0; round < rounds || !load_done; ++round) {
            bool called = false;
            for (const auto& path : paths) {
                auto& times = by_path[path];
                if (times.status == 501) continue;
                called = true;
                auto sending = conn.send(beast::http::verb::get, path, "");
                const auto x = co_await std::move(sending);
                times.status = x.status;
                if (x.ok && x.status == 200) {
                    times.latencies.us.push_back(micros(x.done - x.sent));
                } else {
                    ++times.latencies.errors;
                }
            }
            if (!called) co_return;  // nothing there to call
        }
    }

    struct StreamReport {
        int intact = 0;
        int corrupted = 0;
        int failed = 0;
        Latencies ttfb;
        long rss_before_kib = 0;
        long rss_all_open_kib = 0;
        int open_at_sample = 0;
    };

    // `count` streams opened over a short ramp and held open by the mock's
    // pacing; the proxy's memory is sampled once every stream has its first
    // byte and none has ended.
    asio::awaitable<StreamReport> streams(const Target& target, int count, std::string body,
                                          std::function<bool(const std::string&)> arrived_whole) {
        StreamReport report;
        report.rss_before_kib = proxy.resident_kib();
        int started = 0;  // first byte received
        int finished = 0;
        asio::steady_timer all_done(ex, Clock::time_point::max());
        const auto start = Clock::now();
        for (int i = 0; i < count; ++i) {
            asio::co_spawn(
                ex,
                [&, i]() -> asio::awaitable<void> {
                    // 16 connections every 2 ms: a burst beyond the listen
                    // backlog would measure SYN retransmits, not the proxy.
                    asio::steady_timer ramp(ex, start + (i / 16) * 2ms);
                    co_await ramp.async_wait(asio::use_awaitable);
                    Connection conn(ex, target, token);
                    auto x = co_await conn.post(body, [&] { ++started; });
                    tally(target, x);
                    if (!x.ok || x.status != 200) {
                        ++report.failed;
                    } else {
                        report.ttfb.us.push_back(micros(x.first_byte - x.sent));
                        ++(arrived_whole(x.body) ? report.intact : report.corrupted);
                    }
                    if (++finished == count) all_done.cancel();
                },
                asio::detached);
        }
        // Samples the proxy's memory whenever more streams are open (first
        // byte in, not yet ended) than at any earlier sample.
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
                asio::steady_timer tick(ex);
                while (finished < count && report.open_at_sample < count) {
                    if (started - finished > report.open_at_sample) {
                        report.open_at_sample = started - finished;
                        report.rss_all_open_kib = proxy.resident_kib();
                    }
                    tick.expires_after(10ms);
                    co_await tick.async_wait(asio::use_awaitable);
                }
            },
            asio::detached);
        boost::system::error_code ec;
        co_await all_done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_return report;
    }
};

struct Config {
    std::uint16_t mock = 0;
    std::uint16_t tessary = 0;
    std::uint16_t nginx = 0;
    pid_t tessary_pid = 0;
    std::string token;
    int seconds = 10;
    int streams = 2000;
    // comma-separated subset of throughput,small,large,management,streams,
    // chatgpt, cleanup, statistics; empty: all but the last two (they need a
    // generated database, see bench/statistics.sh)
    std::string phases;
};

Config parse_config(const std::vector<std::string>& args) {
    std::map<std::string, std::string> kv;
    for (const auto& a : args) {
        const auto eq = a.find('=');
        if (eq == std::string::npos) throw std::invalid_argument("expected KEY=VALUE, got " + a);
        kv[a.substr(0, eq)] = a.substr(eq + 1);
    }
    const auto number = [&](const char* key, int fallback) { return kv.count(key) ? std::stoi(kv[key]) : fallback; };
    Config c;
    c.mock = static_cast<std::uint16_t>(number("mock", 0));
    c.tessary = static_cast<std::uint16_t>(number("tessary", 0));
    c.nginx = static_cast<std::uint16_t>(number("nginx", 0));
    c.tessary_pid = number("tessary_pid", 0);
    c.token = kv["token"];
    c.seconds = number("seconds", c.seconds);
    c.streams = number("streams", c.streams);
    c.phases = kv["phases"];
    return c;
}

void print_latency_row(const std::string& name, Latencies& l) {
    fmt::print("    {:<8} p50 {:8.1f} us   p99 {:8.1f} us   samples {:7}   errors {}   late sends {}\n", name,
               l.percentile(50), l.percentile(99), l.us.size(), l.errors, l.late);
}

void print_added(Latencies& base, Latencies& through, double aim_p50_us, double aim_p99_us) {
    const double p50 = through.percentile(50) - base.percentile(50);
    const double p99 = through.percentile(99) - base.percentile(99);
    fmt::print("    added by tessary: p50 {:+.1f} us (aim < {:.0f})   p99 {:+.1f} us (aim < {:.0f})\n", p50, aim_p50_us,
               p99, aim_p99_us);
}

// Every statistics route over three ranges, a filtered page of each log.
std::vector<std::string> statistics_paths() {
    std::vector<std::string> paths;
    for (const char* range : {"today", "last7_days", "all_time"}) {
        paths.push_back(fmt::format("/api/statistics/overall?range={}", range));
        paths.push_back(fmt::format("/api/statistics/daily-series?range={}", range));
        paths.push_back(fmt::format("/api/statistics/breakdown?range={}&by=virtual_model", range));
    }
    for (const char* days : {"1", "7", "90"}) paths.push_back(fmt::format("/api/statistics/heatmap?days={}", days));
    paths.push_back("/api/requests?page=1&page_size=20&status=error");
    paths.push_back("/api/events?page=1&page_size=20&kind=subscription_state_change");
    return paths;
}

void print_route_row(const std::string& path, RouteTimes& t) {
    if (t.status == 501) {
        fmt::print("    {:<70} not available (501)\n", path);
        return;
    }
    fmt::print("    {:<70} p50 {:8.1f} ms   p95 {:8.1f} ms   calls {:3}   failed {} (last status {})\n", path,
               t.latencies.percentile(50) / 1000, t.latencies.percentile(95) / 1000, t.latencies.us.size(),
               t.latencies.errors, t.status);
}

// Right after tessary has started on a database with rows past their
// retention: the proxy while the cleanup at start deletes them.
asio::awaitable<void> cleanup_phase(Bench& bench, const Target& mock, const Target& proxy,
                                    std::chrono::seconds length) {
    const std::string small = request_body(1024, false);
    fmt::print("Proxy while the retention cleanup runs, 1 KB body, 2000 req/s on 16 connections, {} s each\n",
               length.count());
    Latencies base, cleanup;
    co_await bench.fixed_rate(proxy, small, 16, 2000, length, cleanup);
    co_await bench.fixed_rate(mock, small, 16, 2000, length, base);
    print_latency_row("mock", base);
    print_latency_row("cleanup", cleanup);
    fmt::print("    added p99 during the cleanup {:+.1f} us\n", cleanup.percentile(99) - base.percentile(99));
}

// The proxy alone, then the proxy while the statistics and log routes are
// called one after another without pause.
asio::awaitable<void> statistics_phase(Bench& bench, const Target& mock, const Target& proxy,
                                       std::chrono::seconds length) {
    const std::string small = request_body(1024, false);
    constexpr int rounds = 20;
    fmt::print("Statistics routes (at least {} calls each) while the proxy runs, 1 KB body, 2000 req/s on 16 "
               "connections, {} s each\n",
               rounds, length.count());
    Latencies base, quiet, busy;
    co_await bench.fixed_rate(proxy, small, 16, 2000, 1s, quiet);  // warm-up
    quiet = {};
    co_await bench.fixed_rate(mock, small, 16, 2000, length, base);
    co_await bench.fixed_rate(proxy, small, 16, 2000, length, quiet);
    std::map<std::string, RouteTimes> by_path;
    const auto paths = statistics_paths();
    auto loading = bench.load_alongside(proxy, small, length, busy, [&](const bool& load_done) {
        return bench.routes(proxy, paths, rounds, load_done, by_path);
    });
    co_await std::move(loading);
    print_latency_row("mock", base);
    print_latency_row("quiet", quiet);
    print_latency_row("busy", busy);
    for (const auto& path : paths) print_route_row(path, by_path[path]);
    fmt::print("    added p99 without statistics calls {:+.1f} us, with them {:+.1f} us; proxy p99 {:.1f} -> {:.1f} us: "
               "{:+.1f}% (aim < 10%)\n",
               quiet.percentile(99) - base.percentile(99), busy.percentile(99) - base.percentile(99),
               quiet.percentile(99), busy.percentile(99), 100.0 * (busy.percentile(99) / quiet.percentile(99) - 1.0));
}

asio::awaitable<int> run_all(Bench& bench, Config config) {
    const Target mock{"mock", config.mock};
    const Target proxy{"tessary", config.tessary};
    const Target nginx{"nginx", config.nginx};
    std::vector<Target> all;
    for (const auto& target : {mock, proxy, nginx}) {
        if (target.port != 0) all.push_back(target);  // port 0: left out
    }
    const auto phase = [&](std::string_view name) {
        if (config.phases.empty()) return name != "statistics" && name != "cleanup";
        return config.phases.find(name) != std::string::npos;
    };
    const auto length = std::chrono::seconds(config.seconds);
    const std::string small = request_body(1024, false);
    const std::string large = request_body(200 * 1024, false);

    // Every target must answer as a vendor would before anything is timed.
    for (const auto& target : all) {
        Connection conn(bench.ex, target, bench.token);
        auto x = co_await conn.post(small);
        bench.tally(target, x);
        const bool rewritten = x.body.find("\"model\":\"model-opus\"") != std::string::npos;
        if (!x.ok || x.status != 200 || !rewritten) {
            fmt::print(stderr, "{} does not answer as expected: status {} body {}\n", target.name, x.status,
                       x.body.substr(0, 300));
            co_return 1;
        }
    }

    const auto fixed = [&](const std::string& title, const std::string& body, double rate, int connections,
                           double aim_p50, double aim_p99) -> asio::awaitable<void> {
        fmt::print("{}: {:.0f} req/s on {} connections, {} s each\n", title, rate, connections, config.seconds);
        std::map<std::string, Latencies> by;
        for (const auto& target : all) {
            co_await bench.fixed_rate(target, body, connections, rate, 1s, by[target.name]);  // warm-up
            by[target.name] = {};
            co_await bench.fixed_rate(target, body, connections, rate, length, by[target.name]);
            print_latency_row(target.name, by[target.name]);
        }
        print_added(by[mock.name], by[proxy.name], aim_p50, aim_p99);
    };
    // Latencies first: the throughput load leaves the request-log writers a
    // backlog that would still be written during the next load.
    if (phase("small")) co_await fixed("Added latency, 1 KB body", small, 2000, 16, 100, 500);
    if (phase("large")) co_await fixed("Added latency, 200 KB body", large, 200, 16, 1e9, 3000);

    if (phase("cleanup")) co_await cleanup_phase(bench, mock, proxy, length);
    if (phase("statistics")) co_await statistics_phase(bench, mock, proxy, length);
    if (phase("management")) {
        constexpr int commands = 1000;
        fmt::print("Added latency while {} management commands run (create, rename, bind, test, delete), "
                   "1 KB body, 2000 req/s on 16 connections, {} s each\n",
                   commands, config.seconds);
        Latencies base, quiet, busy, admin;
        co_await bench.fixed_rate(proxy, small, 16, 2000, 1s, quiet);  // warm-up
        quiet = {};
        co_await bench.fixed_rate(mock, small, 16, 2000, length, base);
        co_await bench.fixed_rate(proxy, small, 16, 2000, length, quiet);
        auto loading = bench.load_alongside(proxy, small, length, busy, [&](const bool&) {
            return bench.management(proxy, config.mock, commands, length, admin);
        });
        co_await std::move(loading);
        print_latency_row("mock", base);
        print_latency_row("quiet", quiet);
        print_latency_row("busy", busy);
        print_latency_row("commands", admin);
        const double added_quiet = quiet.percentile(99) - base.percentile(99);
        const double added_busy = busy.percentile(99) - base.percentile(99);
        fmt::print("    added p99 without commands {:+.1f} us, with them {:+.1f} us; proxy p99 {:.1f} -> {:.1f} us: "
                   "{:+.1f}% (aim < 10%)\n",
                   added_quiet, added_busy, quiet.percentile(99), busy.percentile(99),
                   100.0 * (busy.percentile(99) / quiet.percentile(99) - 1.0));
    }
    if (phase("throughput")) {
        fmt::print("Non-streaming, 1 KB body, 1 KB answer, 64 connections, {} s each\n", config.seconds);
        std::map<std::string, double> rps;
        for (const auto& target : all) {
            Latencies warm;
            co_await bench.closed_loop(target, small, 64, 2s, warm);
            Latencies l;
            const double cpu_before = bench.proxy.cpu_seconds();
            rps[target.name] = co_await bench.closed_loop(target, small, 64, length, l);
            const double cpu = bench.proxy.cpu_seconds() - cpu_before;
            fmt::print("    {:<8} {:9.0f} req/s   p50 {:7.0f} us   p99 {:7.0f} us   errors {}", target.name,
                       rps[target.name], l.percentile(50), l.percentile(99), l.errors);
            if (target.name == proxy.name) {
                fmt::print("   tessary CPU {:.1f} us/request", cpu * 1e6 / (rps[target.name] * config.seconds));
            }
            fmt::print("\n");
        }
        if (rps[nginx.name] > 0) {
            fmt::print("    ratio tessary/nginx: {:.2f} (aim >= 0.5)\n", rps[proxy.name] / rps[nginx.name]);
        }
        asio::steady_timer settle(bench.ex, 5s);  // let the writers catch up before the streams
        co_await settle.async_wait(asio::use_awaitable);
    }
    if (!phase("streams") && !phase("chatgpt")) co_return 0;

    const std::string expected = joined(sse_events(client_model));
    fmt::print("Streams: {} concurrent, {} events each ({} bytes)\n", config.streams, stream_events, expected.size());
    std::map<std::string, Latencies> ttfb;
    std::map<std::string, double> per_stream_kib;
    bool intact = true;
    const auto same_as_sent = [&](const std::string& body) { return body == expected; };
    struct Run {
        std::string label;
        Target target;
        std::string body;
        std::function<bool(const std::string&)> check;
    };
    // Resident memory is measured only as it grows, so the ChatGPT streams get
    // a process of their own (phase "chatgpt"): the API-key streams' freed
    // memory would otherwise hide their cost.
    const Run runs[] = {
        {"mock", mock, request_body(1024, true), same_as_sent},
        {"tessary", proxy, request_body(1024, true), same_as_sent},
        {"chatgpt", proxy, request_body(1024, true, chatgpt_model), is_translated_answer},
    };
    for (const auto& run : runs) {
        if (run.label == "tessary" && !phase("streams")) continue;
        if (run.label == "chatgpt" && !phase("chatgpt")) continue;
        auto report = co_await bench.streams(run.target, config.streams, run.body, run.check);
        fmt::print("    {:<8} intact {}   corrupted {}   failed {}   time to first byte p50 {:.0f} us p99 {:.0f} us\n",
                   run.label, report.intact, report.corrupted, report.failed, report.ttfb.percentile(50),
                   report.ttfb.percentile(99));
        intact = intact && report.corrupted == 0 && report.failed == 0;
        if (run.target.name == proxy.name) {
            const long grown = report.rss_all_open_kib - report.rss_before_kib;
            per_stream_kib[run.label] =
                report.open_at_sample ? static_cast<double>(grown) / report.open_at_sample : 0.0;
            fmt::print("    {} resident memory: {} KiB before, {} KiB with {} streams open: {:.1f} KiB per stream "
                       "(aim <= 64)\n",
                       run.label, report.rss_before_kib, report.rss_all_open_kib, report.open_at_sample,
                       per_stream_kib[run.label]);
        }
        ttfb[run.label] = std::move(report.ttfb);
    }
    for (const char* label : {"tessary", "chatgpt"}) {
        if (!ttfb.count(label)) continue;
        fmt::print("    added time to first byte ({}): p50 {:+.0f} us   p99 {:+.0f} us\n", label,
                   ttfb[label].percentile(50) - ttfb["mock"].percentile(50),
                   ttfb[label].percentile(99) - ttfb["mock"].percentile(99));
    }
    co_return intact ? 0 : 1;
}

int run_bench(const std::vector<std::string>& args) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    const Config config = parse_config(args);
    asio::io_context io(1);
    Bench bench{io.get_executor(), config.token, ProcessProbe{config.tessary_pid}, {}};
    auto result = asio::co_spawn(io, run_all(bench, config), asio::use_future);
    io.run();
    fmt::print("requests answered by tessary: {}\n", bench.answered["tessary"]);
    return result.get();
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "mock") return run_mock(static_cast<std::uint16_t>(std::stoi(args[1])), {});
    if (args.size() == 3 && args[0] == "seed") return run_seed(args[1], args[2]);
    if (!args.empty() && args[0] == "run") return run_bench({args.begin() + 1, args.end()});
    fmt::print(stderr, "usage: proxy_load mock PORT | seed DATA_DIR URL | run KEY=VALUE...\n");
    return 2;
}
