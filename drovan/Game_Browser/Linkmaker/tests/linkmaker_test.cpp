#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Linkmaker/Linkmaker.h"
#include "httpstub.h"
#include "plat/inet.h"
#include "plat/paths.h"
#include "plat/shortcut.h"
#include "testsupport.h"

namespace {

std::string GameXml(const std::string& id, const std::string& del, const std::string& create,
                    const std::string& redirect = "vantrel_home") {
    return "<game id=\"" + id + "\"><deletelnk>" + del + "</deletelnk><createlnk>" + create +
           "</createlnk><description>Play now</description><redirect>" + redirect + "</redirect></game>";
}

std::string ListXml(const std::vector<std::string>& games) {
    std::string text = "<?xml version=\"1.0\"?>\n<Solvane><GameList>";
    for (const auto& g : games) text += g;
    return text + "</GameList></Solvane>";
}

std::string Desktop(plat::SpecialFolder which, const std::string& name) {
    return plat::WindowsFolderName(which) + "\\" + name;
}

class LinkmakerTest : public ::testing::Test {
protected:
    void SetUp() override {
        httpstub::Reply icon;
        icon.body = "ICON";
        server_.Route("/base/ico/vantrel.ico", icon);
        base_ = server_.Url("/base");
    }
    void ServeList(const std::string& text) {
        httpstub::Reply reply;
        reply.body = text;
        server_.Route("/base/solvanelink.xml", reply);
    }
    void MakeOld(plat::SpecialFolder which, const std::string& name) {
        ASSERT_TRUE(plat::shortcut::SaveShellLink(Desktop(which, name), "C:\\old.exe", "", "C:\\", "", "old"));
    }
    pelmora::test::ScopedStateRoot root_;
    httpstub::Server server_;
    std::string base_;
};

TEST_F(LinkmakerTest, ReplacesTheShortcutByTheTable) {
    struct Case {
        const char* what;
        const char* listId;
        const char* gameId;
        const char* replaceFlag;
        bool oldOnUserDesktop;
        bool made;
    };
    const std::vector<Case> cases = {
        {"lower-cased id found, always mode", "vantrel", "Vantrel", "false", false, true},
        {"replace-only without an old shortcut", "vantrel", "Vantrel", "true", false, false},
        {"replace-only with an old one on the user's desktop", "vantrel", "Vantrel", "true", true, true},
        {"replace flag is exact text", "vantrel", "VANTREL", "TRUE", false, true},
        {"list id in mixed case is not matched", "Vantrel", "Vantrel", "false", true, false},
        {"unknown game", "vantrel", "kestrin", "false", true, false},
    };
    for (const auto& c : cases) {
        const std::string newLink = Desktop(plat::SpecialFolder::kCommonDesktop, "Vantrel Online.lnk");
        plat::shortcut::Delete(newLink);
        ServeList(ListXml({GameXml(c.listId, "Vantrel.lnk", "Vantrel Online.lnk")}));
        if (c.oldOnUserDesktop) MakeOld(plat::SpecialFolder::kDesktop, "Vantrel.lnk");
        EXPECT_EQ(Linkmaker(c.gameId, base_.c_str(), c.replaceFlag), 0) << c.what;
        EXPECT_EQ(plat::shortcut::Exists(newLink), c.made) << c.what;
        const bool oldRemoved = c.made || std::string(c.replaceFlag) == "true";
        if (c.oldOnUserDesktop && oldRemoved) {
            EXPECT_FALSE(plat::shortcut::Exists(Desktop(plat::SpecialFolder::kDesktop, "Vantrel.lnk"))) << c.what;
        }
        plat::shortcut::Delete(Desktop(plat::SpecialFolder::kDesktop, "Vantrel.lnk"));
    }
}

TEST_F(LinkmakerTest, NewShortcutStartsTheCallerWithTheRedirect) {
    ServeList(ListXml({GameXml("vantrel", "Vantrel.lnk", "Vantrel Online.lnk", "game/vantrel")}));
    Linkmaker("vantrel", base_.c_str(), "false");
    auto entry = plat::shortcut::Read(Desktop(plat::SpecialFolder::kCommonDesktop, "Vantrel Online.lnk"));
    ASSERT_TRUE(entry.has_value());
    ASSERT_EQ(entry->argv.size(), 2u);
    EXPECT_EQ(entry->argv[0], plat::ProgramPath().string());
    EXPECT_EQ(entry->argv[1], "redirect:game/vantrel");
    EXPECT_EQ(entry->comment, "Play now");
    // The icon lives in the user's data folder, not the current folder.
    const auto icon = plat::ResolvePath(drovan::linkmaker::IconPath("vantrel"));
    EXPECT_EQ(entry->icon, icon.string());
    EXPECT_TRUE(std::filesystem::exists(icon));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "vantrel.ico"));
    auto requests = server_.RequestsFor("/base/ico/vantrel.ico");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(server_.RequestsFor("/base/solvanelink.xml")[0].Header("User-Agent"), "Drovan");
}

