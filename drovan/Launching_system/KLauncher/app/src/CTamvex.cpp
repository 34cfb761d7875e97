// CTamvex: I_Download over the P2P/CDN engine's C interface, bound at run
// time from the engine library's full path. Loading, the check of the names
// the launcher binds and the bounded engine start are the shared engine
// binding's; the jobs, tables, options and percent rule are the launcher's.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "CNet.h"
#include "klapp/Download.h"
#include "klcore/KLLog.h"
#include "klpatch/PatchCommon.h"
#include "plat/module.h"
#include "plat/paths.h"
#include "sxdl/EngineBinding.h"

namespace kl {

namespace {

namespace fs = std::filesystem;

using EngineApi = sxdl::engine::Api;

class CTamvex;

struct EngineState {
    std::mutex lock;                          // everything below
    EngineApi api{};
    bool bound = false;
    int instances = 0;                        // live wrappers
    bool started = false;                     // ModuleInit called
    std::atomic<int> ready{0};                // 0 unknown, 1 failed, 2 ready
    std::map<TamvexJob, CTamvex*> downloads;  // job -> wrapper
    std::map<std::string, TamvexJob> uploads; // local path -> job
    InitCompleteHook initHook;
};

EngineState& Engine() {
    static EngineState* state = new EngineState;  // lives past static destruction
    return *state;
}

void OnCompleteCallback(TamvexJob job, int code);
void OnErrorCallback(TamvexJob job, int code);
void OnInitCallback(TamvexJob job, int code);

class CTamvex : public I_Download {
public:
    explicit CTamvex(plat::Module* module) : module_(module) {}

    int StartUpload(const std::string& localPath, const std::string& address) override;
    void FinishUpload(const std::string& localPath, uint64_t* counter64, uint32_t* counter32) override;
    void StopUpload(const std::string& localPath) override;
    void SetOption(int kind, int value) override;
    void SetText(int kind, const char* text) override;
    void SetCancelQuery(CancelQuery query) override { cancel_ = std::move(query); }
    void SetByteProgress(ByteProgress progress) override { byteProgress_ = std::move(progress); }
    void SetPercentProgress(PercentProgress progress) override { percentProgress_ = std::move(progress); }
    void SetReportCallback(ReportCallback callback) override { report_ = std::move(callback); }
    void SetInitCompleteHook(InitCompleteHook hook) override {
        std::lock_guard<std::mutex> hold(Engine().lock);
        Engine().initHook = std::move(hook);
    }
    int Open(const std::string&) override { return Engine().ready.load() == 2 ? dl::kOk : dl::kEngineNotReady; }
    int DownloadUrl(const std::string& localPath, const std::string& url, int reserved) override;
    void Close() override { jobStarted_ = false; }
    int ConnectHttp(const std::string& agent, const std::string&, const std::string&, const std::string&,
                    uint16_t) override {
        return Open(agent);
    }
    int DownloadHttpResume(const std::string& localPath, const std::string& url, int reserved) override {
        return DownloadUrl(localPath, url, reserved);
    }
    void CloseHttp() override { Close(); }
    int ConnectFtp(const std::string&, const std::string&, const std::string&, const std::string&,
                   uint16_t) override {
        return dl::kNotAvailable;
    }
    int DownloadFtp(const std::string&, const std::string&, int) override { return dl::kNotAvailable; }
    void CloseFtp() override {}
    int ConnectFtp2(const std::string&, const std::string&, const std::string&, const std::string&,
                    uint16_t) override {
        return dl::kNotAvailable;
    }
    int DownloadFtpResume(const std::string&, const std::string&, int) override { return dl::kNotAvailable; }
    void CloseFtp2() override {}
    void Release() override { delete this; }

    // Engine callbacks (under the engine state's lock).
    void Finished() { running_.store(false); }
    void Failed(int code) {
        error_.store(code);
        running_.store(false);
    }

private:
    ~CTamvex() override;
    void Pass(uint64_t total, uint64_t received, int64_t value1, int64_t value2);
    void Query();
    void EndJob();

