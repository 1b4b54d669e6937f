// Serves a single-page application's built files from one directory, as the
// router's catch-all: GET and HEAD only, conditional and range requests,
// index.html for directories and for every path that names no file.
#pragma once

#include "http/router.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::http {

// Nothing outside `dist_dir` is ever served, whatever the request path says.
// A missing directory answers 404 until it exists.
Handler static_files(std::filesystem::path dist_dir);

namespace detail {

// The request path as a relative path inside the served directory: each
// segment percent-decoded once, empty segments dropped. None when a segment is
// ".", "..", holds '/', '\' or NUL once decoded, or has an invalid escape.
std::optional<std::filesystem::path> relative_request_path(std::string_view raw_path);

// Content type by file extension (without the dot, any case).
std::string_view mime_type(std::string_view extension);

struct RangeAnswer {
    enum Kind { Whole, Partial, Unsatisfiable } kind = Whole;
    std::uint64_t first = 0;  // inclusive, Partial only
    std::uint64_t last = 0;
};
// One Range header against a body of `size` bytes. Whole when there is
// nothing to honour: another unit, several ranges, or a malformed value.
RangeAnswer parse_range(std::string_view header, std::uint64_t size);

// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string format_http_date(std::chrono::sys_seconds time);
// IMF-fixdate only; the obsolete forms count as invalid.
std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view text);

}  // namespace detail
}  // namespace tessary::http
