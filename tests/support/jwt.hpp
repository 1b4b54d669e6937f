// Unsigned JWTs for tests of the ChatGPT sign-in: only the payload matters.
#pragma once

#include "core/base64.hpp"

#include <string>
#include <string_view>

namespace tessary::testing {

inline std::string base64url(std::string_view bytes) {
    auto text = core::base64_encode(bytes);
    for (auto& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

// "<header>.<payload>.sig" with the payload JSON as given.
inline std::string jwt(std::string_view payload_json) {
    return "eyJhbGciOiJub25lIn0." + base64url(payload_json) + ".sig";
}

}  // namespace tessary::testing
