// What the patcher tests share: a portal (nginx over https with a local CA,
// the update-list files of tools/portal, the allow-list set to 127.0.0.1) and
// a launcher window that records every progress record it receives.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QivPortal.h"
#include "httpstub.h"
#include "testsupport.h"
#include "windowthread.h"

namespace ozzotest {

struct Record {
    uint32_t code = 0;
    std::string text;
    int32_t value = 0;
};

class LauncherWindow {
public:
    // onRecord may return false to close the window (from inside the send).
    explicit LauncherWindow(std::function<bool(const Record&)> onRecord = nullptr);
    plat::Hwnd Window() const { return thread_->Window(); }
    std::vector<Record> Records() const;
    std::vector<uint32_t> Codes() const;
    // Other messages received (message, wParam), in order.
    std::vector<std::pair<uint32_t, uintptr_t>> Messages() const;
    // Waits (generously) for a record with that code.
    bool WaitFor(uint32_t code, int timeoutMs = 120000);

private:
    intptr_t Proc(plat::Hwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam);
    std::function<bool(const Record&)> onRecord_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Record> records_;
    std::vector<std::pair<uint32_t, uintptr_t>> messages_;
    std::unique_ptr<pelmora::test::WindowThread> thread_;
};

class TestPortal {
public:
    // Starts nginx over https (false with a reason, or missing() when nginx
    // or openssl are not installed) and trusts its CA for update fetches.
    bool Start(std::string* error);
    bool missing() const { return nginx_.missing(); }
    // Publishes a game: patch information under "s", list and zips under "p".
    bool Publish(klportal::QivGame game, std::string* error);
    std::string KliiUrl() const { return nginx_.Url("/s"); }
    std::string PatchUrl() const { return nginx_.Url("/p"); }
    const std::filesystem::path& www() const { return www_; }
    std::string GameString(const std::string& game, const std::string& member = "m1") const;

private:
    std::filesystem::path www_;
    httpstub::TlsNginx nginx_;
};

// Sets the install folder value the published games name.
void SetInstallFolder(const std::string& folder, const std::string& key = "Software\\Pelmora\\QivDemo");

// Tests of game "g", installed in C:\Games\G, against the portal: a private
// state root, the portal started (the test skipped when nginx or openssl
// are not installed), the install folder set, and the game's files
// (readme.txt and data\level.dat) ready to publish. A derived SetUp calls
// this one first and returns when it skipped or failed.
class PortalGameTest : public ::testing::Test {
public:
    void SetUp() override;
    void Publish();
    // The game folder, or a path in it.
    std::filesystem::path Game(const std::string& rel = {}) const;

    pelmora::test::ScopedStateRoot root_;
    TestPortal portal_;
    klportal::QivGame game_;
};

}  // namespace ozzotest
