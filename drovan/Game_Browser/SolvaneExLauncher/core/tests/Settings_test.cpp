// The document's variables and the user's settings, in a private state root
// (HKLM included).
#include <gtest/gtest.h>

#include <filesystem>

#include "plat/paths.h"
#include "plat/registry.h"
#include "plat/version.h"
#include "sxcore/CObjectGame.h"
#include "sxcore/CxDocument.h"
#include "testsupport.h"

namespace fs = std::filesystem;

namespace {

constexpr char kGameKL2[] =
    "<drovan><name>Drovan Online</name><setting><start>AUTO</start><p2p>off</p2p></setting>"
    "<install type=\"exe\"/><invoke><executable>game.exe</executable></invoke></drovan>";

class Variables : public ::testing::Test {
protected:
    void SetUp() override {
        doc_.SetServiceCode("real", "usa", "1st");
        auto game = std::make_unique<CObjectGame>(&doc_);
        game->SetGameID("drovan");
        ASSERT_EQ(game->SetKL2(kGameKL2), CObjectGame::kParsed);
        game->SetGameString("pelmora://://x;k3e:$(userid)&");
        game_ = game.get();
        doc_.AddGame(std::move(game));
        doc_.SetUserID("member7");
        doc_.SetUpdateWindow(0xFFFFFFFEu);
        doc_.SetPatcherMessageWindow(77);
        plat::reg::SetString(plat::reg::kLocalMachine, CxDocument::kDownloadKey, "Folder", "C:\\Downloads");
        fs::create_directories(plat::ResolvePath("C:\\Downloads"));
    }
    std::string Convert(const char* source, const char* gameId = "drovan", size_t size = 8192) {
        std::string out = "stale";
        int result = doc_.ConvertInternalValue(gameId, &out, source, size);
        return result == 0 ? out : "<refused>";
    }
    pelmora::test::ScopedStateRoot root_;
    CxDocument doc_;
    CObjectGame* game_ = nullptr;
};

TEST_F(Variables, EachVariableAndItsOrder) {
    const std::string host = plat::ProgramDir().string();
    auto version = plat::ReadFileVersion(plat::ProgramPath().string());
    const std::string hostVersion = version ? version->ToString() : "Not Available";
    struct Case {
        const char* source;
        std::string expanded;
    };
    const Case cases[] = {
        {"$(xhwnd)|$(hwnd)", "77|-2"},
        {"$(downloadbase)", "C:\\Downloads"},
        {"$(drovanbase)|$(launcherbase)", host + "|" + host},
        {"$(version)", hostVersion},
        {"$(gamefile) in $(gamefolder)", "game.exe in "},
        {"$(isp2p) $(isautostart)", "false true"},
        {"$(userid)@$(gameid)", "member7@drovan"},
        {"$(servicecode)", std::to_string(0x10000 | 0x200 | 2)},
        {"$(kl2url)|$(gamename)|$(model)", "|Drovan Online|desktop"},
        // Only the first occurrence of each.
        {"$(gameid)/$(gameid)", "drovan/$(gameid)"},
        // The game string's own "$(userid)" comes later in the table.
        {"$(gamestring)", "pelmora://://x;k3e:member7&"},
        // "$(gamestring)" comes earlier than "$(gameid)": not revisited.
        {"$(gameid)$(gamestring)", "drovanpelmora://://x;k3e:member7&"},
        {"$(unknown) $(GAMEID)", "$(unknown) $(GAMEID)"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(Convert(c.source), c.expanded) << c.source;
}

TEST_F(Variables, CurrentGameAndLimits) {
    EXPECT_EQ(Convert("[$(gameid)]", nullptr), "[]");  // no current game
    ASSERT_EQ(doc_.SetCurrentGame("drovan"), CxDocument::kDone);
    EXPECT_EQ(Convert("[$(gameid)]", ""), "[drovan]");
    EXPECT_EQ(Convert("[$(gameid)]", "DROVAN"), "[drovan]");
    // Results and tails that do not fit are refused, not cut.
    EXPECT_EQ(Convert("ab$(gameid)", "drovan", 12), "abdrovan");
    EXPECT_EQ(Convert("ab$(gameid)", "drovan", 11), "<refused>");  // the source must fit too
    EXPECT_EQ(Convert("$(gamestring)", "drovan", 20), "<refused>");  // the expanded text does not
    const std::string tail = "$(gameid)" + std::string(1024, 'x');
    EXPECT_EQ(Convert(tail.c_str()), "<refused>");
    const std::string fits = "$(gameid)" + std::string(1023, 'x');
    EXPECT_EQ(Convert(fits.c_str()), "drovan" + std::string(1023, 'x'));
}

TEST(Settings, DownloadFolderBySite) {
    pelmora::test::ScopedStateRoot root;
    struct Case {
        const char* nation;
        std::string folder;
        bool stored;
    };
    const Case cases[] = {
        {"usa", plat::ExpandEnvironmentStrings("%appdata%\\ozzogame"), true},
        {"kor", plat::WindowsFolderName(plat::SpecialFolder::kTemp) + "\\drovan\\shared", false},
    };
    for (const Case& c : cases) {
        plat::reg::DeleteTree(plat::reg::kLocalMachine, CxDocument::kDownloadKey);
        CxDocument doc;
        doc.SetServiceCode("real", c.nation, "def");
        std::string folder;
        doc.GetDownloadBase(&folder);
        EXPECT_EQ(folder, c.folder) << c.nation;
        auto stored = plat::reg::GetString(plat::reg::kLocalMachine, CxDocument::kDownloadKey, "Folder");
        EXPECT_EQ(stored.has_value(), c.stored) << c.nation;
        if (c.stored) {
            EXPECT_EQ(*stored, c.folder);
            EXPECT_TRUE(fs::is_directory(plat::ResolvePath(c.folder)));
        }
    }
    CxDocument doc;
    EXPECT_EQ(doc.SetDownloadBase("C:\\No\\Such"), CxDocument::kErrNoFolder);
    fs::create_directories(plat::ResolvePath("C:\\Shared"));
    EXPECT_EQ(doc.SetDownloadBase("C:\\Shared"), CxDocument::kDone);
    std::string folder;
    doc.GetDownloadBase(&folder);
    EXPECT_EQ(folder, "C:\\Shared");

    // A base outside the drive folders is refused and nothing is stored,
    // though each names a folder that exists on the host.
    std::string climb;
    for (int i = 0; i < 20; ++i) climb += "..\\";
    const fs::path temp = fs::temp_directory_path();
    for (const std::string& base : {climb + "srv", climb + "tmp", std::string("/tmp"), temp.string(),
                                    root.path().string(), std::string("\\\\localhost\\c$"), std::string("C:\\..\\..\\tmp")}) {
        EXPECT_EQ(doc.SetDownloadBase(base.c_str()), CxDocument::kErrNoFolder) << base;
        doc.GetDownloadBase(&folder);
        EXPECT_EQ(folder, "C:\\Shared") << base;
    }
}

TEST(Settings, PeerToPeerSwitch) {
    pelmora::test::ScopedStateRoot root;
    EXPECT_EQ(CxDocument::GetP2P(), "on");  // no key yet
    struct Case {
        const char* value;
        int result;
        const char* after;
    };
    const Case cases[] = {{"off", CxDocument::kDone, "off"}, {"ON", CxDocument::kErrNoFolder, "off"},
                          {"on", CxDocument::kDone, "on"},   {"", CxDocument::kErrNoFolder, "on"},
                          {nullptr, CxDocument::kErrNoFolder, "on"}};
    for (const Case& c : cases) {
        EXPECT_EQ(CxDocument::SetP2P(c.value), c.result) << (c.value ? c.value : "(null)");
        EXPECT_EQ(CxDocument::GetP2P(), c.after) << (c.value ? c.value : "(null)");
    }
}

TEST(Settings, PlayHistoryAndOrder) {
    pelmora::test::ScopedStateRoot root;
    CxDocument doc;
    std::string order = "stale";
    CxDocument::GetPlayOrder(&order);
    EXPECT_EQ(order, "");

    CObjectGame first(&doc), second(&doc), tied(&doc);
    first.SetGameID("first");
    second.SetGameID("second");
    tied.SetGameID("tied");
    EXPECT_EQ(CxDocument::IsFirstPlay("first"), 0);
    first.WritePlayHistory(100);
    second.WritePlayHistory(200);
    tied.WritePlayHistory(200);  // same time: the first enumerated stays
    EXPECT_EQ(CxDocument::IsFirstPlay("first"), 1);
    EXPECT_EQ(CxDocument::IsFirstPlay("never"), 0);
    // A game key without a play time is not listed.
    plat::reg::SetDword(plat::reg::kCurrentUser, std::string(CxDocument::kSettingsKey) + "\\silent", "isfirstplay", 1);
    CxDocument::GetPlayOrder(&order);
    EXPECT_EQ(order, "second;first;");

    EXPECT_EQ(doc.IsPlayedGame("Drovan"), 0);
    doc.AddPlayedGame("DROVAN");
    EXPECT_EQ(doc.IsPlayedGame("drovan"), 1);
    EXPECT_EQ(doc.IsPlayedGame("Drovan"), 1);
}

}  // namespace
