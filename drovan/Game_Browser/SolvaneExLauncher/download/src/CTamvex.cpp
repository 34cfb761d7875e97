// CTamvex: the blocking download, the uploads and the callbacks of
// I_Download over the engine's C interface.
#include "CTamvex.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <type_traits>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "klpatch/PatchCommon.h"
#include "plat/module.h"
#include "sxdl/EngineBinding.h"
#include "plat/paths.h"

namespace sxdl {

namespace {

namespace fs = std::filesystem;

using Api = engine::Api;

class CTamvex;

// Process-wide state shared by every object.
struct Shared {
    std::mutex lock;                 // uploads, the status thread, the settings below
    Api api{};
    int moduleCount = 0;             // live objects holding the started engine
    std::atomic<int> initFlag{0};    // 0 no answer, 1 failed, 2 started
    int paused = 0;
    std::atomic<int> kbMode{0};
    std::map<std::string, TamvexJob> uploads;
    std::mutex* jobLock = nullptr;   // guards downloadJobs
    std::map<TamvexJob, CTamvex*> downloadJobs;
    std::atomic<PauseQuery> pause{nullptr};
    std::atomic<UploadProgressCallback> uploadProgress{nullptr};
    std::atomic<InitCompleteCallback> initComplete{nullptr};
    std::atomic<MessageCallback> message{nullptr};
    std::atomic<PeerStatusCallback> peerStatus{nullptr};
    std::atomic<int> progressPeriod{50};
    bool statusThreadRunning = false;
    std::thread statusThread;
};

Shared& S() {
    static Shared* shared = new Shared;  // lives past static destruction
    return *shared;
}

void OnComplete(TamvexJob job, int code);
void OnError(TamvexJob job, int code);
void OnWarning(TamvexJob job, int code);
void OnInitComplete(TamvexJob, int code) {
    if (InitCompleteCallback cb = S().initComplete.load()) cb(code);
}
void OnMultiStatus(int count, TamvexJobValue* pairs);

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

class CTamvex final : public I_Download {
public:
    CTamvex() {
        Shared& s = S();
        Api api{};
        std::vector<std::string> missing;
        module_ = engine::Load(&api, engine::Names::kAll, &missing);
        bound_ = module_ != nullptr;
        if (!bound_) {
            // On Windows a message box says "Tamvex.dll Unload!"; here the
            // record and the 922 answers tell the caller.
            for (const std::string& name : missing) {
                klpatch::RecordPatchError(922, 0, "TAMVEX EXPORT MISSING : %s", name.c_str());
            }
            if (missing.empty()) klpatch::RecordPatchError(922, 0, "Tamvex.dll Unload!");
        }
        std::lock_guard<std::mutex> hold(s.lock);
        if (bound_) s.api = api;
        s.uploadProgress.store(nullptr);
        s.message.store(nullptr);
        if (s.moduleCount == 0) s.initFlag.store(0);
    }

    ~CTamvex() override;

    // Starts the engine unless a live object holds it; waits for its answer
    // at most the start time-out.
    void InitModule(const char** addresses, int count) {
        Shared& s = S();
        if (!bound_ || !addresses || count <= 0) return;
        {
            std::lock_guard<std::mutex> hold(s.lock);
            if (s.moduleCount > 0) {
                ++s.moduleCount;
                holdsEngine_ = true;
                return;
            }
        }
        s.initFlag.store(0);
        const engine::StartResult started = engine::Start(s.api, addresses, count);
        if (started == engine::StartResult::kTimedOut) klpatch::RecordPatchError(922, 0, "TAMVEX START TIME-OUT");
        s.initFlag.store(started == engine::StartResult::kStarted ? 2 : 1);
        if (s.initFlag.load() == 2) {
            std::lock_guard<std::mutex> hold(s.lock);
            ++s.moduleCount;
            holdsEngine_ = true;
        }
    }

