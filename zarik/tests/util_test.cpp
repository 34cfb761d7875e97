#include "VuqBase/Vuq_Error.h"
#include "VuqBase/Vuq_Util.h"
#include "VuqBase/Vuq_Utf.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "plat/paths.h"
#include "testsupport.h"

TEST(Util, IsIPv4AddressTable) {
    struct Case {
        const char* text;
        bool address;
    } cases[] = {
        {"192.168.0.1", true}, {"010.1.1.1", true}, {"0.0.0.0", true}, {"255.255.255.255", true},
        {"1.2.3", false}, {"1.2.3.4.5", false}, {"1..3.4", false}, {"256.1.1.1", false},
        {"1.2.3.256", false}, {"1.2.3.", false}, {".1.2.3", false}, {"111.111.111.1111", false},
        {"1.2.3.4 ", false}, {"1.2.-3.4", false}, {"", false}, {"00000000000.1.1", false},
    };
    for (const Case& c : cases) EXPECT_EQ(Vuq::Util::IsIPv4Address(c.text), c.address) << c.text;
    EXPECT_FALSE(Vuq::Util::IsIPv4Address(nullptr));
}

TEST(Util, IsPrivateIPv4AddressTable) {
    struct Case {
        const char* text;
        bool isPrivate;
    } cases[] = {
        {"172.15.0.1", false}, {"172.16.0.1", true}, {"172.31.255.255", true}, {"172.32.0.1", false},
        {"192.168.1.1", true}, {"10.0.0.1", true}, {"100.0.0.1", false}, {"192.169.0.1", false}, {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(Vuq::Util::IsPrivateIPv4Address(c.text), c.isPrivate) << c.text;
}

TEST(Util, GetTokenTable) {
    struct Case {
        const char* text;
        const char* delimiters;
        int index;
        const char* token;
    } cases[] = {
        {"a,,b", ",", 0, "a"}, {"a,,b", ",", 1, ""}, {"a,,b", ",", 2, "b"}, {"a,,b", ",", 3, ""},
        {"a.b", ";.", 1, "b"}, {",a", ",", 0, ""}, {",a", ",", 1, "a"}, {"abc", "", 0, "abc"},
        {"abc", "", 1, ""}, {"", ",", 0, ""}, {"a,b,", ",", 2, ""}, {"1.2.3.4", ".", 3, "4"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Vuq::Util::GetToken(c.text, c.delimiters, c.index), c.token) << c.text << " #" << c.index;
    }
    EXPECT_EQ(Vuq::Util::GetToken(nullptr, ",", 0), "");
}

TEST(Util, FormatStringReportsOverflow) {
    char buffer[8];
    EXPECT_EQ(Vuq::Util::FormatString(buffer, sizeof(buffer), "%d-%s", 12, "ab"), 5);
    EXPECT_STREQ(buffer, "12-ab");
    EXPECT_EQ(Vuq::Util::FormatString(buffer, sizeof(buffer), "%s", "12345678"), -1);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(Vuq::Util::FormatString(buffer, sizeof(buffer), "%s", "1234567"), 7);
}

TEST(Util, RChrFindsTheLastOccurrence) {
    char text[] = "a/b/c";
    EXPECT_EQ(Vuq::Util::StrRChr(text, '/'), text + 3);
    EXPECT_EQ(Vuq::Util::StrRChr(text, 'x'), nullptr);
    char16_t wide[] = u"a\\b\\c";
    EXPECT_EQ(Vuq::Util::WcsRChr(wide, u'\\'), wide + 3);
    EXPECT_EQ(Vuq::Util::WcsRChr(wide, u'x'), nullptr);
}

TEST(Util, ModuleFileDirIsTheProgramFolder) {
    EXPECT_EQ(Vuq::Util::GetModuleFileDirA(), pelmora::test::ProgramDir().string());
    EXPECT_EQ(Vuq::Util::GetModuleFileDir().size(), Vuq::Util::GetModuleFileDirA().size());
}

TEST(Util, CreateDirectoryTreeCreatesEveryLevel) {
    pelmora::test::TempDir dir;
    std::string deep = (dir.path() / "a" / "b" / "c").string();
    EXPECT_TRUE(Vuq::Util::CreateDirectoryTree(deep.c_str()));
    EXPECT_TRUE(std::filesystem::is_directory(deep));
    EXPECT_TRUE(Vuq::Util::CreateDirectoryTree((deep + "/").c_str()));  // exists already
    std::u16string wide = Vuq::Utf8ToWide((dir.path().string() + "\\w\\x").c_str());
    EXPECT_TRUE(Vuq::Util::CreateDirectoryTree(wide.c_str()));
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "w" / "x"));
}

// ---- per-thread error state ----

TEST(ErrorState, FreshThreadHasNoErrorBeforeAndAfterInitialize) {
    std::thread([] {
        EXPECT_EQ(Vuq::GetLastError(), 0);
        EXPECT_STREQ(Vuq::GetLastErrorMsg(), "");
    }).join();
    ASSERT_TRUE(Vuq::Initialize());
    std::thread([] {
        EXPECT_EQ(Vuq::GetLastError(), 0);
        EXPECT_STREQ(Vuq::GetLastErrorMsg(), "");
        Vuq::SetLastError(7);  // freed by the thread's exit
    }).join();
    Vuq::Uninitialize();
}

TEST(ErrorState, CodeAndMessageAreIndependentAndPerThread) {
    ASSERT_TRUE(Vuq::Initialize());
    Vuq::SetLastError(5);
    Vuq::SetLastErrorMsg("failed %s %d", "open", 2);
    EXPECT_EQ(Vuq::GetLastError(), 5);
    EXPECT_STREQ(Vuq::GetLastErrorMsg(), "failed open 2");
    Vuq::SetLastError(87);
    EXPECT_STREQ(Vuq::GetLastErrorMsg(), "failed open 2");
    std::thread([] {
        EXPECT_EQ(Vuq::GetLastError(), 0);
        Vuq::SetLastError(1);
    }).join();
    EXPECT_EQ(Vuq::GetLastError(), 87);
    std::string longText(700, 'x');
    Vuq::SetLastErrorMsg("%s", longText.c_str());
    EXPECT_EQ(std::string(Vuq::GetLastErrorMsg()), longText.substr(0, 511));
    Vuq::Uninitialize();
    // Back on the static per-thread record.
    EXPECT_EQ(Vuq::GetLastError(), 0);
}

TEST(ErrorState, InitializeTwiceIsHarmless) {
    ASSERT_TRUE(Vuq::Initialize());
    Vuq::SetLastError(3);
    EXPECT_TRUE(Vuq::Initialize());
    EXPECT_EQ(Vuq::GetLastError(), 3);
    Vuq::Uninitialize();
}
