// The game object: its KL2 reader, the peer-to-peer rule, the final
// argument, the installation checks and the channelled game's launching
// library (a stand-in copied into the system folder).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "plat/paths.h"
#include "plat/registry.h"
#include "sxcore/CObjectGame.h"
#include "sxcore/CxDocument.h"
#include "sxcore/LaunchingLibrary.h"
#include "testfiles.h"
#include "testsupport.h"

namespace fs = std::filesystem;

namespace {

constexpr char kFullKL2[] = R"KL2(<?xml version="1.0"?>
<drovan>
  <name>Drovan Online</name><banner>http://b.test/banner.png</banner>
  <setting><start>Auto</start><p2p cdnLimit="300" uploadLimit="50" onlyCDN="TRUE">AUTO</p2p></setting>
  <install type="exe"><url>http://a.test/setup1.exe</url><url>http://b.test/setup2.exe</url><exe>setup.exe</exe></install>
  <check key="HKLM" subkey="Software\Drovan"><folder>Path</folder><file>Exe</file></check>
  <invoke><argument>-gs "$(gamestring)"</argument></invoke>
  <update type="Wendway"><source>Wendway.exe</source><base>$(gamefolder) x</base></update>
  <common><item version="1.0.0.2" overwrite="always">a.dll</item><item path="$(gamefolder)">b.dll</item></common>
  <rpc>
    <beforestart>
      <download><item version="2.0.0.0">c.dll</item></download>
      <run type="exe" module="helper.exe" argument="-x" option="m" where="$(gamefolder)"/>
      <run type="DLL" module="addon.dll" func="Go" option="tw"><param>one</param><param>$(gameid)</param></run>
      <run type="button" module="old.dll"/>
    </beforestart>
    <afterinstall/>
  </rpc>
</drovan>)KL2";

using pelmora::test::ReadAll;

class Game : public ::testing::Test {
protected:
    void SetUp() override {
        log_ = root_.path() / "stub.log";
        setenv("SXSTUB_LOG", log_.c_str(), 1);
        unsetenv("SXSTUB_INSTALLED");
    }
    void TearDown() override { unsetenv("SXSTUB_LOG"); }
    // The stand-in as the launching library of a game id.
    void InstallLaunchingLibrary(const std::string& id, const char* variant = "launching") {
        fs::path target = plat::Folder(plat::SpecialFolder::kSystem) / ("lib" + id + "_launching.so");
        fs::copy_file(fs::path(SXSTUB_DIR) / variant / "libstub_launching.so", target);
    }
    pelmora::test::ScopedStateRoot root_;
    fs::path log_;
    CxDocument doc_;
};