    int StartUpload(const char* path, const char* name) override;
    void GetUploadStatus(const char* name, int64_t* uploaded, int32_t* rate) override;
    void StopUpload(const char* name) override;
    void SetOptionPair(int kind, int a, int b) override;
    void SetOption(int kind, int value) override;
    void SetText(int kind, const char* text) override;
    void QueryValue(int kind, int32_t* out) override;
    void QueryText(int kind, const char** out) override;
    void SetCancelQuery(CancelQuery query) override { cancel_ = query; }
    void SetPauseQuery(PauseQuery query) override { S().pause.store(query); }
    void SetProgressCallback(ProgressCallback callback) override { progress_ = callback; }
    void SetProgressDetailCallback(ProgressDetailCallback callback) override { detail_ = callback; }
    void SetPercentCallback(PercentCallback callback) override { percent_ = callback; }
    void SetUploadProgressCallback(UploadProgressCallback callback) override { S().uploadProgress.store(callback); }
    void SetInitCompleteCallback(InitCompleteCallback callback) override { S().initComplete.store(callback); }
    void SetMessageCallback(MessageCallback callback) override { S().message.store(callback); }
    void SetPeerStatusCallback(PeerStatusCallback callback) override { S().peerStatus.store(callback); }
    int Connect(const char*) override { return Ready() ? 0 : 922; }
    int Download(const char* localPath, const char* url, int flags) override;
    void Disconnect() override;
    int ConnectHttp(const char* agent, const char*, const char*, const char*, uint16_t) override {
        return Connect(agent);
    }
    int DownloadHttp(const char* localPath, const char* url, int flags) override {
        return Download(localPath, url, flags);
    }
    void DisconnectHttp() override { Disconnect(); }
    int ConnectFtp(const char*, const char*, const char*, const char*, uint16_t) override { return 924; }
    int DownloadFtp(const char*, const char*, int) override { return 924; }
    void DisconnectFtp() override {}
    int ConnectFtp2(const char*, const char*, const char*, const char*, uint16_t) override { return 924; }
    int DownloadFtpResume(const char*, const char*, int) override { return 924; }
    void DisconnectFtp2() override {}
    void Release() override { delete this; }

    void SetPolicy(const plat::fetch::Policy* policy) {
        if (policy) policy_ = *policy;
        else policy_.reset();
    }

    // Engine callbacks, under the job lock.
    void Finished() { running_.store(false); }
    void Failed(int code) {
        engineError_.store(code);
        running_.store(false);
    }

private:
    bool Ready() const { return bound_ && S().initFlag.load() == 2; }
    bool ReadStatus(const char** name, uint64_t* total, uint64_t* done, uint64_t* cdnBytes, uint64_t* peerBytes,
                    int* cdnRate, int* peerRate);
    void Report(const char* name, uint64_t total, uint64_t done, int rate);
    void SendSourceMessages(const char* name, uint64_t cdnBytes, int cdnRate, uint64_t peerBytes, int peerRate);
    void EndJob();

