// TamvexMain: the engine behind the C interface, one per process. It owns the
// P2P endpoint (the Zarik nexus) with its thread pool and connector, the
// engine-wide rate limiter, the alarm timer that drives every job once a
// second, the map of live jobs with their host callbacks, the registry of
// running jobs by info hash and the jobs waiting to be deleted. It turns job
// events into host callbacks, each on a short-lived thread of its own.
//
// Lock order: the module lock (engine creation and deletion), alarm timer
// lock, map lock, a job's peer lock, session locks; the registry's lock,
// then the incoming list's, then a job's peer lock (an accept and another
// session's receive run on different pool workers, and both hand sessions
// to jobs); a job's rate limiter before the engine's. All
// locks are re-entrant, so a host callback (called with the map lock held)
// may call the engine from its own thread; a ModuleUninit from there takes
// no module lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "Tamvex.h"
#include "tamvexcore/AlarmTimer.h"
#include "tamvexcore/IncomingP2PTcpSessionHandler.h"
#include "tamvexcore/JobRegistry.h"
#include "tamvexcore/MultiRateLimiter.h"
#include "tamvexcore/PeerId.h"
#include "tamvexcore/SingleTamvex.h"
#include "tamvexcore/ZarikBinding.h"
#include "tamvexcore/ZarikImport.h"

class IOrbalConnector;
namespace OrbalCore::ThreadPool {
struct _THandle;
}

namespace tamvex {

class TamvexMain final : public _IZarikNexusEvents2, public _IAlarmTimerEvents, public _ISingleTamvexEvents {
public:
    static constexpr uint16_t kListenPort = 7882;
    static constexpr const char* kServiceCode = "TAMVEX";
    static constexpr int kListenType = 3;
    static constexpr uint32_t kNetCheckerRetries = 2;
    static constexpr const char* kTooOldText =
        "Zarik version is too low to run this program. It does not support ISignalingNetworkSimple.";

    struct JobCallbacks {
        TamvexJobCallback downloadComplete = nullptr;
        TamvexJobCallback initComplete = nullptr;
        TamvexJobCallback error = nullptr;
        TamvexJobCallback warning = nullptr;
        TamvexJobCallback hashCheck = nullptr;
    };

    // The engine of the process, or null.
    static TamvexMain* Get();
    // Creates and starts the engine and starts its endpoint; true at once
    // when one exists. On false the engine is gone again and the module
    // callback has been called with the reason. Without `withEndpoint` the
    // endpoint is not started: the engine is ready at once for CDN-only jobs.
    static bool ModuleInit(int netCheckerCount, const char* const* netCheckerAddresses, TamvexModuleCallback cb,
                           int threadCount, bool withEndpoint = true);
    // Stops and deletes the engine (if any), then always ends the P2P
    // library's module and the engine's log. Called from a host callback on
    // one of the engine's own threads, it takes the engine away at once and
    // finishes the shut-down on that thread when the callback has returned
    // (the thread still holds the engine's locks until then).
    static void ModuleUninit(uint8_t reason);

    TamvexMain();
    ~TamvexMain();
    TamvexMain(const TamvexMain&) = delete;
    TamvexMain& operator=(const TamvexMain&) = delete;

    bool IsReady() const { return m_ready.load(); }
    const char* GetPeerIdText() const { return m_peerId.c_str(); }
    MultiRateLimiter& GetRateLimiter() { return m_rateLimiter; }
    AlarmTimer& GetAlarmTimer() { return m_alarm; }
    JobRegistry& GetJobRegistry() { return m_registry; }
    OrbalCore::ThreadPool::_THandle* GetThreadPool() const { return m_hThreadPool; }

