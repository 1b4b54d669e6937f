#include "core/json.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace tessary::core::json {
namespace {
namespace bj = boost::json;

struct OrderCase {
    const char* input;
    const char* sorted;
    const char* declared;
};

TEST(JsonWriter, KeyOrderSortedVersusDeclared) {
    const OrderCase cases[] = {
        {R"({"b":1,"a":{"d":[{"z":1,"y":2}],"c":null}})",
         R"({"a":{"c":null,"d":[{"y":2,"z":1}]},"b":1})",
         R"({"b":1,"a":{"d":[{"z":1,"y":2}],"c":null}})"},
        // Byte order: uppercase < '_' < lowercase < multi-byte UTF-8; a prefix first.
        {R"({"é":1,"ab":2,"a":3,"_":4,"B":5})",
         R"({"B":5,"_":4,"a":3,"ab":2,"é":1})",
         R"({"é":1,"ab":2,"a":3,"_":4,"B":5})"},
        {R"([{},[],"",true,false,null])", R"([{},[],"",true,false,null])",
         R"([{},[],"",true,false,null])"},
    };
    for (const auto& c : cases) {
        const auto v = parse(c.input);
        EXPECT_EQ(to_string(v), c.sorted) << c.input;
        EXPECT_EQ(record_to_string(v), c.declared) << c.input;
        std::string appended = "x";
        write(appended, v, KeyOrder::Sorted);
        EXPECT_EQ(appended, std::string("x") + c.sorted);
    }
}

TEST(JsonWriter, EscapesOnlyQuoteBackslashAndControlCharacters) {
    const struct {
        std::string raw;
        const char* written;
    } cases[] = {
        {"plain", R"("plain")"},
        {"q\"b\\s/", R"("q\"b\\s/")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
        {"\x1b[0m", R"("\u001b[0m")"},
        {"é 日本 😀", "\"é 日本 😀\""},
        {"end\n", R"("end\n")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_string(bj::value(c.raw)), c.written);
        // Keys take the same path.
        bj::object o;
        o[c.raw] = 1;
        EXPECT_EQ(to_string(o), std::string("{") + c.written + ":1}");
    }
}

// Long strings are scanned in blocks: a special byte is found at any offset
// within or across them, next to another, and bytes above 0x7f are never
// taken for one.
TEST(JsonWriter, EscapesASpecialByteAtAnyOffsetOfALongString) {
    const struct {
        char raw;
        const char* written;
    } specials[] = {{'"', R"(\")"}, {'\\', R"(\\)"}, {'\n', R"(\n)"}, {'\x01', R"(\u0001)"}, {'\x1f', R"(\u001f)"}};
    const std::string high = "\xc3\xa9";  // é: both bytes above 0x7f
    for (const auto& special : specials) {
        for (std::size_t offset = 0; offset < 40; ++offset) {
            SCOPED_TRACE(testing::Message() << "byte " << int(special.raw) << " at " << offset);
            std::string before(offset, 'a');
            std::string after;
            for (int i = 0; i < 12; ++i) after += high;
            EXPECT_EQ(to_string(bj::value(before + special.raw + after)),
                      "\"" + before + special.written + after + "\"");
            EXPECT_EQ(to_string(bj::value(before + special.raw + special.raw + after)),
                      "\"" + before + special.written + special.written + after + "\"");
        }
    }
}

TEST(JsonWriter, Numbers) {
    const struct {
        bj::value v;
        const char* written;
    } cases[] = {
        {0.7, "0.7"},
        {1.0, "1.0"},
        {-0.5, "-0.5"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {123.456, "123.456"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1e21, "1e21"},
        {1.5e300, "1.5e300"},
        {0.0001, "0.0001"},
        {1.5e-5, "0.000015"},
        {1e-6, "1e-6"},
        {1.25e-7, "1.25e-7"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {std::nan(""), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
        {std::int64_t{0}, "0"},
        {std::int64_t{-42}, "-42"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
        {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_string(c.v), c.written);
}

TEST(JsonWriter, DoublesRoundTrip) {
    std::mt19937_64 rng(7);
    int checked = 0;
    while (checked < 20000) {
        const std::uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        if (!std::isfinite(d)) continue;
        ++checked;
        const auto text = to_string(d);
        const auto back = parse(text);
        ASSERT_TRUE(back.is_double()) << text;
        ASSERT_EQ(back.get_double(), d) << text;
    }
}

TEST(JsonWriter, Pretty) {
    const auto v = parse(R"({"b":1,"a":{"x":[1,{"y":null}],"e":{},"f":[]},"s":"q\""})");
    EXPECT_EQ(to_pretty_string(v),
              "{\n"
              "  \"b\": 1,\n"
              "  \"a\": {\n"
              "    \"x\": [\n"
              "      1,\n"
              "      {\n"
              "        \"y\": null\n"
              "      }\n"
              "    ],\n"
              "    \"e\": {},\n"
              "    \"f\": []\n"
              "  },\n"
              "  \"s\": \"q\\\"\"\n"
              "}");
    EXPECT_EQ(to_pretty_string(bj::object{}), "{}");
    EXPECT_EQ(to_pretty_string(bj::value(2.5)), "2.5");
}

TEST(JsonWriter, SortKeysInPlace) {
    auto v = parse(R"({"z":{"b":1,"a":[{"d":1,"c":2}]},"m":true,"a":null})");
    sort_keys(v);
    EXPECT_EQ(record_to_string(v), R"({"a":null,"m":true,"z":{"a":[{"c":2,"d":1}],"b":1}})");
    // Lookups still work after the members were rebuilt.
    EXPECT_EQ(v.at("z").at("b"), 1);
    EXPECT_TRUE(v.at("m").as_bool());

    // Large enough for boost's hashed index.
    bj::object big;
    for (int i = 99; i >= 0; --i) big[std::to_string(i)] = i;
    bj::value bv = big;
    sort_keys(bv);
    EXPECT_EQ(record_to_string(bv), to_string(big));
    for (int i = 0; i < 100; ++i) EXPECT_EQ(bv.at(std::to_string(i)), i);
}

TEST(JsonParse, SyntaxErrorsNameThePosition) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"", "incomplete JSON at line 1 column 1"},
        {"  \n\t ", "incomplete JSON at line 2 column 3"},
        {R"({"a":1,})", "syntax error at line 1 column 8"},
        {"{\n  \"a\": tru\n}", "syntax error at line 2 column 8"},
        {R"({"a":1)", "incomplete JSON at line 1 column 7"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"[1]\n\n  ]", "trailing characters at line 3 column 3"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"\"\xff\"", "syntax error at line 1 column 2"},
        {"// c\n1", "syntax error at line 1 column 1"},
        // Past the double range: no value could stand for it.
        {R"({"a":1e400})", "number out of range at line 1 column 11"},
        {"[-1e400]", "number out of range at line 1 column 8"},
        {"1e99999999999999999999999", "number out of range at line 1 column 12"},
    };
    for (const auto& c : cases) {
        for (auto* fn : {&parse, &parse_record}) {
            try {
                fn(c.text, {});
                ADD_FAILURE() << "accepted: " << c.text;
            } catch (const SyntaxError& e) {
                EXPECT_STREQ(e.what(), c.message) << c.text;
            }
        }
    }
}

TEST(JsonParse, NumbersBelowTheDoubleRangeReadAsZero) {
    const auto v = parse("[1e-400,-1e-400,5e-324]");
    EXPECT_EQ(to_string(v), "[0.0,-0.0,5e-324]");
}

TEST(JsonParse, TrailingWhitespaceAndDeepNestingAccepted) {
    EXPECT_EQ(parse(" {\"a\":1} \r\n\t").at("a"), 1);
    const std::string deep = std::string(100, '[') + std::string(100, ']');
    EXPECT_NO_THROW(parse(deep));
    EXPECT_NO_THROW(parse_record(deep));
}

TEST(JsonParse, DuplicateMembers) {
    // Free-form: the last value wins.
    const auto v = parse(R"({"a":1,"b":{"c":1,"c":2},"a":3})");
    EXPECT_EQ(v.as_object().size(), 2u);
    EXPECT_EQ(v.at("a"), 3);
    EXPECT_EQ(v.at("b").at("c"), 2);

    const struct {
        const char* text;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {R"({"a":1,"a":1})", "duplicate field `a`"},
        {R"({"x":{"k":1,"y":2,"k":3}})", "duplicate field `k`"},
        {R"({"list":[{"id":1},{"id":2,"id":3}]})", "duplicate field `id`"},
        {R"({"\u0061":1,"a":2})", "duplicate field `a`"},
        {R"({"a":{"b":{}},"c":{"b":1},"b":0,"b":1})", "duplicate field `b`"},
        // The same key in sibling or nested objects is fine.
        {R"({"x":{"k":1},"y":{"k":2},"k":[{"k":1},{"k":2}]})", nullptr},
        {R"({"a":{"a":{"a":1}}})", nullptr},
        {R"({"a":1,"A":2,"a ":3})", nullptr},
    };
    // Long keys with escapes reach the handler in several pieces.
    const std::string long_key = std::string(6000, 'a') + "\\n" + std::string(6000, 'c');
    const std::string long_dup = "{\"" + long_key + "\":1,\"" + long_key + "\":2}";
    const std::string long_ok = "{\"" + long_key + "\":1,\"" + long_key + "d\":2}";
    try {
        parse_record(long_dup);
        ADD_FAILURE() << "accepted a long duplicate key";
    } catch (const RecordError& e) {
        EXPECT_EQ(e.what(), "duplicate field `" + std::string(6000, 'a') + "\n" +
                                std::string(6000, 'c') + "`");
    }
    EXPECT_EQ(parse_record(long_ok).as_object().size(), 2u);

    for (const auto& c : cases) {
        if (!c.error) {
            EXPECT_EQ(parse_record(c.text), parse(c.text)) << c.text;
            continue;
        }
        try {
            parse_record(c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const RecordError& e) {
            EXPECT_STREQ(e.what(), c.error) << c.text;
        }
    }
}

TEST(JsonParse, UsesCallerStorage) {
    const char* text = R"({"k":["a long string that is not stored inline",{"n":1.5}]})";
    for (auto* fn : {&parse, &parse_record}) {
        bj::monotonic_resource mr;
        bj::storage_ptr sp(&mr);
        const auto v = fn(text, sp);
        EXPECT_EQ(v.storage().get(), sp.get());
        EXPECT_EQ(v.at("k").at(0).storage().get(), sp.get());
        EXPECT_EQ(to_string(v), text);
    }
}

// Runs convert<T> for the named T; the result rendered compactly, or "error: <what>".
std::string convert_as(std::string_view type, const bj::value& v) {
    try {
        if (type == "bool") return convert<bool>(v, "k") ? "true" : "false";
        if (type == "string") return convert<std::string>(v, "k");
        if (type == "u16") return std::to_string(convert<std::uint16_t>(v, "k"));
        if (type == "u32") return std::to_string(convert<std::uint32_t>(v, "k"));
        if (type == "u64") return std::to_string(convert<std::uint64_t>(v, "k"));
        if (type == "i64") return std::to_string(convert<std::int64_t>(v, "k"));
        if (type == "f64") return to_string(convert<double>(v, "k"));
        if (type == "value") return to_string(convert<bj::value>(v, "k"));
        if (type == "object") return to_string(convert<bj::object>(v, "k"));
        if (type == "array") return to_string(convert<bj::array>(v, "k"));
    } catch (const RecordError& e) {
        return std::string("error: ") + e.what();
    }
    return "unknown type";
}

TEST(JsonRecord, Conversions) {
    const struct {
        const char* type;
        const char* json;
        const char* expected;
    } cases[] = {
        {"bool", "true", "true"},
        {"bool", "null", "error: k: invalid type: null, expected a boolean"},
        {"bool", "1", "error: k: invalid type: integer `1`, expected a boolean"},
        {"bool", "\"true\"", "error: k: invalid type: string \"true\", expected a boolean"},
        {"string", "\"a\\\"b\"", "a\"b"},
        {"string", "false", "error: k: invalid type: boolean `false`, expected a string"},
        {"string", "[1]", "error: k: invalid type: sequence, expected a string"},
        {"string", "{}", "error: k: invalid type: map, expected a string"},
        {"u16", "0", "0"},
        {"u16", "65535", "65535"},
        {"u16", "65536", "error: k: invalid value: integer `65536`, expected u16"},
        {"u16", "70000", "error: k: invalid value: integer `70000`, expected u16"},
        {"u16", "-1", "error: k: invalid value: integer `-1`, expected u16"},
        {"u16", "5.0", "error: k: invalid type: floating point `5.0`, expected u16"},
        {"u16", "1e2", "error: k: invalid type: floating point `100.0`, expected u16"},
        {"u16", "\"x\"", "error: k: invalid type: string \"x\", expected u16"},
        {"u16", "\"a\\\"b\\n\"", "error: k: invalid type: string \"a\\\"b\\n\", expected u16"},
        {"u32", "4294967295", "4294967295"},
        {"u32", "4294967296", "error: k: invalid value: integer `4294967296`, expected u32"},
        {"u64", "18446744073709551615", "18446744073709551615"},
        {"u64", "-9223372036854775808",
         "error: k: invalid value: integer `-9223372036854775808`, expected u64"},
        {"i64", "-9223372036854775808", "-9223372036854775808"},
        {"i64", "9223372036854775807", "9223372036854775807"},
        {"i64", "9223372036854775808",
         "error: k: invalid value: integer `9223372036854775808`, expected i64"},
        {"i64", "0.5", "error: k: invalid type: floating point `0.5`, expected i64"},
        {"f64", "5", "5.0"},
        {"f64", "18446744073709551615", "1.8446744073709552e19"},
        {"f64", "-0.25", "-0.25"},
        {"f64", "\"1\"", "error: k: invalid type: string \"1\", expected f64"},
        {"f64", "null", "error: k: invalid type: null, expected f64"},
        {"value", "{\"b\":null,\"a\":[1]}", "{\"a\":[1],\"b\":null}"},
        {"object", "{\"b\":1,\"a\":2}", "{\"a\":2,\"b\":1}"},
        {"object", "[]", "error: k: invalid type: sequence, expected a map"},
        {"array", "[1,\"x\"]", "[1,\"x\"]"},
        {"array", "{}", "error: k: invalid type: map, expected a sequence"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(convert_as(c.type, parse(c.json)), c.expected) << c.type << " " << c.json;
    }
}

TEST(JsonRecord, MemberAccess) {
    const auto doc = parse(R"({"port":8080,"name":null,"flag":true})");
    const Record r(doc);
    EXPECT_TRUE(r.has("port"));
    EXPECT_FALSE(r.has("missing"));
    EXPECT_EQ(r.get<std::uint16_t>("port"), 8080);
    EXPECT_EQ(r.get<std::uint16_t>("missing"), std::nullopt);
    EXPECT_EQ(r.get_nullable<std::string>("name"), std::nullopt);
    EXPECT_EQ(r.get_nullable<std::string>("missing"), std::nullopt);
    EXPECT_EQ(r.require<bool>("flag"), true);

    const auto message = [](auto&& fn) -> std::string {
        try {
            fn();
        } catch (const RecordError& e) {
            return e.what();
        }
        return "no error";
    };
    EXPECT_EQ(message([&] { r.get<std::string>("name"); }),
              "name: invalid type: null, expected a string");
    EXPECT_EQ(message([&] { r.get_nullable<std::string>("port"); }),
              "port: invalid type: integer `8080`, expected a string");
    EXPECT_EQ(message([&] { r.require<bool>("missing"); }), "missing field `missing`");

    const struct {
        const char* json;
        const char* error;
    } not_objects[] = {
        {"[]", "invalid type: sequence, expected a map"},
        {"\"x\"", "invalid type: string \"x\", expected a map"},
        {"null", "invalid type: null, expected a map"},
        {"3", "invalid type: integer `3`, expected a map"},
    };
    for (const auto& c : not_objects) {
        const auto v = parse(c.json);
        EXPECT_EQ(message([&] { Record{v}; }), c.error);
    }
}

}  // namespace
}  // namespace tessary::core::json
