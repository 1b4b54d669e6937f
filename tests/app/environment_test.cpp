/*
 * Checks how start-up settings are resolved from environment variables, using maps in place of the
 * process environment. The resolvers treat bad input differently: a bad port or address falls back
 * to another value, while a malformed fixed token throws.
 */
#include "app/environment.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessary::app {
namespace {

// PORT is tried first, then TESSARY_PORT, then 8080. A value that is not a port counts as missing,
// so PORT=abc with TESSARY_PORT=9000 gives 9000.
TEST(ListenPort, FallsThroughInvalidValues) {
    struct Case {
        std::map<std::string, std::string> env;
        std::uint16_t port;
    };
    // One leading plus and any leading zeros are accepted, but a space, a minus or an empty text
    // is not. The range is 0 to 65535: 0 is returned as given, while 65536 falls through.
    const std::vector<Case> cases = {
        {{}, 8080},
        {{{"PORT", "9001"}}, 9001},
        {{{"PORT", "abc"}, {"TESSARY_PORT", "9000"}}, 9000},
        {{{"PORT", "70000"}}, 8080},
        {{{"PORT", "+8081"}}, 8081},
        {{{"PORT", "-1"}, {"TESSARY_PORT", "9002"}}, 9002},
        {{{"PORT", "+"}}, 8080},
        {{{"PORT", ""}, {"TESSARY_PORT", "9003"}}, 9003},
        {{{"PORT", " 80"}}, 8080},
        {{{"PORT", "0"}}, 0},
        {{{"PORT", "65535"}}, 65535},
        {{{"PORT", "65536"}, {"TESSARY_PORT", "x"}}, 8080},
        {{{"PORT", "000000000000000080"}}, 80},
        {{{"TESSARY_PORT", "1+2"}}, 8080},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolve_listen_port(Environment::from_map(c.env)), c.port)
            << (c.env.contains("PORT") ? c.env.at("PORT") : "-");
    }
}

TEST(ListenAddress, IsAnIpLiteralOrAllInterfaces) {
    struct Case {
        std::optional<std::string> host;
        std::string address;
    };
    // Host names are not looked up, so even localhost gives 0.0.0.0. An address with a zone suffix
    // or a leading space is no literal either.
    const std::vector<Case> cases = {
        {std::nullopt, "0.0.0.0"}, {"127.0.0.1", "127.0.0.1"},  {"::1", "::1"},
        {"localhost", "0.0.0.0"},  {"example.com", "0.0.0.0"}, {"", "0.0.0.0"},
        {"10.0.0.300", "0.0.0.0"}, {" 127.0.0.1", "0.0.0.0"},  {"fe80::1%lo", "0.0.0.0"},
    };
    for (const auto& c : cases) {
        // Without a host the variable stays unset, which keeps that case apart from the one that
        // sets it to an empty text.
        std::map<std::string, std::string> env;
        if (c.host) env["TESSARY_HOST"] = *c.host;
        EXPECT_EQ(resolve_listen_address(Environment::from_map(env)).to_string(), c.address) << c.host.value_or("-");
    }
}

// Unset and empty both mean no fixed token; any other text must fit the format or the call throws.
TEST(FixedProxyToken, MustBe32LowercaseHexDigits) {
    const auto token = [](std::optional<std::string> value) {
        std::map<std::string, std::string> env;
        if (value) env["TESSARY_PROXY_TOKEN"] = *value;
        return resolve_fixed_proxy_token(Environment::from_map(env));
    };
    EXPECT_EQ(token(std::nullopt), std::nullopt);
    EXPECT_EQ(token(""), std::nullopt);
    EXPECT_EQ(token("0123456789abcdef0123456789abcdef"), "0123456789abcdef0123456789abcdef");
    // The bad values cover upper-case digits, 16 digits, ordinary text, 33 digits, and 32
    // characters with one g among them.
    for (const std::string bad : {"0123456789ABCDEF0123456789abcdef", "0123456789abcdef", "changeme",
                                  "0123456789abcdef0123456789abcdef0", "0123456789abcdeg0123456789abcdef"}) {
        EXPECT_THROW(token(bad), std::runtime_error) << bad;
    }
}

TEST(OutboundProxy, ReadsTheUsualVariablesUpperCaseFirst) {
    struct Case {
        std::map<std::string, std::string> env;
        http::ProxySettings expected;
    };
    // An empty upper-case variable gives way to the lower-case one. HTTP_PROXY is the exception to
    // upper case first: it is ignored, and http_proxy alone sets the http member.
    const Case cases[] = {
        {{}, {}},
        {{{"HTTPS_PROXY", "http://a:1"}, {"https_proxy", "http://b:1"}}, {.https = "http://a:1"}},
        {{{"https_proxy", "http://b:1"}, {"HTTPS_PROXY", ""}}, {.https = "http://b:1"}},
        {{{"HTTP_PROXY", "http://ignored:1"}, {"http_proxy", "http://c:1"}}, {.http = "http://c:1"}},
        {{{"all_proxy", "socks5://d:1"}, {"NO_PROXY", "localhost,.corp"}, {"no_proxy", "x"}},
         {.all = "socks5://d:1", .no_proxy = "localhost,.corp"}},
    };
    // The members are compared one by one, so a failure names the setting that differs.
    for (const auto& c : cases) {
        const auto got = resolve_outbound_proxy(Environment::from_map(c.env));
        EXPECT_EQ(got.https, c.expected.https);
        EXPECT_EQ(got.http, c.expected.http);
        EXPECT_EQ(got.all, c.expected.all);
        EXPECT_EQ(got.no_proxy, c.expected.no_proxy);
    }
}

}  // namespace
}  // namespace tessary::app
