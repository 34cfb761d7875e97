// CMngUIMessage: the UI service's link to the game-browser runtime. It
// receives what the runtime and the launch service address to "solvaneui"
// and hands it to the main window as private messages; the request
// operations send the UI's messages to the other services.
//
// OnReceiveMessage runs on the proxy's pump threads, possibly several at
// once; it touches the window only through IMainWindow, whose calls wait
// until the UI thread has handled them. Requests run on the UI thread.
// Texts from replies are handed on whole (the Windows build copied them
// into 24- to 1024-byte buffers).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "SolvaneProxy/SolvaneProxy.h"

namespace solvaneui {

class CMngSolvaneUIInfo;

// Private messages of the main window.
inline constexpr uint32_t kMsgExLauncherStep = 1124;
inline constexpr uint32_t kMsgProgressInfo = 1126;
inline constexpr uint32_t kMsgNavigate = 1127;
inline constexpr uint32_t kMsgMinimize = 1128;
inline constexpr uint32_t kMsgNormalize = 1129;
inline constexpr uint32_t kMsgHideToTray = 1130;
inline constexpr uint32_t kMsgUnreachable = 1131;
inline constexpr uint32_t kMsgServerError = 1132;
inline constexpr uint32_t kMsgPageLoaded = 1133;
inline constexpr uint32_t kMsgExLauncherError = 1134;
inline constexpr uint32_t kMsgTray = 1224;

// The main window as the receiver reaches it: each call returns once the
// UI thread has handled the message.
class IMainWindow {
public:
    virtual ~IMainWindow() = default;
    virtual void Deliver(uint32_t message, const std::string& first, const std::string& second) = 0;
    // Closes the window (the runtime's "close"), which ends the service.
    virtual void Close() = 0;
};

class CMngUIMessage : public ISolvaneMessageReceiver {
public:
    explicit CMngUIMessage(const CMngSolvaneUIInfo* info);
    CMngUIMessage(const CMngUIMessage&) = delete;
    CMngUIMessage& operator=(const CMngUIMessage&) = delete;
    virtual ~CMngUIMessage();

    // Connects as "solvaneui", waits for "receiverstarted", then asks the
    // runtime to wait up to 5000 ms for the launch service. 4096 or the
    // connect status (shown to the user).
    SolvaneReturnCode Initialize();
    // Releases the proxy (the runtime gets "unregist").
    void Release();

    // The window that gets the private messages. Messages (and "close")
    // that arrive before the first window are kept, at most kMaxEarly, and
    // handed to it in order when it is set: the launch service may send
    // its first "navigate" while the window is still being made, which on
    // Windows lost the start page. Null after a window: it has gone, and
    // later messages reach nothing.
    void SetWindow(IMainWindow* window);
    static constexpr size_t kMaxEarly = 64;
    // For tests: a proxy already connected, and how "proxyinterface"
    // numbers become proxies (SolvaneProxyFromNumber by default).
    void SetProxy(ISolvaneProxy* proxy) { proxy_.store(proxy); }
    void SetProxyResolver(std::function<ISolvaneProxy*(uint32_t)> resolve) { resolve_ = std::move(resolve); }
    ISolvaneProxy* Proxy() const { return proxy_.load(); }
    // Waits up to `ms` for "receiverstarted"; true when it came.
    bool WaitStarted(int ms);

    SolvaneReturnCode OnReceiveMessage(ISolvaneMessage* message) override;

    // Requests (results as the launch service and the others answer them;
    // a failed request leaves 0 or "").
    uint32_t SetGameID(const std::string& gameId);
    uint32_t SetGameStringToLauncher(const std::string& gameString);
    SolvaneReturnCode StartLauncher(const std::string& gameString);
    SolvaneReturnCode ExecuteXCommand(const std::string& command, bool wait, int32_t* out);
    std::string GetInstalledGameList();
    int32_t IsFirstPlay(const std::string& gameId);
    int32_t IsPlayedGame(const std::string& gameId);
    SolvaneReturnCode SetDownloadBase(const std::string& path);
    std::string GetDownloadBase();
    std::string GetPlayOrder();
    SolvaneReturnCode SetP2P(const std::string& value);
    std::string GetP2P();
    SolvaneReturnCode SendCancelLauncher();
    SolvaneReturnCode SendCloseFramework();
    std::string GetHDDInfo();
    SolvaneReturnCode SendTirn(const std::string& loginId, const std::string& joinDate);
    SolvaneReturnCode SendPoslog(const std::string& userId, int value);

    // The report texts (also for tests).
    static std::string PoslogText(const std::string& userId, int language, int value);
    static std::string TirnText(const std::string& loginId, const std::string& mac, const std::string& joinDate);

private:
    // Makes, fills, sends and releases one message; `read` sees the reply.
    SolvaneReturnCode Request(const char* service, const char* name,
                              const std::function<void(ISolvaneMessage*)>& fill,
                              const std::function<void(ISolvaneMessage*)>& read);
    std::string RequestText(const char* service, const char* name, const char* property);
    void Deliver(uint32_t message, const std::string& first, const std::string& second);
    bool KeepEarly(bool close, uint32_t message, const std::string& first, const std::string& second);

    const CMngSolvaneUIInfo* info_;
    std::atomic<ISolvaneProxy*> proxy_{nullptr};
    std::atomic<IMainWindow*> window_{nullptr};
    struct Early {
        bool close = false;
        uint32_t message = 0;
        std::string first, second;
    };
    std::mutex windowLock_;       // guards early_ and hadWindow_ (and the moment window_ is set)
    std::vector<Early> early_;
    bool hadWindow_ = false;
    std::function<ISolvaneProxy*(uint32_t)> resolve_;
    std::mutex lock_;
    std::condition_variable startedChanged_;
    bool started_ = false;  // under lock_
};

}  // namespace solvaneui
