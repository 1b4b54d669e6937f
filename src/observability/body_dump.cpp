/*
 * Stores queued debug bodies, one file per dump. start_body_dump_writer creates the channel,
 * starts the loop on it and gives the sending end to the producers. The loop takes one dump at a
 * time, derives its file name and waits for the blocking write to finish before it receives the
 * next. A failed write is logged and the loop goes on; it stops only at the end of the queue.
 */
#include "observability/body_dump.hpp"

#include "core/blocking.hpp"
#include "core/log.hpp"

#include "core/background.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <exception>
#include <system_error>

namespace tessary::observability {
namespace {

namespace fs = std::filesystem;

const core::log::Logger log{"tessary_lib::observability::body_dump"};

// Must be called straight after the failing system call, since a later call may overwrite errno.
std::error_code last_error() { return {errno, std::system_category()}; }

// Creates or truncates `path` and writes `body`; the error, if any.
std::error_code write_file(const fs::path& path, std::string_view body) {
    // 0600: bodies carry users' prompts.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return last_error();
    std::error_code error;
    // write may accept less than it was given: if it takes 6 of 10 bytes, the prefix is removed
    // and the next round sends the other 4. An empty body skips the loop and leaves an empty file.
    while (!body.empty()) {
        const auto written = ::write(fd, body.data(), body.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            error = last_error();
            break;
        }
        body.remove_prefix(static_cast<std::size_t>(written));
    }
    // The descriptor is closed on every path out of the loop, and an earlier write error takes
    // precedence over one from close.
    if (::close(fd) != 0 && !error) error = last_error();
    return error;
}

}  // namespace

std::string_view to_string(DumpKind kind) {
    switch (kind) {
        case DumpKind::ClientRequest: return "client_request";
        case DumpKind::UpstreamRequest: return "upstream_request";
        case DumpKind::UpstreamResponse: return "upstream_response";
    }
    // Reached only by a value outside the enumerators.
    return "client_request";
}

std::string dump_file_name(const BodyDump& dump) {
    using namespace std::chrono;
    const auto since_epoch = duration_cast<milliseconds>(dump.time.time_since_epoch());
    // floor rounds towards the past, so the millisecond part stays within 0 to 999 even before the
    // epoch: 1500 ms gives 1 s and 500 ms, -1 ms gives -1 s and 999 ms.
    const auto seconds_part = floor<seconds>(since_epoch);
    const auto millis = (since_epoch - seconds_part).count();
    const std::time_t t = seconds_part.count();
    std::tm local{};
    ::localtime_r(&t, &local);
    // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
    return fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}-{:02}-{:03}_{}_{}.txt", local.tm_year + 1900, local.tm_mon + 1,
                       local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis, dump.id,
                       to_string(dump.kind));
}

boost::asio::awaitable<void> run_body_dump_writer(std::shared_ptr<BodyDumpChannel> channel, fs::path dir) {
    const auto created = co_await core::run_blocking([&dir] {
        std::error_code error;
        fs::create_directories(dir, error);
        return error;
    });
    if (created) {
        // Every dump is still attempted: the directory may appear later.
        log.warn("无法创建 debug-dumps 目录, body dump 将逐条尝试", core::log::kv("e", created.message()),
                 core::log::kv("dir", dir.string()));
    }

    for (;;) {
        auto [ec, dump] = co_await channel->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (is_end_of_queue(ec)) break;
        // Other codes, such as a flush request, bring no dump to write.
        if (ec) continue;
        const auto path = dir / dump_file_name(dump);
        // Capturing by reference works because this coroutine stays suspended, with `path` and
        // `dump` in its frame, until the write is done.
        const auto written = co_await core::run_blocking([&path, &dump] { return write_file(path, dump.body); });
        if (written) {
            log.warn("写 debug dump 失败, 跳过该条", core::log::kv("e", written.message()),
                     core::log::kv("path", path.string()));
        }
    }
    channel->close();
}

BodyDumpWriter start_body_dump_writer(const boost::asio::any_io_executor& ex, fs::path dir) {
    auto channel = std::make_shared<BodyDumpChannel>(ex, body_dump_queue_capacity);
    // The writer gets a copy of the channel pointer; the original is moved into the sender only
    // afterwards.
    auto ended = core::spawn_background(ex, run_body_dump_writer(channel, std::move(dir)), log, "body dump writer");
    return BodyDumpWriter{BodyDumpSender{std::move(channel)}, std::move(ended)};
}

}  // namespace tessary::observability