    plat::Module* module_ = nullptr;
    bool bound_ = false;
    bool holdsEngine_ = false;
    TamvexJob job_ = nullptr;
    uint64_t total_ = 0;
    int64_t lastDone_ = -1;
    uint64_t uploaded_ = 0;
    int uploadRate_ = 0;
    CancelQuery cancel_ = nullptr;
    ProgressCallback progress_ = nullptr;
    ProgressDetailCallback detail_ = nullptr;
    PercentCallback percent_ = nullptr;
    int uploadLock_ = 0;
    const char* userName_ = nullptr;
    const void* peerId_ = nullptr;
    std::atomic<bool> running_{false};
    std::atomic<int> engineError_{0};
    std::map<int, bool> cdnEnable_;
    std::vector<int> cdnServers_;
    int uploadLimit_ = -1, downloadLimit_ = -1, cdnLimit_ = -1, totalLimit_ = -1;
    std::string suffix_ = "tamvex";
    char engineText_[100] = {};
    std::optional<plat::fetch::Policy> policy_;
};

void OnComplete(TamvexJob job, int) {
    Shared& s = S();
    if (!s.jobLock) return;
    std::lock_guard<std::mutex> hold(*s.jobLock);
    auto it = s.downloadJobs.find(job);
    if (it != s.downloadJobs.end()) it->second->Finished();
}

const char* ErrorText(int code) {
    switch (code) {
        case 10: return "METAFILE_HOST_NOT_FOUND";
        case 11: return "METAFILE_NOT_FOUND";
        case 20: return "TRACKER_NOT_ACCESS_CDN_CONTENT_NOT_FOUND";
        case 21: return "TRACKER_NOT_ACCESS_CDN_NOT_ACCESS";
        case 30: return "DISK_NOT_ACCESS - Not enough disk volume or file error";
        default: return nullptr;
    }
}

void OnError(TamvexJob job, int code) {
    Shared& s = S();
    {
        std::lock_guard<std::mutex> hold(s.lock);
        for (auto it = s.uploads.begin(); it != s.uploads.end(); ++it) {
            if (it->second == job) {
                s.uploads.erase(it);
                break;
            }
        }
    }
    if (!s.jobLock) return;
    std::lock_guard<std::mutex> hold(*s.jobLock);
    auto it = s.downloadJobs.find(job);
    if (it != s.downloadJobs.end()) it->second->Failed(code);
    MessageCallback message = s.message.load();
    const char* text = ErrorText(code);
    if (message && text) message(2, text, code, 0);
}

void OnWarning(TamvexJob, int code) {
    const char* text = code == 10 ? "TRACKER_NOT_ACCESS"
                       : code == 20 ? "CDN_CONTENT_NOT_FOUND"
                       : code == 21 ? "CDN_NOT_ACCESS"
                                    : nullptr;
    MessageCallback message = S().message.load();
    if (message && text) message(1, text, code, 0);
}

void OnMultiStatus(int count, TamvexJobValue* pairs) {
    Shared& s = S();
    MessageCallback message = s.message.load();
    if (!message || count < 1 || !pairs) return;
    for (int i = 0; i < count; ++i) {
        const char* name = nullptr;
        uint64_t total = 0, done = 0, source = 0, uploaded = 0;
        int rate = 0, uploadRate = 0;
        s.api.GetTotalDownloadStatus(pairs[i].job, &name, &total, &done, &source, &rate, &uploaded, &uploadRate);
        message(5, name ? name : "", pairs[i].value, 0);
    }
}

// Reports uploads until none is left (or nobody listens).
void UploadStatusLoop() {
    Shared& s = S();
    if (!s.uploadProgress.load()) {
        std::lock_guard<std::mutex> hold(s.lock);
        s.statusThreadRunning = false;
        return;
    }
    Sleep(s.progressPeriod.load());
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(s.lock);
            if (s.uploads.empty()) {
                s.statusThreadRunning = false;
                return;
            }
            for (const auto& [name, job] : s.uploads) {
                if (!job) continue;
                const char* engineName = nullptr;
                uint64_t total = 0, done = 0, cdn = 0, peer = 0, uploaded = 0;
                int cdnRate = 0, peerRate = 0, uploadRate = 0;
                auto status = s.kbMode.load() == 1 ? s.api.GetTotalDownloadStatusEx_KB : s.api.GetTotalDownloadStatusEx;
                status(job, &engineName, &total, &done, &cdn, &peer, &cdnRate, &peerRate, &uploaded, &uploadRate);
                if (UploadProgressCallback cb = s.uploadProgress.load()) cb(name.c_str(), uploaded, uploadRate);
                if (PeerStatusCallback peerStatus = s.peerStatus.load()) {
                    int value = 0;
                    const char* text = nullptr;
                    s.api.GetPeerStatus(job, &value, &text);
                    peerStatus(name.c_str(), value, text);
                }
            }
        }
        Sleep(s.progressPeriod.load());
    }
}

std::string FolderOf(const char* localPath) {
    // The caller's own file: a local path it has checked, used as it is, as
    // for NetCore.
    const fs::path file = plat::ResolvedPath(localPath ? localPath : "");
    std::error_code ec;
    if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
    return file.parent_path().string();
}

int CTamvex::StartUpload(const char* path, const char* name) {
    if (!path || !*path || !name || !*name) return 1032;
    if (!Ready()) return 922;
    Shared& s = S();
    std::lock_guard<std::mutex> hold(s.lock);
    if (uploadLock_ != 0) return 925;
    TamvexJob job = s.api.CreateSingleTamvex();
    if (!job) return 923;
    s.uploads[name] = job;
    s.api.SetOnError(job, OnError);
    engineError_.store(0);
    const std::string folder = FolderOf(path);
    const std::string meta = std::string(name) + "." + suffix_;
    s.api.StartDownload(job, meta.c_str(), engineText_, "", folder.c_str(), 0, 0);
    if (!s.statusThreadRunning) {
        if (s.statusThread.joinable()) s.statusThread.join();  // it has ended: its flag is clear
        s.statusThreadRunning = true;
        s.statusThread = std::thread(UploadStatusLoop);
    }
    return 0;
}

