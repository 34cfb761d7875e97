#include "portal_fixture.h"

#include <chrono>
#include <cstring>

#include "ozzowendway/Messenger.h"
#include "httpstub_trust.h"
#include "plat/paths.h"
#include "plat/registry.h"

namespace ozzotest {

LauncherWindow::LauncherWindow(std::function<bool(const Record&)> onRecord) : onRecord_(std::move(onRecord)) {
    static int serial = 0;
    thread_ = std::make_unique<pelmora::test::WindowThread>(
        "OzzoTestLauncher" + std::to_string(++serial),
        [this](plat::Hwnd h, uint32_t m, uintptr_t w, intptr_t l) { return Proc(h, m, w, l); });
}

intptr_t LauncherWindow::Proc(plat::Hwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    if (message != plat::wm::kCopyData) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            messages_.emplace_back(message, wParam);
        }
        changed_.notify_all();
        return plat::DefWindowProc(hwnd, message, wParam, lParam);
    }
    const auto* data = reinterpret_cast<const plat::CopyData*>(lParam);
    if (!data || data->cbData != sizeof(ozzo::PatcherReport)) return 0;
    ozzo::PatcherReport report;
    std::memcpy(&report, data->lpData, sizeof(report));
    Record r;
    r.code = static_cast<uint32_t>(data->dwData);
    r.text.assign(report.szString, strnlen(report.szString, sizeof(report.szString)));
    r.value = report.dwIndex;
    bool keep = true;
    if (onRecord_) keep = onRecord_(r);
    {
        std::lock_guard<std::mutex> hold(lock_);
        records_.push_back(r);
    }
    changed_.notify_all();
    if (!keep) plat::DestroyWindow(hwnd);
    return 1;
}

std::vector<Record> LauncherWindow::Records() const {
    std::lock_guard<std::mutex> hold(lock_);
    return records_;
}

std::vector<std::pair<uint32_t, uintptr_t>> LauncherWindow::Messages() const {
    std::lock_guard<std::mutex> hold(lock_);
    return messages_;
}

std::vector<uint32_t> LauncherWindow::Codes() const {
    std::vector<uint32_t> codes;
    for (const Record& r : Records()) codes.push_back(r.code);
    return codes;
}

bool LauncherWindow::WaitFor(uint32_t code, int timeoutMs) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] {
        for (const Record& r : records_)
            if (r.code == code) return true;
        return false;
    });
}

bool TestPortal::Start(std::string* error) {
    www_ = plat::StateRoot() / "portal" / "www";
    std::filesystem::create_directories(www_);
    if (!nginx_.Start(plat::StateRoot() / "portal" / "ca", www_, error)) return false;
    httpstub::TrustForUpdates(nginx_.caFile());
    return true;
}

bool TestPortal::Publish(klportal::QivGame game, std::string* error) {
    if (game.patchUrl.empty()) game.patchUrl = PatchUrl();
    return klportal::PublishQivGame(www_ / "s", www_ / "p", game, error);
}

std::string TestPortal::GameString(const std::string& game, const std::string& member) const {
    const std::string klii = KliiUrl();
    return "pelmora://://metp://127.0.0.1:7000//go/go;k22e:" + std::to_string(game.size()) + "=" + game + "&k3e:" +
           std::to_string(member.size()) + "=" + member + "&klii:" + std::to_string(klii.size()) + "=" + klii +
           "&pub10e:3=514";
}

void SetInstallFolder(const std::string& folder, const std::string& key) {
    plat::reg::SetString(plat::reg::kCurrentUser, key, "InstallPath", folder);
}

void PortalGameTest::SetUp() {
    std::string error;
    if (!portal_.Start(&error)) {
        if (portal_.missing()) GTEST_SKIP() << error;
        FAIL() << error;
    }
    SetInstallFolder("C:\\Games\\G");
    game_.game = "g";
    game_.files = {{"\\", "readme.txt", "read me\n"}, {"\\data", "level.dat", std::string(50000, 'L')}};
}

void PortalGameTest::Publish() {
    std::string error;
    ASSERT_TRUE(portal_.Publish(game_, &error)) << error;
}

std::filesystem::path PortalGameTest::Game(const std::string& rel) const {
    return rel.empty() ? plat::ResolvePath("C:\\Games\\G") : plat::ResolvePath("C:\\Games\\G\\" + rel);
}

}  // namespace ozzotest
