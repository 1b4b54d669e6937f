// Percent-encoding rules of the service, all on Boost.URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessary::http {

// RFC 3986 unreserved characters (ALPHA DIGIT - . _ ~) and '/' kept, every
// other byte as %XX in upper case: safe in a query value, where a slash needs
// no escape (identity providers compare redirect URIs written this way).
std::string percent_encode_component(std::string_view text);

// application/x-www-form-urlencoded: ALPHA DIGIT - . _ * kept, space as '+',
// every other byte as %XX in upper case; pairs joined by '&'.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

// One key or value of a form-encoded query: '+' is a space. None when an escape
// is not '%' and two hex digits.
std::optional<std::string> form_decode_component(std::string_view text);

// One path segment: '+' stays; an invalid escape is kept as written.
std::string percent_decode_segment(std::string_view segment);

}  // namespace tessary::http