void CTamvex::GetUploadStatus(const char* name, int64_t* uploaded, int32_t* rate) {
    Shared& s = S();
    std::lock_guard<std::mutex> hold(s.lock);
    auto it = name ? s.uploads.find(name) : s.uploads.end();
    if (it == s.uploads.end() || !it->second) {
        if (uploaded) *uploaded = 0;
        if (rate) *rate = 0;
        return;
    }
    const char* engineName = nullptr;
    uint64_t total = 0, done = 0, cdn = 0, peer = 0, sent = 0;
    int cdnRate = 0, peerRate = 0, uploadRate = 0;
    auto status = s.kbMode.load() == 1 ? s.api.GetTotalDownloadStatusEx_KB : s.api.GetTotalDownloadStatusEx;
    status(it->second, &engineName, &total, &done, &cdn, &peer, &cdnRate, &peerRate, &sent, &uploadRate);
    if (uploaded) *uploaded = static_cast<int64_t>(sent);
    if (rate) *rate = uploadRate;
}

void CTamvex::StopUpload(const char* name) {
    Shared& s = S();
    TamvexJob job = nullptr;
    {
        std::lock_guard<std::mutex> hold(s.lock);
        auto it = name ? s.uploads.find(name) : s.uploads.end();
        if (it == s.uploads.end()) return;
        job = it->second;
        s.uploads.erase(it);
    }
    // The engine is called outside the lock: its callbacks take it.
    if (job) {
        s.api.Stop(job);
        s.api.DestroySingleTamvex(job);
    }
}

void CTamvex::SetOptionPair(int kind, int a, int b) {
    Shared& s = S();
    if (kind == 7) {
        cdnLimit_ = a;
        totalLimit_ = b;
    } else if (kind == 14) {
        if (a <= 2 && b <= 2 && bound_) s.api.SetContinueCheckMode(a, b);
    } else if (kind == 16) {
        std::lock_guard<std::mutex> hold(*s.jobLock);
        cdnEnable_[a] = b != 0;
    }
}

void CTamvex::SetOption(int kind, int value) {
    Shared& s = S();
    if (!bound_ && kind != 4 && kind != 13 && kind != 17) return;
    const bool kb = s.kbMode.load() == 1;
    switch (kind) {
        case 4:
            if (value <= 2) s.kbMode.store(value);
            break;
        case 5:
            uploadLimit_ = value;
            (kb ? s.api.SetUploadRateLimit_KB : s.api.SetUploadRateLimit)(value);
            break;
        case 6:
            downloadLimit_ = value;
            (kb ? s.api.SetDownloadRateLimit_KB : s.api.SetDownloadRateLimit)(value);
            break;
        case 8:
            s.api.SetModePeer(value == 0);
            s.api.SetModeCDN(1);
            break;
        case 9: s.api.SetModeCDN(value != 0); break;
        case 10: s.api.SetModePeer(value != 0); break;
        case 11: s.api.SetModeUp(value != 0); break;
        case 12:
            if (value == 2) {
                uploadLock_ = 2;
                s.api.SetModeUp(0);
            } else {
                if (uploadLock_ == 2) s.api.SetModeUp(1);
                uploadLock_ = value;
            }
            break;
        case 13: s.progressPeriod.store(value); break;
        case 15:
            if (value >= 1) s.api.SetMultiTamvexCount(value, OnMultiStatus);
            break;
        case 17: cdnServers_.push_back(value); break;
        default: break;
    }
}

void CTamvex::SetText(int kind, const char* text) {
    Shared& s = S();
    if (kind == 0) {
        suffix_ = text ? std::string(text).substr(0, 99) : "tamvex";
    } else if (kind == 1) {
        std::strncpy(engineText_, text ? text : "", sizeof engineText_ - 1);
    } else if (kind == 2) {
        if (bound_ && text) s.api.SetUserName(text);
    } else if (kind == 3) {
        // Split a copy: the caller's text stays as it was.
        if (!bound_ || !text) return;
        const std::string copy = text;
        const size_t colon = copy.find(':');
        if (colon == std::string::npos || colon + 1 >= copy.size()) return;
        const std::string host = copy.substr(0, colon);
        s.api.SetLogServer(host.c_str(), std::atoi(copy.c_str() + colon + 1));
    }
}

void CTamvex::QueryValue(int kind, int32_t* out) {
    Shared& s = S();
    if (!out) return;
    const bool kb = s.kbMode.load() == 1;
    if (kind == 6) {
        *out = uploadLock_;
    } else if (kind == 7) {
        *out = s.progressPeriod.load();
    } else if (!bound_) {
        return;
    } else if (kind == 4) {
        uploadLimit_ = *out = (kb ? s.api.GetUploadRateLimit_KB : s.api.GetUploadRateLimit)();
    } else if (kind == 5) {
        downloadLimit_ = *out = (kb ? s.api.GetDownloadRateLimit_KB : s.api.GetDownloadRateLimit)();
    } else if (kind == 9) {
        *out = s.api.GetInterfaceVersion();
    }
}

