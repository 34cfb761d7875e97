// The launch service in a real runtime host with stub UI, system-information
// and report services, against the demo portal (tools/portal) over https
// with the portal's CA: a missing game is downloaded, installed by the
// fixture installer, updated by the real patcher from the DRO list and
// started; a second launch meanwhile is refused; a cancel during a stalled
// installer download ends as cancelled; "close" ends the service.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "ServiceHostFixture.h"
#include "httpstub.h"
#include "plat/checkedfetch.h"
#include "plat/paths.h"
#include "plat/registry.h"
#include "sxcore/CxDocument.h"
#include "testsupport.h"

namespace fs = std::filesystem;

namespace {

using sxtest::ReadAll;

class PortalRunTest : public sxtest::RuntimeHostTest {
protected:
    void SetUp() override {
        RuntimeHostTest::SetUp();
        // The main document names no KL2 of its own: the main KL2 comes from
        // the KL2 server the portal set.
        std::ofstream(folder_.path() / "exlauncher.main.xml")
            << "<?xml version=\"1.0\"?>\n<solvane><exlauncher><sitecode nation=\"usa\" servicetype=\"real\" "
               "site=\"def\"/></exlauncher></solvane>";
        fs::create_directories(plat::ResolvePath("C:\\PelDrovan\\Debug"));  // the patcher's log
        // The engine stand-in beside the patcher fetches over the checked fetch.
        setenv("FAKE_TAMVEX_FETCH", "1", 1);
    }
    void TearDown() override {
        RuntimeHostTest::TearDown();
        unsetenv("FAKE_TAMVEX_FETCH");
    }
    void StartPortal() {
        const std::string bin = fs::path(SXSVC_PORTAL).parent_path().string();
        ASSERT_TRUE(portal_.Start({SXSVC_PORTAL, bin, SXSVC_PATCH_DEMO}, true, true));
        for (;;) {
            std::optional<std::string> line = portal_.ReadLine(180000);
            ASSERT_TRUE(line) << "the portal did not come up";
            if (*line == "portal ready") break;
        }
    }

