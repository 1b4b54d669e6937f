#include "core/base64.hpp"

#include <gtest/gtest.h>

namespace tessary::core {
namespace {

TEST(Base64, EncodesTheTestVectorsOfRfc4648) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        // Bytes that land on '+' and '/', and a NUL that must not end the input.
        {"\xfb\xff\xbf", "+/+/"},
        {std::string_view("a\0b", 3), "YQBi"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(base64_encode(bytes), text) << text;
    }
}

TEST(Base64Url, DecodesWithOrWithoutPaddingAndRejectsAnythingElse) {
    struct Case {
        std::string_view text;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"", ""},
        {"Zg", "f"},
        {"Zg==", "f"},
        {"Zm8", "fo"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"Zm9vYmFy", "foobar"},
        {"-_-_", "\xfb\xff\xbf"},
        {"YQBi", std::string("a\0b", 3)},
        {"eyJhbGciOiJIUzI1NiJ9", R"({"alg":"HS256"})"},
        // The standard alphabet's own characters are not URL-safe.
        {"+/+/", std::nullopt},
        // No blank or other byte outside the alphabet, whatever OpenSSL skips.
        {" Zm9", std::nullopt},
        {"Zm9\n", std::nullopt},
        {"Zm.v", std::nullopt},
        {"Zm\x80v", std::nullopt},
        {std::string_view("Zm\0v", 4), std::nullopt},
        // Padding only where it completes the last group.
        {"Zg=", std::nullopt},
        {"Zg===", std::nullopt},
        {"Zm8==", std::nullopt},
        {"Zm9v====", std::nullopt},
        {"Z=g=", std::nullopt},
        {"====", std::nullopt},
        // One character left over carries no whole byte.
        {"Zm9vY", std::nullopt},
        {"Z", std::nullopt},
        // Set bits after the last byte: a second spelling of "f" and of "fo".
        {"Zh", std::nullopt},
        {"Zm9", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64url_decode(c.text), c.expected) << '"' << c.text << '"';
    }
}

TEST(Base64Url, ReadsBackWhatTheEncoderWroteForEveryLength) {
    std::string bytes;
    for (int i = 0; i < 64; ++i) {
        auto text = base64_encode(bytes);
        for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
        const auto unpadded = text.substr(0, text.find('='));
        EXPECT_EQ(base64url_decode(text), bytes) << text;
        EXPECT_EQ(base64url_decode(unpadded), bytes) << unpadded;
        bytes += static_cast<char>(i * 37 + 200);
    }
}

}  // namespace
}  // namespace tessary::core
