// CMngExLauncherMessage: the launch service's side of the game-browser
// messages. It connects as "solvaneexlauncher", turns every received
// message into a call on the manager or the document, and is the only
// sender of the service's own messages (launch steps, progress texts,
// errors, navigation, position logs, login statistics).
//
// Threads: the proxy's pumps may call OnReceiveMessage at the same time; the
// document keeps its own texts under its lock, and the sends share only the
// proxy, whose send is safe from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "SolvaneProxy/SolvaneProxy.h"

class CxDocument;
class CMngExLauncher;

class CMngExLauncherMessage : public ISolvaneMessageReceiver {
public:
    static constexpr char kServiceName[] = "solvaneexlauncher";

    explicit CMngExLauncherMessage(CxDocument* document);
    virtual ~CMngExLauncherMessage();
    CMngExLauncherMessage(const CMngExLauncherMessage&) = delete;
    CMngExLauncherMessage& operator=(const CMngExLauncherMessage&) = delete;

    // Connects and waits until "receiverstarted" has been handled. 4096, or
    // the connection's status (shown).
    int Initialize();
    // For tests: a proxy stand-in in place of the connection.
    void AttachProxy(ISolvaneProxy* proxy) { proxy_ = proxy; }
    void SetManager(CMngExLauncher* manager) { manager_ = manager; }
    ISolvaneProxy* Proxy() const { return proxy_; }

    SolvaneReturnCode OnReceiveMessage(ISolvaneMessage* message) override;

    // 4096 when "solvaneui" and "systeminfo" both answered ready.
    int WaitOtherService();
    int SendExLauncherStep(const char* step, const char* gameId);
    int SendProgressInfo(const char* name, const char* text);
    int SendNavigate(const char* url);
    int SendErrorMessage(int code, const char* text);
    // 1 when no user is known (nothing sent), else 4096.
    int SendPoslog(const char* gameId, int value);
    // The report string of a position log (values percent-encoded).
    std::string PoslogString(const char* gameId, int value) const;
    int SendTirn();

    void JavaSetCurrentAction(const char* text);
    void JavaSetCurrentAction(int stringId);
    void JavaSetFilename(const char* path);
    void JavaSetTransferRate(int rate);
    void JavaSetFileCount(int done, int total);
    void JavaSetResttime(int remainingMs, int total, int done);
    void JavaSetProgress(int percent, int bar);
    void JavaStateReset();

private:
    int Send(const char* catalogue, const char* name,
             std::initializer_list<std::pair<const char*, const char*>> strings);

    CxDocument* document_;
    std::atomic<CMngExLauncher*> manager_{nullptr};
    std::atomic<ISolvaneProxy*> proxy_{nullptr};
    std::mutex startLock_;
    std::condition_variable started_;
    bool startedFlag_ = false;
};