void CTamvex::QueryText(int kind, const char** out) {
    Shared& s = S();
    if (!out) return;
    if (kind == 0) {
        *out = suffix_.c_str();
    } else if (kind == 1) {
        *out = engineText_;
    } else if (!bound_) {
        return;
    } else if (kind == 2 || kind == 3) {
        s.api.GetUserInfo(&userName_, &peerId_);
        *out = kind == 2 ? userName_ : static_cast<const char*>(peerId_);
    } else if (kind == 8) {
        s.api.GetTamvexVersion(out);
    }
}

bool CTamvex::ReadStatus(const char** name, uint64_t* total, uint64_t* done, uint64_t* cdnBytes,
                         uint64_t* peerBytes, int* cdnRate, int* peerRate) {
    Shared& s = S();
    auto status = s.kbMode.load() == 1 ? s.api.GetTotalDownloadStatusEx_KB : s.api.GetTotalDownloadStatusEx;
    uint64_t uploaded = 0;
    int uploadRate = 0;
    *name = nullptr;
    *total = *done = *cdnBytes = *peerBytes = 0;
    *cdnRate = *peerRate = 0;
    status(job_, name, total, done, cdnBytes, peerBytes, cdnRate, peerRate, &uploaded, &uploadRate);
    if (!*name) *name = "";
    total_ = *total;
    uploaded_ = uploaded;
    uploadRate_ = uploadRate;
    return *total != 0;
}

void CTamvex::Report(const char* name, uint64_t total, uint64_t done, int rate) {
    if (done == UINT64_MAX) done = 0;
    if (progress_) progress_(total, done);
    if (percent_) percent_(DownloadPercent(total, done));
    if (detail_) detail_(name, total, done, rate);
}

void CTamvex::SendSourceMessages(const char* name, uint64_t cdnBytes, int cdnRate, uint64_t peerBytes,
                                 int peerRate) {
    Shared& s = S();
    MessageCallback message = s.message.load();
    if (!message) return;
    message(7, name, static_cast<int32_t>(cdnBytes), cdnRate);
    message(6, name, static_cast<int32_t>(peerBytes), peerRate);
    for (int index : cdnServers_) {
        uint64_t bytes = 0;
        int rate = 0;
        (s.kbMode.load() == 1 ? s.api.GetCDNDownloadStatus_KB : s.api.GetCDNDownloadStatus)(job_, index, &bytes,
                                                                                             &rate);
        message(8 + index, name, static_cast<int32_t>(bytes), rate);
    }
}

void CTamvex::EndJob() {
    Shared& s = S();
    s.api.Stop(job_);
    {
        std::lock_guard<std::mutex> hold(*s.jobLock);
        s.downloadJobs.erase(job_);
    }
    s.api.DestroySingleTamvex(job_);
    job_ = nullptr;
}

