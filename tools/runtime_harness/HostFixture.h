// Tests against a real runtime host process (runtime_host with the stub
// services) in a fresh state root and folder holding the catalogues.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SolvaneProxy/SolvaneProxy.h"
#include "plat/dialogs.h"
#include "plat/process.h"
#include "plat/window.h"
#include "testsupport.h"

// Records what reaches it; "ping" with text "block" holds its pump until
// Unblock, with text "release" releases the proxy from inside the call.
class TestReceiver : public ISolvaneMessageReceiver {
public:
    SolvaneReturnCode OnReceiveMessage(ISolvaneMessage* message) override {
        char name[32] = {};
        message->GetMessageName(name, sizeof(name));
        const char* text = nullptr;
        message->GetString("text", &text);
        const std::string what = text != nullptr ? text : "";
        uint32_t number = 0;
        if (std::string(name) == "receiverstarted") {
            message->GetDword("proxyinterface", &number);
            const char* line = nullptr;
            message->GetString("commandline", &line);
            std::lock_guard<std::mutex> hold(lock_);
            proxyNumber_ = number;
            commandLine_ = line != nullptr ? line : "";
        }
        if (what == "block") {
            std::unique_lock<std::mutex> hold(lock_);
            ++blocked_;
            changed_.notify_all();
            changed_.wait(hold, [&] { return !blocking_; });
        }
        if (what == "release") {
            ISolvaneProxy* proxy = SolvaneProxyFromNumber(ProxyNumber());
            if (proxy != nullptr) proxy->Release();
            // Still in the call for a while: whoever waits on the proxy must
            // not see its end before this returns.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::lock_guard<std::mutex> hold(lock_);
        names_.push_back(name);
        changed_.notify_all();
        return SOLVANE_RETURN_OK;
    }
    bool WaitFor(const std::string& name, size_t count = 1, int ms = 10000) {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, std::chrono::milliseconds(ms), [&] {
            size_t n = 0;
            for (const auto& seen : names_) n += seen == name ? 1 : 0;
            return n >= count;
        });
    }
    bool WaitBlocked(int count, int ms = 10000) {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, std::chrono::milliseconds(ms), [&] { return blocked_ >= count; });
    }
    void Unblock() {
        std::lock_guard<std::mutex> hold(lock_);
        blocking_ = false;
        changed_.notify_all();
    }
    uint32_t ProxyNumber() {
        std::lock_guard<std::mutex> hold(lock_);
        return proxyNumber_;
    }
    std::string CommandLine() {
        std::lock_guard<std::mutex> hold(lock_);
        return commandLine_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> names_;
    uint32_t proxyNumber_ = 0;
    std::string commandLine_;
    int blocked_ = 0;
    bool blocking_ = true;
};

class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        plat::DialogRecorder::ForceHeadless(true);
        previous_ = std::filesystem::current_path();
        namespace fs = std::filesystem;
        fs::copy_file(fs::path(SOLVANE_RUNTIME_DATA) / "message.runtime.xml", folder_.path() / "message.runtime.xml");
        for (const auto& file : fs::directory_iterator(HARNESS_DATA)) {
            fs::copy_file(file.path(), folder_.path() / file.path().filename());
        }
        fs::current_path(folder_.path());
    }
    void TearDown() override {
        if (host_) {
            CloseFramework();
            if (host_->Wait(20000) != plat::wait::kObject0) host_->Terminate(9);
            hostExit_ = host_->ExitCode();
        }
        if (proxy_ != nullptr) proxy_->Release();
        std::filesystem::current_path(previous_);
        plat::DialogRecorder::ForceHeadless(false);
    }

    // Starts the host and waits until both stub services are ready.
    void StartHost() {
        plat::StartInfo info;
        info.application = std::string(HARNESS_DIR) + "/runtime_host";
        info.commandLine = plat::JoinCommandLine({info.application, "-from-test"});
        info.workingDir = folder_.path().string();
        info.stdoutFile = (folder_.path() / "host.out").string();
        info.endWithCaller = true;  // ends with the test, also on a time-out
        host_ = plat::Process::Start(info);
        ASSERT_TRUE(host_);
        for (int i = 0; i < 200 && Listen() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_NE(Listen(), 0u);
        ASSERT_EQ(ConnectSolvaneServiceA(&proxy_, "testclient", &receiver_), SOLVANE_RETURN_OK);
        EXPECT_EQ(WaitForService("systeminfo", 10000), SOLVANE_RETURN_OK);
        EXPECT_EQ(WaitForService("solvaneui", 10000), SOLVANE_RETURN_OK);
    }
    static plat::Hwnd Listen() { return plat::FindWindow("solvanelistenhwnd", nullptr, plat::FindIn::kMessageOnly); }

    uint32_t WaitForService(const char* name, int32_t ms, ISolvaneProxy* proxy = nullptr) {
        proxy = proxy != nullptr ? proxy : proxy_;
        ISolvaneMessage* wait = nullptr;
        EXPECT_EQ(proxy->MakeMessage("runtime", "waitforservice", &wait), SOLVANE_RETURN_OK);
        wait->SetString("name", name);
        wait->SetLong("waittime", ms);
        proxy->SendSolvaneMessage(wait);
        uint32_t result = 0;
        wait->GetDword("returnvalue", &result);
        wait->Release();
        return result;
    }
    void CloseFramework() {
        ISolvaneProxy* proxy = proxy_;
        TestReceiver quiet;  // keeps the temporary proxy from ending itself on "close"
        if (proxy == nullptr) {
            if (!SolvaneSucceeded(ConnectSolvaneServiceA(&proxy, "testclient", &quiet))) return;
        }
        ISolvaneMessage* close = nullptr;
        if (SolvaneSucceeded(proxy->MakeMessage("runtime", "closeframework", &close))) {
            proxy->SendSolvaneMessage(close);
            close->Release();
        }
        if (proxy_ == nullptr) proxy->Release();
    }
    void Ping(const char* text, ISolvaneProxy* proxy = nullptr) {
        proxy = proxy != nullptr ? proxy : proxy_;
        ISolvaneMessage* ping = nullptr;
        ASSERT_EQ(proxy->MakeMessage(nullptr, "ping", &ping), SOLVANE_RETURN_OK);
        ping->SetString("text", text);
        EXPECT_EQ(proxy->SendSolvaneMessage(ping), SOLVANE_RETURN_OK);
        ping->Release();
    }

    pelmora::test::ScopedStateRoot root_;
    pelmora::test::TempDir folder_;
    std::filesystem::path previous_;
    std::unique_ptr<plat::Process> host_;
    uint32_t hostExit_ = 0;
    TestReceiver receiver_;
    ISolvaneProxy* proxy_ = nullptr;
};
