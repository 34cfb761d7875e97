// ILauncherHost: what the launcher's work objects (installer, updater,
// script calls) and the frame's window procedure ask of the application.
// CKLApp implements it; tests give their own.
#pragma once

#include <cstdint>
#include <string>

#include "plat/window.h"

namespace kl {

class ProgressSinks;
class TransferMeter;

class ILauncherHost {
public:
    virtual ~ILauncherHost() = default;

    // "[%d] %s" with the code and its text, the error icon.
    virtual void ShowErrorBox(int code) = 0;
    // A box with the launcher's caption; the answer.
    virtual int ShowMessageBox(const std::string& text, uint32_t type) = 0;
    // Ends the launcher with exit code 0. Does not return in the program;
    // a test host returns, and callers then stop what they were doing.
    virtual void Terminate() = 0;

    virtual ProgressSinks* Sinks() = 0;  // may be null
    virtual TransferMeter* Meter() = 0;
    virtual plat::Hwnd FrameWindow() = 0;
    virtual bool DoNotDownloadInstaller() = 0;
    // Path of the download engine's log ("" when off).
    virtual std::string TamvexLogPath() = 0;
    // The patcher whose records the frame accepts (0: none).
    virtual void SetPatcherPid(uint32_t pid) = 0;

    // Script actions.
    virtual int ShowPage(const std::string& page) = 0;
    // The page the last ShowPage asked for (the script's current page).
    virtual std::string CurrentPage() = 0;
    virtual int StartKeepAlive(int seconds) = 0;
    virtual void ChangeUI(int type) = 0;
    virtual int EnableButton(const std::string& caption, bool on) = 0;
    virtual int ShowButton(const std::string& caption, bool on) = 0;

    // Frame commands (UI thread).
    virtual intptr_t OnPatcherMessage(const plat::CopyData& data, uint32_t senderPid) = 0;
    virtual void RunGame() = 0;
    virtual int ConfirmClose() = 0;
    virtual void RunButtonAction(const std::string& caption) = 0;
};

// The host the frame's window procedure talks to (the application).
ILauncherHost* LauncherHost();
void SetLauncherHost(ILauncherHost* host);

}  // namespace kl
