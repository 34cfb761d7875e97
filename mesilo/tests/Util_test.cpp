// Text and time helpers, and the last error.
#include <gtest/gtest.h>

#include <string>

#include "OrbalHost.h"
#include "mesilo/mesilo.h"

namespace {

using mesilo::Util::GetBaseFileName;

TEST(Util, BaseFileName) {
    const char* mixed = "a/b\\c.txt";
    EXPECT_STREQ(GetBaseFileName(mixed), "c.txt");
    EXPECT_STREQ(GetBaseFileName("a\\b/c.txt"), "c.txt");
    const char* plain = "c.txt";
    EXPECT_EQ(GetBaseFileName(plain), plain);
    const char* folder = "dir/";
    EXPECT_EQ(GetBaseFileName(folder), folder + 4);
    EXPECT_EQ(GetBaseFileName(static_cast<const char*>(nullptr)), nullptr);
    EXPECT_EQ(std::u16string(GetBaseFileName(u"x\\y/z.cpp")), u"z.cpp");
    EXPECT_EQ(GetBaseFileName(static_cast<const char16_t*>(nullptr)), nullptr);
}

TEST(Util, SnprintfTruncatesAndMeasures) {
    char buffer[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(mesilo::Util::snprintf(buffer, 4, "%s", "0123456789"), 10);
    EXPECT_STREQ(buffer, "012");
    EXPECT_EQ(mesilo::Util::snprintf(nullptr, 0, "%d%s", 12345, "abcde"), 10);

    char16_t wide[4] = {u'x', u'x', u'x', u'x'};
    EXPECT_EQ(mesilo::Util::snwprintf(wide, 4, u"%s%d", u"01234", 56789), 10);
    EXPECT_EQ(std::u16string(wide), u"012");
    EXPECT_EQ(mesilo::Util::snwprintf(nullptr, 0, u"%ls", u"0123456789"), 10);
    EXPECT_EQ(mesilo::Util::snwprintf(wide, 4, u"%n", nullptr), -1);  // writes through arguments are refused
    EXPECT_EQ(std::u16string(wide), u"");
    char16_t out[64];
    mesilo::Util::snwprintf(out, 64, u"%5.2f|%-5d|%X|%hs|%lld|%S", 2.5, -3, 0xABu, "n\xc3\xa9", 1LL << 40, "s");
    EXPECT_EQ(std::u16string(out), u" 2.50|-3   |AB|n\u00e9|1099511627776|s");
}

TEST(Util, Localtime) {
    std::tm tm{};
    EXPECT_FALSE(mesilo::Util::Localtime(nullptr, nullptr));
    EXPECT_TRUE(mesilo::Util::Localtime(&tm, nullptr));
    const int64_t t = 86400 * 365;
    ASSERT_TRUE(mesilo::Util::Localtime(&tm, &t));
    EXPECT_TRUE(tm.tm_year == 70 || tm.tm_year == 71);
}

TEST(Util, LastErrorIsOrbalHostsCode) {
    mesilo::SetLastError(0x1234);
    EXPECT_EQ(OrbalHost::GetLastError(), 0x1234u);
    OrbalHost::SetLastError(0x03000001);
    EXPECT_EQ(mesilo::GetLastError(), 0x03000001u);
    // A successful export resets it.
    mesilo::Logger::GetLevel(mesilo::Logger::Instance("any"));
    EXPECT_EQ(mesilo::GetLastError(), 0u);
}

}  // namespace