TEST_F(Game, ReadsEveryPartOfTheKL2) {
    plat::reg::SetString(plat::reg::kLocalMachine, "Software\\Drovan", "Path", "C:\\Games\\Drovan");
    plat::reg::SetString(plat::reg::kLocalMachine, "Software\\Drovan", "Exe", "drovan.exe");
    fs::create_directories(plat::ResolvePath("C:\\Games\\Drovan"));
    CObjectGame game(&doc_);
    game.SetGameID("drovan");
    ASSERT_EQ(game.SetKL2(kFullKL2), CObjectGame::kParsed);
    EXPECT_EQ(game.Name(), "Drovan Online");
    EXPECT_EQ(game.Banner(), "http://b.test/banner.png");
    EXPECT_EQ(game.AutoStart(), 1);
    EXPECT_EQ(game.P2P(), "AUTO");
    EXPECT_EQ(game.CdnLimit(), 300);
    EXPECT_EQ(game.UploadLimit(), 50);
    EXPECT_EQ(game.OnlyCDN(), 1);
    EXPECT_EQ(game.InstallType(), "exe");
    EXPECT_EQ(game.Channelled(), 0);
    EXPECT_EQ(game.InstallUrls(), (std::vector<std::string>{"http://a.test/setup1.exe", "http://b.test/setup2.exe"}));
    std::string url = "untouched";
    game.GetDownloadFile(1, &url);
    EXPECT_EQ(url, "http://b.test/setup2.exe");
    game.GetDownloadFile(2, &url);
    EXPECT_EQ(url, "http://b.test/setup2.exe");
    EXPECT_EQ(game.InstallExe(), "setup.exe");
    EXPECT_EQ(game.CheckKey(), "HKLM");
    EXPECT_EQ(game.GameFolder(), "C:\\Games\\Drovan");
    EXPECT_EQ(game.Executable(), "drovan.exe");  // from the registry: no "executable" element
    EXPECT_EQ(game.Argument(), "-gs \"$(gamestring)\"");
    EXPECT_EQ(game.Update().type, 0);
    EXPECT_EQ(game.Update().source, "Wendway.exe");
    EXPECT_EQ(game.Update().arguments, "$(gamefolder) x");
    EXPECT_EQ(game.Update().path, "$(launcherbase)");

    ASSERT_EQ(game.Modules().size(), 2u);
    EXPECT_EQ(game.Modules()[0].file, "a.dll");
    EXPECT_EQ(game.Modules()[0].version, "1.0.0.2");
    EXPECT_EQ(game.Modules()[0].keepUnlessNewer, 0);
    EXPECT_EQ(game.Modules()[0].path, "$(launcherbase)");
    EXPECT_EQ(game.Modules()[1].keepUnlessNewer, 1);
    EXPECT_EQ(game.Modules()[1].path, "$(gamefolder)");

    ASSERT_EQ(game.Workflows().size(), 2u);
    WorkflowEntry* before = game.GetExecuteWorkflowRpc("beforestart");
    ASSERT_NE(before, nullptr);
    EXPECT_EQ(game.GetExecuteWorkflowRpc("BeforeStart"), nullptr);
    EXPECT_NE(game.GetExecuteWorkflowRpc("afterinstall"), nullptr);
    ASSERT_EQ(before->downloads.size(), 1u);
    EXPECT_EQ(before->downloads[0].file, "c.dll");
    ASSERT_EQ(before->runs.size(), 3u);
    const CExRpcItem& exe = *before->runs[0];
    EXPECT_TRUE(exe.IsProgram());
    EXPECT_EQ(exe.Module(), "helper.exe");
    EXPECT_EQ(exe.Argument(), "-x");
    EXPECT_EQ(exe.Folder(), "$(gamefolder)");
    EXPECT_EQ(exe.GameID(), "drovan");
    EXPECT_FALSE(exe.Wait());  // "m" without "w" or "t"
    EXPECT_TRUE(exe.MessageBox());
    const CExRpcItem& dll = *before->runs[1];
    EXPECT_FALSE(dll.IsProgram());
    EXPECT_EQ(dll.Function(), "Go");
    EXPECT_TRUE(dll.Wait());
    EXPECT_TRUE(dll.TerminateOnFailure());
    ASSERT_EQ(dll.Count(), 2);
    EXPECT_STREQ(dll.GetParameter(0), "one");
    EXPECT_STREQ(dll.GetParameter(1), "$(gameid)");
    EXPECT_EQ(dll.GetParameter(2), nullptr);
    EXPECT_STREQ(dll.GetParameter(3), "");
    const CExRpcItem& old = *before->runs[2];
    EXPECT_EQ(old.Type(), "button");
    EXPECT_EQ(old.Module(), "");  // keeps only its type and game id
    EXPECT_EQ(old.GameID(), "drovan");

    EXPECT_EQ(game.IsInstalled(), 0);  // no drovan.exe in the folder yet
    std::ofstream(plat::ResolvePath("C:\\Games\\Drovan\\drovan.exe")) << "x";
    EXPECT_EQ(game.IsInstalled(), 1);
}

