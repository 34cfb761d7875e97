// The game-browser road of the demo (run_gamebrowser_demo.sh) as a test:
// divuvez updates its framework from the demo portal, the runtime starts
// the four services, the UI shows the portal page on a private X server,
// the page starts the launch, and the game is installed, updated through
// Wendway and started. The script checks each step from the services'
// logs, the registry and the game folder; it ends whatever it started when
// it ends (and when this test is killed). The installation lies beside the
// build's program folder, outside the temporary folder and the state root.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "httpstub.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;

TEST(GameBrowserRoad, DivuvezFrameworkPortalPageLaunchInstallUpdateAndGameStart) {
    if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "no Xvfb";
    pelmora::test::ScopedStateRoot root;  // the script makes a state root of its own
    // The web engine's threads outlive the services in the divuvez process;
    // the leak checker's exit-time stop of them is not what this road checks.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    // divuvez installed where it is neither under the temporary folder nor
    // under the state root, nor beside our libraries (as under /opt or a
    // home folder): paths derived from its folder ("$(launcherbase)\Wendway")
    // are used as they are.
    const fs::path parent = fs::path(GAMEBROWSER_BIN).parent_path();
    httpstub::Child road;
    ASSERT_TRUE(road.Start({"/bin/bash", GAMEBROWSER_ROAD_SCRIPT, GAMEBROWSER_BIN, parent.string()}, true, false));
    std::string text;
    while (std::optional<std::string> line = road.ReadLine(540000)) text += *line + "\n";
    const std::optional<int> status = road.Wait(60000);
    ASSERT_TRUE(status) << "the road did not end:\n" << text;
    ASSERT_TRUE(WIFEXITED(*status)) << text;
    if (WEXITSTATUS(*status) == 77) GTEST_SKIP() << text;
    EXPECT_EQ(WEXITSTATUS(*status), 0) << text;
    for (const char* step : {"framework updated (14 files) and the runtime started",
                             "services started: SolvaneSystemInfo, SolvaneReport, SolvaneUI, SolvaneExLauncher",
                             "its script called startlauncher", "page: OnExLauncherStep(\"OnWendwayEnd\",\"xa\")",
                             "updated through Wendway from the DRO list: 1.0.0 -> 1.0.2", "game started: ",
                             "game started: OK"}) {
        EXPECT_NE(text.find(step), std::string::npos) << step << "\n" << text;
    }
}

}  // namespace
