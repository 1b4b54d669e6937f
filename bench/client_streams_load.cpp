// N concurrent streamed downloads from a local server through the outbound
// client: resident memory per open, paused stream, and CPU time per MB.
//   build/client_streams_load [N ...]        (default: 100 2000)
// The server runs in a child process so that only the client's memory and
// CPU are measured.
#include "core/runtime.hpp"
#include "http/client.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <future>
#include <thread>

namespace asio = boost::asio;
using namespace tessary;

namespace {

// The unit the server writes and, through body_bytes, the number of writes per download.
constexpr std::size_t chunk_bytes = 16 * 1024;
// Has to stay a multiple of chunk_bytes: the server sends whole chunks until this total is
// reached, here 256 writes of 16 KiB, and the client accepts only exactly this many bytes.
constexpr std::size_t body_bytes = 4 * 1024 * 1024;

// Finds the VmRSS line and lets stol skip the blanks and stop at the unit, so "VmRSS:   5120 kB"
// gives 5120. Without such a line the result is 0.
long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

// User plus system time over all threads of this process. RUSAGE_SELF leaves out the server child;
// 2 s and 500000 us add up to 2.5.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
    return secs(usage.ru_utime) + secs(usage.ru_stime);
}

// Lifts the soft limit to the hard one, which needs no privilege. Every stream takes a descriptor
// at each end, so 2000 streams would exceed a soft limit of 1024.
void raise_descriptor_limit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

// Child process: streams `body_bytes` per request in 16 KiB chunks.
[[noreturn]] void run_server(int ready_fd) {
    core::Runtime runtime(1);
    http::Router router;
    router.group().route(http::Method::Get, "/stream", [](http::Request&) -> asio::awaitable<http::Response> {
        auto ex = co_await asio::this_coro::executor;
        auto [response, writer] = http::Response::streaming(200, ex);
        // The body is produced in a coroutine of its own, so the handler can return the response
        // without waiting for 4 MiB to be written. co_spawn keeps the lambda, and with it the
        // captured writer, alive until that coroutine ends.
        asio::co_spawn(
            ex,
            [w = std::move(writer)]() mutable -> asio::awaitable<void> {
                const std::string chunk(chunk_bytes, 'x');
                for (std::size_t sent = 0; sent < body_bytes; sent += chunk.size()) {
                    // A false write ends the stream early, without finish().
                    if (!co_await w.write(chunk)) co_return;
                }
                co_await w.finish();
            },
            asio::detached);
        co_return std::move(response);
    });
    router.finalize();
    // A deep accept queue: every client connects at once.
    auto acceptor =
        http::bind_listener(runtime.main().get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, 4096);
    // Port 0 let the kernel pick a free port. It has to be read here, before the acceptor is moved
    // into serve().
    const std::uint16_t port = acceptor.local_endpoint().port();
    asio::co_spawn(runtime.main(),
                   http::serve(std::move(acceptor), std::make_shared<const http::Router>(std::move(router))),
                   asio::detached);
    // Sent only once the listener exists: the parent blocks on this pipe and starts connecting as
    // soon as the two bytes arrive.
    if (write(ready_fd, &port, sizeof port) != sizeof port) _exit(1);
    runtime.run();
    // _exit skips the exit handlers and the stdio buffers inherited from the parent through fork.
    _exit(0);
}

// Guards the map below, which coroutines on several client loops write to.
std::mutex failures_mutex;
// Counts per message, so that 2000 identical failures print as one line.
std::map<std::string, int> failures;

void record_failure(std::string what) {
    std::lock_guard lock(failures_mutex);
    ++failures[std::move(what)];
}