int CTamvex::Download(const char* localPath, const char* url, int) {
    Shared& s = S();
    if (!Ready()) return 922;
    std::string why;
    const std::string address = url ? url : "";
    if (policy_ && !plat::fetch::Allowed(*policy_, address + "." + suffix_, &why)) {
        klpatch::RecordPatchError(rc::kBadUrl, static_cast<int32_t>(plat::fetch::kRefused), "URL REFUSED : [%s], %s",
                                  address.c_str(), why.c_str());
        return rc::kBadUrl;
    }
    job_ = s.api.CreateSingleTamvex();
    if (!job_) return 923;
    {
        std::lock_guard<std::mutex> hold(*s.jobLock);
        s.downloadJobs[job_] = this;
    }
    s.api.SetOnDownloadComplete(job_, OnComplete);
    s.api.SetOnError(job_, OnError);
    s.api.SetOnWarning(job_, OnWarning);
    s.api.SetOnInitComplete(job_, OnInitComplete);
    (s.kbMode.load() == 1 ? s.api.SetCDNRateLimit_KB : s.api.SetCDNRateLimit)(job_, cdnLimit_, totalLimit_);
    for (const auto& [index, on] : cdnEnable_) s.api.EnableCDN(job_, index, on ? 1 : 0);

    engineError_.store(0);
    const std::string folder = FolderOf(localPath);
    running_.store(true);
    const std::string meta = std::string(url ? url : "") + "." + suffix_;
    s.api.StartDownload(job_, meta.c_str(), engineText_, "", folder.c_str(), 0, 0);
    lastDone_ = -1;

    bool cancelled = false;
    const char* name = "";
    uint64_t total = 0, done = 0, cdnBytes = 0, peerBytes = 0;
    int cdnRate = 0, peerRate = 0;
    while (running_.load()) {
        if (ReadStatus(&name, &total, &done, &cdnBytes, &peerBytes, &cdnRate, &peerRate)) {
            if (done == total) {
                // Complete at once: (total, 0) now, (total, total) after the loop.
                if (lastDone_ == -1) Report(name, total, 0, cdnRate + peerRate);
                lastDone_ = 0;
            } else if (static_cast<int64_t>(done) != lastDone_) {
                lastDone_ = static_cast<int64_t>(done);
                Report(name, total, done, cdnRate + peerRate);
            }
        }
        SendSourceMessages(name, cdnBytes, cdnRate, peerBytes, peerRate);
        if (cancel_ && cancel_() == 1) {
            cancelled = true;
            break;
        }
        if (PauseQuery pause = s.pause.load()) {
            const int want = pause() != 0 ? 1 : 0;
            if (want != s.paused) {
                (want ? s.api.SuspendDownload : s.api.ResumeDownload)();
                s.paused = want;
            }
        }
        Sleep(s.progressPeriod.load());
    }
    if (ReadStatus(&name, &total, &done, &cdnBytes, &peerBytes, &cdnRate, &peerRate) &&
        static_cast<int64_t>(done) != lastDone_) {
        lastDone_ = static_cast<int64_t>(done);
        Report(name, total, done, cdnRate + peerRate);
    }
    SendSourceMessages(name, cdnBytes, cdnRate, peerBytes, peerRate);
    cdnEnable_.clear();
    cdnServers_.clear();

    if (cancelled) {
        EndJob();
        return 1;
    }
    const int error = engineError_.load();
    if (error == 0) {
        job_ = nullptr;  // the job keeps sharing the file until Disconnect
        return 0;
    }
    EndJob();
    klpatch::RecordPatchError(1000, 0, "TAMVEX CORE ERROR[%d]", error);
    return 1000 + error;
}

void CTamvex::Disconnect() {
    Shared& s = S();
    if (!bound_ || !s.jobLock) return;
    std::vector<TamvexJob> jobs;
    {
        std::lock_guard<std::mutex> hold(*s.jobLock);
        for (const auto& entry : s.downloadJobs) jobs.push_back(entry.first);
        s.downloadJobs.clear();
    }
    for (TamvexJob job : jobs) {
        s.api.Stop(job);
        s.api.DestroySingleTamvex(job);
    }
}

CTamvex::~CTamvex() {
    Shared& s = S();
    if (bound_) {
        std::vector<TamvexJob> jobs;
        {
            std::lock_guard<std::mutex> hold(s.lock);
            for (const auto& entry : s.uploads) jobs.push_back(entry.second);
            s.uploads.clear();
        }
        for (TamvexJob job : jobs) {
            if (!job) continue;
            s.api.Stop(job);
            s.api.DestroySingleTamvex(job);
        }
        Disconnect();
    }
    s.uploadProgress.store(nullptr);
    s.message.store(nullptr);
    s.pause.store(nullptr);
    s.peerStatus.store(nullptr);
    std::thread ended;
    {
        std::lock_guard<std::mutex> hold(s.lock);
        ended = std::move(s.statusThread);
    }
    if (ended.joinable()) ended.join();
    bool uninit = false;
    {
        std::lock_guard<std::mutex> hold(s.lock);
        if (holdsEngine_ && --s.moduleCount == 0) uninit = true;
    }
    if (uninit) {
        s.api.ModuleUninit();
        s.initFlag.store(0);
    }
    if (module_) plat::FreeModule(module_);
}

}  // namespace

I_Download* MakeTamvex(const char** addresses, int count, std::mutex* jobLock) {
    S().jobLock = jobLock;
    auto* object = new CTamvex();
    object->InitModule(addresses, count);
    return object;
}

bool SetTamvexFetchPolicy(I_Download* download, const plat::fetch::Policy* policy) {
    auto* engine = dynamic_cast<CTamvex*>(download);
    if (!engine) return false;
    engine->SetPolicy(policy);
    return true;
}

void SetTamvexLibraryPath(const std::string& path) { engine::SetLibraryPath(path); }

std::string TamvexLibraryPath() { return engine::LibraryPath(); }

void SetTamvexStartTimeout(uint32_t milliseconds) { engine::SetStartTimeout(milliseconds); }

}  // namespace sxdl
