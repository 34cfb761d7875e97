// Shared set-up of the launch service's tests: a private state root, a
// folder holding the message catalogues as the current folder, and a proxy
// stand-in that records every message the service sends.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SolvaneMessage/ISolvaneMngMessage.h"
#include "SolvaneProxy/SolvaneProxy.h"
#include "TestHosts.h"
#include "plat/dialogs.h"
#include "testsupport.h"

struct SentMessage {
    std::string catalogue;
    std::string name;
    std::map<std::string, std::string> strings;
    std::map<std::string, uint32_t> numbers;
    bool reply = false;
};

class FakeProxy : public ISolvaneProxy {
public:
    FakeProxy() : manager_(CreateMngMessage()) { manager_->Initialize("solvaneexlauncher"); }
    ~FakeProxy() { manager_->Release(); }
    SolvaneReturnCode Release() override { return SOLVANE_RETURN_OK; }
    SolvaneReturnCode SendSolvaneMessage(ISolvaneMessage* message) override {
        SentMessage sent;
        char buffer[32] = {};
        message->GetServiceName(buffer, sizeof buffer);
        sent.catalogue = buffer;
        message->GetMessageName(buffer, sizeof buffer);
        sent.name = buffer;
        uint8_t reply = 0;
        message->IsReply(&reply);
        sent.reply = reply != 0;
        for (const char* key : {"step", "gameid", "name", "text", "errorstring", "url", "servername", "reportstring",
                                "gamelist", "p2p", "path", "playorder"}) {
            const char* text = nullptr;
            if (message->GetString(key, &text) == SOLVANE_RETURN_OK && text != nullptr) sent.strings[key] = text;
        }
        for (const char* key : {"errorcode", "returnvalue", "isplayedgame", "isfirstplay"}) {
            uint32_t value = 0;
            if (message->GetDword(key, &value) == SOLVANE_RETURN_OK) sent.numbers[key] = value;
        }
        // Answers the requests the service waits for.
        if (sent.name == "waitforservice") message->SetDword("returnvalue", 4096);
        if (sent.name == "getmacaddress") message->SetString("macaddress", "00-11-22-33-44-55");
        std::lock_guard<std::mutex> hold(lock_);
        sent_.push_back(sent);
        return SOLVANE_RETURN_OK;
    }
    SolvaneReturnCode MakeMessage(const char* service, const char* name, ISolvaneMessage** out) override {
        return manager_->MakeMessage(service, name, out);
    }
    SolvaneReturnCode Wait() override { return SOLVANE_RETURN_OK; }

    // A message as the runtime would deliver it.
    ISolvaneMessage* Incoming(const char* service, const char* name) {
        ISolvaneMessage* message = nullptr;
        EXPECT_EQ(manager_->MakeMessage(service, name, &message), SOLVANE_RETURN_OK) << name;
        return message;
    }
    std::vector<SentMessage> Sent() {
        std::lock_guard<std::mutex> hold(lock_);
        return sent_;
    }
    std::vector<SentMessage> Named(const std::string& name) {
        std::vector<SentMessage> out;
        for (const auto& m : Sent()) {
            if (m.name == name) out.push_back(m);
        }
        return out;
    }
    void Clear() {
        std::lock_guard<std::mutex> hold(lock_);
        sent_.clear();
    }

private:
    ISolvaneMngMessage* manager_;
    std::mutex lock_;
    std::vector<SentMessage> sent_;
};

class SvcTest : public ::testing::Test {
protected:
    SvcTest() {
        namespace fs = std::filesystem;
        plat::DialogRecorder::ForceHeadless(true);
        plat::DialogRecorder::Reset();
        previous_ = fs::current_path();
        fs::copy_file(fs::path(SOLVANE_RUNTIME_DATA) / "message.runtime.xml", folder_.path() / "message.runtime.xml");
        for (const auto& file : fs::directory_iterator(SXSVC_DATA)) {
            fs::copy_file(file.path(), folder_.path() / file.path().filename());
        }
        fs::current_path(folder_.path());
        sxtest::AllowLoopback();
    }
    ~SvcTest() override {
        std::filesystem::current_path(previous_);
        plat::DialogRecorder::ForceHeadless(false);
    }

    pelmora::test::ScopedStateRoot root_;
    pelmora::test::TempDir folder_;
    std::filesystem::path previous_;
};