// Runs one round in phases: baseline memory, open n streams, hold them, read memory again,
// release, then time the rest of the transfers. n has to be above zero because the memory growth
// is divided by it.
void measure(const http::HttpClient& client, core::Runtime& runtime, std::uint16_t port, int n) {
    const std::string url = fmt::format("http://127.0.0.1:{}/stream", port);
    const auto executors = runtime.executors();
    // Taken anew in each round, so memory the process kept from an earlier round is not charged to
    // this one.
    const long rss_before = resident_kib();

    // Open every stream, read its first chunk, then hold: the transfers pause.
    std::atomic<int> opened{0};
    // One set_value() releases all the coroutines, which poll the shared future made from this
    // promise.
    std::promise<void> go;
    std::shared_future<void> released = go.get_future().share();
    std::atomic<std::size_t> bytes{0};
    std::atomic<int> complete{0};
    std::vector<std::future<void>> done;
    for (int i = 0; i < n; ++i) {
        // The coroutines go round the client loops in turn and capture this function's locals by
        // reference, so measure() must not return while one is running.
        done.push_back(asio::co_spawn(
            executors[i % executors.size()],
            [&]() -> asio::awaitable<void> {
                http::ClientRequest request{.url = url};
                auto result = co_await client.send(std::move(request));
                if (!result.ok()) {
                    // A failed request counts as opened too; otherwise the wait for n below would
                    // never end.
                    ++opened;
                    record_failure(std::string(http::kind_name(result.error.kind)) + ": " + result.error.message);
                    co_return;
                }
                auto& body = result.response->body;
                auto first = co_await body.next();
                std::size_t got = first ? first->size() : 0;
                ++opened;
                asio::steady_timer timer(co_await asio::this_coro::executor);
                // Polled with a zero timeout and a 20 ms timer: a blocking wait would stall the
                // loop's thread and every coroutine on it. No next() is called meanwhile, which is
                // what pauses the transfer.
                while (released.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                    timer.expires_after(std::chrono::milliseconds(20));
                    co_await timer.async_wait(asio::use_awaitable);
                }
                while (auto chunk = co_await body.next()) got += chunk->size();
                bytes += got;
                // The read loop above ends on a broken transfer as well as on a full one, so both
                // the byte count and the error are checked.
                if (got == body_bytes && !body.error()) {
                    ++complete;
                } else {
                    record_failure(body.error() ? body.error()->message : fmt::format("short body: {}", got));
                }
            },
            asio::use_future));
    }
    while (opened.load() < n) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // let every transfer reach its pause
    const long rss_open = resident_kib();

    // Both clocks start just before the release, which keeps connecting and the pause out of the
    // figures.
    const double cpu_start = cpu_seconds();
    const auto wall_start = std::chrono::steady_clock::now();
    go.set_value();
    // Waits for every coroutine, after which the captured locals are no longer used and the totals
    // are final.
    for (auto& f : done) f.get();
    const double cpu = cpu_seconds() - cpu_start;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    // In units of 1024 * 1024 bytes: 100 complete streams are 400 MB, and 0.8 s of CPU over them
    // prints as 2 ms per MB.
    const double mb = static_cast<double>(bytes.load()) / (1024.0 * 1024.0);

    fmt::print("N={:<5} complete={:<5} memory per open paused stream: {:6.1f} KiB   "
               "CPU per MB: {:6.3f} ms   throughput: {:7.1f} MB/s\n",
               n, complete.load(), static_cast<double>(rss_open - rss_before) / n, cpu * 1000.0 / mb, mb / wall);
    std::lock_guard lock(failures_mutex);
    for (const auto& [what, count] : failures) fmt::print("  failed x{}: {}\n", count, what);
    // Emptied so that the next count reports only its own failures.
    failures.clear();
}

}  // namespace

int main(int argc, char** argv) {
    // Done before the fork, so the server inherits the raised limit.
    raise_descriptor_limit();
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
    if (counts.empty()) counts = {100, 2000};

    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return 1;
    // Forked before any runtime exists: fork copies only the calling thread, so each process
    // builds its own runtime afterwards.
    const pid_t server = fork();
    if (server == 0) run_server(pipe_fds[1]);
    std::uint16_t port = 0;
    if (read(pipe_fds[0], &port, sizeof port) != sizeof port) return 1;

    core::Runtime runtime;
    runtime.start();
    const http::HttpClient client(http::make_client_pool(runtime.executors()[0]), {});
    fmt::print("client streams: {} bytes per body in {} byte chunks, {} client loops\n", body_bytes, chunk_bytes,
               runtime.size());
    for (int n : counts) measure(client, runtime, port, n);

    // The server has no stop message, so it is killed and then reaped.
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    runtime.shutdown();
    return 0;
}
