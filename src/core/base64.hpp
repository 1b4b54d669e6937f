// Base64 through OpenSSL's block coder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessary::core {

// The standard alphabet with '=' padding, as HTTP Basic credentials carry it.
std::string base64_encode(std::string_view bytes);

// The URL-safe alphabet as JWT segments carry it. Padding may be left out; if
// present it must complete the last group. Anything else outside the
// alphabet, a length no encoder produces, or set bits past the last whole
// byte gives none.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace tessary::core
