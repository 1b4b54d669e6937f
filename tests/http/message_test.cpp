/*
 * Checks from a table which strings may serve as header names: letters, digits and a fixed set of
 * punctuation are accepted, while empty names, separators, control characters and bytes beyond
 * ASCII are refused.
 */
#include "http/message.hpp"

#include <gtest/gtest.h>

namespace tessary::http {
namespace {

TEST(HeaderName, IsValidOnlyAsATokenOfRfc9110) {
    struct Case {
        std::string_view name;
        bool valid;
    };
    // The name with a NUL is given its length of 3, as a plain literal would end at the NUL and be
    // tested as the valid name "x".
    const Case cases[] = {
        {"x-api-key", true},
        {"Authorization", true},
        {"a!#$%&'*+-.^_`|~9", true},
        {"", false},
        {"x api", false},
        {"x:y", false},
        {"x\ty", false},
        {"x\r\ny", false},
        {std::string_view("x\0y", 3), false},
        {"x\x7f", false},
        // Visible ASCII that is still no token: delimiters of RFC 9110.
        {"(x)", false},
        {"x\"", false},
        {"x/y", false},
        {"x@y", false},
        {"x,y", false},
        {"x;y", false},
        {"x=y", false},
        {"{x}", false},
        {"[x]", false},
        {"x?", false},
        {"x\\y", false},
        {"\xc3\xa9", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_header_name(c.name), c.valid) << '"' << c.name << '"';
    }
}

}  // namespace
}  // namespace tessary::http