TEST_F(Game, PeerToPeerSettings) {
    struct Case {
        const char* p2p;
        const char* userSetting;  // null: none stored
        int isP2P;
        int cdnLimit;
        int onlyCDN;
    };
    const Case cases[] = {
        {"on", "off", 1, 10, 1},     {"off", nullptr, 0, -1, 0},   {"AUTO", nullptr, 1, 10, 1},
        {"auto", "off", 0, 10, 1},   {"auto", "on", 1, 10, 1},     {"On", "off", 0, 10, 1},
        {"other", nullptr, 1, -1, 0},
    };
    for (const Case& c : cases) {
        plat::reg::Key key{};
        if (plat::reg::OpenKey(plat::reg::kCurrentUser, CxDocument::kSettingsKey, &key) == 0) {
            plat::reg::DeleteValue(key, "p2p");
            plat::reg::CloseKey(key);
        }
        if (c.userSetting != nullptr) CxDocument::SetP2P(c.userSetting);
        CObjectGame game(&doc_);
        std::string kl2 = std::string("<drovan><setting><p2p cdnLimit=\"10\" onlyCDN=\"true\">") + c.p2p +
                          "</p2p></setting></drovan>";
        ASSERT_EQ(game.SetKL2(kl2.c_str()), CObjectGame::kParsed);
        EXPECT_EQ(game.IsP2P(), c.isP2P) << c.p2p << " " << (c.userSetting ? c.userSetting : "-");
        EXPECT_EQ(game.CdnLimit(), c.cdnLimit) << c.p2p;
        EXPECT_EQ(game.UploadLimit(), -1) << c.p2p;
        EXPECT_EQ(game.OnlyCDN(), c.onlyCDN) << c.p2p;
    }
}

TEST_F(Game, ByteOrderMarkRefusalAndDefaults) {
    CObjectGame plain(&doc_), marked(&doc_), wrong(&doc_);
    const std::string text = "<drovan><name>Caf\xC3\xA9</name><update type=\"SKIP\"/></drovan>";
    ASSERT_EQ(plain.SetKL2(text.c_str()), CObjectGame::kParsed);
    ASSERT_EQ(marked.SetKL2(("\xEF\xBB\xBF" + text).c_str()), CObjectGame::kParsed);
    EXPECT_EQ(marked.Name(), plain.Name());
    EXPECT_EQ(marked.Update().type, 1);
    EXPECT_EQ(wrong.SetKL2("<solvane><name>x</name></solvane>"), CObjectGame::kErrNotKL2);
    EXPECT_EQ(wrong.SetKL2("<drovan"), CObjectGame::kErrNotKL2);
    EXPECT_EQ(wrong.Name(), "");

    CObjectGame other(&doc_);
    const std::string longName = "<drovan><update type=\"manual\"/><name>" + std::string(260, 'n') + "</name></drovan>";
    ASSERT_EQ(other.SetKL2(longName.c_str()), CObjectGame::kParsed);
    EXPECT_EQ(other.Update().type, 2);
    EXPECT_EQ(other.Name(), "");  // longer than its field: refused, not cut
}

TEST_F(Game, FinalArgumentDefaultsToTheGameString) {
    CObjectGame game(&doc_);
    game.SetGameID("drovan");
    ASSERT_EQ(game.SetKL2("<drovan><install type=\"exe\"/></drovan>"), CObjectGame::kParsed);
    game.SetGameString("pelmora://x;k22e:6=drovan&");
    std::string out;
    EXPECT_EQ(game.GetFinalArgument(&out), 0);
    EXPECT_EQ(out, "pelmora://x;k22e:6=drovan&");
    EXPECT_EQ(game.Argument(), "$(gamestring)");  // stored so
}

