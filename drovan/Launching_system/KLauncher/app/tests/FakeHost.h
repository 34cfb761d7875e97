// A launcher host for the work objects' tests: records boxes, ends and
// script actions instead of showing or ending anything.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "klapp/LauncherHost.h"
#include "klapp/ProgressSinks.h"

namespace kltest {

class FakeHost : public kl::ILauncherHost {
public:
    void ShowErrorBox(int code) override {
        std::lock_guard<std::mutex> hold(lock);
        boxes.push_back(code);
    }
    int ShowMessageBox(const std::string& text, uint32_t) override {
        std::lock_guard<std::mutex> hold(lock);
        messages.push_back(text);
        return 1;
    }
    void Terminate() override { ++terminated; }
    kl::ProgressSinks* Sinks() override { return nullptr; }
    kl::TransferMeter* Meter() override { return &meter; }
    plat::Hwnd FrameWindow() override { return frameWindow; }
    bool DoNotDownloadInstaller() override { return noDownload; }
    std::string TamvexLogPath() override { return {}; }
    void SetPatcherPid(uint32_t pid) override { patcherPid = pid; }
    int ShowPage(const std::string& page) override {
        Record("page " + page);
        return 1;
    }
    std::string CurrentPage() override { return {}; }
    int StartKeepAlive(int seconds) override {
        Record("keepalive " + std::to_string(seconds));
        return 1;
    }
    void ChangeUI(int type) override { Record("ui " + std::to_string(type)); }
    int EnableButton(const std::string& caption, bool on) override {
        Record("enable " + caption + " " + std::to_string(on));
        return caption == "Home" ? 1 : 0;
    }
    int ShowButton(const std::string& caption, bool on) override {
        Record("show " + caption + " " + std::to_string(on));
        return caption == "Home" ? 1 : 0;
    }
    intptr_t OnPatcherMessage(const plat::CopyData&, uint32_t) override { return 1; }
    void RunGame() override { Record("rungame"); }
    int ConfirmClose() override { return 0; }
    void RunButtonAction(const std::string& caption) override { Record("button " + caption); }

    void Record(const std::string& what) {
        std::lock_guard<std::mutex> hold(lock);
        actions.push_back(what);
    }
    std::vector<int> Boxes() {
        std::lock_guard<std::mutex> hold(lock);
        return boxes;
    }

    std::mutex lock;
    std::vector<int> boxes;
    std::vector<std::string> messages;
    std::vector<std::string> actions;
    std::atomic<int> terminated{0};
    kl::TransferMeter meter;
    plat::Hwnd frameWindow = 0;
    bool noDownload = false;
    std::atomic<uint32_t> patcherPid{0};
};

// Action names raised by a work object, in order.
class ActionLog : public kl::IActionListener {
public:
    void OnAction(kl::ActionRecord record) override {
        std::lock_guard<std::mutex> hold(lock);
        names.push_back(record.name);
    }
    std::vector<std::string> Names() {
        std::lock_guard<std::mutex> hold(lock);
        return names;
    }
    std::mutex lock;
    std::vector<std::string> names;
};

}  // namespace kltest
