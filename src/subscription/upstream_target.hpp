// Where a subscription's requests go and the headers that authenticate them:
// shared by the proxy's attempts, model discovery and the probe.
#pragma once

#include "http/message.hpp"
#include "subscription/record.hpp"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::subscription {

// base_url without its trailing slashes, then the path (a "/" is put between
// when the path lacks one; an empty path gives base + "/").
std::string join_upstream_url(std::string_view base_url, std::string_view messages_path);

// "Bearer <key>" or the key as is.
std::string auth_header_value(AuthHeaderFormat format, std::string_view key);

// What a request needs from the subscription, copied out under the record's
// read lock so no lock is held during I/O. Holds the API key in
// `auth_value`: never log or store it.
struct UpstreamTarget {
    std::string url{};
    std::string auth_name{};
    std::string auth_value{};
    std::map<std::string, std::string> required_headers{};
    std::vector<std::string> forward_headers{};
};

// `url` is the messages URL.
UpstreamTarget upstream_target(const Subscription& s);

// The auth header, then the required headers; a later one replaces an
// earlier one of the same name. Invalid names or values are skipped.
http::Headers subscription_headers(const UpstreamTarget& target);

// subscription_headers, then the client's forwarded headers, then
// content-type, with the same replacement and skipping. No other client
// header gets through.
http::Headers build_upstream_headers(const UpstreamTarget& target, const http::Headers& client_headers);

// The answer's bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace tessary::subscription
