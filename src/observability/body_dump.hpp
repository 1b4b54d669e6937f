// Body dumps for debugging an upstream's dialect: while debug mode is on the
// proxy path submits the client's body (re-serialized), the bodies it sends and
// the answers it receives (raw text when kept); one writer task
// stores each as a file in the dump directory. Files are never rotated.
#pragma once

#include "core/background.hpp"
#include "observability/queue.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace tessary::observability {

enum class DumpKind { ClientRequest, UpstreamRequest, UpstreamResponse };

// "client_request", "upstream_request", "upstream_response".
std::string_view to_string(DumpKind kind);

struct BodyDump {
    std::string body;  // written as is
    std::chrono::system_clock::time_point time{};  // named in the process's local time
    std::string id;  // attempt id
    DumpKind kind = DumpKind::ClientRequest;
};

// "<local %Y-%m-%d_%H-%M-%S-millis>_<id>_<kind>.txt"
std::string dump_file_name(const BodyDump& dump);

inline constexpr std::size_t body_dump_queue_capacity = 256;

using BodyDumpChannel = Queue<BodyDump>;
// The producers' end (`body_dump_tx`); a full or closed queue drops the dump.
using BodyDumpSender = Sender<BodyDump>;

// Creates the queue and starts its single writer on `ex`, storing into `dir`
// (data directory / "debug-dumps").
struct BodyDumpWriter {
    BodyDumpSender sender;
    std::shared_ptr<const core::TaskEnd> ended;  // after sender.close(), once all is written
};
BodyDumpWriter start_body_dump_writer(const boost::asio::any_io_executor& ex, std::filesystem::path dir);

// The writer itself, for callers that want to know when it has ended.
boost::asio::awaitable<void> run_body_dump_writer(std::shared_ptr<BodyDumpChannel> channel, std::filesystem::path dir);

}  // namespace tessary::observability
