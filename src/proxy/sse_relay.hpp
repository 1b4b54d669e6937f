// The task that relays one upstream event stream to the client, measuring
// time to first byte and usage, and that writes the attempt's row, event
// and (in debug mode) body dump when the stream ends.
#pragma once

#include "http/body_stream.hpp"
#include "http/client.hpp"
#include "observability/body_dump.hpp"
#include "observability/events.hpp"
#include "observability/request_log.hpp"
#include "subscription/state_machine.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace tessary::proxy {

struct RelayContext {
    http::ClientBody upstream;
    http::BodyWriter client;
    std::string attempt_id;
    subscription::SubscriptionPtr subscription;
    std::string subscription_id;
    std::string virtual_model;  // "model-opus", …
    std::string provider_id;
    std::string endpoint_id;
    std::string display_name;
    std::string real_model;
    std::optional<std::string> rewrite_name;  // none with pass-through
    std::chrono::steady_clock::time_point started;  // the dispatch's start
    std::uint32_t retry_count = 0;
    observability::RequestLogSender request_log;
    observability::EventSender events;
    std::optional<observability::BodyDumpSender> body_dump;  // only in debug mode
    subscription::HealthContext health;
};

// Runs to completion on its own. Pass the context with std::move from a
// named variable (see README on coroutine arguments).
boost::asio::awaitable<void> sse_relay(RelayContext context);

}  // namespace tessary::proxy
