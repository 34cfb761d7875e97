#include "klapp/FrameWindowProc.h"

#include <atomic>

#include "klapp/LauncherHost.h"
#include "klcore/KLLog.h"

namespace kl {

namespace {
std::atomic<ILauncherHost*> g_host{nullptr};
}

ILauncherHost* LauncherHost() { return g_host.load(); }
void SetLauncherHost(ILauncherHost* host) { g_host.store(host); }

intptr_t FrameWindowProc(IFrame* frame, plat::Hwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    ILauncherHost* host = LauncherHost();
    switch (message) {
        case plat::wm::kCopyData: {
            const auto* data = reinterpret_cast<const plat::CopyData*>(lParam);
            if (host == nullptr || data == nullptr) return 0;
            return host->OnPatcherMessage(*data, plat::MessageSenderProcessId());
        }
        case kMsgShowPage:
            if (frame) frame->ShowHtml(host ? host->CurrentPage() : std::string());
            break;
        case kMsgTerminate:
            WriteLog("KLFrame : Terminate : WM_USER + 111");
            plat::PostQuitMessage(0);
            break;
        case kMsgCommand: {
            const int id = static_cast<int>(wParam & 0xFFFF);
            if (host == nullptr) break;
            if (id == kIdStartButton) {
                host->RunGame();
            } else if (id == kIdCancelButton) {
                host->ConfirmClose();
            } else if (id >= kIdFirstExtraButton && id <= kIdLastExtraButton && frame) {
                const std::string caption = frame->ButtonCaption(id);
                if (!caption.empty()) host->RunButtonAction(caption);
            }
            break;
        }
        default:
            break;
    }
    return plat::DefWindowProc(hwnd, message, wParam, lParam);
}

}  // namespace kl