TEST_F(Game, ChannelledGamesAskTheirLaunchingLibrary) {
    const char* kl2 = "<drovan><install type=\"\"/></drovan>";
    InstallLaunchingLibrary("chan_1");
    CObjectGame game(&doc_);
    game.SetGameID("chan_1");
    ASSERT_EQ(game.SetKL2(kl2), CObjectGame::kParsed);
    EXPECT_EQ(game.Channelled(), 1);
    EXPECT_EQ(game.IsInstalled(), 0);
    setenv("SXSTUB_INSTALLED", "1", 1);
    EXPECT_EQ(game.IsInstalled(), 1);
    EXPECT_EQ(ReadAll(log_), "isGameInstalled\nisGameInstalled\n");

    // A library without the export answers 0 and is tried again later.
    InstallLaunchingLibrary("partial", "launching_partial");
    CObjectGame partial(&doc_);
    partial.SetGameID("partial");
    ASSERT_EQ(partial.SetKL2(kl2), CObjectGame::kParsed);
    EXPECT_EQ(partial.IsInstalled(), 0);
    EXPECT_EQ(partial.IsInstalled(), 0);

    // Ids that are not plain names never load anything, even with a file
    // waiting where the path would lead.
    fs::path sys = plat::Folder(plat::SpecialFolder::kSystem);
    fs::copy_file(fs::path(SXSTUB_DIR) / "launching" / "libstub_launching.so", sys.parent_path() / "libx_launching.so");
    fs::remove(log_);
    for (const char* id : {"../x", "a/b", "a.b", "a b", ""}) {
        CObjectGame refused(&doc_);
        refused.SetGameID(id);
        ASSERT_EQ(refused.SetKL2(kl2), CObjectGame::kParsed);
        EXPECT_EQ(refused.IsInstalled(), 0) << id;
        EXPECT_TRUE(sx::LaunchingLibraryPath(id).empty()) << id;
    }
    EXPECT_FALSE(fs::exists(log_));
    EXPECT_TRUE(sx::IsLaunchingGameId("Drovan_2"));
    EXPECT_EQ(sx::LaunchingLibraryPath("g1"), sys / "g1_launching.dll");
}

// A game's Folder and File are registry values a page may write: they name
// a game only on the drives, never a host program such as /usr/bin/env.
TEST_F(Game, FolderAndFileFromTheRegistryStayOnTheDrives) {
    pelmora::test::TempDir host;  // beneath the temporary folder, a host folder of ours
    std::ofstream(host.path() / "tool") << "x";
    std::string climb;
    for (int i = 0; i < 20; ++i) climb += "..\\";
    const struct {
        std::string folder;
        const char* file;
    } cases[] = {
        {climb + "usr\\bin", "env"},
        {"../../../../../../../../../../../../usr/bin", "env"},
        {"C:\\" + climb + "usr\\bin", "env"},
        {host.path().string(), "tool"},
        {climb + host.path().relative_path().string(), "tool"},
        {"\\\\localhost\\share", "tool"},
    };
    const char* kl2 =
        "<drovan><install type=\"exe\"/><check key=\"HKCU\" subkey=\"Software\\Paged\"><folder>Folder</folder>"
        "<file>File</file></check></drovan>";
    for (const auto& c : cases) {
        plat::reg::SetString(plat::reg::kCurrentUser, "Software\\Paged", "Folder", c.folder);
        plat::reg::SetString(plat::reg::kCurrentUser, "Software\\Paged", "File", c.file);
        CObjectGame game(&doc_);
        game.SetGameID("paged");
        ASSERT_EQ(game.SetKL2(kl2), CObjectGame::kParsed);
        EXPECT_EQ(game.IsInstalled(), 0) << c.folder;
    }
}

TEST_F(Game, InstalledGamesList) {
    plat::reg::SetString(plat::reg::kCurrentUser, "Software\\G", "Path", "C:\\G");
    fs::create_directories(plat::ResolvePath("C:\\G"));
    std::ofstream(plat::ResolvePath("C:\\G\\g.exe")) << "x";
    const char* installed =
        "<drovan><install type=\"exe\"/><check key=\"HKCU\" subkey=\"Software\\G\"><folder>Path</folder></check>"
        "<invoke><executable>\\g.exe</executable></invoke></drovan>";
    const char* missing = "<drovan><install type=\"exe\"/></drovan>";
    for (auto [id, text] : {std::pair{"one", installed}, std::pair{"two", missing}, std::pair{"three", installed}}) {
        auto game = std::make_unique<CObjectGame>(&doc_);
        game->SetGameID(id);
        ASSERT_EQ(game->SetKL2(text), CObjectGame::kParsed);
        doc_.AddGame(std::move(game));
    }
    std::string list;
    doc_.GetInstalledGames(&list);
    EXPECT_EQ(list, "one;three;");

    CObjectGame folder(&doc_);
    folder.SetGameFolder("C:\\G\\g.exe");  // a file: its folder is kept
    EXPECT_EQ(folder.GameFolder(), "C:\\G");
    folder.SetGameFolder("C:\\G");
    EXPECT_EQ(folder.GameFolder(), "C:\\G");
}

}  // namespace
