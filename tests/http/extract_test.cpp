/*
 * Checks the parsing of query strings into ordered key and value pairs, and the rejection with
 * status 400 and its exact message when an escape or the decoded text is invalid.
 */
#include "http/errors.hpp"
#include "http/extract.hpp"

#include <gtest/gtest.h>

namespace tessary::http {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(QueryParse, DecodesEachKeyAndValueAsAForm) {
    // Splitting comes before decoding, so "k%3D" yields the key "k=". Only the first = separates,
    // empty pieces between & are skipped, and repeated keys stay in order.
    const std::pair<std::string_view, Pairs> cases[] = {
        {"", {}},
        {"a=1&b=x+y%2B", {{"a", "1"}, {"b", "x y+"}}},
        {"&&flag&=v&k=", {{"flag", ""}, {"", "v"}, {"k", ""}}},
        {"a=1=2", {{"a", "1=2"}}},
        {"q=%e4%bd%a0&q=2", {{"q", "\xe4\xbd\xa0"}, {"q", "2"}}},
        {"k%3D=v%26", {{"k=", "v&"}}},
    };
    for (const auto& [raw, pairs] : cases) {
        EXPECT_EQ(Query::parse(raw).pairs(), pairs) << raw;
    }
}

TEST(QueryParse, RefusesBrokenEscapesAndInvalidUtf8With400) {
    // "%ff" and "%c0%af" are well-formed escapes whose bytes are not UTF-8, the latter being an
    // overlong form of the slash, so they get the second reason.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"name=%zz", "invalid percent-encoding"},
        {"name=50%", "invalid percent-encoding"},
        {"%4=x", "invalid percent-encoding"},
        {"ok=1&bad=%g0", "invalid percent-encoding"},
        {"name=%ff", "invalid UTF-8"},
        {"%c0%af=x", "invalid UTF-8"},
    };
    for (const auto& [raw, reason] : cases) {
        try {
            Query::parse(raw);
            // Reached only when the parse did not throw; without it, an accepted query would pass
            // unnoticed.
            ADD_FAILURE() << raw << " was accepted";
        } catch (const Rejection& e) {
            EXPECT_EQ(e.status(), 400u) << raw;
            EXPECT_EQ(e.what(), "Failed to deserialize query string: " + std::string(reason)) << raw;
        }
    }
}

}  // namespace
}  // namespace tessary::http