    // Null while the endpoint has not reported its start-up as complete.
    SingleTamvex* CreateJob();
    void DestroyJob(void* handle);
    // Runs fn with the job and its callbacks under the map lock when the
    // handle is a job of the map (the handle is only compared, never
    // followed); false otherwise.
    bool WithJob(void* handle, const std::function<void(SingleTamvex&, JobCallbacks&)>& fn);
    void HashCheck(void* handle, TamvexJobCallback cb, int pauseMs);
    void SetMultiComplete(int count, TamvexMultiCompleteCallback cb);
    size_t JobCount();
    size_t DeadJobCount();
    size_t IncomingCount() { return m_incoming.Count(); }

    // _IZarikNexusEvents2
    int GetVersion() override { return 2; }
    void ZarikNexus_OnInitComplete(IZarikNexus* nexus) override;
    void ZarikNexus_OnInitFail(IZarikNexus* nexus, int code, const char* text) override;
    void ZarikNexus_OnAcceptedTcpSession(IZarikNexus* nexus, IZarikTcpSession* session, const char* peerServiceId,
                                         const uint8_t* data, uint32_t length) override;
    void ZarikNexus_OnAcceptedUdpSession(IZarikNexus*, IZarikUdpSession*, const char*, const uint8_t*,
                                         uint32_t) override {}
    void ZarikNexus_OnNetworkType(IZarikNexus* nexus, int netType, bool tcpSymmetric) override;

    // _IAlarmTimerEvents
    void OnTimerAlarm() override;

    // _ISingleTamvexEvents
    void OnDownloadComplete(SingleTamvex* job, int code) override;
    void OnInitComplete(SingleTamvex* job, int code) override;
    void OnError(SingleTamvex* job, int code) override;
    void OnWarning(SingleTamvex* job, int code) override;

private:
    enum Slot { kSlotDownloadComplete = 0, kSlotInitComplete = 1, kSlotError = 2, kSlotWarning = 3 };

    bool Start(TamvexModuleCallback cb, int threadCount);
    void InitNexus(int netCheckerCount, const char* const* netCheckerAddresses);
    // Everything Start made, in reverse order; the engine may then be deleted.
    void Shutdown();
    void StopAccepting();
    void SweepDeadJobs();
    // Reports the jobs that completed since the last look; on the clock's
    // thread, under its lock (the lock order: timer, job map).
    void ReportCompletions();
    void ReportCompletion(SingleTamvex* job);
    // The pause between two sweeps of the engine's stop: at most a second,
    // ended early once every job left would now say yes.
    void PauseBetweenSweeps();
    void Forward(Slot slot, SingleTamvex* job, int code);
    // Runs fn on a new thread that the engine waits for before it is deleted.
    void RunDetached(std::function<void()> fn);
    void CallModuleCallback(int code, const char* text);
    void ThreadFinished();
    // Shutdown, delete and the end of the modules, under the module lock.
    static void Destroy(TamvexMain* engine, uint8_t reason);

    PeerId m_peerId;
    TamvexModuleCallback m_moduleCallback = nullptr;
    ZarikApi m_zarik;
    IZarikNexus* m_pNexus = nullptr;
    OrbalCore::ThreadPool::_THandle* m_hThreadPool = nullptr;
    IOrbalConnector* m_pConnector = nullptr;
    std::atomic<bool> m_ready{false};
    bool m_cdnOnly = false;  // started without its endpoint; set before InitNexus

    MultiRateLimiter m_rateLimiter;
    AlarmTimer m_alarm;
    JobRegistry m_registry;
    IncomingList m_incoming;

    std::recursive_mutex m_mapLock;  // the job map, the dead list, the multi-complete fields
    std::map<SingleTamvex*, JobCallbacks> m_jobs;
    std::vector<SingleTamvex*> m_deadJobs;  // null entries are freed jobs
    int m_multiCompleteCount = 0;
    TamvexMultiCompleteCallback m_multiComplete = nullptr;

    // Callback threads in flight (RunDetached), counted so the engine is not
    // deleted under them.
    std::mutex m_threadsLock;
    std::condition_variable m_threadsDone;
    int m_threadsRunning = 0;
};

}  // namespace tamvex
