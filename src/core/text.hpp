// Small text helpers shared by the parsers.
#pragma once

#include <functional>
#include <string_view>

namespace tessary::core {

// Without leading and trailing ASCII space, horizontal tab, CR and LF: header
// whitespace plus the line ending a raw header line still carries.
std::string_view trim(std::string_view text);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Transparent hash: lets string-keyed unordered maps be searched with a
// string_view without building a std::string per lookup.
struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// 0..15 for a hexadecimal digit, -1 otherwise.
constexpr int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace tessary::core
