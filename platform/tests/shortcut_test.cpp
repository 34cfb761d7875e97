#include "plat/shortcut.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "plat/paths.h"
#include "childprocess.h"
#include "testsupport.h"

namespace {

using namespace plat::shortcut;
namespace fs = std::filesystem;

using pelmora::test::ReadFile;

class ShortcutTest : public ::testing::Test {
protected:
    pelmora::test::ScopedStateRoot root_;
};

TEST_F(ShortcutTest, ExecArgumentsRoundTrip) {
    const struct {
        std::vector<std::string> argv;
        std::string exec;  // QuoteExec's text, before the file's string escapes
    } cases[] = {
        {{"/opt/game"}, "/opt/game"},
        {{"/opt/Pel Games/game", "redirect:abc"}, "\"/opt/Pel Games/game\" redirect:abc"},
        {{"/g", "50%", "%U"}, "/g 50%% %%U"},
        {{"/g", "say \"hi\"", "it's"}, "/g \"say \\\"hi\\\"\" \"it's\""},
        {{"/g", "C:\\Games\\x", "$HOME", "`id`"}, "/g \"C:\\\\Games\\\\x\" \"\\$HOME\" \"\\`id\\`\""},
        {{"/g", "", "tab\there"}, "/g \"\" \"tab\there\""},
        {{"/ünï/cødé", "名前 with blank", "%"}, "/ünï/cødé \"名前 with blank\" %%"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QuoteExec(c.argv), c.exec);
        EXPECT_EQ(SplitExec(c.exec), c.argv) << c.exec;
        Entry e;
        e.name = "Game";
        e.argv = c.argv;
        auto parsed = ParseDesktopEntry(FormatDesktopEntry(e));
        ASSERT_TRUE(parsed) << c.exec;
        EXPECT_EQ(parsed->argv, c.argv) << FormatDesktopEntry(e);
    }
    // A literal backslash inside quotes takes four in the file.
    Entry e;
    e.argv = {"/g", "a\\b"};
    EXPECT_NE(FormatDesktopEntry(e).find("Exec=/g \"a\\\\\\\\b\"\n"), std::string::npos) << FormatDesktopEntry(e);
}

TEST_F(ShortcutTest, TheReaderTakesOnlyWellFormedEntries) {
    const struct {
        const char* text;
        bool ok;
        std::vector<std::string> argv;
    } cases[] = {
        {"[Desktop Entry]\nType=Application\nExec=game %U --flag\n", true, {"game", "--flag"}},
        {"[Desktop Entry]\r\nType=Application\r\nExec=\"a b\"\r\n", true, {"a b"}},
        {"[Other]\nType=Application\nExec=x\n", false, {}},
        {"[Desktop Entry]\nExec=x\n", false, {}},
        {"[Desktop Entry]\nType=Application\nExec=\"open\n", false, {}},
        {"[Desktop Entry]\nType=Application\n", false, {}},
        {"[Desktop Entry]\nType=Link\n", false, {}},
        {"[Desktop Entry]\nType=Directory\nExec=x\n", false, {}},
        {"# c\n[Desktop Entry]\nType=Application\nExec=x\n[Desktop Action y]\nExec=z\n", true, {"x"}},
    };
    for (const auto& c : cases) {
        auto e = ParseDesktopEntry(c.text);
        EXPECT_EQ(e.has_value(), c.ok) << c.text;
        if (e && c.ok) {
            EXPECT_EQ(e->argv, c.argv) << c.text;
        }
    }
}

TEST_F(ShortcutTest, WindowsShortcutNamesMapToDesktopFiles) {
    fs::path desktop = DesktopDir(), apps = ApplicationsDir();
    EXPECT_EQ(desktop, root_.path() / "xdg" / "Desktop");
    EXPECT_EQ(apps, root_.path() / "xdg" / "applications");
    const std::string userDesktop = plat::WindowsFolderName(plat::SpecialFolder::kDesktop);
    const std::string allDesktop = plat::WindowsFolderName(plat::SpecialFolder::kCommonDesktop);
    const std::string programs = plat::WindowsFolderName(plat::SpecialFolder::kPrograms);
    const struct {
        std::string windows;
        fs::path local;
    } cases[] = {
        {userDesktop + "\\Pel Game.lnk", desktop / "Pel Game.desktop"},
        {allDesktop + "\\Portal.URL", desktop / "Portal.desktop"},
        {programs + "\\Pel\\Game.lnk", apps / "Pel-Game.desktop"},
        {"C:\\Games\\Other.lnk", root_.path() / "drives" / "c" / "Games" / "Other.desktop"},
    };
    for (const auto& c : cases) EXPECT_EQ(LocalFile(c.windows), c.local) << c.windows;
}

TEST_F(ShortcutTest, ShellLinksAndInternetShortcutsSaveReadAndDelete) {
    const std::string lnk = plat::WindowsFolderName(plat::SpecialFolder::kCommonDesktop) + "\\Pel Game.lnk";
    ASSERT_TRUE(SaveShellLink(lnk, "\"C:\\Program Files\\Pel\\game.exe\"", "redirect:abc \"two words\" 100%",
                              "c:\\", "C:\\Games\\pel.ico", "The portal's game"));
    EXPECT_TRUE(Exists(lnk));
    fs::path file = DesktopDir() / "Pel Game.desktop";
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    auto e = Read(lnk);
    ASSERT_TRUE(e) << ReadFile(file);
    EXPECT_EQ(e->type, Entry::Type::kApplication);
    EXPECT_EQ(e->name, "Pel Game");
    EXPECT_EQ(e->argv, (std::vector<std::string>{plat::ResolvePath("C:\\Program Files\\Pel\\game.exe").string(),
                                                 "redirect:abc", "two words", "100%"}));
    EXPECT_EQ(e->workingDir, plat::ResolvePath("c:\\").string());
    EXPECT_EQ(e->icon, plat::ResolvePath("C:\\Games\\pel.ico").string());
    EXPECT_EQ(e->comment, "The portal's game");
    // Items given one by one stay one argument each, blanks and quotes kept.
    ASSERT_TRUE(SaveShellLinkArgv(lnk, "C:\\Pel\\game.exe", {"redirect:page --module-path \"/x\" 100%"}, "c:\\", "",
                                  ""));
    e = Read(lnk);
    ASSERT_TRUE(e) << ReadFile(file);
    EXPECT_EQ(e->argv, (std::vector<std::string>{plat::ResolvePath("C:\\Pel\\game.exe").string(),
                                                 "redirect:page --module-path \"/x\" 100%"}));

    const std::string url = plat::WindowsFolderName(plat::SpecialFolder::kDesktop) + "\\Portal Home.url";
    ASSERT_TRUE(SaveInternetShortcut(url, "https://portal.invalid/?a=1&b=%20", ""));
    auto link = Read(url);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->type, Entry::Type::kLink);
    EXPECT_EQ(link->url, "https://portal.invalid/?a=1&b=%20");
    EXPECT_EQ(link->name, "Portal Home");

    EXPECT_TRUE(Delete(lnk));
    EXPECT_FALSE(Exists(lnk));
    EXPECT_FALSE(Delete(lnk));
    EXPECT_TRUE(Exists(url));
}

}  // namespace
