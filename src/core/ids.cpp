#include "core/ids.hpp"

#include "core/text.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <stdexcept>

namespace tessary::core {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

void fill_random(unsigned char* out, std::size_t n) {
    if (RAND_bytes(out, static_cast<int>(n)) != 1) throw std::runtime_error("random source failed");
}

// Ids are drawn from a per-thread block of random bytes: the random source
// checks for a fork (a system call) on every draw, which would otherwise be
// paid several times per proxied request.
void fill_id_bytes(unsigned char* out, std::size_t n) {
    constexpr std::size_t block = 4096;
    thread_local std::array<unsigned char, block> pool{};
    thread_local std::size_t used = block;
    if (used + n > block) {
        fill_random(pool.data(), block);
        used = 0;
    }
    std::copy_n(pool.begin() + static_cast<std::ptrdiff_t>(used), n, out);
    used += n;  // each byte is handed out once
}

}  // namespace

std::string new_uuid() {
    std::array<unsigned char, 16> b{};
    fill_id_bytes(b.data(), b.size());
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    // Written into a fixed array and copied once: three ids per request.
    std::array<char, 36> text{};
    std::size_t at = 0;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text[at++] = '-';
        text[at++] = hex_digits[b[i] >> 4];
        text[at++] = hex_digits[b[i] & 0x0f];
    }
    return std::string(text.data(), text.size());
}

namespace {

bool is_hex(char c) { return hex_digit_value(c) >= 0; }

// The 32 digits of a UUID in any usual spelling, or why it is none.
std::string uuid_digits(std::string_view text) {
    std::string_view body = text;
    std::size_t offset = 0;
    if (body.starts_with("urn:uuid:")) {
        offset = 9;
    } else if (body.size() >= 2 && body.starts_with("{") && body.ends_with("}")) {
        offset = 1;
        body.remove_suffix(1);
    }
    body.remove_prefix(offset);
    const bool hyphenated = body.size() == 36;
    if (!hyphenated && body.size() != 32) {
        throw std::invalid_argument(
            fmt::format("invalid length: expected 32 hex digits or 36 characters, found {}", body.size()));
    }
    std::string digits;
    digits.reserve(32);
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        const bool group_end = hyphenated && (i == 8 || i == 13 || i == 18 || i == 23);
        if (group_end && c == '-') continue;
        if (group_end || !is_hex(c)) {
            const std::string_view expected = group_end ? "`-`" : "[0-9a-fA-F]";
            throw std::invalid_argument(
                fmt::format("invalid character: expected {}, found `{}` at {}", expected, c, i + offset + 1));
        }
        digits += static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    }
    return digits;
}

}  // namespace

std::string parse_uuid(std::string_view text) {
    const std::string digits = uuid_digits(text);
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
        out += digits[i];
    }
    return out;
}

bool is_uuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!is_hex(c)) {
            return false;
        }
    }
    return true;
}

bool same_secret(std::string_view presented, std::string_view expected) {
    return presented.size() == expected.size() &&
           CRYPTO_memcmp(presented.data(), expected.data(), presented.size()) == 0;
}

std::string random_hex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    fill_random(reinterpret_cast<unsigned char*>(raw.data()), bytes);
    std::string out;
    out.reserve(bytes * 2);
    for (unsigned char c : raw) {
        out += hex_digits[c >> 4];
        out += hex_digits[c & 0x0f];
    }
    return out;
}

std::int64_t now_unix_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t utc_day_start_ms(std::int64_t unix_ms) {
    constexpr std::int64_t day = 86'400'000;
    std::int64_t days = unix_ms / day;
    if (unix_ms % day < 0) --days;
    return days * day;
}

}  // namespace tessary::core
