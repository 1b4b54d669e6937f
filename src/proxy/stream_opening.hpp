// The opening of an upstream event stream, read before the client is
// answered: an upstream that is overloaded often answers 200 and then an
// `error` event before any content, which another subscription could have
// served. `message_start` and `ping` wait until the first other event.
#pragma once

#include "http/client.hpp"
#include "proxy/attempt.hpp"
#include "proxy/sse.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tessary::proxy {

struct StreamOpening {
    std::vector<std::string> events;  // the held events, then the first other one, as received
    EventSplitter splitter;           // bytes read beyond them
    std::optional<Clock::time_point> first_byte;
    std::string copy;  // every byte read (debug mode only)
    // The first other event was an `error`: nothing may reach the client.
    std::optional<StreamError> error;
    // The stream broke off before any other event.
    std::optional<http::ClientError> broken;
};

// Reads until the first event that is neither `message_start` nor `ping`,
// or the stream's end.
boost::asio::awaitable<StreamOpening> read_stream_opening(http::ClientBody& body, bool keep_copy);

// The health report of an error in the opening: an overload counts as a 529
// answer, anything else as a 500.
subscription::SubscriptionEvent opening_error_health(const StreamError& error);

}  // namespace tessary::proxy
