#include "core/ids.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tessary::core {
namespace {

TEST(Ids, NewUuidsAreVersion4LowercaseAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const auto id = new_uuid();
        ASSERT_TRUE(is_uuid(id)) << id;
        EXPECT_EQ(id[14], '4') << id;
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(Ids, IsUuidTable) {
    for (const std::string good : {"00000000-0000-0000-0000-000000000000", "5AB5C0DE-0000-4000-8000-000000000001"}) {
        EXPECT_TRUE(is_uuid(good)) << good;
    }
    for (const std::string bad : {"", "not-a-uuid", "00000000000000000000000000000000",
                                  "00000000-0000-0000-0000-00000000000g", "00000000-0000-0000-0000-0000000000000",
                                  "00000000_0000-0000-0000-000000000000"}) {
        EXPECT_FALSE(is_uuid(bad)) << bad;
    }
}

TEST(Ids, RandomHexHasTwoDigitsPerByte) {
    const auto token = random_hex(16);
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(token, random_hex(16));
}

TEST(Ids, UtcDayStartFloorsAlsoBefore1970) {
    constexpr std::int64_t day = 86'400'000;
    struct Case {
        std::int64_t at;
        std::int64_t day_start;
    };
    for (const auto& c : std::vector<Case>{{0, 0},
                                           {day - 1, 0},
                                           {day, day},
                                           {1'746'088'387'123, 1'746'057'600'000},
                                           {-1, -day},
                                           {-day, -day},
                                           {-day - 1, -2 * day}}) {
        EXPECT_EQ(utc_day_start_ms(c.at), c.day_start) << c.at;
    }
}

}  // namespace
}  // namespace tessary::core
