// The proxy benchmark's pieces, one executable with three commands:
//   proxy_load mock PORT [THREADS]       a fast mock upstream: Anthropic JSON and SSE answers, Responses streams
//   proxy_load seed DATA_DIR URL         a data directory whose one subscription (on URL) serves model-opus
//   proxy_load run KEY=VALUE...          the loads and the report
// bench/proxy.sh starts the mock, tessary and nginx and runs all of it.
#include "client.hpp"
#include "content.hpp"
#include "mock_upstream.hpp"

#include "db/migrate.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace bench;
using namespace std::chrono_literals;

namespace {

// ------------------------------------------------------------------- seed

int run_seed(const std::string& data_dir, const std::string& upstream_url) {
    std::filesystem::create_directories(data_dir);
    SQLite::Database db(data_dir + "/config.db", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    tessary::db::migrate(db);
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


double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Latencies {
    std::vector<double> us;
    long errors = 0;
    long corrupted = 0;  // 200 answers whose body differs from the expected bytes
    long late = 0;       // sends more than 1 ms behind their schedule

    double percentile(double p) {
        if (us.empty()) return 0;
        std::sort(us.begin(), us.end());
        return us[rank_of(p, us.size())];
    }

    void merge(const Latencies& other) {
        us.insert(us.end(), other.us.begin(), other.us.end());
        errors += other.errors;
        corrupted += other.corrupted;
        late += other.late;
    }

    static std::size_t rank_of(double p, std::size_t n) {
        const auto rank = static_cast<std::size_t>(p / 100.0 * static_cast<double>(n - 1) + 0.5);
        return std::min(rank, n - 1);
    }
};

// A deque: a connection never moves while its coroutine runs.
using Connections = std::deque<Connection>;

// The answers of one route: times of its 200s, the last status seen.
struct RouteTimes {
    Latencies latencies;
    unsigned status = 0;
};

// A request prepared as bytes and the exact body its answer must carry
// (empty: any body).
struct Ask {
    std::string request;
    std::string expected;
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

// How a batch of streams is started: `batch` connections every `every`. By
// default 16 every 2 ms: a burst beyond the listen backlog would measure SYN
// retransmits, not the proxy.
struct Ramp {
    int batch = 16;
    Clock::duration every = 2ms;
};

struct Bench {
    asio::any_io_executor ex;
    std::string token;
    ProcessProbe proxy;
    std::map<std::string, long> answered;  // 200 answers per target, warm-ups included
    int client_threads = 1;                 // of the closed loops

    // A non-streaming Messages request of about `bytes` and its exact answer.
    Ask json_ask(std::size_t bytes) const {
        return {messages_request(token, request_body(bytes, false)), answer_json(client_model)};
    }

    void tally(const Target& target, const Exchange& x) {
        if (x.ok && x.status == 200) ++answered[target.name];
    }

    // Counts the answer as a latency sample, an error or a corrupted body;
    // true for a sample.
    bool record(const Target& target, const Ask& ask, const Exchange& x, Latencies& latencies) {
        tally(target, x);
        if (!x.ok || x.status != 200) {
            ++latencies.errors;
            return false;
        }
        if (!ask.expected.empty() && x.body != ask.expected) {
            ++latencies.corrupted;
            return false;
        }
        latencies.us.push_back(micros(x.done - x.sent));
        return true;
    }

    // Every connection sends its next request as soon as it has the answer.
    // The connections are shared out over `client_threads` threads, each with
    // a loop and tallies of its own (merged at the end), so that on a machine
    // of many cores one client thread is not the ceiling of the proxies it
    // measures. Nothing else runs on the bench's own loop meanwhile: it waits
    // for the threads. Returns the intact answers per second.
    asio::awaitable<double> closed_loop(const Target& target, const Ask& ask, int connections,
                                        Clock::duration length, Latencies& latencies) {
        const int threads = std::clamp(client_threads, 1, connections);
        std::vector<Bench> shares(static_cast<std::size_t>(threads), Bench{ex, token, proxy, {}, client_threads});
        std::vector<Latencies> share_latencies(shares.size());
        const auto start = Clock::now();
        std::vector<std::thread> running;
        for (std::size_t i = 0; i < shares.size(); ++i) {
            const int share = connections / threads + (static_cast<int>(i) < connections % threads ? 1 : 0);
            running.emplace_back([&, i, share] {
                asio::io_context io(1);
                shares[i].ex = io.get_executor();
                shares[i].start_closed_loop_share(target, ask, share, start + length, share_latencies[i]);
                io.run();
            });
        }
        for (auto& thread : running) thread.join();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::size_t total = 0;  // intact answers: one sample each
        for (std::size_t i = 0; i < shares.size(); ++i) {
            for (const auto& [name, count] : shares[i].answered) answered[name] += count;
            total += share_latencies[i].us.size();
            latencies.merge(share_latencies[i]);
        }
        co_return static_cast<double>(total) / seconds;
    }

    // Starts one thread's connections of a closed loop, each running until
    // `end` (kept in the coroutine's own lambda).
    void start_closed_loop_share(const Target& target, const Ask& ask, int connections, Clock::time_point end,
                                 Latencies& latencies) {
        for (int c = 0; c < connections; ++c) {
            asio::co_spawn(
                ex,
                [this, &target, &ask, end, &latencies]() -> asio::awaitable<void> {
                    Connection conn(ex, target);
                    while (Clock::now() < end) {
                        auto exchanging = conn.exchange(ask.request);
                        const auto x = co_await std::move(exchanging);
                        record(target, ask, x, latencies);
                    }
                },
                asio::detached);
        }
    }

    // Requests go out on a fixed schedule, spread over the connections; the
    // latency is from the send to the last byte of the answer.
    asio::awaitable<void> fixed_rate(const Target& target, const Ask& ask, int connections, double rate,
                                     Clock::duration length, Latencies& latencies) {
        Connections open;
        open_connections(target, connections, open);
        co_await fixed_rate_on(open, target, ask, rate, length, latencies);
    }

    void open_connections(const Target& target, int count, Connections& into) const {
        for (int c = 0; c < count; ++c) into.emplace_back(ex, target);
    }

    // `rate` requests a second spread evenly over `conns`, for `length`.
    asio::awaitable<void> fixed_rate_on(Connections& conns, const Target& target, const Ask& ask, double rate,
                                        Clock::duration length, Latencies& latencies) {
        const auto start = Clock::now() + 20ms;
        const auto end = start + length;
        const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
        const auto connections = static_cast<long>(conns.size());
        auto running = connections;
        asio::steady_timer all_done(ex, Clock::time_point::max());
        for (long c = 0; c < connections; ++c) {
            asio::co_spawn(
                ex,
                [&, c]() -> asio::awaitable<void> {
                    auto& conn = conns[static_cast<std::size_t>(c)];
                    asio::steady_timer timer(ex);
                    for (long k = 0;; ++k) {
                        const auto due = start + period * (k * connections + c);
                        if (due >= end) break;
                        timer.expires_at(due);
                        co_await timer.async_wait(asio::use_awaitable);
                        auto exchanging = conn.exchange(ask.request);
                        const auto x = co_await std::move(exchanging);
                        if (record(target, ask, x, latencies) && x.sent - due > 1ms) ++latencies.late;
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
    asio::awaitable<void> load_alongside(const Target& target, const Ask& ask, Clock::duration length,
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
        co_await fixed_rate(target, ask, 16, 2000, length, latencies);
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
        Connection conn(ex, target);
        asio::steady_timer timer(ex);
        const auto start = Clock::now();
        const auto period = length / commands;
        int sent = 0;
        // The answer's body is copied: the next exchange reuses the connection's buffer.
        const auto timed = [&](std::string_view method, std::string path,
                               std::string body) -> asio::awaitable<std::string> {
            timer.expires_at(start + period * sent++);
            co_await timer.async_wait(asio::use_awaitable);
            const auto request = prepared_request(method, path, token, body);
            auto sending = conn.exchange(request);
            const auto x = co_await std::move(sending);
            if (x.ok && x.status < 300) {
                latencies.us.push_back(micros(x.done - x.sent));
            } else {
                ++latencies.errors;
            }
            co_return std::string(x.body);
        };
        const std::string create =
            R"({"source":{"kind":"custom","provider_display_name":"Bench","base_url":"http://127.0.0.1:)" +
            std::to_string(mock_port) +
            R"(","messages_path":"/v1/messages","auth_header_name":"x-api-key","auth_header_format":"raw"},)"
            R"("display_name":"Churn","api_key":"sk-churn","model_slots":{"opus":"m","sonnet":"m","haiku":"m"}})";
        while (sent + 5 <= commands) {
            auto creating = timed("POST", "/api/subscriptions", create);
            const auto created = co_await std::move(creating);
            const auto at = created.find(R"("id":")");
            if (at == std::string::npos) continue;
            const auto id = created.substr(at + 6, 36);
            const auto path = "/api/subscriptions/" + id;
            auto renaming = timed("PATCH", path, R"({"display_name":"Renamed"})");
            co_await std::move(renaming);
            auto binding = timed("PATCH", "/api/virtual-models/model-haiku",
                                 R"({"mode":"sequential","subscription_ids":[")" + id + "\"]}");
            co_await std::move(binding);
            auto testing = timed("POST", path + "/test", "");
            co_await std::move(testing);
            auto deleting = timed("DELETE", path, "");
            co_await std::move(deleting);
        }
    }

    // GET `paths` one after another, round after round: at least `rounds`
    // rounds, and on until `load_done`. A path answering 501 is left out
    // after its first call (the route is not there yet).
    asio::awaitable<void> routes(const Target& target, const std::vector<std::string>& paths, int rounds,
                                 const bool& load_done, std::map<std::string, RouteTimes>& by_path) {
        Connection conn(ex, target);
        for (int round = 0; round < rounds || !load_done; ++round) {
            bool called = false;
            for (const auto& path : paths) {
                auto& times = by_path[path];
                if (times.status == 501) continue;
                called = true;
                const auto request = prepared_request("GET", path, token, "");
                auto sending = conn.exchange(request);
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

    // `count` streams opened over a ramp and held open by the mock's pacing;
    // the proxy's memory is sampled once every stream has its first byte and
    // none has ended.
    asio::awaitable<StreamReport> streams(const Target& target, int count, std::string request, Ramp ramp,
                                          std::function<bool(std::string_view)> arrived_whole) {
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
                    asio::steady_timer due(ex, start + (i / ramp.batch) * ramp.every);
                    co_await due.async_wait(asio::use_awaitable);
                    Connection conn(ex, target);
                    auto exchanging = conn.exchange(request, [&] { ++started; });
                    const auto x = co_await std::move(exchanging);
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
    // phase "serial": how many requests, of how many bytes
    int requests = 2000;
    int body_bytes = 1024;
    // Threads of the closed-loop loads: a third of the cores, so that the
    // client keeps ahead of proxies that use all of them.
    int client_threads = std::max(1, static_cast<int>(std::thread::hardware_concurrency()) / 3);
    // comma-separated subset of throughput,small,large,single,management,sse,
    // ramp, streams, chatgpt, cleanup, statistics, serial; empty: all but the last
    // three (the first two need a generated database, see bench/statistics.sh;
    // serial is for bench/instructions.sh)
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
    c.requests = number("requests", c.requests);
    c.body_bytes = number("body_bytes", c.body_bytes);
    c.client_threads = number("client_threads", c.client_threads);
    c.phases = kv["phases"];
    return c;
}

void print_latency_row(const std::string& name, Latencies& l) {
    fmt::print("    {:<8} p50 {:8.1f} us   p99 {:8.1f} us   samples {:7}   errors {}   corrupted {}   late sends {}\n",
               name, l.percentile(50), l.percentile(99), l.us.size(), l.errors, l.corrupted, l.late);
}

struct Added {
    double p50 = 0;
    double p99 = 0;
};

Added added(Latencies& base, Latencies& through) {
    return {through.percentile(50) - base.percentile(50), through.percentile(99) - base.percentile(99)};
}

struct Interval {
    double low = 0;
    double high = 0;
};

// The middle 95% of the ratio of added latencies at percentile p over
// resamples of the three sets of answers: how much this run's ratio owes to
// which answers happened to be slow. It does not cover the machine's drift
// from one run to the next, which is wider (a build against itself in
// bench/compare.sh shows it).
Interval ratio_interval(const Latencies& base, const Latencies& proxy, const Latencies& nginx, double p) {
    constexpr int resamples = 400;
    std::mt19937_64 random(20261218);
    std::vector<double> drawn;
    const auto resampled_percentile = [&](const std::vector<double>& us) {
        std::uniform_int_distribution<std::size_t> pick(0, us.size() - 1);
        drawn.resize(us.size());
        for (auto& x : drawn) x = us[pick(random)];
        const auto at = drawn.begin() + static_cast<std::ptrdiff_t>(Latencies::rank_of(p, drawn.size()));
        std::nth_element(drawn.begin(), at, drawn.end());
        return *at;
    };
    std::vector<double> ratios;
    for (int i = 0; i < resamples; ++i) {
        const double mock = resampled_percentile(base.us);
        const double by_tessary = resampled_percentile(proxy.us) - mock;
        ratios.push_back(by_tessary / (resampled_percentile(nginx.us) - mock));
    }
    std::sort(ratios.begin(), ratios.end());
    return {ratios[resamples * 25 / 1000], ratios[resamples * 975 / 1000 - 1]};
}

// tessary's latency over the mock's against its aims, nginx's beside it and
// the ratio of the two, with its interval over resamples.
void print_added(Latencies& base, Latencies& proxy, Latencies* nginx, double aim_p50_us, double aim_p99_us) {
    const auto by_tessary = added(base, proxy);
    const auto aim = [](double us) { return us > 0 ? fmt::format(" (aim < {:.0f})", us) : std::string(); };
    fmt::print("    added by tessary: p50 {:+.1f} us{}   p99 {:+.1f} us{}\n", by_tessary.p50, aim(aim_p50_us),
               by_tessary.p99, aim(aim_p99_us));
    if (!nginx) return;
    const auto by_nginx = added(base, *nginx);
    fmt::print("    added by nginx:   p50 {:+.1f} us   p99 {:+.1f} us\n", by_nginx.p50, by_nginx.p99);
    if (base.us.empty() || proxy.us.empty() || nginx->us.empty()) return;
    const auto p50 = ratio_interval(base, proxy, *nginx, 50);
    const auto p99 = ratio_interval(base, proxy, *nginx, 99);
    // A load with an aim on its added latency has one on the ratio too.
    const auto ratio_aim = [](double aim_us, std::string_view ratio) {
        return aim_us > 0 ? fmt::format(" (aim <= {})", ratio) : std::string();
    };
    fmt::print("    tessary-added / nginx-added: p50 {:.2f} [{:.2f}-{:.2f}]{}   p99 {:.2f} [{:.2f}-{:.2f}]{}\n",
               by_tessary.p50 / by_nginx.p50, p50.low, p50.high, ratio_aim(aim_p50_us, "1.5"),
               by_tessary.p99 / by_nginx.p99, p99.low, p99.high, ratio_aim(aim_p99_us, "2"));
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
    const Ask small = bench.json_ask(1024);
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
    const Ask small = bench.json_ask(1024);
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

struct Targets {
    Target mock;
    Target proxy;
    Target nginx;
    std::vector<Target> all;  // those with a port
};

// The index of the i-th of n targets to take its turn in round r: each round
// starts one target later, so that none always follows the same one.
std::size_t in_turn(long round, std::size_t i, std::size_t n) { return (static_cast<std::size_t>(round) + i) % n; }

// Added latency at a fixed rate: every target, tessary and nginx over the
// mock. The targets take turns in slices of two seconds on connections kept
// open, so that a slow spell of the shared machine falls on all of them
// alike rather than on whichever had its turn then. A pause after each
// slice lets the writes it caused end before the next target's slice starts.
asio::awaitable<void> fixed_phase(Bench& bench, const Targets& t, std::string_view title, const Ask& ask,
                                  double rate, int connections, std::chrono::seconds length, double aim_p50,
                                  double aim_p99) {
    constexpr auto slice = 2s;
    constexpr auto pause = 1s;
    const auto slices = std::max<long>(1, length / slice);
    fmt::print("{}: {:.0f} req/s on {} connections, {} s each in turns of {} s\n", title, rate, connections,
               slices * slice.count(), slice.count());
    std::map<std::string, Connections> conns;
    std::map<std::string, Latencies> by;
    asio::steady_timer between(bench.ex);
    const auto turn = [&](const Target& target, Latencies& into) -> asio::awaitable<void> {
        co_await bench.fixed_rate_on(conns[target.name], target, ask, rate, slice, into);
        between.expires_after(pause);
        co_await between.async_wait(asio::use_awaitable);
    };
    for (const auto& target : t.all) {
        bench.open_connections(target, connections, conns[target.name]);
        Latencies warm_up;
        co_await turn(target, warm_up);
    }
    for (long s = 0; s < slices; ++s) {
        for (std::size_t i = 0; i < t.all.size(); ++i) {
            const auto& target = t.all[in_turn(s, i, t.all.size())];
            co_await turn(target, by[target.name]);
        }
    }
    for (const auto& target : t.all) print_latency_row(target.name, by[target.name]);
    print_added(by[t.mock.name], by[t.proxy.name], t.nginx.port ? &by[t.nginx.name] : nullptr, aim_p50, aim_p99);
}

// The rate the request log must keep up with: every answer leaves a row and
// an event (bench/proxy.sh counts them against the answers at the end).
asio::awaitable<void> sustained_phase(Bench& bench, const Targets& t, const Ask& small, std::chrono::seconds length) {
    constexpr double rate = 5000;
    fmt::print("Sustained load on tessary: {:.0f} req/s on 64 connections, 1 KB body, {} s\n", rate, length.count());
    Latencies l;
    co_await bench.fixed_rate(t.proxy, small, 64, rate, length, l);
    print_latency_row(t.proxy.name, l);
    fmt::print("    answered {} of {:.0f} sent on schedule\n", l.us.size(), rate * static_cast<double>(length.count()));
}

asio::awaitable<void> management_phase(Bench& bench, const Targets& t, const Ask& small,
                                       std::chrono::seconds length) {
    constexpr int commands = 1000;
    fmt::print("Added latency while {} management commands run (create, rename, bind, test, delete), "
               "1 KB body, 2000 req/s on 16 connections, {} s each\n",
               commands, length.count());
    Latencies base, quiet, busy, admin;
    co_await bench.fixed_rate(t.proxy, small, 16, 2000, 1s, quiet);  // warm-up
    quiet = {};
    co_await bench.fixed_rate(t.mock, small, 16, 2000, length, base);
    co_await bench.fixed_rate(t.proxy, small, 16, 2000, length, quiet);
    auto loading = bench.load_alongside(t.proxy, small, length, busy, [&](const bool&) {
        return bench.management(t.proxy, t.mock.port, commands, length, admin);
    });
    co_await std::move(loading);
    print_latency_row("mock", base);
    print_latency_row("quiet", quiet);
    print_latency_row("busy", busy);
    print_latency_row("commands", admin);
    fmt::print("    added p99 without commands {:+.1f} us, with them {:+.1f} us; proxy p99 {:.1f} -> {:.1f} us: "
               "{:+.1f}% (aim < 10%)\n",
               quiet.percentile(99) - base.percentile(99), busy.percentile(99) - base.percentile(99),
               quiet.percentile(99), busy.percentile(99), 100.0 * (busy.percentile(99) / quiet.percentile(99) - 1.0));
}

// A closed loop of 64 connections on every target, one row each; returns
// the intact answers per second by target, and clears `intact` on any
// error or corrupted body.
asio::awaitable<std::map<std::string, double>> closed_loop_rows(Bench& bench, const Targets& t, const Ask& ask,
                                                                std::string_view unit, std::chrono::seconds length,
                                                                bool& intact) {
    std::map<std::string, double> rate;
    for (const auto& target : t.all) {
        Latencies warm;
        co_await bench.closed_loop(target, ask, 64, 2s, warm);
        Latencies l;
        const double cpu_before = bench.proxy.cpu_seconds();
        rate[target.name] = co_await bench.closed_loop(target, ask, 64, length, l);
        const double cpu = bench.proxy.cpu_seconds() - cpu_before;
        fmt::print("    {:<8} {:9.0f} {}   p50 {:7.0f} us   p99 {:7.0f} us   errors {}   corrupted {}", target.name,
                   rate[target.name], unit, l.percentile(50), l.percentile(99), l.errors, l.corrupted);
        if (target.name == t.proxy.name && rate[target.name] > 0) {
            fmt::print("   tessary CPU {:.1f} us/answer", cpu * 1e6 / (rate[target.name] * length.count()));
        }
        fmt::print("\n");
        intact = intact && l.errors == 0 && l.corrupted == 0;
    }
    co_return rate;
}

void print_ratio(std::map<std::string, double>& rate, const Targets& t, double aim) {
    if (rate[t.nginx.name] <= 0) return;
    fmt::print("    ratio tessary/nginx: {:.2f} (aim >= {:.1f})\n", rate[t.proxy.name] / rate[t.nginx.name], aim);
}

// The client and the mock must not set the ceiling of the proxies they
// measure: straight to the mock has to go well beyond nginx.
void print_client_headroom(std::map<std::string, double>& rate, const Targets& t) {
    if (rate[t.nginx.name] <= 0 || rate[t.mock.name] <= 0) return;
    const double times = rate[t.mock.name] / rate[t.nginx.name];
    if (times >= 2) {
        fmt::print("    direct to the mock reached {:.1f}x nginx's requests/s (aim >= 2x): the client and the mock "
                   "are not the ceiling\n",
                   times);
    } else {
        fmt::print("    direct to the mock did NOT reach 2x nginx's requests/s (only {:.1f}x): the client or the mock "
                   "may be the ceiling of this run\n",
                   times);
    }
}

asio::awaitable<bool> throughput_phase(Bench& bench, const Targets& t, const Ask& small,
                                       std::chrono::seconds length) {
    fmt::print("Non-streaming, 1 KB body, 1 KB answer, 64 connections, {} s each\n", length.count());
    bool intact = true;
    auto measuring = closed_loop_rows(bench, t, small, "req/s", length, intact);
    auto rate = co_await std::move(measuring);
    print_ratio(rate, t, 0.3);
    print_client_headroom(rate, t);
    asio::steady_timer settle(bench.ex, 5s);  // let the writers catch up before the next loads
    co_await settle.async_wait(asio::use_awaitable);
    co_return intact;
}

asio::awaitable<bool> sse_phase(Bench& bench, const Targets& t, std::chrono::seconds length) {
    const auto events = short_sse_events(client_model);
    const Ask ask{messages_request(bench.token, request_body(1024, true, client_model, short_stream_marker)),
                  joined(events)};
    fmt::print("Short streams ({} events, {} bytes, sent whole by the mock), 1 KB body, 64 connections, {} s each\n",
               events.size(), ask.expected.size(), length.count());
    bool intact = true;
    auto measuring = closed_loop_rows(bench, t, ask, "answers/s", length, intact);
    auto rate = co_await std::move(measuring);
    print_ratio(rate, t, 0.2);
    asio::steady_timer settle(bench.ex, 5s);
    co_await settle.async_wait(asio::use_awaitable);
    co_return intact;
}

// Many paced streams starting within half a second: how long the first body
// byte takes through each proxy while connections keep arriving. Each target
// gets the ramp twice: the first time a process holds hundreds of streams
// it grows its memory for them (10-30 ms at p99 even straight to a fresh
// mock, 0.3 ms the second time), so the aim is read off the second ramp, a
// service that has seen such a crowd before; the first is printed as well.
asio::awaitable<bool> ramp_phase(Bench& bench, const Targets& t) {
    constexpr int count = 500;
    const std::string expected = joined(sse_events(client_model));
    const auto request = messages_request(bench.token, request_body(1024, true));
    fmt::print("Ramp: {} paced streams started evenly over 0.5 s, {} events each, twice per target\n", count,
               stream_events);
    std::map<std::string, Latencies> ttfb;
    bool intact = true;
    for (const auto& target : t.all) {
        for (const std::string_view round : {"first", "again"}) {
            auto streaming = bench.streams(target, count, request, Ramp{1, 500ms / count},
                                           [&](std::string_view body) { return body == expected; });
            auto report = co_await std::move(streaming);
            fmt::print("    {:<8} {}: intact {}   corrupted {}   failed {}   time to first byte p50 {:.0f} us p99 "
                       "{:.0f} us\n",
                       target.name, round, report.intact, report.corrupted, report.failed,
                       report.ttfb.percentile(50), report.ttfb.percentile(99));
            intact = intact && report.corrupted == 0 && report.failed == 0;
            ttfb[target.name] = std::move(report.ttfb);  // the second round stays
        }
    }
    for (const auto& target : {t.proxy, t.nginx}) {
        if (!ttfb.count(target.name)) continue;
        const auto by = added(ttfb[t.mock.name], ttfb[target.name]);
        fmt::print("    added time to first byte, second ramp ({}): p50 {:+.0f} us   p99 {:+.0f} us{}\n", target.name,
                   by.p50, by.p99, target.name == t.proxy.name ? " (aim p99 <= 5000)" : "");
    }
    co_return intact;
}

// The paced streams held open all at once, with tessary's memory per stream;
// "chatgpt" runs them through the ChatGPT subscription.
asio::awaitable<bool> streams_phase(Bench& bench, const Targets& t, int count, bool api_key, bool chatgpt) {
    const std::string expected = joined(sse_events(client_model));
    fmt::print("Streams: {} concurrent, {} events each ({} bytes)\n", count, stream_events, expected.size());
    std::map<std::string, Latencies> ttfb;
    bool intact = true;
    const auto same_as_sent = [&](std::string_view body) { return body == expected; };
    struct Run {
        std::string label;
        Target target;
        std::string request;
        std::function<bool(std::string_view)> check;
    };
    // Resident memory is measured only as it grows, so the ChatGPT streams get
    // a process of their own (phase "chatgpt"): the API-key streams' freed
    // memory would otherwise hide their cost.
    const Run runs[] = {
        {"mock", t.mock, messages_request(bench.token, request_body(1024, true)), same_as_sent},
        {"tessary", t.proxy, messages_request(bench.token, request_body(1024, true)), same_as_sent},
        {"chatgpt", t.proxy, messages_request(bench.token, request_body(1024, true, chatgpt_model)),
         is_translated_answer},
    };
    for (const auto& run : runs) {
        if (run.label == "tessary" && !api_key) continue;
        if (run.label == "chatgpt" && !chatgpt) continue;
        auto streaming = bench.streams(run.target, count, run.request, Ramp{}, run.check);
        auto report = co_await std::move(streaming);
        fmt::print("    {:<8} intact {}   corrupted {}   failed {}   time to first byte p50 {:.0f} us p99 {:.0f} us\n",
                   run.label, report.intact, report.corrupted, report.failed, report.ttfb.percentile(50),
                   report.ttfb.percentile(99));
        intact = intact && report.corrupted == 0 && report.failed == 0;
        if (run.target.name == t.proxy.name) {
            const long grown = report.rss_all_open_kib - report.rss_before_kib;
            const double per_stream =
                report.open_at_sample ? static_cast<double>(grown) / report.open_at_sample : 0.0;
            fmt::print("    {} resident memory: {} KiB before, {} KiB with {} streams open: {:.1f} KiB per stream "
                       "(aim <= 32)\n",
                       run.label, report.rss_before_kib, report.rss_all_open_kib, report.open_at_sample, per_stream);
        }
        ttfb[run.label] = std::move(report.ttfb);
    }
    for (const char* label : {"tessary", "chatgpt"}) {
        if (!ttfb.count(label)) continue;
        const auto by = added(ttfb["mock"], ttfb[label]);
        fmt::print("    added time to first byte ({}): p50 {:+.0f} us   p99 {:+.0f} us\n", label, by.p50, by.p99);
    }
    co_return intact;
}

// `count` requests on `conn`, each sent when the previous answer is in.
asio::awaitable<void> one_after_another(Bench& bench, Connection& conn, const Target& target, const Ask& ask,
                                        int count, Latencies& into) {
    for (int i = 0; i < count; ++i) {
        auto exchanging = conn.exchange(ask.request);
        bench.record(target, ask, co_await std::move(exchanging), into);
    }
}

// Added latency with one request in flight: every target in turn answers a
// share of `count` requests sent one after another on one connection. No
// queue forms and the client never falls behind, so what is left is each
// proxy's own path and the stalls it meets on the way.
asio::awaitable<bool> single_phase(Bench& bench, const Targets& t, const Ask& ask, int count) {
    constexpr int turns = 5;
    constexpr int warm_up = 200;
    fmt::print("Added latency, one request at a time, 1 KB body: {} requests per target in {} turns\n", count, turns);
    Connections conns;
    for (const auto& target : t.all) conns.emplace_back(bench.ex, target);
    std::map<std::string, Latencies> by;
    // Awaited by name, not as temporaries (GCC 12).
    for (std::size_t i = 0; i < t.all.size(); ++i) {
        Latencies ignored;
        auto warming = one_after_another(bench, conns[i], t.all[i], ask, warm_up, ignored);
        co_await std::move(warming);
    }
    for (int turn = 0; turn < turns; ++turn) {
        for (std::size_t i = 0; i < t.all.size(); ++i) {
            const std::size_t next = in_turn(turn, i, t.all.size());
            auto sending =
                one_after_another(bench, conns[next], t.all[next], ask, count / turns, by[t.all[next].name]);
            co_await std::move(sending);
        }
    }
    bool intact = true;
    for (const auto& target : t.all) {
        print_latency_row(target.name, by[target.name]);
        intact = intact && by[target.name].errors == 0 && by[target.name].corrupted == 0;
    }
    print_added(by[t.mock.name], by[t.proxy.name], t.nginx.port ? &by[t.nginx.name] : nullptr, 0, 0);
    co_return intact;
}

// One request after another on one connection, every answer checked byte for
// byte: a fixed amount of work, for counting what one request costs. Takes
// its arguments by value: the caller hands it a temporary request.
asio::awaitable<bool> serial_phase(Bench& bench, Target proxy, Ask ask, int count) {
    Connection conn(bench.ex, proxy);
    Latencies latencies;
    auto sending = one_after_another(bench, conn, proxy, ask, count, latencies);
    co_await std::move(sending);
    fmt::print("Serial: {} requests of {} bytes to {}   intact {}   errors {}   corrupted {}   p50 {:.1f} us   p99 {:.1f} us\n",
               count, ask.request.size(), proxy.name, latencies.us.size(), latencies.errors, latencies.corrupted,
               latencies.percentile(50), latencies.percentile(99));
    co_return latencies.errors == 0 && latencies.corrupted == 0;
}

// Every target must answer as a vendor would, byte for byte, before anything
// is timed.
asio::awaitable<bool> answers_as_expected(Bench& bench, const Targets& t, const Ask& small) {
    for (const auto& target : t.all) {
        Connection conn(bench.ex, target);
        auto exchanging = conn.exchange(small.request);
        const auto x = co_await std::move(exchanging);
        bench.tally(target, x);
        if (!x.ok || x.status != 200 || x.body != small.expected) {
            fmt::print(stderr, "{} does not answer as expected: status {} body {}\n", target.name, x.status,
                       x.body.substr(0, 300));
            co_return false;
        }
    }
    co_return true;
}

std::vector<std::string> split_phases(const std::string& list) {
    std::vector<std::string> names;
    std::istringstream in(list);
    for (std::string name; std::getline(in, name, ',');) names.push_back(name);
    return names;
}

asio::awaitable<int> run_all(Bench& bench, Config config) {
    Targets t{{"mock", config.mock}, {"tessary", config.tessary}, {"nginx", config.nginx}, {}};
    for (const auto& target : {t.mock, t.proxy, t.nginx}) {
        if (target.port != 0) t.all.push_back(target);  // port 0: left out
    }
    const auto chosen = split_phases(config.phases);
    const auto phase = [&](std::string_view name) {
        if (chosen.empty()) return name != "statistics" && name != "cleanup" && name != "serial";
        return std::find(chosen.begin(), chosen.end(), name) != chosen.end();
    };
    const auto length = std::chrono::seconds(config.seconds);
    const Ask small = bench.json_ask(1024);
    const Ask large = bench.json_ask(200 * 1024);
    auto checking = answers_as_expected(bench, t, small);
    if (!co_await std::move(checking)) co_return 1;

    bool intact = true;
    // Latencies first: the throughput loads leave the request-log writers a
    // backlog that would still be written during the next load.
    if (phase("small")) {
        co_await fixed_phase(bench, t, "Added latency, 1 KB body", small, 2000, 16, length, 100, 500);
    }
    if (phase("large")) {
        co_await fixed_phase(bench, t, "Added latency, 200 KB body", large, 200, 16, length, 0, 3000);
    }
    if (phase("single")) intact = co_await single_phase(bench, t, small, 10'000) && intact;
    if (phase("serial")) {
        auto sending = serial_phase(bench, t.proxy, bench.json_ask(config.body_bytes), config.requests);
        intact = co_await std::move(sending) && intact;
    }
    if (phase("cleanup")) co_await cleanup_phase(bench, t.mock, t.proxy, length);
    if (phase("statistics")) co_await statistics_phase(bench, t.mock, t.proxy, length);
    if (phase("management")) co_await management_phase(bench, t, small, length);
    if (phase("sustained")) co_await sustained_phase(bench, t, small, length);
    if (phase("throughput")) intact = co_await throughput_phase(bench, t, small, length) && intact;
    if (phase("sse")) intact = co_await sse_phase(bench, t, length) && intact;
    if (phase("ramp")) intact = co_await ramp_phase(bench, t) && intact;
    if (phase("streams") || phase("chatgpt")) {
        auto streaming = streams_phase(bench, t, config.streams, phase("streams"), phase("chatgpt"));
        intact = co_await std::move(streaming) && intact;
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
    Bench bench{io.get_executor(), config.token, ProcessProbe{config.tessary_pid}, {}, config.client_threads};
    auto result = asio::co_spawn(io, run_all(bench, config), asio::use_future);
    io.run();
    fmt::print("requests answered by tessary: {}\n", bench.answered["tessary"]);
    return result.get();
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if ((args.size() == 2 || args.size() == 3) && args[0] == "mock") {
        MockOptions options;
        if (args.size() == 3) options.threads = std::stoi(args[2]);
        return run_mock(static_cast<std::uint16_t>(std::stoi(args[1])), options);
    }
    if (args.size() == 3 && args[0] == "seed") return run_seed(args[1], args[2]);
    if (!args.empty() && args[0] == "run") return run_bench({args.begin() + 1, args.end()});
    fmt::print(stderr, "usage: proxy_load mock PORT [THREADS] | seed DATA_DIR URL | run KEY=VALUE...\n");
    return 2;
}
