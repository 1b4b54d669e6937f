// Identifiers, tokens and clocks shared by every module.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessary::core {

// A random (version 4) UUID as 36-character lowercase hyphenated text.
std::string new_uuid();

// A UUID in any usual spelling (hyphenated, 32 hex digits, braced, with a
// "urn:uuid:" prefix; either case) as 36-character lowercase hyphenated text.
// Throws std::invalid_argument saying what is wrong ("invalid length: ...",
// "invalid character: ...").
std::string parse_uuid(std::string_view text);

// True for 36-character hyphenated hexadecimal text (any case, any version).
bool is_uuid(std::string_view text);

// Byte-for-byte equality that takes the same time wherever the first
// difference is (token checks). Different lengths are unequal at once.
bool same_secret(std::string_view presented, std::string_view expected);

// `bytes` random bytes from the strong source, as lowercase hex.
std::string random_hex(std::size_t bytes);

// Wall clock, Unix epoch milliseconds (UTC).
std::int64_t now_unix_ms();

// The Unix ms of 00:00 UTC of the day holding `unix_ms` (floor, also before 1970).
std::int64_t utc_day_start_ms(std::int64_t unix_ms);

}  // namespace tessary::core
