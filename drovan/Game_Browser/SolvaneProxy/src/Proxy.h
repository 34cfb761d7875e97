// The proxy's insides: CProxy, its client window thread and pumps, and the
// per-process set of live proxies.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MngEvent.h"
#include "SolvaneMessage/ISolvaneMngMessage.h"
#include "SolvaneProxy/SolvaneProxy.h"
#include "plat/window.h"

inline constexpr uintptr_t SOLVANE_COPYDATA_ID = 3333;

// What the proxy's own threads may still need after the proxy is gone: a
// pump that delivered the message on which the receiver released the proxy
// still releases that message (its catalogue lives in the manager).
struct ProxyShared {
    ~ProxyShared() {
        for (ISolvaneMessage* message : queue) message->Release();
        if (manager != nullptr) manager->Release();
    }
    ISolvaneMngMessage* manager = nullptr;
    std::mutex queueLock;
    std::deque<ISolvaneMessage*> queue;
    std::atomic<ISolvaneMessageReceiver*> receiver{nullptr};
    std::mutex waitLock;
    std::condition_variable waitDone;
    bool destroyed = false;  // under waitLock
    int waiters = 0;         // threads inside Wait(), under waitLock

    // "receiverstarted" names the proxy to the receiver, and busy pumps let
    // a second pump deliver the next message at once: nothing else reaches
    // the receiver until it has returned from that one, or a request could
    // find a receiver that cannot answer yet.
    ISolvaneMessage* startMessage = nullptr;  // queued, not yet taken; under queueLock
    std::mutex startLock;
    std::condition_variable startDone;
    bool started = false;  // under startLock
    bool ending = false;   // under startLock: the pumps are told to stop
    void MarkStarted() {
        std::lock_guard<std::mutex> hold(startLock);
        started = true;
        startDone.notify_all();
    }
    void EndStartWait() {
        std::lock_guard<std::mutex> hold(startLock);
        ending = true;
        startDone.notify_all();
    }
    // True once "receiverstarted" has been handled; false when the pumps end first.
    bool WaitStarted() {
        std::unique_lock<std::mutex> hold(startLock);
        startDone.wait(hold, [&] { return started || ending; });
        return started;
    }
};

struct PumpState {
    std::mutex lock;
    std::condition_variable wake;
    bool run = false;   // in use
    bool stop = false;
    // The receiver released the proxy on this pump: the proxy's end is told
    // to Wait() once the receiver has returned, as the service that waits
    // may unload the receiver's code as soon as Wait() returns.
    bool endsProxy = false;
    std::thread thread;
};

class CProxy : public ISolvaneProxy {
public:
    explicit CProxy(uint32_t number);
    virtual ~CProxy();

    SolvaneReturnCode Release() override;
    SolvaneReturnCode SendSolvaneMessage(ISolvaneMessage* message) override;
    SolvaneReturnCode MakeMessage(const char* service, const char* name, ISolvaneMessage** out) override;
    SolvaneReturnCode Wait() override;

    SolvaneReturnCode Connect(const char* serviceName, ISolvaneMessageReceiver* receiver);
    // The client window's receive path: one serialised message.
    void DoDispatch(const void* bytes, size_t size);
    SolvaneReturnCode SetSolvaneMessagetoSendedMessage(ISolvaneMessage* reply);

    uint32_t Number() const { return number_; }
    size_t GetPumpCount();
    plat::Hwnd ClientWindow() const { return clientWindow_; }
    // Shortens the reply wait (tests).
    void SetReplyWaitMs(uint32_t milliseconds) { events_.SetReplyWaitMs(milliseconds); }

    bool CallsInside() const { return callsInside_.load() != 0; }
    // Threads inside Wait() (tests: a wait begun before the proxy can end).
    int Waiters();

private:
    void ClientThread();
    void OnConnect();
    void MakeRunMessagePump();
    void EndMessagePump();
    SolvaneReturnCode SendCopyData(ISolvaneMessage* message);
    SolvaneReturnCode RegisterName(ISolvaneMessageReceiver* receiver);
    SolvaneReturnCode SetMessageReceiver(ISolvaneMessageReceiver* receiver, const std::string& commandLine);
    SolvaneReturnCode RegisterReady();
    static void PumpLoop(CProxy* proxy, std::shared_ptr<ProxyShared> shared, std::shared_ptr<PumpState> state);

    const uint32_t number_;
    std::shared_ptr<ProxyShared> shared_ = std::make_shared<ProxyShared>();
    CMngEvent events_;
    std::string name_;
    std::thread clientThread_;
    std::atomic<uint32_t> clientThreadId_{0};
    std::atomic<plat::Hwnd> clientWindow_{0};
    plat::Hwnd listen_ = 0;
    uint32_t listenPid_ = 0;
    std::atomic<bool> connected_{false};
    // A "close" for a proxy without receiver before Connect has finished
    // cannot release it (Connect still runs): Connect fails instead.
    std::atomic<bool> connectDone_{false};
    std::atomic<bool> closedEarly_{false};
    std::mutex sentLock_;
    std::map<int32_t, ISolvaneMessage*> sent_;
    // Callers inside SendSolvaneMessage: a proxy that ends itself on "close"
    // waits until the caller whose request brought the "close" has left.
    std::atomic<int> callsInside_{0};
    std::mutex pumpLock_;
    std::vector<std::shared_ptr<PumpState>> pumps_;
};

class CMngProxyLifeCycle {
public:
    static CMngProxyLifeCycle& Instance();
    ~CMngProxyLifeCycle();
    SolvaneReturnCode CreateProxy(const char* serviceName, ISolvaneProxy** out, ISolvaneMessageReceiver* receiver);
    SolvaneReturnCode DestroyProxy(CProxy* proxy);
    bool IsValidAddress(CProxy* proxy);
    CProxy* FromNumber(uint32_t number);

private:
    std::mutex lock_;
    std::map<uint32_t, CProxy*> proxies_;
    uint32_t nextNumber_ = 1;
};
