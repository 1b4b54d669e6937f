#include "db/migrate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessary::db {
namespace {

struct SplitCase {
    const char* what;
    std::string script;
    std::vector<std::string> statements;
};

TEST(SplitStatements, SplitsOnlyAtStatementEnds) {
    const SplitCase cases[] = {
        {"plain", "CREATE TABLE a (x);\nCREATE TABLE b (y);\n", {"CREATE TABLE a (x)", "CREATE TABLE b (y)"}},
        {"trailing statement without ';'", "SELECT 1;SELECT 2", {"SELECT 1", "SELECT 2"}},
        {"empty statements dropped", " ;;\n\t; SELECT 1 ;  ;", {"SELECT 1"}},
        {"';' inside a string", "INSERT INTO t VALUES ('a;b');SELECT 1", {"INSERT INTO t VALUES ('a;b')", "SELECT 1"}},
        {"'' escape keeps the string open", "SELECT 'it''s; here';SELECT 2", {"SELECT 'it''s; here'", "SELECT 2"}},
        {"string ending in an escaped quote", "SELECT '''';SELECT 2", {"SELECT ''''", "SELECT 2"}},
        {"leading comment stays with its statement",
         "-- first; not a split\nCREATE TABLE a (x);",
         {"-- first; not a split\nCREATE TABLE a (x)"}},
        {"line comment ends at the newline", "SELECT 1 -- a\n;SELECT 2", {"SELECT 1 -- a", "SELECT 2"}},
        {"block comment with ';' and newlines",
         "/* one;\n two; */ SELECT 1; SELECT /* ; */ 2",
         {"/* one;\n two; */ SELECT 1", "SELECT /* ; */ 2"}},
        {"'/*/' does not close the comment", "SELECT 1 /*/ ; */;SELECT 2", {"SELECT 1 /*/ ; */", "SELECT 2"}},
        {"quote inside a comment is not a string", "-- don't\nSELECT 1;SELECT 2", {"-- don't\nSELECT 1", "SELECT 2"}},
        {"comment marks inside a string", "SELECT '--', '/*';SELECT 2", {"SELECT '--', '/*'", "SELECT 2"}},
        {"a lone '-' or '/' is ordinary", "SELECT 4-2/1;SELECT 2", {"SELECT 4-2/1", "SELECT 2"}},
        {"comment-only tail is kept", "SELECT 1;\n-- done\n", {"SELECT 1", "-- done"}},
        {"unicode whitespace trimmed", "\u00a0\u3000SELECT 1\u2028;\u2003", {"SELECT 1"}},
        {"non-space unicode kept", "SELECT '\u00e9';\u00e9", {"SELECT '\u00e9'", "\u00e9"}},
        {"unterminated string swallows the rest", "SELECT 'a;b", {"SELECT 'a;b"}},
        {"nothing", "", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(split_statements(c.script), c.statements) << c.what;
    }
}

}  // namespace
}  // namespace tessary::db