TEST_F(LinkmakerTest, TheRedirectIsOneArgumentWhateverItHolds) {
    const std::vector<std::string> redirects = {
        "page --module-path /x/evil -updateurl:http://evil.invalid/list.xml",
        "page \"quoted words\" 'single' \\back",
    };
    for (const std::string& redirect : redirects) {
        ServeList(ListXml({GameXml("vantrel", "Vantrel.lnk", "Vantrel Online.lnk", redirect)}));
        Linkmaker("vantrel", base_.c_str(), "false");
        auto entry = plat::shortcut::Read(Desktop(plat::SpecialFolder::kCommonDesktop, "Vantrel Online.lnk"));
        ASSERT_TRUE(entry.has_value()) << redirect;
        EXPECT_EQ(entry->argv, (std::vector<std::string>{plat::ProgramPath().string(), "redirect:" + redirect}));
    }
}

TEST_F(LinkmakerTest, NamesThatLeaveTheDesktopAreRefused) {
    const std::string outside = (root_.path() / "drives" / "c" / "keep.lnk").string();
    struct Case {
        const char* what;
        std::string game;
        const char* gameId;
    };
    const std::vector<Case> cases = {
        {"deletelnk climbs", GameXml("vantrel", "..\\..\\..\\keep.lnk", "New.lnk"), "vantrel"},
        {"createlnk has a folder", GameXml("vantrel", "Old.lnk", "sub/New.lnk"), "vantrel"},
        {"createlnk absolute", GameXml("vantrel", "Old.lnk", "C:\\New.lnk"), "vantrel"},
        {"id climbs", GameXml("../x", "Old.lnk", "New.lnk"), "../x"},
        {"id too long", GameXml("abcdefghijklmnop", "Old.lnk", "New.lnk"), "abcdefghijklmnop"},
    };
    MakeOld(plat::SpecialFolder::kDesktop, "Old.lnk");
    ASSERT_TRUE(plat::shortcut::SaveShellLink("C:\\keep.lnk", "C:\\x.exe", "", "C:\\", "", ""));
    for (const auto& c : cases) {
        ServeList(ListXml({c.game}));
        Linkmaker(c.gameId, base_.c_str(), "false");
        EXPECT_FALSE(plat::shortcut::Exists(Desktop(plat::SpecialFolder::kCommonDesktop, "New.lnk"))) << c.what;
        EXPECT_TRUE(plat::shortcut::Exists("C:\\keep.lnk")) << c.what;
        EXPECT_TRUE(plat::shortcut::Exists(Desktop(plat::SpecialFolder::kDesktop, "Old.lnk"))) << c.what;
    }
    EXPECT_TRUE(server_.RequestsFor("/base/ico/vantrel.ico").empty());
}

TEST_F(LinkmakerTest, MissingIconLeavesNoShortcutButTheOldIsGone) {
    httpstub::Reply missing;
    missing.status = 404;
    server_.Route("/base/ico/vantrel.ico", missing);
    ServeList(ListXml({GameXml("vantrel", "Vantrel.lnk", "Vantrel Online.lnk")}));
    MakeOld(plat::SpecialFolder::kDesktop, "Vantrel.lnk");
    Linkmaker("vantrel", base_.c_str(), "false");
    EXPECT_FALSE(plat::shortcut::Exists(Desktop(plat::SpecialFolder::kDesktop, "Vantrel.lnk")));
    EXPECT_FALSE(plat::shortcut::Exists(Desktop(plat::SpecialFolder::kCommonDesktop, "Vantrel Online.lnk")));
    EXPECT_FALSE(std::filesystem::exists(plat::ResolvePath(drovan::linkmaker::IconPath("vantrel"))));
}

