// Query-string members beyond http::Query's typed getters: required members,
// closed sets of names and 32-bit numbers, refused with the same 400 answer.
#pragma once

#include "http/errors.hpp"
#include "http/extract.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tessary::web_api {

// The 400 rejection "Failed to deserialize query string: <what>".
[[noreturn]] void reject_query(std::string_view what);

// The value, or the 400 rejection "missing field `key`".
std::string_view required_member(const http::Query& query, std::string_view key);

// An unsigned 32-bit decimal number, or the 400 rejection.
std::optional<std::uint32_t> get_u32(const http::Query& query, std::string_view key);

// "`a`, `b`, `c`" for the rejection of an unknown name.
template <class E, std::size_t N>
std::string expected_names(const std::array<std::pair<std::string_view, E>, N>& names) {
    std::string out;
    for (const auto& [name, value] : names) out += (out.empty() ? "`" : ", `") + std::string(name) + "`";
    return out;
}

// The value named by `text` among `names`, or the 400 rejection listing them.
template <class E, std::size_t N>
E name_to_value(std::string_view key, std::string_view text, const std::array<std::pair<std::string_view, E>, N>& names) {
    for (const auto& [name, value] : names) {
        if (name == text) return value;
    }
    reject_query(std::string(key) + ": unknown variant `" + std::string(text) + "`, expected one of " +
                 expected_names(names));
}

template <class E, std::size_t N>
std::optional<E> get_named(const http::Query& query, std::string_view key,
                           const std::array<std::pair<std::string_view, E>, N>& names) {
    const auto text = query.get(key);
    if (!text) return std::nullopt;
    return name_to_value(key, *text, names);
}

template <class E, std::size_t N>
E require_named(const http::Query& query, std::string_view key,
                const std::array<std::pair<std::string_view, E>, N>& names) {
    return name_to_value(key, required_member(query, key), names);
}

}  // namespace tessary::web_api
