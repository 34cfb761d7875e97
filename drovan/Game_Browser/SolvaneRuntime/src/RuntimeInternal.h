// The runtime host's managers: the service table (CMngLifeCycle), the
// communication manager with its queue, pumps and listen window
// (CMngCommunication), the service loader (CMngExecute) and the facade that
// orders start-up and shut-down (CFacadeRuntime).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "MngEvent.h"
#include "SolvaneMessage/ISolvaneMngMessage.h"
#include "plat/window.h"

// The envelope id of framework copy-data messages.
inline constexpr uintptr_t SOLVANE_COPYDATA_ID = 3333;

// One client of the runtime, known by the window it sends from. Shared: a
// queued record keeps its sender's entry alive after "unregist" removed it.
struct CServiceEntry {
    std::string name;   // "" until "regist" succeeds; under the table lock
    int32_t ready = 0;  // under the table lock
    plat::Hwnd window = 0;
};
using ServiceEntryRef = std::shared_ptr<CServiceEntry>;

class CMngCommunication;

class CMngLifeCycle : public CMngEvent {
public:
    explicit CMngLifeCycle(CMngCommunication* communication) : communication_(communication) {}
    int Initialize();

    SolvaneReturnCode CreateSolvaneService(plat::Hwnd window, ServiceEntryRef* out);
    ServiceEntryRef GetSolvaneService(plat::Hwnd window);
    ServiceEntryRef GetSolvaneService(const std::string& name);
    bool CheckSameName(const std::string& name);
    SolvaneReturnCode RegistSolvaneServiceName(CServiceEntry* entry, const std::string& name);
    SolvaneReturnCode ReadySolvaneService(CServiceEntry* entry, const std::string& name);
    SolvaneReturnCode WaitForService(const std::string& name, uint32_t milliseconds);
    SolvaneReturnCode DestroySolvaneService(const ServiceEntryRef& entry);
    SolvaneReturnCode SendSolvaneMessagetoService(ISolvaneMngMessage* manager, ISolvaneMessage* message,
                                                  plat::Hwnd requester);
    // Diagnostics for tests: entries in the table, and a snapshot of them.
    size_t GetServiceCount();
    std::vector<CServiceEntry> Snapshot();

private:
    bool HasNameLocked(const std::string& name) const;

    CMngCommunication* communication_;
    std::mutex m_csForSetService;
    std::vector<ServiceEntryRef> services_;
};

class CThreadMessagePump {
public:
    ~CThreadMessagePump();
    void Initialize(CMngCommunication* owner);
    bool GetUsing();
    void MakeRun();
    void Terminate();
    void Join();
    // Clears the in-use mark; called under the queue lock when the queue is empty.
    void Idle();

private:
    void Execute();

    CMngCommunication* owner_ = nullptr;
    std::mutex lock_;
    std::condition_variable wake_;
    bool run_ = false;
    bool stop_ = false;
    std::thread thread_;
};

class CMngNetworkServer {
public:
    ~CMngNetworkServer();
    // Starts the listen thread and waits until the window exists (or could
    // not be made: then false).
    bool Initialize(CMngCommunication* owner);
    void Destroy();
    plat::Hwnd Window() const { return window_; }
    // Why the window could not be made (after Initialize gave false).
    std::string Failure();

private:
    void Execute();

    CMngCommunication* owner_ = nullptr;
    std::atomic<plat::Hwnd> window_{0};
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable created_;
    bool done_ = false;  // under lock_: the window was made or failed
    std::string failure_;  // under lock_: why it failed
};

struct QueueRecord {
    ServiceEntryRef sender;
    ISolvaneMessage* message = nullptr;
};

class CMngCommunication {
public:
    static constexpr int kPumpCount = 5;

    CMngCommunication();
    ~CMngCommunication();

    // Keeps the command line, opens the listen window and makes the
    // catalogue manager of "runtime". 1, or 0 when the window cannot be made.
    int Initialize(const char* commandLine, CMngLifeCycle* table);
    // Why Initialize gave 0, naming the folder or cause.
    std::string Failure() { return server_.Failure(); }
    int StartMessagePump();
    int MakeRunMessagePump();
    int EndMessagePump();

    // Receive path of the listen window.
    intptr_t OnCopyData(plat::Hwnd sender, const plat::CopyData* data);
    // Reads one message from the bytes and queues it with its sender's
    // entry (made when the window has none). 1 queued, 0 none read.
    int DoDispatch(plat::Hwnd sender, const void* bytes, size_t size);

    // Pump side.
    bool TakeRecord(CThreadMessagePump* pump, QueueRecord* out);
    void Handle(QueueRecord& record);

