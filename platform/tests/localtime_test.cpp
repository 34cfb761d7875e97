#include "plat/localtime.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(LocalTime, ConvertsInTheProcessTimeZone) {
    setenv("TZ", "UTC", 1);
    tzset();
    std::tm tm{};
    ASSERT_TRUE(plat::LocalTime(1785542399, &tm));  // 2026-07-31 23:59:59 UTC
    EXPECT_EQ(tm.tm_year, 126);
    EXPECT_EQ(tm.tm_mon, 6);
    EXPECT_EQ(tm.tm_mday, 31);
    EXPECT_EQ(tm.tm_hour, 23);
    EXPECT_EQ(tm.tm_min, 59);
    EXPECT_EQ(tm.tm_sec, 59);
}

TEST(LocalTime, NullRecordFails) { EXPECT_FALSE(plat::LocalTime(0, nullptr)); }

}  // namespace
