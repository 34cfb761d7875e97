// A proxy without a runtime: messages come from the real catalogues (the
// runtime's and the harness's, copied into a private current folder), sends
// are recorded and answered by a hook.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "SolvaneMessage/ISolvaneMngMessage.h"
#include "SolvaneProxy/SolvaneProxy.h"
#include "testsupport.h"

class CatalogueFolder {
public:
    CatalogueFolder() : previous_(std::filesystem::current_path()) {
        namespace fs = std::filesystem;
        fs::copy_file(fs::path(SOLVANE_RUNTIME_DATA) / "message.runtime.xml", folder_.path() / "message.runtime.xml");
        for (const auto& file : fs::directory_iterator(HARNESS_DATA)) {
            fs::copy_file(file.path(), folder_.path() / file.path().filename());
        }
        fs::current_path(folder_.path());
    }
    ~CatalogueFolder() { std::filesystem::current_path(previous_); }
    CatalogueFolder(const CatalogueFolder&) = delete;
    CatalogueFolder& operator=(const CatalogueFolder&) = delete;

private:
    pelmora::test::TempDir folder_;
    std::filesystem::path previous_;
};

class FakeProxy : public ISolvaneProxy {
public:
    struct Sent {
        std::string service, name;
        ISolvaneMessage* copy = nullptr;
        bool reply = false;
        std::string Text(const char* property) const {
            const char* text = nullptr;
            return copy->GetString(property, &text) == SOLVANE_RETURN_OK && text ? text : "";
        }
        uint32_t Dword(const char* property) const {
            uint32_t v = 0;
            copy->GetDword(property, &v);
            return v;
        }
    };

    FakeProxy() : mng_(CreateMngMessage()) { mng_->Initialize("solvaneui"); }
    ~FakeProxy() {
        for (auto& s : sent_) s.copy->Release();
        mng_->Release();
    }
    FakeProxy(const FakeProxy&) = delete;
    FakeProxy& operator=(const FakeProxy&) = delete;

    SolvaneReturnCode Release() override {
        ++releases;
        return SOLVANE_RETURN_OK;
    }
    SolvaneReturnCode SendSolvaneMessage(ISolvaneMessage* message) override {
        char service[32] = {}, name[32] = {};
        message->GetServiceName(service, sizeof(service));
        message->GetMessageName(name, sizeof(name));
        uint8_t reply = 0;
        message->IsReply(&reply);
        if (answer && !reply) answer(name, message);
        Sent s{service, name, nullptr, reply != 0};
        message->Clone(&s.copy);
        std::lock_guard<std::mutex> hold(lock_);
        sent_.push_back(s);
        return SOLVANE_RETURN_OK;
    }
    SolvaneReturnCode MakeMessage(const char* service, const char* name, ISolvaneMessage** out) override {
        return mng_->MakeMessage(service, name, out);
    }
    SolvaneReturnCode Wait() override { return SOLVANE_RETURN_OK; }

    // A message as another service would send it to the UI.
    ISolvaneMessage* Incoming(const char* service, const char* name) {
        ISolvaneMessage* m = nullptr;
        EXPECT_EQ(mng_->MakeMessage(service, name, &m), SOLVANE_RETURN_OK) << service << ":" << name;
        return m;
    }
    std::vector<Sent> sent() {
        std::lock_guard<std::mutex> hold(lock_);
        return sent_;
    }
    const Sent* Find(const std::string& name) {
        std::lock_guard<std::mutex> hold(lock_);
        for (const auto& s : sent_) {
            if (s.name == name) return &s;
        }
        return nullptr;
    }

    std::function<void(const std::string& name, ISolvaneMessage*)> answer;
    int releases = 0;

private:
    ISolvaneMngMessage* mng_;
    std::mutex lock_;
    std::vector<Sent> sent_;
};
