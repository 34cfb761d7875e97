// Shared set-up of the tests that run the launch service in a real runtime
// host (its own process, bin/sxsvc_harness) with stub UI, system-information
// and report services that log what reaches them into the current folder:
// the catalogues copied there, the host started and ended, the logs waited
// on, messages sent as the test client.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "SolvaneProxy/SolvaneProxy.h"
#include "plat/errors.h"
#include "plat/process.h"
#include "testfiles.h"
#include "testsupport.h"

namespace sxtest {

class QuietReceiver : public ISolvaneMessageReceiver {
public:
    SolvaneReturnCode OnReceiveMessage(ISolvaneMessage*) override { return SOLVANE_RETURN_OK; }
};

using pelmora::test::ReadAll;

class RuntimeHostTest : public ::testing::Test {
protected:
    static constexpr int kWaitMs = 120000;

    void SetUp() override {
        namespace fs = std::filesystem;
        for (const auto& file : fs::directory_iterator(SXSVC_DATA)) {
            fs::copy_file(file.path(), folder_.path() / file.path().filename());
        }
        fs::copy_file(fs::path(SOLVANE_RUNTIME_DATA) / "message.runtime.xml", folder_.path() / "message.runtime.xml");
        fs::copy_file(fs::path(HARNESS_DATA) / "message.testclient.xml", folder_.path() / "message.testclient.xml");
        previous_ = fs::current_path();
        fs::current_path(folder_.path());  // the client's catalogues
    }
    void TearDown() override {
        if (client_ != nullptr) client_->Release();
        if (host_ && host_->Wait(0) != plat::wait::kObject0) host_->Terminate(9);
        std::filesystem::current_path(previous_);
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
    // The test client's connection to the running host.
    void Connect() { ASSERT_EQ(ConnectSolvaneServiceA(&client_, "testclient", &quiet_), SOLVANE_RETURN_OK); }

    std::string Log(const char* name) const { return ReadAll(folder_.path() / name); }
    std::string Ui() const { return Log("solvaneui.log"); }
    std::string Reports() const { return Log("solvanereport.log"); }
    std::string HostOutput() const { return Log("host.out"); }
    static std::string Poslog(const std::string& game, int value) {
        return "report Kelvo project=" + game + "&subject=poslog&id=member7&value=" + std::to_string(value);
    }

    // Waits (generously) until the log holds the text; with stopOnError,
    // gives up early once the UI got an error other than -1000.
    bool LogHas(const char* log, const std::string& text, int ms = kWaitMs, bool stopOnError = false) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            if (Log(log).find(text) != std::string::npos) return true;
            if (stopOnError) {
                const std::string ui = Ui();
                for (size_t at = ui.find("\nerror -"); at != std::string::npos; at = ui.find("\nerror -", at + 1)) {
                    if (ui.compare(at + 8, 4, "1000") != 0) return false;
                }
            }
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

    // "closeframework" from the client: the host's service returns and the
    // host ends with 0.
    void CloseFramework() {
        ISolvaneMessage* close = nullptr;
        ASSERT_EQ(client_->MakeMessage("runtime", "closeframework", &close), SOLVANE_RETURN_OK);
        client_->SendSolvaneMessage(close);
        close->Release();
        client_->Release();
        client_ = nullptr;
        ASSERT_EQ(host_->Wait(kWaitMs), plat::wait::kObject0) << "ExecuteService did not return";
        EXPECT_EQ(host_->ExitCode(), 0u) << HostOutput();
    }

    pelmora::test::ScopedStateRoot root_;
    pelmora::test::TempDir folder_;
    std::filesystem::path previous_;
    std::unique_ptr<plat::Process> host_;
    QuietReceiver quiet_;
    ISolvaneProxy* client_ = nullptr;
};

}  // namespace sxtest
