// The task that relays one upstream event stream to the client, measuring
// time to first byte and usage, and that finishes the attempt (row, event,
// dump) when the stream ends.
#pragma once

#include "http/body_stream.hpp"
#include "http/client.hpp"
#include "proxy/attempt.hpp"
#include "proxy/stream_opening.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>

namespace tessary::proxy {

// Turns one upstream event into the bytes the client gets, collecting usage.
using EventProcessor = std::function<std::string(std::string event, Usage& usage)>;

struct RelayContext {
    http::ClientBody upstream;
    http::BodyWriter client;
    Attempt attempt;
    EventProcessor process;
    StreamOpening opening;  // what was read before the client was answered
};

// Runs to completion on its own. Pass the context with std::move from a
// named variable (see README on coroutine arguments). A failure inside the
// relay is logged with the dispatch id; the client's stream still ends with
// an error event and the attempt's row is still written.
boost::asio::awaitable<void> sse_relay(RelayContext context);

// Starts the relay detached on `ex`.
void spawn_sse_relay(const boost::asio::any_io_executor& ex, RelayContext context);

}  // namespace tessary::proxy
