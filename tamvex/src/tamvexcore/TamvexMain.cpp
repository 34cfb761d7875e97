#include "tamvexcore/TamvexMain.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "OrbalCore/ThreadPool.h"
#include "OrbalHost.h"
#include "VuqBase/Vuq_Log.h"
#include "tamvexcore/TamvexSettings.h"
#include "vuqorbaladapter/OrbalConnector.h"

namespace tamvex {

namespace {

// Engine creation and deletion are serialised (re-entrant: a module callback
// made inside ModuleInit may call ModuleUninit); exports read the pointer.
std::recursive_mutex g_moduleLock;
std::atomic<TamvexMain*> g_engine{nullptr};

constexpr int kSweepPauseMs = 1000;
// How often a pause between sweeps looks whether the stopped jobs are done.
constexpr int kSettlePollMs = 5;

// Set on the engine's callback threads: the engine whose callback runs, and
// a shut-down the host asked for from inside that callback.
thread_local TamvexMain* t_callbackEngine = nullptr;
struct Deferred {
    TamvexMain* engine = nullptr;
    uint8_t reason = 0;
    bool uninit = false;  // a ModuleUninit for whatever engine exists then
};
thread_local Deferred t_deferred;

// Completion codes from the content check's result.
int CompletionCodeFor(int contentCheck, int current) {
    switch (contentCheck) {
    case 0: return TAMVEX_COMPLETE_NEW;
    case 11: return TAMVEX_COMPLETE_PART_RESUMED;
    case 10: return TAMVEX_COMPLETE_PART_REVERIFIED;
    case 21: return TAMVEX_COMPLETE_FINAL_CONFIRMED;
    case 20: return TAMVEX_COMPLETE_FINAL_REVERIFIED;
    default: return current;
    }
}

// Ends the P2P library's module and the engine's log: the last step of every
// shut-down, also when no engine existed.
void EndModules() {
    if (const ZarikApi* zarik = BoundZarik(); zarik != nullptr && zarik->moduleUninit != nullptr) {
        zarik->moduleUninit();
    }
    UnbindZarik();
    Vuq_Log::DestroyInstance();
}

}  // namespace

TamvexMain* TamvexMain::Get() { return g_engine.load(); }

bool TamvexMain::ModuleInit(int netCheckerCount, const char* const* netCheckerAddresses, TamvexModuleCallback cb,
                            int threadCount, bool withEndpoint) {
    std::lock_guard<std::recursive_mutex> hold(g_moduleLock);
    if (g_engine.load() != nullptr) return true;
    // A new engine's jobs stop for the normal reason until told otherwise
    // (an earlier engine may have ended with the user's session).
    settings::SetShutdownReason(settings::kShutdownNormal);
    auto* engine = new TamvexMain();
    if (!engine->Start(cb, threadCount)) {
        settings::SetShutdownReason(settings::kShutdownNormal);
        engine->Shutdown();
        delete engine;
        EndModules();
        return false;
    }
    g_engine.store(engine);
    engine->m_cdnOnly = !withEndpoint;
    engine->InitNexus(netCheckerCount, netCheckerAddresses);
    return true;
}

void TamvexMain::ModuleUninit(uint8_t reason) {
    if (TamvexMain* own = t_callbackEngine; own != nullptr) {
        // Inside a host callback, which may hold the engine's map lock: the
        // module lock is not taken here, as a shut-down takes it before the
        // map lock. The callback's engine is taken away at once; the rest
        // waits until the callback has returned. An engine already taken
        // away by another thread is ended (and the modules with it) there.
        TamvexMain* expected = own;
        if (g_engine.compare_exchange_strong(expected, nullptr)) {
            t_deferred = Deferred{own, reason, false};
        } else if (expected != nullptr) {
            t_deferred = Deferred{nullptr, reason, true};
        }
        return;
    }
    std::lock_guard<std::recursive_mutex> hold(g_moduleLock);
    if (TamvexMain* engine = g_engine.exchange(nullptr); engine != nullptr) {
        Destroy(engine, reason);  // the modules end with it
        return;
    }
    EndModules();
}

void TamvexMain::Destroy(TamvexMain* engine, uint8_t reason) {
    std::lock_guard<std::recursive_mutex> hold(g_moduleLock);
    settings::SetShutdownReason(reason);
    engine->Shutdown();
    delete engine;
    EndModules();
}

TamvexMain::TamvexMain() {
    settings::ClassifyWindowsVersion();
    settings::SetMode(settings::kDefaultMode);
    settings::EnableFastPreallocation();
}

TamvexMain::~TamvexMain() {
    settings::ReleaseFastPreallocation();
    // Threads that forward events hold no lock when they end; wait for the last.
    std::unique_lock<std::mutex> hold(m_threadsLock);
    m_threadsDone.wait(hold, [this] { return m_threadsRunning == 0; });
}

void TamvexMain::CallModuleCallback(int code, const char* text) {
    if (m_moduleCallback != nullptr) m_moduleCallback(code, text != nullptr ? text : "");
}

bool TamvexMain::Start(TamvexModuleCallback cb, int threadCount) {
    if (m_hThreadPool != nullptr) return true;
    // The peer id was made with the object; its first four characters seed
    // the process's pseudo-random numbers.
    uint32_t seed = 0;
    std::memcpy(&seed, m_peerId.c_str(), sizeof seed);
    std::srand(seed);
    m_moduleCallback = cb;
    m_rateLimiter.Reset();

    std::string why;
    if (!BindZarik(m_zarik, &why)) {
        VUQ_LOG(VUQ_LOG_ERROR, "%s", why.c_str());
        CallModuleCallback(TAMVEX_INIT_NO_P2P_LIBRARY, why.c_str());
        return false;
    }

    if (threadCount <= 0) threadCount = static_cast<int>(2 * OrbalHost::GetProcessorCount());
    m_hThreadPool = OrbalCore::ThreadPool::CreateHandle(static_cast<uint32_t>(threadCount));
    auto* connector = new OrbalConnector();
    m_pConnector = connector;
    if (m_hThreadPool == nullptr || !connector->Start(m_hThreadPool, 1)) {
        CallModuleCallback(TAMVEX_INIT_START_FAILED, "the engine's thread pool or connector could not start");
        return false;
    }

    m_pNexus = m_zarik.createNexus();
    if (m_pNexus == nullptr) {
        CallModuleCallback(TAMVEX_INIT_NO_ENDPOINT, "the P2P endpoint could not be created");
        return false;
    }
    if (m_pNexus->GetVersion() < 2) {
        // No window to show it in: the log and the error stream carry it.
        VUQ_LOG(VUQ_LOG_ERROR, "%s", kTooOldText);
        std::fprintf(stderr, "%s\n", kTooOldText);
        m_pNexus->SelfDelete();
        m_pNexus = nullptr;
        CallModuleCallback(TAMVEX_INIT_P2P_TOO_OLD, kTooOldText);
        return false;
    }
    m_pNexus->SetEvents(this);
    m_ready.store(false);
    // A job whose last piece verified is reported at once, not on the next
    // whole second.
    m_alarm.SetNudgeHandler([this] { ReportCompletions(); });
    m_alarm.Add(this, 1);
    m_alarm.Start();
    return true;
}

void TamvexMain::InitNexus(int, const char* const* netCheckerAddresses) {
    m_ready.store(false);
    if (m_cdnOnly) {
        // The endpoint is not started and jobs get none, so they make no
        // peer sessions and need no NetChecker.
        m_ready.store(true);
        RunDetached([this] { CallModuleCallback(0, "CDN only"); });
        return;
    }
    if (m_pNexus->GetVersion() >= 5) {
        static_cast<IZarikNexus5*>(m_pNexus)->SetNetCheckerMaxRetryNumber(kNetCheckerRetries);
    }
    const char* address = netCheckerAddresses != nullptr ? netCheckerAddresses[0] : nullptr;
    if (m_pNexus->Init(kListenPort, address, kServiceCode, m_peerId.c_str(), kListenType)) return;

    VUQ_LOG(VUQ_LOG_INFO, "Init Fail");
    // The endpoint refused to start at once: no start-up event will follow, so
    // the host learns it from the module callback, as it would from a later
    // failure, instead of waiting for ever.
    int code = m_pNexus->GetLastErrorCode();
    const char* message = m_pNexus->GetErrorMsg();
    if (code == 0) code = TAMVEX_INIT_REFUSED;
    std::string text = message != nullptr && message[0] != '\0' ? message : "the P2P endpoint refused to start";
    RunDetached([this, code, text] { CallModuleCallback(code, text.c_str()); });
}

void TamvexMain::StopAccepting() {
    // Sessions of other peers are no longer taken from here on; those still
    // waiting for their handshake are closed, and each handler leaves the
    // list when its session reports the close.
    {
        std::lock_guard<std::recursive_mutex> hold(m_incoming.Lock());
        m_ready.store(false);
        m_incoming.CloseAll();
    }
    for (int i = 0; i < 10000 && m_incoming.Count() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void TamvexMain::Shutdown() {
    StopAccepting();
    if (m_hThreadPool != nullptr) {
        StopAccepting();
        {
            std::lock_guard<std::recursive_mutex> hold(m_mapLock);
            while (!m_jobs.empty()) {
                auto it = m_jobs.begin();
                SingleTamvex* job = it->first;
                job->Stop();
                m_jobs.erase(it);
                job->ResetDeletionCheck();
                m_deadJobs.push_back(job);
            }
            for (;;) {
                SweepDeadJobs();
                bool allFreed = true;
                for (SingleTamvex* job : m_deadJobs) allFreed = allFreed && job == nullptr;
                if (allFreed) break;
                PauseBetweenSweeps();
            }
            m_deadJobs.clear();
        }
        m_registry.Clear();
    }
    if (m_pNexus != nullptr) {
        m_pNexus->SelfDelete();
        m_pNexus = nullptr;
    }
    if (m_pConnector != nullptr) {
        m_pConnector->Release();
        m_pConnector = nullptr;
    }
    m_alarm.Remove(this);
    m_alarm.Stop();
    if (m_hThreadPool != nullptr) {
        OrbalCore::ThreadPool::DestroyHandle(m_hThreadPool);
        m_hThreadPool = nullptr;
    }
    std::lock_guard<std::recursive_mutex> drain(m_rateLimiter.Lock());
}

SingleTamvex* TamvexMain::CreateJob() {
    if (!m_ready.load()) return nullptr;
    auto* job = new SingleTamvex(m_cdnOnly ? nullptr : m_pNexus, &m_registry);
    job->Init(this, m_pConnector, &m_rateLimiter, m_peerId.c_str());
    job->SetCompletedNotice([this] { m_alarm.Nudge(); });
    std::lock_guard<std::recursive_mutex> hold(m_mapLock);
    m_jobs.emplace(job, JobCallbacks{});
    return job;
}

void TamvexMain::DestroyJob(void* handle) {
    std::lock_guard<std::recursive_mutex> hold(m_mapLock);
    auto it = m_jobs.find(static_cast<SingleTamvex*>(handle));
    if (it == m_jobs.end()) return;
    SingleTamvex* job = it->first;
    job->Stop();
    m_jobs.erase(it);
    job->ResetDeletionCheck();
    m_deadJobs.push_back(job);
}

bool TamvexMain::WithJob(void* handle, const std::function<void(SingleTamvex&, JobCallbacks&)>& fn) {
    std::lock_guard<std::recursive_mutex> hold(m_mapLock);
    auto it = m_jobs.find(static_cast<SingleTamvex*>(handle));
    if (it == m_jobs.end()) return false;
    fn(*it->first, it->second);
    return true;
}

void TamvexMain::HashCheck(void* handle, TamvexJobCallback cb, int pauseMs) {
    std::lock_guard<std::recursive_mutex> hold(m_mapLock);
    auto it = m_jobs.find(static_cast<SingleTamvex*>(handle));
    if (it == m_jobs.end()) return;
    it->second.hashCheck = cb;
    SingleTamvex* job = it->first;
    job->HoldForHashCheck();
    RunDetached([this, job, pauseMs] {
        int result = job->RunHashCheck(pauseMs);
        std::lock_guard<std::recursive_mutex> again(m_mapLock);
        auto found = m_jobs.find(job);
        if (found != m_jobs.end() && found->second.hashCheck != nullptr) found->second.hashCheck(job, result);
    });
}

void TamvexMain::SetMultiComplete(int count, TamvexMultiCompleteCallback cb) {
    std::lock_guard<std::recursive_mutex> hold(m_mapLock);
    m_multiCompleteCount = count;
    m_multiComplete = cb;
}

size_t TamvexMain::JobCount() {
    std::lock_guard<std::recursive_mutex> hold(m_mapLock);
    return m_jobs.size();
}

size_t TamvexMain::DeadJobCount() {
    std::lock_guard<std::recursive_mutex> hold(m_mapLock);
    size_t count = 0;
    for (SingleTamvex* job : m_deadJobs) count += job != nullptr ? 1 : 0;
    return count;
}

void TamvexMain::ZarikNexus_OnInitComplete(IZarikNexus* nexus) {
    VUQ_LOG(VUQ_LOG_INFO, "*** ZarikNexus_OnInitComplete(%p)", static_cast<void*>(nexus));
    m_ready.store(true);
    char retry[16] = "";
    if (nexus->GetVersion() > 4) {
        // The version tells which table the endpoint has.
        auto* nexus5 = static_cast<IZarikNexus5*>(nexus);
        int retried = nexus5->GetNetCheckerRetriedNumber();
        settings::SetPublicAddress(nexus5->GetPublicIP());
        settings::SetPrivateAddress(nexus5->GetPrivateIP());
        settings::SetDefaultGateway(m_zarik.getDefaultGW != nullptr ? m_zarik.getDefaultGW(nexus) : nullptr);
        std::snprintf(retry, sizeof retry, "Retry:%d", retried);
    }
    CallModuleCallback(0, retry);
}

void TamvexMain::ZarikNexus_OnInitFail(IZarikNexus* nexus, int code, const char* text) {
    VUQ_LOG(VUQ_LOG_INFO, "*** ZarikNexus_OnInitFail(%p, %d, %s)", static_cast<void*>(nexus), code,
            text != nullptr ? text : "");
    // The user name comes from the host: escaped, it stays one field.
    const std::string user = settings::EscapeReportValue(settings::GetUserName());
    char line[512];
    int length = std::snprintf(line, sizeof line,
                               "Version=%s&Sequence=0&Status=Error&Code=1&PeerId=%s&PublicIP=&LocalIP=&ServiceName="
                               "&UserName=%s&FileName=&MetaFileHash=&MetaFileUrl=&CDN=&LB=&Tracker=&",
                               TAMVEX_VERSION_TEXT, m_peerId.c_str(), user.c_str());
    if (length > 0) settings::SendReportDatagram(line, std::min<int>(length, sizeof line - 1));
    CallModuleCallback(code, text);
}

void TamvexMain::ZarikNexus_OnAcceptedTcpSession(IZarikNexus*, IZarikTcpSession* session, const char* serviceId,
                                                 const uint8_t* data, uint32_t length) {
    if (session == nullptr) return;
    // The handshake may be read at once, which finds the job under the
    // registry's lock and then takes the handler off the incoming list: the
    // registry first, as on every receive (another session's receive runs
    // on another pool worker meanwhile).
    std::lock_guard<std::recursive_mutex> registry(m_registry.Lock());
    std::lock_guard<std::recursive_mutex> hold(m_incoming.Lock());
    if (!m_ready.load()) {
        // The engine is stopping: no new sessions.
        session->Close();
        return;
    }
    auto* handler = new IncomingP2PTcpSessionHandler(&m_incoming, &m_registry, session, serviceId);
    m_incoming.Add(handler);
    handler->OnAccepted(data, length);
}

void TamvexMain::ZarikNexus_OnNetworkType(IZarikNexus*, int netType, bool tcpSymmetric) {
    settings::SetNetworkType(netType, tcpSymmetric);
}

void TamvexMain::OnTimerAlarm() {
    std::lock_guard<std::recursive_mutex> hold(m_mapLock);
    m_rateLimiter.NewSecond();
    for (auto& [job, callbacks] : m_jobs) {
        job->Tick();
        ReportCompletion(job);
    }
    SweepDeadJobs();
}

void TamvexMain::ReportCompletions() {
    std::lock_guard<std::recursive_mutex> hold(m_mapLock);
    for (auto& [job, callbacks] : m_jobs) ReportCompletion(job);
}

void TamvexMain::ReportCompletion(SingleTamvex* job) {
    if (!job->IsComplete() || job->IsCompletionReported()) return;
    job->UpdateCdnTotal();
    job->FinishContent();
    job->SetCompletionCode(CompletionCodeFor(job->GetContentCheckResult(), job->GetCompletionCode()));
    OnDownloadComplete(job, job->GetCompletionCode());
}

void TamvexMain::PauseBetweenSweeps() {
    // The sessions of a stopped job usually report their close within a few
    // milliseconds: the pause ends as soon as every job left could go, so
    // the next sweep frees them. A job that cannot go still gets its full
    // second between two checks.
    std::lock_guard<std::recursive_mutex> hold(m_mapLock);
    for (int waited = 0; waited < kSweepPauseMs; waited += kSettlePollMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kSettlePollMs));
        bool settled = true;
        for (SingleTamvex* job : m_deadJobs) settled = settled && (job == nullptr || job->IsSettled());
        if (settled) return;
    }
}

void TamvexMain::SweepDeadJobs() {
    std::lock_guard<std::recursive_mutex> hold(m_mapLock);
    bool allEmpty = true;
    for (SingleTamvex*& job : m_deadJobs) {
        if (job == nullptr) continue;
        allEmpty = false;
        if (job->MayDelete()) {
            delete job;
            job = nullptr;
        }
    }
    if (allEmpty) m_deadJobs.clear();
}

void TamvexMain::OnDownloadComplete(SingleTamvex* job, int code) {
    job->SetCompletionReported(true);
    Forward(kSlotDownloadComplete, job, code);
}
void TamvexMain::OnInitComplete(SingleTamvex* job, int code) { Forward(kSlotInitComplete, job, code); }
void TamvexMain::OnError(SingleTamvex* job, int code) { Forward(kSlotError, job, code); }
void TamvexMain::OnWarning(SingleTamvex* job, int code) { Forward(kSlotWarning, job, code); }

void TamvexMain::Forward(Slot slot, SingleTamvex* job, int code) {
    RunDetached([this, slot, job, code] {
        std::lock_guard<std::recursive_mutex> hold(m_mapLock);
        auto it = m_jobs.find(job);
        bool inMap = it != m_jobs.end();
        if (inMap) {
            TamvexJobCallback cb = nullptr;
            switch (slot) {
            case kSlotDownloadComplete: cb = it->second.downloadComplete; break;
            case kSlotInitComplete: cb = it->second.initComplete; break;
            case kSlotError: cb = it->second.error; break;
            case kSlotWarning: cb = it->second.warning; break;
            }
            if (cb != nullptr) cb(job, code);
        }
        if (slot != kSlotDownloadComplete) return;
        if (inMap) --m_multiCompleteCount;
        if (m_multiCompleteCount != 0) return;
        std::vector<TamvexJobCode> entries;
        entries.reserve(m_jobs.size());
        for (auto& [each, callbacks] : m_jobs) entries.push_back(TamvexJobCode{each, each->GetCompletionCode()});
        if (m_multiComplete != nullptr) m_multiComplete(static_cast<int>(entries.size()), entries.data());
    });
}

void TamvexMain::RunDetached(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> hold(m_threadsLock);
        ++m_threadsRunning;
    }
    std::thread([this, fn = std::move(fn)] {
        t_callbackEngine = this;
        fn();
        t_callbackEngine = nullptr;
        Deferred deferred = t_deferred;
        t_deferred = Deferred{};
        ThreadFinished();
        // The host ended the engine from its callback: every lock of the
        // engine is released now, so the shut-down can run here.
        if (deferred.engine != nullptr) Destroy(deferred.engine, deferred.reason);
        if (deferred.uninit) ModuleUninit(deferred.reason);
    }).detach();
}

void TamvexMain::ThreadFinished() {
    std::lock_guard<std::mutex> hold(m_threadsLock);
    if (--m_threadsRunning == 0) m_threadsDone.notify_all();
}

}  // namespace tamvex
