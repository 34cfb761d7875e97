#include <gtest/gtest.h>

#include <cstring>

#include "plat/host.h"
#include "plat/random.h"

TEST(RandomTest, FillsTheBuffer) {
    unsigned char a[64] = {}, b[64] = {}, zero[64] = {};
    ASSERT_TRUE(plat::RandomBytes(a, sizeof(a)));
    ASSERT_TRUE(plat::RandomBytes(b, sizeof(b)));
    EXPECT_NE(std::memcmp(a, zero, sizeof(a)), 0);
    EXPECT_NE(std::memcmp(a, b, sizeof(a)), 0) << "two draws of 512 bits differ";
    EXPECT_TRUE(plat::RandomBytes(nullptr, 0));
    EXPECT_FALSE(plat::RandomBytes(nullptr, 4));
    EXPECT_EQ(plat::GetLastError(), plat::err::kInvalidParameter);
}
