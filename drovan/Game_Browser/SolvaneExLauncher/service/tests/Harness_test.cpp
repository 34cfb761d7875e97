// The launch service in a real runtime host (its own process) with stub UI,
// system-information and report services that log what reaches them, and
// the portal's documents from a loopback server.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "SolvaneProxy/SolvaneProxy.h"
#include "TestHosts.h"
#include "httpstub.h"
#include "plat/paths.h"
#include "plat/process.h"
#include "plat/registry.h"
#include "sxcore/CxDocument.h"
#include "testsupport.h"

namespace fs = std::filesystem;

namespace {

constexpr char kGamePath[] = "/tarvikusa/games/arcade/drovan/klii";

class Quiet : public ISolvaneMessageReceiver {
public:
    SolvaneReturnCode OnReceiveMessage(ISolvaneMessage*) override { return SOLVANE_RETURN_OK; }
};

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class HarnessTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& file : fs::directory_iterator(SXSVC_DATA)) {
            fs::copy_file(file.path(), folder_.path() / file.path().filename());
        }
        fs::copy_file(fs::path(SOLVANE_RUNTIME_DATA) / "message.runtime.xml", folder_.path() / "message.runtime.xml");
        fs::copy_file(fs::path(HARNESS_DATA) / "message.testclient.xml", folder_.path() / "message.testclient.xml");
        previous_ = fs::current_path();
        fs::current_path(folder_.path());  // the client's catalogues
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
    void TearDown() override {
        if (client_ != nullptr) client_->Release();
        if (host_ && host_->Wait(0) != plat::wait::kObject0) host_->Terminate(9);
        fs::current_path(previous_);
    }
    void Serve(const std::string& path, const std::string& body) {
        httpstub::Reply reply;
        reply.body = body;
        server_.Route(path, reply);
    }
    void StartHost() {
        plat::StartInfo info;
        info.application = std::string(SXSVC_HARNESS_DIR) + "/runtime_host";
        info.commandLine = plat::JoinCommandLine({info.application});
        info.workingDir = folder_.path().string();
        info.stdoutFile = (folder_.path() / "host.out").string();
        info.endWithCaller = true;
        host_ = plat::Process::Start(info);
        ASSERT_TRUE(host_);
    }
    // Waits (generously) until the log holds the text.
    bool LogHas(const char* log, const std::string& text, int ms = 60000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            if (ReadAll(folder_.path() / log).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    void Send(const char* name, const char* property = nullptr, const char* value = nullptr) {
        ISolvaneMessage* message = nullptr;
        ASSERT_EQ(client_->MakeMessage("solvaneexlauncher", name, &message), SOLVANE_RETURN_OK);
        if (property != nullptr) message->SetString(property, value);
        client_->SendSolvaneMessage(message);
        message->Release();
    }

    pelmora::test::ScopedStateRoot root_;
    pelmora::test::TempDir folder_;
    fs::path previous_;
    httpstub::Server server_;
    fs::path gameFolder_;
    std::unique_ptr<plat::Process> host_;
    Quiet quiet_;
    ISolvaneProxy* client_ = nullptr;
};

TEST_F(HarnessTest, StartlauncherRunsTheLaunchAndCloseEndsTheService) {
    StartHost();
    ASSERT_TRUE(LogHas("solvaneui.log", "navigate https://portal.test/gw")) << ReadAll(folder_.path() / "host.out");
    ASSERT_EQ(ConnectSolvaneServiceA(&client_, "testclient", &quiet_), SOLVANE_RETURN_OK);
    Send("startlauncher", "gamestring", "pelmora://launch?k22e=g1&k3e=member7&x=1");
    ASSERT_TRUE(LogHas("solvaneui.log", "step OnGameAfter g1")) << ReadAll(folder_.path() / "solvaneui.log");
    // The runtime hands one-way messages to the receiver's pumps, which may
    // run at once: the order is checked in-process, presence here.
    for (const char* step : {"OnInitialize", "OnFirstUIBefore", "OnDownloadInstallerFinish", "OnFirstUIAfter",
                             "OnMaintUIBefore", "OnMaintUIAfter", "OnGameAfter"}) {
        EXPECT_TRUE(LogHas("solvaneui.log", std::string("step ") + step + " g1"))
            << step << "\n" << ReadAll(folder_.path() / "solvaneui.log");
    }
    EXPECT_TRUE(LogHas("solvaneui.log", "progress setReadyToStart DA"));
    for (const char* value : {"220", "221", "222", "223", "224", "227", "230"}) {
        EXPECT_TRUE(LogHas("solvanereport.log",
                           std::string("report Kelvo project=g1&subject=poslog&id=member7&value=") + value))
            << value << "\n" << ReadAll(folder_.path() / "solvanereport.log");
    }
    for (int i = 0; i < 1000 && !fs::exists(gameFolder_ / "started"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(fs::exists(gameFolder_ / "started"));

    ISolvaneMessage* close = nullptr;
    ASSERT_EQ(client_->MakeMessage("runtime", "closeframework", &close), SOLVANE_RETURN_OK);
    client_->SendSolvaneMessage(close);
    close->Release();
    client_->Release();
    client_ = nullptr;
    ASSERT_EQ(host_->Wait(60000), plat::wait::kObject0) << "ExecuteService did not return";
    EXPECT_EQ(host_->ExitCode(), 0u) << ReadAll(folder_.path() / "host.out");
}

}  // namespace
