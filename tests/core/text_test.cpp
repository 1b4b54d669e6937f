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

}  // namespace
}  // namespace tessary::core
