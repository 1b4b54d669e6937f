/*
 * Checks the percent and form codecs, each against a table of inputs and exact results. The two
 * encoders differ in which characters they leave alone, and the two decoders in how they treat a
 * plus sign and a broken escape: the form decoder refuses the whole text, the segment decoder
 * keeps the broken part as written.
 */
#include "http/percent.hpp"

#include <gtest/gtest.h>

namespace tessary::http {
namespace {

TEST(PercentEncodeComponent, KeepsOnlyUnreservedCharactersAndSlash) {
    // Escapes use upper-case hex and work on bytes, so é becomes two of them. A + is escaped, and
    // a space becomes %20 and not +.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b", "a%20b"},
        {"a+b", "a%2Bb"},
        {"https://x.test/cb?a=1&b=2#f", "https%3A//x.test/cb%3Fa%3D1%26b%3D2%23f"},
        {"!*'()[]@$,;%", "%21%2A%27%28%29%5B%5D%40%24%2C%3B%25"},
        {"\xc3\xa9", "%C3%A9"},
        {std::string_view("\0\x7f\xff", 3), "%00%7F%FF"},
    };
    for (const auto& [text, encoded] : cases) {
        EXPECT_EQ(percent_encode_component(text), encoded) << text;
    }
}

TEST(FormEncode, WritesPairsAsHtmlFormsDo) {
    using Fields = std::vector<std::pair<std::string, std::string>>;
    // Here * stays as it is and ~ is escaped, the reverse of the component encoder above, and the
    // slash is escaped too. Empty names and values keep their = sign.
    const std::pair<Fields, std::string_view> cases[] = {
        {{}, ""},
        {{{"a", "1"}, {"b c", "x~y"}}, "a=1&b+c=x%7Ey"},
        {{{"k", ""}, {"", "v"}}, "k=&=v"},
        {{{"AZaz09-._*", "a+b&c=d/\xc3\xa9%"}}, "AZaz09-._*=a%2Bb%26c%3Dd%2F%C3%A9%25"},
        {{{"redirect_uri", "http://127.0.0.1:1455/auth/callback"}},
         "redirect_uri=http%3A%2F%2F127.0.0.1%3A1455%2Fauth%2Fcallback"},
    };
    for (const auto& [fields, encoded] : cases) {
        EXPECT_EQ(form_encode(fields), encoded) << encoded;
    }
}

TEST(FormDecodeComponent, ReadsPlusAsSpaceAndRefusesBrokenEscapes) {
    // Hex digits of either case are accepted. One broken escape voids the whole text, so a caller
    // never gets a partly decoded value.
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        {"", ""},
        {"a+b%21", "a b!"},
        {"%2B%2b", "++"},
        {"%e4%BD%a0", "\xe4\xbd\xa0"},
        {"%00", std::string(1, '\0')},
        {"100%", std::nullopt},
        {"%4", std::nullopt},
        {"%zz", std::nullopt},
        {"a%g1", std::nullopt},
    };
    for (const auto& [text, decoded] : cases) {
        EXPECT_EQ(form_decode_component(text), decoded) << text;
    }
}

TEST(PercentDecodeSegment, KeepsPlusAndInvalidEscapesAsWritten) {
    // The result is not decoded a second time: in "%2%41" the first % starts no valid escape and
    // stays, 2 is copied and %41 becomes A, which leaves "%2A" as the answer. Likewise "%25zz"
    // ends as "%zz".
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"a%20b%2Fc", "a b/c"},
        {"a+b", "a+b"},
        {"%e4%bd%a0", "\xe4\xbd\xa0"},
        {"a%2", "a%2"},
        {"%zz%41", "%zzA"},
        {"%2%41", "%2A"},
        {"%%41", "%A"},
        {"50%", "50%"},
        {"%25zz", "%zz"},
    };
    for (const auto& [segment, decoded] : cases) {
        EXPECT_EQ(percent_decode_segment(segment), decoded) << segment;
    }
}

}  // namespace
}  // namespace tessary::http
