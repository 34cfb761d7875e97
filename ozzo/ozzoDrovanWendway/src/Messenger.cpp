#include "ozzowendway/Messenger.h"

#include <cstring>
#include <mutex>

#include "ozzopatch/PatchUtil.h"
#include "ozzowendway/Strings.h"

namespace ozzo {

namespace {
std::atomic<bool> g_launcherExists{true};
std::mutex g_hookLock;
std::function<void()> g_launcherGone;
}  // namespace

bool ExistKLauncher() { return g_launcherExists.load(); }

void SetExistKLauncher(bool exists) {
    WriteLog("[SetExistKLauncher]bExist = %d", exists ? 1 : 0);
    g_launcherExists.store(exists);
    if (exists) return;
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> hold(g_hookLock);
        hook = g_launcherGone;
    }
    if (hook) hook();
}

void SetLauncherGoneHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> hold(g_hookLock);
    g_launcherGone = std::move(hook);
}

CDrovanMessenger& CDrovanMessenger::Get() {
    static CDrovanMessenger messenger;
    return messenger;
}

void CDrovanMessenger::SetTargetWnd(plat::Hwnd target) {
    target_.store(target);
    if (!tracksLauncher_) WriteLog("[CDrovanMessenger::SetTargetWnd]m_hTarget = %u", target);
}

intptr_t CDrovanMessenger::SendMessageToDrovan(uint32_t code, std::string_view text, int32_t value) {
    const plat::Hwnd target = target_.load();
    if (target == 0) {
        if (tracksLauncher_) {
            WriteLog("[CDrovanMessenger::SendMessageToDrovan]Can't find m_hTarget.");
            SetExistKLauncher(false);
        }
        return 0;
    }
    PatcherReport report{};
    const size_t n = std::min(text.size(), sizeof(report.szString) - 1);
    if (n) std::memcpy(report.szString, text.data(), n);
    report.dwIndex = value;
    plat::CopyData data;
    data.dwData = code;
    data.cbData = sizeof(report);
    data.lpData = &report;
    const plat::Hwnd sender = tracksLauncher_ ? sender_.load() : 0;
    const intptr_t answer =
        plat::SendMessage(target, plat::wm::kCopyData, sender, reinterpret_cast<intptr_t>(&data));
    if (answer == 0 && tracksLauncher_) {
        WriteLog("[CDrovanMessenger::SendMessageToDrovan]Can't find Drovan Window, m_hHandle = %u", target);
        SetExistKLauncher(false);
    }
    return answer;
}

void CDrovanMessenger::ShowText(int id) {
    const char* text = LoadProgramString(id);
    if (text) SendMessageToDrovan(kRecText, text, 0);
}

}  // namespace ozzo
