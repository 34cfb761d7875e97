#include <gtest/gtest.h>

#include <string>

#include "ozzostarter2/GameInfo.h"

namespace pmstart {
namespace {

struct ValueCase {
    const char* key;
    const char* text;
    const char* expected;
};

TEST(GetValue, FindsTheItemThatStartsWithTheKey) {
    const ValueCase cases[] = {
        {"k22e", "a=1&k22e:4=GAME&b=2", "GAME"},
        {"k22e", "k22e:4=&b", ""},
        // Inside a longer key it is not the key; the real item further on is.
        {"k22e", "k122e:3=BAD&x=1", ""},
        {"k22e", "k122e:3=BAD&k22e:4=GOOD", "GOOD"},
        {"k60e:", "k60e:3=a&b", "a"},
        {"k89e:", "k89e=x&k89e:3=yes", "yes"},
        {"lang", "realsingle://k22e=same&lang=ENGLISH", "ENGLISH"},
        {"k22e", "realsingle://k22e=same&lang=ENGLISH", "same"},
        {"m2e", "x?m2e=1", "1"},
        {"launcherurl=", "x&launcherurl=https://h/p", "https://h/p"},
        {"gtype=", "gtype:3=abc&gtype=EXGM001", "EXGM001"},
        {"k3e", "k3e", ""},
        {"k3e", "k3e:5", ""},
        {"k3e", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(GetValue(c.key, c.text), c.expected) << c.key << " in " << c.text;
}

std::string GameString(const std::string& code, const std::string& head, const std::string& items) {
    return "pelmora://" + code + "channel://" + head + ";" + items;
}

TEST(ReadGameString, ReadsTheFieldsAndFlags) {
    CGameInfo info;
    info.Clear();
    std::string text = GameString("same", "metp://1.2.3.4:80//go/go",
                                  "k87e:3=pmc&k93e:4=ozzo&k89e:14=https://h/base&k96e:13=https://h/qiv&"
                                  "k60e:4=Same&k140e:6=GEN001&k90e:4=2.97&k91e:4=1.05&k3e:2=me&k300e:1=b&"
                                  "k301e:3=idx&m2e:1=1");
    ASSERT_TRUE(ReadGameString(info, text.c_str()));
    EXPECT_EQ(info.gameCode, "same");
    EXPECT_EQ(info.shortCode, "pmc");
    EXPECT_EQ(info.displayName, "ozzo");
    EXPECT_EQ(info.baseDownloadUrl, "https://h/base");
    EXPECT_EQ(info.updateListUrl, "https://h/qiv");
    EXPECT_EQ(info.gameName, "Same");
    EXPECT_DOUBLE_EQ(info.portalVersion, 2.97);
    EXPECT_DOUBLE_EQ(info.gameVersion, 1.05);
    EXPECT_EQ(info.memberId, "me");
    EXPECT_EQ(info.k300e, "b");
    EXPECT_EQ(info.identifier, "idx");
    EXPECT_EQ(info.reportEnvironment, 1);
    EXPECT_FALSE(info.arcade);
    EXPECT_FALSE(info.newerRuntime);  // "GEN001" has six characters
    EXPECT_EQ(info.gameString, text);
}

TEST(ReadGameString, TypeTextChoosesOneFlag) {
    struct Case {
        const char* type;
        bool arcade;
        bool newer;
    } cases[] = {{"ARCADE", true, false}, {"GEN1", false, true}, {"GEN001", false, false}};
    for (const auto& c : cases) {
        CGameInfo info;
        std::string text = GameString("x", "metp://a/b/c/", std::string("k140e:9=") + c.type);
        ASSERT_TRUE(ReadGameString(info, text.c_str())) << c.type;
        EXPECT_EQ(info.arcade, c.arcade) << c.type;
        EXPECT_EQ(info.newerRuntime, c.newer) << c.type;
    }
}

TEST(ReadGameString, RefusesMalformedStrings) {
    const std::string items = "k22e:4=GAME";
    const std::string refused[] = {
        GameString("abcdefghijk", "metp://a/b/c/", items),  // 11-character code
        GameString("same", "metp://a/b", items),            // two "/" after metp://
        "pelmora://same/metp://a/b/c/;" + items,            // no channel://
        "pelmora://samechannel://metp://a/b/c/k22e:4=GAME",  // no ";"
        GameString("../x", "metp://a/b/c/", items),         // code becomes a path
        GameString("a b", "metp://a/b/c/", items),
        GameString("same", "metp://a/b/c/", "k60e:51=" + std::string(51, 'n')),  // longer than its field
    };
    for (const auto& text : refused) {
        CGameInfo info;
        EXPECT_FALSE(ReadGameString(info, text.c_str())) << text;
    }
    CGameInfo info;
    EXPECT_TRUE(ReadGameString(info, GameString("GAME_01", "metp://a/b/c/", items).c_str()));
}

TEST(ReadGameString, EmptyValueKeepsTheFieldAndAmpersandCutsTheValue) {
    CGameInfo info;
    info.gameName = "Kept";
    std::string text = GameString("x", "metp://a/b/c/", "k60e:0=&k93e:3=a&b&k3e:1=m");
    ASSERT_TRUE(ReadGameString(info, text.c_str()));
    EXPECT_EQ(info.gameName, "Kept");
    EXPECT_EQ(info.displayName, "a");
}

TEST(ReadGameString, TakesTheProcessCommandLineWhenNothingIsStored) {
    CGameInfo info;
    std::string line = "/opt/p/ozzostarter2 " + GameString("x", "metp://a/b/c/", "k3e:1=m");
    EXPECT_TRUE(ReadGameString(info, nullptr, line, "/opt/p/ozzostarter2"));
    EXPECT_EQ(info.memberId, "m");
    CGameInfo other;
    EXPECT_FALSE(ReadGameString(other, nullptr, "/opt/p/ozzostarter2", "/opt/p/ozzostarter2"));
    EXPECT_FALSE(ReadGameString(other, nullptr, "elsewhere x", "/opt/p/ozzostarter2"));
}

TEST(GameInfo, NamesThatBecomePathsAreChecked) {
    EXPECT_TRUE(IsValidGameCode("SAME_2"));
    for (const char* bad : {"", "a.exe", "a/b", "a\\b", "..", "abcdefghijk", "a b", "a%2f"})
        EXPECT_FALSE(IsValidGameCode(bad)) << bad;
    EXPECT_TRUE(IsPlainName("ENGLISH"));
    for (const char* bad : {"", "..", "EN/US", "EN\\US", "C:", "a b"}) EXPECT_FALSE(IsPlainName(bad)) << bad;
}

TEST(GameInfo, ClearAndDefaultRecord) {
    CGameInfo info;
    info.gameCode = "x";
    info.startAfterInstall = 0;
    info.arcade = true;
    info.Clear();
    EXPECT_TRUE(info.gameCode.empty());
    EXPECT_EQ(info.startAfterInstall, 1);
    EXPECT_FALSE(info.arcade);

    info.rawCommandLine = "gtype=EXGM001&k22e=PVORNE&lang=ENGLISH";
    ASSERT_TRUE(FillDefaultGameInfo(info));
    EXPECT_EQ(info.gameName, "PVORNE");
    EXPECT_EQ(info.gameType, "0000");
    EXPECT_EQ(info.shortCode, "pmc");
    EXPECT_EQ(info.displayName, "ozzo");
    EXPECT_DOUBLE_EQ(info.gameVersion, 1.0);
    info.rawCommandLine = "lang=ENGLISH";
    EXPECT_FALSE(FillDefaultGameInfo(info));
    info.rawCommandLine = "k22e=../x";
    EXPECT_FALSE(FillDefaultGameInfo(info));
}

}  // namespace
}  // namespace pmstart