    int OnRegistService(ISolvaneMessage* message, CServiceEntry* sender);
    int OnReadyService(ISolvaneMessage* message, CServiceEntry* sender);
    int OnWaitForService(ISolvaneMessage* message, CServiceEntry* sender);
    int OnCloseFrameWork(ISolvaneMessage* message, const ServiceEntryRef& sender);
    int OnUnRegistService(const ServiceEntryRef& sender);
    // Delivers to each destination in turn. A request that requires a
    // return is sent to one destination at a time and its reply (or, after
    // the reply time, the request unchanged) goes back to the requester
    // before the next destination gets it. The wait holds no pump: the
    // reply completes it when it arrives and the reply-wait thread forwards
    // it. The message stays the caller's (a request that waits is copied).
    SolvaneReturnCode SendSolvaneMessagetoService(ISolvaneMessage* message, std::vector<plat::Hwnd> destinations,
                                                  plat::Hwnd requester);
    SolvaneReturnCode SetSolvaneMessagetoSendedMessage(ISolvaneMessage* reply);
    SolvaneReturnCode SendCopyData(plat::Hwnd target, ISolvaneMessage* message);

    bool IsClosing() const { return state_.load() == 2; }
    plat::Hwnd ListenWindow() const { return server_.Window(); }
    ISolvaneMngMessage* Manager() const { return manager_; }
    CMngLifeCycle* Table() const { return table_; }
    // Shortens the reply wait (tests); 5000 ms otherwise.
    void SetReplyWaitMs(uint32_t milliseconds) {
        events_.SetReplyWaitMs(milliseconds);
        replyWaitMs_ = milliseconds;
    }
    size_t PendingCount();
    // Records queued while all five pumps were busy (a busy pump took them
    // when it was done; the listen thread never waits for one).
    uint64_t StallCount() const { return stalls_.load(); }
    // Nothing queued and no pump at work.
    bool IsIdle();

private:
    // A request delivered with required return whose reply is awaited, and
    // the destinations it still goes to after this one.
    struct ReplyWait {
        int32_t id = 0;
        ISolvaneMessage* message = nullptr;  // owned
        plat::Hwnd requester = 0;
        std::deque<plat::Hwnd> destinations;
        std::chrono::steady_clock::time_point deadline;
        bool done = false;  // the reply came; under pendingLock_
    };

    void Append(QueueRecord record);
    // Sends the wait's request to its next destination that takes it;
    // without one the wait ends (its message is released).
    void StartReplyWait(std::unique_ptr<ReplyWait> wait);
    // The reply-wait thread: forwards answered and expired requests.
    void ReplyWaitLoop();
    void StopReplyWaits();
    // Wakes an idle pump; with `wait`, polls every 100 ms until one is idle.
    bool WakeIdlePump(bool wait);

    CThreadMessagePump pumps_[kPumpCount];
    CMngNetworkServer server_;
    std::shared_mutex managerLock_;  // the manager's life against the listen thread
    ISolvaneMngMessage* manager_ = nullptr;
    CMngLifeCycle* table_ = nullptr;
    std::mutex queueLock_;
    std::deque<QueueRecord> queue_;
    CMngEvent events_;
    // Guards pending_, waits_ and every wait's done flag.
    std::mutex pendingLock_;
    std::condition_variable replyWaitChanged_;
    std::map<int32_t, ReplyWait*> pending_;  // awaited replies by id
    std::vector<std::unique_ptr<ReplyWait>> waits_;  // every wait, pending or about to be
    bool stopReplyWaits_ = false;  // under pendingLock_
    std::thread replyWaiter_;
    std::atomic<uint32_t> replyWaitMs_{CMngEvent::kReplyWaitMs};
    std::atomic<int32_t> state_{0};
    std::atomic<bool> pumpsRunning_{false};
    std::atomic<uint64_t> stalls_{0};
    // Signalled whenever a pump turns idle, so a listen thread waiting for
    // one goes on at once (it still looks again at least every 100 ms).
    std::mutex idleLock_;
    std::condition_variable pumpIdle_;

public:
    void NotifyPumpIdle();

private:
    std::string commandLine_;
};

class CMngExecute {
public:
    class CObjectExecute {
    public:
        explicit CObjectExecute(std::string moduleName) : moduleName_(std::move(moduleName)) {}
        virtual ~CObjectExecute() = default;
        const char* GetModuleName() const { return moduleName_.c_str(); }
        virtual bool Execute() = 0;
        virtual void Wait() = 0;

    private:
        std::string moduleName_;
    };

    ~CMngExecute();
    // Makes the service objects: the four service libraries, or `modules`
    // when given (a host with other libraries; tests).
    int Initialize(const std::vector<std::string>* modules = nullptr);
    int LoadCoreExecute();
    int CreateSolvaneExecute(const std::string& fileName, CObjectExecute** out);
    int Execute();

private:
    std::vector<std::unique_ptr<CObjectExecute>> objects_;
};

class CFacadeRuntime {
public:
    ~CFacadeRuntime();
    SolvaneReturnCode InitializeRuntime(const char* commandLine, const std::vector<std::string>* modules = nullptr);
    int Run();
    // The parts of Run, for hosts that drive them one by one (tests).
    void StartPumps();
    void RunServices();
    void EndPumps();
    void InitilizeLog();

    CMngCommunication* Communication() const { return communication_.get(); }
    CMngLifeCycle* LifeCycle() const { return lifeCycle_.get(); }

private:
    std::unique_ptr<CMngCommunication> communication_;
    std::unique_ptr<CMngExecute> execute_;
    std::unique_ptr<CMngLifeCycle> lifeCycle_;
};
