#include "core/text.hpp"

#include <gtest/gtest.h>

namespace tessary::core {
namespace {

TEST(Trim, RemovesSpaceTabCrAndLfAtBothEndsOnly) {
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    const Case cases[] = {
        {"", ""},
        {" \t\r\n", ""},
        {"a", "a"},
        {"  application/json\t", "application/json"},
        {"\tvalue\r\n", "value"},
        {"\r\nleading line end", "leading line end"},
        {"inner  \t space", "inner  \t space"},
        // Other control and non-ASCII blanks are content.
        {"\va\f", "\va\f"},
        {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim(c.text), c.expected) << '"' << c.text << '"';
    }
}

// The validator takes ASCII eight bytes at a time: a bad byte must be found
// wherever it falls against those steps, and a sequence may straddle them.
TEST(ValidUtf8, FindsABadByteAtEveryOffset) {
    const std::string ascii(40, 'a');
    EXPECT_TRUE(is_valid_utf8(ascii));
    for (std::size_t at = 0; at < 20; ++at) {
        for (std::string_view bad : {"\x80", "\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
            std::string text = ascii;
            text.insert(at, bad);
            EXPECT_FALSE(is_valid_utf8(text)) << "at " << at;
        }
        for (std::string_view good : {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"}) {
            std::string text = ascii;
            text.insert(at, good);
            EXPECT_TRUE(is_valid_utf8(text)) << "at " << at;
        }
    }
    std::string cut(15, 'a');
    cut += "\xe2\x82";  // a sequence cut off at the end
    EXPECT_FALSE(is_valid_utf8(cut));
}

}  // namespace
}  // namespace tessary::core
