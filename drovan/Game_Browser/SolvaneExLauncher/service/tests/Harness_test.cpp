// The launch service in a real runtime host (its own process) with stub UI,
// system-information and report services that log what reaches them, and
// the portal's documents from a loopback server.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "ServiceHostFixture.h"
#include "TestHosts.h"
#include "httpstub.h"
#include "plat/paths.h"
#include "plat/registry.h"
#include "sxcore/CxDocument.h"

namespace fs = std::filesystem;

namespace {

constexpr char kGamePath[] = "/tarvikusa/games/arcade/drovan/klii";

class HarnessTest : public sxtest::RuntimeHostTest {
protected:
    void SetUp() override {
        RuntimeHostTest::SetUp();
        sxtest::AllowLoopback();
        plat::reg::SetString(plat::reg::kCurrentUser, CxDocument::kSettingsKey, CxDocument::kCdnServerValue,
                             "http://127.0.0.1:" + std::to_string(server_.port()));
        std::ofstream(folder_.path() / "exlauncher.main.xml")
            << "<?xml version=\"1.0\"?>\n<solvane><exlauncher><sitecode nation=\"usa\" servicetype=\"real\" "
               "site=\"def\"/><debug><kl2formain>"
            << server_.Url("/main.xml") << "</kl2formain></debug></exlauncher></solvane>";
        Serve("/main.xml", "<solvane><gateway>https://portal.test/gw</gateway><gamelist><game id=\"g1\"/>"
                           "</gamelist></solvane>");
        Serve(std::string(kGamePath) + "/g1/g1_m.xml",
              "<drovan><name>Game One</name><setting><start>auto</start><p2p>off</p2p></setting>"
              "<install type=\"exe\"><exe>setup</exe></install>"
              "<check key=\"HKLM\" subkey=\"Software\\G1\"><folder>Path</folder><file>Exe</file></check>"
              "<invoke><argument>-gs $(gamestring)</argument></invoke><update type=\"skip\"/></drovan>");
        gameFolder_ = plat::ResolvePath("C:\\Games\\G1");
        fs::create_directories(gameFolder_);
        plat::reg::SetString(plat::reg::kLocalMachine, "Software\\G1", "Path", "C:\\Games\\G1");
        plat::reg::SetString(plat::reg::kLocalMachine, "Software\\G1", "Exe", "game");
        std::ofstream(gameFolder_ / "game") << "#!/bin/sh\ntouch started\n";
        fs::permissions(gameFolder_ / "game", fs::perms::owner_all);
    }
    void Serve(const std::string& path, const std::string& body) {
        httpstub::Reply reply;
        reply.body = body;
        server_.Route(path, reply);
    }

    httpstub::Server server_;
    fs::path gameFolder_;
};

TEST_F(HarnessTest, StartlauncherRunsTheLaunchAndCloseEndsTheService) {
    StartHost();
    ASSERT_TRUE(LogHas("solvaneui.log", "navigate https://portal.test/gw")) << HostOutput();
    Connect();
    Send("startlauncher", "gamestring", "pelmora://launch?k22e=g1&k3e=member7&x=1");
    ASSERT_TRUE(LogHas("solvaneui.log", "step OnGameAfter g1")) << Ui();
    // The runtime hands one-way messages to the receiver's pumps, which may
    // run at once: the order is checked in-process, presence here.
    for (const char* step : {"OnInitialize", "OnFirstUIBefore", "OnDownloadInstallerFinish", "OnFirstUIAfter",
                             "OnMaintUIBefore", "OnMaintUIAfter", "OnGameAfter"}) {
        EXPECT_TRUE(LogHas("solvaneui.log", std::string("step ") + step + " g1")) << step << "\n" << Ui();
    }
    EXPECT_TRUE(LogHas("solvaneui.log", "progress setReadyToStart DA"));
    for (int value : {220, 221, 222, 223, 224, 227, 230}) {
        EXPECT_TRUE(LogHas("solvanereport.log", Poslog("g1", value))) << value << "\n" << Reports();
    }
    for (int i = 0; i < 1000 && !fs::exists(gameFolder_ / "started"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(fs::exists(gameFolder_ / "started"));

    CloseFramework();
}

}  // namespace
