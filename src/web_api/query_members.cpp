/*
 * Reads query members and turns bad ones into 400 rejections by throwing, so callers need no error
 * path of their own.
 */
#include "web_api/query_members.hpp"

#include <limits>

namespace tessary::web_api {

void reject_query(std::string_view what) {
    throw http::Rejection(http::status::bad_request, "Failed to deserialize query string: " + std::string(what));
}

std::string_view required_member(const http::Query& query, std::string_view key) {
    const auto value = query.get(key);
    if (!value) reject_query("missing field `" + std::string(key) + "`");
    return *value;
}

std::optional<std::uint32_t> get_u32(const http::Query& query, std::string_view key) {
    const auto value = query.get_uint(key);
    if (!value) return std::nullopt;
    // 4294967295 passes and 4294967296 is refused; without this test the cast would wrap the
    // latter to 0.
    if (*value > std::numeric_limits<std::uint32_t>::max()) {
        reject_query(std::string(key) + ": invalid value `" + std::to_string(*value) + "`, expected an unsigned 32-bit integer");
    }
    return static_cast<std::uint32_t>(*value);
}

}  // namespace tessary::web_api