// An icon is a small file: one announced past the cap for such files is
// refused before its first byte, and nothing of it is left.
TEST_F(LinkmakerTest, AnIconPastTheCapForSmallFilesIsRefusedAndLeavesNothing) {
    httpstub::Reply huge;
    huge.generatedSize = plat::inet::kSmallFileCap + 1;
    server_.Route("/base/ico/vantrel.ico", huge);
    ServeList(ListXml({GameXml("vantrel", "Vantrel.lnk", "Vantrel Online.lnk")}));
    Linkmaker("vantrel", base_.c_str(), "false");
    EXPECT_FALSE(plat::shortcut::Exists(Desktop(plat::SpecialFolder::kCommonDesktop, "Vantrel Online.lnk")));
    const auto icon = plat::ResolvePath(drovan::linkmaker::IconPath("vantrel"));
    EXPECT_FALSE(std::filesystem::exists(icon));
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(icon.parent_path(), ec))
        ADD_FAILURE() << "left behind: " << e.path();
}

// The names are the library's: a list that holds no games leaves none
// (null), whatever an earlier call of the process loaded.
TEST_F(LinkmakerTest, CountAndNames) {
    ServeList(ListXml({GameXml("vantrel", "a.lnk", "Vantrel Online.lnk"),
                       GameXml("kestrin", "b.lnk", std::string(80, 'k') + ".lnk")}));
    EXPECT_EQ(GetShortCutCount(base_.c_str()), 2);
    EXPECT_STREQ(GetShortCutFileName(0), "Vantrel Online.lnk");
    EXPECT_EQ(std::string(GetShortCutFileName(1)), std::string(63, 'k'));
    EXPECT_STREQ(GetShortCutFileName(2), "");
    EXPECT_STREQ(GetShortCutFileName(-1), "");

    ServeList("<solvane><other/></solvane>");
    EXPECT_EQ(GetShortCutCount(base_.c_str()), 0);
    EXPECT_EQ(GetShortCutFileName(0), nullptr);
    httpstub::Reply missing;
    missing.status = 404;
    server_.Route("/base/solvanelink.xml", missing);
    EXPECT_EQ(GetShortCutCount(base_.c_str()), 0);
    std::string text;
    EXPECT_EQ(drovan::linkmaker::FetchList(base_, &text), -12147);
}

TEST_F(LinkmakerTest, ListsOf4096BytesOrMoreAreCutAndFail) {
    const std::string head = ListXml({GameXml("vantrel", "a.lnk", "b.lnk")});
    const std::string tail = "<!---->";
    for (size_t size : {4095u, 4096u, 9000u}) {
        std::string text = head;
        text.insert(text.size() - std::string("</Solvane>").size(), std::string(size - head.size() - tail.size(), ' '));
        text.insert(text.size() - std::string("</Solvane>").size(), tail);
        ASSERT_EQ(text.size(), size);
        ServeList(text);
        EXPECT_EQ(GetShortCutCount(base_.c_str()), size <= 4095 ? 1 : 0) << size;
    }
}

TEST(LinkmakerNames, Rules) {
    struct Case {
        const char* text;
        bool plain;
        bool id;
    };
    const std::vector<Case> cases = {
        {"vantrel", true, true},        {"Vantrel Online.lnk", true, false}, {"a_b-c.d", true, true},
        {"..", false, false},           {".", false, false},                 {"a\\b", false, false},
        {"a/b", false, false},          {"C:x", false, false},               {"", false, false},
        {".hidden", true, false},       {"abcdefghijklmno", true, true},     {"abcdefghijklmnop", true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(drovan::linkmaker::IsPlainName(c.text), c.plain) << c.text;
        EXPECT_EQ(drovan::linkmaker::IsValidGameId(c.text), c.id) << c.text;
    }
}

}  // namespace