    httpstub::Child portal_;
};

TEST_F(PortalRunTest, MissingGameIsInstalledUpdatedAndStartedThenACancelEndsAStalledDownload) {
    StartPortal();
    if (HasFatalFailure()) return;
    StartHost();
    ASSERT_TRUE(LogHas("solvaneui.log", "banner.html?lang=en")) << Ui() << HostOutput();
    Connect();

    // The game is missing: its program is not in its folder yet.
    const fs::path game = plat::ResolvePath("C:\\Games\\Exxa");
    ASSERT_FALSE(fs::exists(game / "klportal_game"));
    Send("startlauncher", "gamestring", "pelmora://launch?k22e=xa&k3e=member7&x=1");
    // A second launch while the first runs is refused.
    Send("startlauncher", "gamestring", "pelmora://launch?k22e=xa&k3e=member7&x=2");
    ASSERT_TRUE(LogHas("solvaneui.log", "error -1000 The game is being updated or another game is running.[-1000]"))
        << Ui();
    ASSERT_TRUE(LogHas("solvaneui.log", "step OnGameAfter xa", 300000, true)) << Ui() << Reports();
    // The runtime hands one-way messages to the receiver's pumps, which may
    // run at once: the order is checked in-process, presence here.
    for (const char* step : {"OnInitialize", "OnFirstUIBefore", "OnDownloadInstallerFinish", "OnFirstUIAfter",
                             "OnMaintUIBefore", "OnWendwayEnd", "OnMaintUIAfter", "OnGameAfter"}) {
        EXPECT_TRUE(LogHas("solvaneui.log", std::string("step ") + step + " xa")) << step << "\n" << Ui();
    }
    EXPECT_TRUE(LogHas("solvaneui.log", "progress setReadyToStart DA")) << Ui();
    for (int value : {220, 221, 501, 502, 222, 223, 224, 227, 230}) {
        EXPECT_TRUE(LogHas("solvanereport.log", Poslog("xa", value))) << value << "\n" << Reports();
    }
    EXPECT_EQ(Ui().find("error -3"), std::string::npos) << "the update failed\n" << Ui();

    // The installer put the game in place, the patcher brought the DRO
    // list's files and version, and the game got the launch's game string.
    std::string arguments;
    for (int i = 0; i < 6000 && (arguments = ReadAll(game / "started.txt")).find("k22e") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(arguments.rfind("-s\nfresh:pelmora://", 0), 0u) << arguments;
    EXPECT_NE(arguments.find("k22e"), std::string::npos) << arguments;
    EXPECT_EQ(ReadAll(game / "data" / "a.txt"), "a of 1.0.1\n");
    EXPECT_EQ(ReadAll(game / "data" / "b.txt"), "b of 1.0.2\n");
    EXPECT_EQ(plat::reg::GetString(plat::reg::kLocalMachine, "Software\\Pelmora\\ExDemo\\xa", "DroVersion"), "1.0.2");

    // "xs": its installer's answer stalls after its first bytes (on the
    // portal's plain-http pages server). The cancel ends the download.
    plat::reg::SetDword(plat::reg::kCurrentUser, plat::fetch::kUpdateSettingsKey, plat::fetch::kAllowPlainHttpValue,
                        1);
    Send("startlauncher", "gamestring", "pelmora://launch?k22e=xs&k3e=member7&x=3");
    ASSERT_TRUE(LogHas("solvanereport.log", Poslog("xs", 501))) << Reports() << Ui();
    Send("cancellauncher");
    ASSERT_TRUE(LogHas("solvaneui.log", "step OnCancelEnd xs")) << Ui();
    EXPECT_TRUE(LogHas("solvaneui.log", "step OnCancelStart xs")) << Ui();
    EXPECT_TRUE(LogHas("solvaneui.log", "progress setActionText Cancelled the game installation.")) << Ui();
    EXPECT_TRUE(LogHas("solvaneui.log", "error -2013 Failed to install the game. Please try again.[-2013]")) << Ui();
    EXPECT_EQ(Reports().find(Poslog("xs", 502)), std::string::npos) << Reports();
    EXPECT_FALSE(fs::exists(plat::ResolvePath("C:\\Games\\Exxs\\klportal_game")));

    CloseFramework();
}

// The road a new user takes: a fresh folder outside every folder of ours
// (as one in /var/tmp, with a blank and accents in its name) is picked in
// the dialog and set as the download folder; the service, in a runtime host
// of its own, downloads the installer into it and runs it from there; then
// the service is started again, as a restarted machine would, and the same
// holds for the next install.
TEST_F(PortalRunTest, AFolderPickedOutsideOursTakesAndRunsTheInstallerAcrossARestart) {
    const fs::path picked = pelmora::test::FolderOutsideOurs("Mes T\u00e9l\u00e9chargements");
    ASSERT_FALSE(picked.empty()) << "no host folder outside ours to pick";
    ASSERT_TRUE(fs::create_directory(picked));
    struct Gone {
        fs::path folder;
        ~Gone() {
            std::error_code ec;
            fs::remove_all(folder, ec);
        }
    } gone{picked};
    StartPortal();
    if (HasFatalFailure()) return;
    // The dialog's pick and the page's "setdownloadbase", as the UI and the
    // service record them.
    ASSERT_TRUE(plat::RememberChosenFolder(picked.string()));
    ASSERT_EQ(plat::reg::SetString(plat::reg::kLocalMachine, CxDocument::kDownloadKey, "Folder", picked.string()),
              plat::err::kSuccess);
    const fs::path game = plat::ResolvePath("C:\\Games\\Exxa");
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        std::error_code ec;
        fs::remove_all(game, ec);
        fs::remove(picked / "klportal_setup", ec);
        fs::remove(folder_.path() / "solvaneui.log", ec);
        plat::reg::SetString(plat::reg::kLocalMachine, "Software\\Pelmora\\ExDemo\\xa", "DroVersion", "1.0.0");
        StartHost();
        ASSERT_TRUE(LogHas("solvaneui.log", "banner.html?lang=en")) << Ui() << HostOutput();
        Connect();
        Send("startlauncher", "gamestring", "pelmora://launch?k22e=xa&k3e=member7&x=1");
        ASSERT_TRUE(LogHas("solvaneui.log", "step OnGameAfter xa", 300000, true)) << Ui() << Reports();
        // The installer came into the picked folder and ran from there: the
        // game it unpacks from beside itself is in place.
        EXPECT_TRUE(fs::is_regular_file(picked / "klportal_setup"));
        EXPECT_TRUE(fs::is_regular_file(picked / "xgame.zip"));
        EXPECT_TRUE(fs::is_regular_file(game / "klportal_game"));
        EXPECT_EQ(Ui().find("error -2"), std::string::npos) << Ui();
        EXPECT_FALSE(fs::exists(plat::ResolvePath("C:\\") / picked.relative_path()));
        CloseFramework();
        host_.reset();
    }
}

}  // namespace
