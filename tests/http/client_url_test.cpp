/*
 * Checks how client URLs are split, cached and matched against a no_proxy list. Cached answers are
 * compared with a fresh parse of the same URL, so the parser serves as the reference and the cache
 * may change only the cost, not the result. Refused URLs and the exemption rules are checked from
 * tables.
 */
#include "http/client_url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessary::http {
namespace {

// Compares the parts field by field and adds the URL to each failure, since the callers run it in
// a loop.
void expect_same(const ClientUrl& got, const ClientUrl& want, const std::string& url) {
    EXPECT_EQ(got.origin, want.origin) << url;
    EXPECT_EQ(got.target, want.target) << url;
    EXPECT_EQ(got.host_header, want.host_header) << url;
    EXPECT_EQ(got.absolute, want.absolute) << url;
}

// More URLs than the cache keeps, asked twice: every answer is that URL's own,
// whether it comes from the cache or from a fresh parse after eviction.
TEST(CachedClientUrl, AnswersEachUrlWithItsOwnParts) {
    // Eighty URLs in two families that differ only in the port or in the host's number, so a cache
    // that compared too little of the URL would return another entry's parts.
    std::vector<std::string> urls;
    for (int i = 0; i < 40; ++i) {
        urls.push_back("http://127.0.0.1:" + std::to_string(18000 + i) + "/v1/messages");
        urls.push_back("https://api" + std::to_string(i) + ".example/v1/messages?beta=true");
    }
    for (int round = 0; round < 2; ++round) {
        for (const auto& url : urls) {
            const auto cached = cached_client_url(url);
            const auto parsed = parse_client_url(url);
            ASSERT_TRUE(cached && parsed) << url;
            expect_same(*cached, *parsed, url);
        }
    }
    // A URL that is a prefix of a cached one is not taken for it.
    const auto shorter = cached_client_url("http://127.0.0.1:18000/v1/message");
    ASSERT_TRUE(shorter);
    EXPECT_EQ(shorter->target, "/v1/message");
}

TEST(CachedClientUrl, RefusesWhatTheParseRefusesEveryTime) {
    for (const char* url : {"not a url", "ftp://example/", "http:///path", "http://host:0/"}) {
        // Asked twice on purpose: the second call would reveal a failed parse that had been stored
        // as an answer.
        EXPECT_FALSE(cached_client_url(url)) << url;
        EXPECT_FALSE(cached_client_url(url)) << url;
    }
}

TEST(ExemptFromProxy, MatchesNamesDomainsAndAddresses) {
    struct Case {
        std::string_view no_proxy;
        std::string_view host;
        bool exempt;
    };
    // A name covers itself and its subdomains, but only at a dot, so "badexample.com" is not
    // covered by "example.com". Addresses have to match in full, case and spaces around entries
    // are ignored, and an IPv6 entry may have brackets.
    const Case cases[] = {
        {"", "example.com", false},
        {" ", "example.com", false},
        {"*", "example.com", true},
        {"example.com", "example.com", true},
        {"example.com", "api.example.com", true},
        {".example.com", "api.example.com", true},
        {"example.com", "badexample.com", false},
        {"localhost, 127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.10", false},
        {"[::1]", "::1", true},
        {"other.org,EXAMPLE.com", "Api.Example.Com", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_exempt_from_proxy(c.no_proxy, c.host), c.exempt) << '"' << c.no_proxy << "\" " << c.host;
    }
}

}  // namespace
}  // namespace tessary::http
