#include "core/base64.hpp"

#include <openssl/evp.h>

#include <climits>
#include <stdexcept>

namespace tessary::core {
namespace {

// OpenSSL counts in int.
constexpr std::size_t max_block_input = INT_MAX / 4 * 3 - 3;

unsigned char* bytes_of(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::string base64_encode(std::string_view bytes) {
    if (bytes.size() > max_block_input) throw std::length_error("base64 input too large");
    // One more for the NUL that EVP_EncodeBlock writes.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(bytes_of(out), bytes_of(bytes), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
    std::size_t padding = 0;
    if (text.size() % 4 == 0) {
        while (padding < 2 && !text.empty() && text.back() == '=') {
            text.remove_suffix(1);
            ++padding;
        }
    }
    const std::size_t tail = text.size() % 4;
    if (tail == 1 || (padding > 0 && tail + padding != 4) || text.size() > max_block_input) return std::nullopt;

    // EVP_DecodeBlock skips leading blanks, drops some trailing characters and
    // reads '=' anywhere as zero bits, so every character is checked here.
    std::string standard;
    standard.reserve(text.size() + 3);
    for (const char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            standard += c;
        } else if (c == '-') {
            standard += '+';
        } else if (c == '_') {
            standard += '/';
        } else {
            return std::nullopt;
        }
    }
    const std::size_t filler = tail == 0 ? 0 : 4 - tail;
    standard.append(filler, '=');

    std::string out(standard.size() / 4 * 3, '\0');
    const int decoded = EVP_DecodeBlock(bytes_of(out), bytes_of(standard), static_cast<int>(standard.size()));
    if (decoded < 0 || static_cast<std::size_t>(decoded) != out.size()) return std::nullopt;
    // The filler decodes to bytes holding the last character's unused bits:
    // they must be zero, or two texts would mean the same bytes.
    for (std::size_t i = out.size() - filler; i < out.size(); ++i) {
        if (out[i] != '\0') return std::nullopt;
    }
    out.resize(out.size() - filler);
    return out;
}

}  // namespace tessary::core