    plat::Module* module_;
    TamvexJob job_ = nullptr;
    uint64_t total_ = 0;
    uint64_t received_ = 0;
    int64_t report1_ = 0;
    int64_t report2_ = 0;
    int lastPercent_ = -1;
    bool jobStarted_ = false;
    CancelQuery cancel_;
    ByteProgress byteProgress_;
    PercentProgress percentProgress_;
    ReportCallback report_;
    std::atomic<bool> running_{false};
    std::atomic<int> error_{0};
    int uploadLimit_ = -1;
    int downloadLimit_ = -1;
    int cdnLimit_ = -1;
    int cdnPeerLimit_ = -1;
    int onlyCdn_ = 0;
    std::string suffix_ = "tamvex";
    std::string label_;
    std::set<std::string> ownUploads_;  // upload table entries this wrapper made
};

void OnCompleteCallback(TamvexJob job, int code) {
    WriteLog("[INFORM] tamvex complete %p %d", job, code);
    std::lock_guard<std::mutex> hold(Engine().lock);
    auto it = Engine().downloads.find(job);
    if (it != Engine().downloads.end()) it->second->Finished();
}

void OnErrorCallback(TamvexJob job, int code) {
    WriteLog("[INFORM] tamvex error %p %d", job, code);
    std::lock_guard<std::mutex> hold(Engine().lock);
    for (const auto& upload : Engine().uploads) {
        if (upload.second == job) return;
    }
    auto it = Engine().downloads.find(job);
    if (it != Engine().downloads.end()) it->second->Failed(code);
}

void OnInitCallback(TamvexJob job, int code) {
    InitCompleteHook hook;
    {
        std::lock_guard<std::mutex> hold(Engine().lock);
        hook = Engine().initHook;
    }
    WriteLog("[INFORM] tamvex init complete %p %d", job, code);
    if (hook) hook(code);
}

CTamvex::~CTamvex() {
    EngineState& engine = Engine();
    std::vector<TamvexJob> jobs;
    bool uninit = false;
    EngineApi api;
    {
        std::lock_guard<std::mutex> hold(engine.lock);
        // Only this wrapper's jobs end here; another wrapper's go on.
        for (auto it = engine.downloads.begin(); it != engine.downloads.end();) {
            if (it->second == this) {
                jobs.push_back(it->first);
                it = engine.downloads.erase(it);
            } else {
                ++it;
            }
        }
        for (const std::string& path : ownUploads_) {
            auto it = engine.uploads.find(path);
            if (it != engine.uploads.end()) {
                jobs.push_back(it->second);
                engine.uploads.erase(it);
            }
        }
        jobStarted_ = false;
        if (--engine.instances == 0) {
            // The module goes with the last wrapper; a later load may map it
            // elsewhere, so its entry points are bound afresh then.
            engine.bound = false;
            if (engine.started) {
                engine.started = false;
                uninit = true;
            }
        }
        api = engine.api;
    }
    if (job_ != nullptr && std::find(jobs.begin(), jobs.end(), job_) == jobs.end()) jobs.push_back(job_);
    // The engine is called outside our lock: its callbacks take that lock
    // while the engine holds its own.
    for (TamvexJob job : jobs) {
        api.Stop(job);
        api.DestroySingleTamvex(job);
    }
    if (uninit) {
        api.ModuleUninit();
        engine.ready.store(0);
    }
    plat::FreeModule(module_);
}

void CTamvex::SetOption(int kind, int value) {
    const EngineApi& api = Engine().api;
    switch (kind) {
        case 2:
            uploadLimit_ = value;
            api.SetUploadRateLimit(value);
            break;
        case 3:
            downloadLimit_ = value;
            api.SetDownloadRateLimit(value);
            break;
        case 4:
            cdnLimit_ = value;
            if (job_) api.SetCDNRateLimit(job_, cdnLimit_, cdnPeerLimit_);
            break;
        case 5:
            cdnPeerLimit_ = value;
            if (job_) api.SetCDNRateLimit(job_, cdnLimit_, value);
            break;
        case 6:
            onlyCdn_ = value;
            api.SetMode(value ? 43 : 59);
            break;
        default:
            break;
    }
}

void CTamvex::SetText(int kind, const char* text) {
    if (kind == 0) {
        suffix_ = text && *text ? text : "tamvex";
    } else if (kind == 1) {
        label_ = text ? text : "";
    }
}

void CTamvex::Pass(uint64_t total, uint64_t received, int64_t value1, int64_t value2) {
    total_ = total;
    received_ = received;
    report1_ = value1;
    report2_ = value2;
    if (byteProgress_) byteProgress_(total, received);
    const int percent = DownloadPercent(total, received);
    if (percent != lastPercent_) {
        lastPercent_ = percent;
        if (percentProgress_) percentProgress_(percent);
    }
    if (report_) report_(value1, value2);
}

void CTamvex::Query() {
    const char* name = nullptr;
    uint64_t total = 0, present = 0, downloaded = 0, uploaded = 0;
    int downSpeed = 0, upSpeed = 0;
    Engine().api.GetTotalDownloadStatus(job_, &name, &total, &present, &downloaded, &downSpeed, &uploaded, &upSpeed);
    Pass(total, present, static_cast<int64_t>(uploaded), upSpeed);
}

void CTamvex::EndJob() {
    {
        std::lock_guard<std::mutex> hold(Engine().lock);
        Engine().downloads.erase(job_);
    }
    Engine().api.Stop(job_);
    Engine().api.DestroySingleTamvex(job_);
    job_ = nullptr;
}

int CTamvex::DownloadUrl(const std::string& localPath, const std::string& url, int) {
    EngineState& engine = Engine();
    const EngineApi& api = engine.api;
    if (engine.ready.load() != 2) return dl::kEngineNotReady;
    job_ = api.CreateSingleTamvex();
    if (job_ == nullptr) return dl::kNoJob;
    api.SetCDNRateLimit(job_, cdnLimit_, cdnPeerLimit_);
    {
        std::lock_guard<std::mutex> hold(engine.lock);
        engine.downloads[job_] = this;
    }
    api.SetOnDownloadComplete(job_, OnCompleteCallback);
    api.SetOnError(job_, OnErrorCallback);
    api.SetOnInitComplete(job_, OnInitCallback);
    jobStarted_ = true;
    error_.store(0);
    // A local path the updater or the installer resolved (temporary or
    // download folder): used as it is.
    const fs::path local = plat::ResolvedPath(localPath);
    std::error_code ec;
    if (local.has_parent_path()) fs::create_directories(local.parent_path(), ec);
    const std::string folder = local.parent_path().string();
    const std::string address = url + "." + suffix_;
    running_.store(true);
    lastPercent_ = -1;
    api.StartDownload(job_, address.c_str(), label_.c_str(), "", folder.c_str(), 0, 0);
    Pass(0, 0, 0, 0);
    bool cancelled = false;
    while (running_.load()) {
        Query();
        if (cancel_ && cancel_() == 1) {
            cancelled = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Query();
    if (cancelled) {
        EndJob();
        return dl::kCancelled;
    }
    const int code = error_.load();
    if (code == 0) {
        // The engine keeps a finished job until the wrapper goes.
        return dl::kOk;
    }
    EndJob();
    klpatch::RecordPatchError(dl::kEngineErrorBase, 0, "TAMVEX CORE ERROR[%d]", code);
    return dl::kEngineErrorBase + code;
}

int CTamvex::StartUpload(const std::string& localPath, const std::string& address) {
    EngineState& engine = Engine();
    TamvexJob job = engine.api.CreateSingleTamvex();
    if (job == nullptr) return dl::kNoJob;
    {
        std::lock_guard<std::mutex> hold(engine.lock);
        engine.uploads[localPath] = job;
        ownUploads_.insert(localPath);
    }
    engine.api.SetOnError(job, OnErrorCallback);
    jobStarted_ = true;
    error_.store(0);
    // The caller's resolved local file: used as it is.
    const fs::path local = plat::ResolvedPath(localPath);
    std::error_code ec;
    if (local.has_parent_path()) fs::create_directories(local.parent_path(), ec);
    const std::string meta = address + "." + suffix_;
    engine.api.StartDownload(job, meta.c_str(), label_.c_str(), "", local.parent_path().string().c_str(), 0, 1);
    return dl::kOk;
}

void CTamvex::FinishUpload(const std::string& localPath, uint64_t* counter64, uint32_t* counter32) {
    TamvexJob job = nullptr;
    {
        std::lock_guard<std::mutex> hold(Engine().lock);
        auto it = Engine().uploads.find(localPath);
        if (it != Engine().uploads.end()) {
            job = it->second;
            Engine().uploads.erase(it);
            ownUploads_.erase(localPath);
        }
    }
    uint64_t uploaded = 0;
    int upSpeed = 0;
    if (job != nullptr) {
        const char* name = nullptr;
        uint64_t total = 0, present = 0, downloaded = 0;
        int downSpeed = 0;
        Engine().api.GetTotalDownloadStatus(job, &name, &total, &present, &downloaded, &downSpeed, &uploaded,
                                            &upSpeed);
    }
    if (counter64) *counter64 = uploaded;
    if (counter32) *counter32 = static_cast<uint32_t>(upSpeed);
}

void CTamvex::StopUpload(const std::string& localPath) {
    TamvexJob job = nullptr;
    {
        std::lock_guard<std::mutex> hold(Engine().lock);
        auto it = Engine().uploads.find(localPath);
        if (it != Engine().uploads.end()) {
            job = it->second;
            Engine().uploads.erase(it);
            ownUploads_.erase(localPath);
        }
    }
    if (job != nullptr) {
        Engine().api.Stop(job);
        Engine().api.DestroySingleTamvex(job);
    }
}

// Loads the library by full path with the names the launcher binds; its
// entry points are taken when no live wrapper has bound them.
plat::Module* LoadEngine() {
    EngineState& engine = Engine();
    EngineApi api;
    plat::Module* module = sxdl::engine::Load(&api, sxdl::engine::Names::kLauncher);
    if (module == nullptr) return nullptr;
    std::lock_guard<std::mutex> hold(engine.lock);
    if (!engine.bound) {
        engine.api = api;
        engine.bound = true;
    }
    ++engine.instances;
    return module;
}

// Starts the engine when no live wrapper has; waits a bounded time for
// its start callback.
void StartEngine(const std::vector<std::string>& servers) {
    EngineState& engine = Engine();
    {
        std::lock_guard<std::mutex> hold(engine.lock);
        if (engine.started) return;
        engine.started = true;
        engine.ready.store(0);
    }
    std::vector<const char*> list;
    for (const std::string& server : servers) list.push_back(server.c_str());
    const sxdl::engine::StartResult started =
        sxdl::engine::Start(engine.api, list.data(), static_cast<int>(list.size()));
    WriteLog("[INFORM] tamvex start : %d", static_cast<int>(started));
    if (started == sxdl::engine::StartResult::kTimedOut) WriteLog("[ERROR] tamvex did not start in time");
    engine.ready.store(started == sxdl::engine::StartResult::kStarted ? 2 : 1);
}

}  // namespace

int DownloadPercent(uint64_t total, uint64_t received) {
    if (total == 0 || received == 0) return 0;
    if (received >= total) return 100;
    return static_cast<int>(received * 100 / total);
}

void SetTamvexLibraryPath(const std::string& path) { sxdl::engine::SetLibraryPath(path); }

std::string TamvexLibraryPath() { return sxdl::engine::LibraryPath(); }

void SetTamvexReadyTimeout(uint32_t milliseconds) { sxdl::engine::SetStartTimeout(milliseconds); }

int DownloadSmallFile(I_Download* download, const std::string& localPath, const std::string& url) {
    if (auto* net = dynamic_cast<CNet*>(download)) return net->DownloadSmallFile(localPath, url);
    return dl::kWrongMode;
}

I_Download* CreateDownloader(int kind, const std::vector<std::string>& servers, std::mutex* lock) {
    if (kind == 0) return new CNet();
    if (kind != 1 || servers.empty() || lock == nullptr) return nullptr;
    plat::Module* module = LoadEngine();
    if (module == nullptr) return nullptr;
    auto* wrapper = new CTamvex(module);
    StartEngine(servers);
    return wrapper;
}

}  // namespace kl
