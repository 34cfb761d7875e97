// The utilities under the names the download engine calls them by.
#include "VuqBase/Vuq_EngineUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "VuqBase/Vuq_SHA1.h"
#include "plat/paths.h"
#include "testsupport.h"

namespace {

std::string Hex(const unsigned char digest[20]) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 20; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

TEST(EngineUtil, Sha1DigestPadsShortRunsToTwentyBytes) {
    unsigned char digest[20];
    ASSERT_TRUE(Vuq::Util::Sha1Digest("abc", 3, digest));
    unsigned char padded[20] = {'a', 'b', 'c'};
    unsigned char expected[20];
    ASSERT_TRUE(Vuq::Sha1Hash(padded, 20, expected));
    EXPECT_EQ(Hex(digest), Hex(expected));
    // Twenty bytes and more hash as themselves (FIPS 180-1 test vector).
    const char* vector = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    ASSERT_TRUE(Vuq::Util::Sha1Digest(vector, static_cast<int>(std::strlen(vector)), digest));
    EXPECT_EQ(Hex(digest), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
}

TEST(EngineUtil, StrictConversions) {
    EXPECT_EQ(Vuq::Util::Utf8ToWide("h\xC3\xA9"), u"h\u00e9");
    EXPECT_EQ(Vuq::Util::Utf8ToWide("\xF0\x9F\x98\x80"), u"\U0001F600");
    for (const char* bad : {"\xC3", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC0\xAF", "ok\xFF"}) {
        EXPECT_TRUE(Vuq::Util::Utf8ToWide(bad).empty()) << bad;
    }
    EXPECT_EQ(Vuq::Util::WideToUtf8(u"h\u00e9"), "h\xC3\xA9");
    const char16_t lone[] = {u'a', 0xD800, u'b', 0};
    EXPECT_TRUE(Vuq::Util::WideToUtf8(lone).empty());
}

TEST(EngineUtil, CreateDirectoryPathSkipsTheDrive) {
    pelmora::test::ScopedStateRoot root;
    ASSERT_TRUE(Vuq::Util::CreateDirectoryPath("D:\\Games\\Tamvex\\save"));
    EXPECT_TRUE(std::filesystem::is_directory(plat::ResolvePath("D:\\Games\\Tamvex\\save")));
    EXPECT_TRUE(std::filesystem::is_directory(root.path() / "drives" / "d" / "Games" / "Tamvex" / "save"));
    ASSERT_TRUE(Vuq::Util::CreateDirectoryPath(u"C:\\wide\\path"));
    EXPECT_TRUE(std::filesystem::is_directory(plat::ResolvePath("C:\\wide\\path")));
    // A relative path is made beneath the current folder.
    auto relative = root.path() / "rel";
    std::filesystem::create_directories(relative);
    auto previous = std::filesystem::current_path();
    std::filesystem::current_path(relative);
    EXPECT_TRUE(Vuq::Util::CreateDirectoryPath("a\\b"));
    std::filesystem::current_path(previous);
    EXPECT_TRUE(std::filesystem::is_directory(relative / "a" / "b"));
    // A file in the way stops the walk.
    { std::ofstream(plat::ResolvePath("C:\\file")) << "x"; }
    EXPECT_FALSE(Vuq::Util::CreateDirectoryPath("C:\\file\\below"));
    EXPECT_FALSE(Vuq::Util::CreateDirectoryPath(static_cast<const char*>(nullptr)));
    EXPECT_FALSE(Vuq::Util::CreateDirectoryPath(""));
}

}  // namespace
