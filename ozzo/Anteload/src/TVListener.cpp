#include "TVListener.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "ALImpl.h"
#include "ALUtil.h"
#include "plat/host.h"
#include "plat/module.h"

namespace anteload {

namespace {

using ModuleCallback = void (*)(int, const char*);
using JobCallback = void (*)(void*, int);

// The engine's exports this library binds, in the engine's order.
struct Binding {
    void* (*CreateSingleTamvex)();
    void (*DestroySingleTamvex)(void*);
    uint8_t (*ModuleInit)(int, const char**, ModuleCallback, int);
    uint8_t (*ModuleUninit)();
    void (*SetDownloadRateLimit)(int);
    void (*SetDownloadRateLimit_KB)(int);
    int (*GetDownloadRateLimit)();
    int (*GetDownloadRateLimit_KB)();
    void (*SetUploadRateLimit)(int);
    void (*SetUploadRateLimit_KB)(int);
    int (*GetUploadRateLimit)();
    int (*GetUploadRateLimit_KB)();
    void (*SetOnDownloadComplete)(void*, JobCallback);
    void (*SetOnInitComplete)(void*, JobCallback);
    void (*SetOnError)(void*, JobCallback);
    void (*SetOnWarning)(void*, JobCallback);
    uint8_t (*StartDownload)(void*, const char*, char*, const char*, const char*, int, int);
    void (*Stop)(void*);
    void* GetTotalDownloadStatus;
    void* GetTotalDownloadStatus_KB;
    int (*GetTotalDownloadStatusEx)(void*, const char**, int64_t*, int64_t*, int64_t*, int64_t*, int32_t*, int32_t*,
                                    int64_t*, int32_t*);
    void* GetTotalDownloadStatusEx_KB;
    void* GetCDNDownloadStatus;
    void* GetCDNDownloadStatus_KB;
    void* SetCDNRateLimit;
    void (*SetCDNRateLimit_KB)(void*, int, int);
    void* SetMode;
    void (*SetModeCDN)(int);
    void (*SetModePeer)(int);
    void (*SetModeUp)(int);
    void* GetMode;
    void* SetUserName;
    void* GetUserInfo;
    void* SetLogServer;
    void* SuspendDownload;
    void* ResumeDownload;
};

constexpr const char* kNames[] = {
    "CreateSingleTamvex", "DestroySingleTamvex", "ModuleInit", "ModuleUninit", "SetDownloadRateLimit",
    "SetDownloadRateLimit_KB", "GetDownloadRateLimit", "GetDownloadRateLimit_KB", "SetUploadRateLimit",
    "SetUploadRateLimit_KB", "GetUploadRateLimit", "GetUploadRateLimit_KB", "SetOnDownloadComplete",
    "SetOnInitComplete", "SetOnError", "SetOnWarning", "StartDownload", "Stop", "GetTotalDownloadStatus",
    "GetTotalDownloadStatus_KB", "GetTotalDownloadStatusEx", "GetTotalDownloadStatusEx_KB", "GetCDNDownloadStatus",
    "GetCDNDownloadStatus_KB", "SetCDNRateLimit", "SetCDNRateLimit_KB", "SetMode", "SetModeCDN", "SetModePeer",
    "SetModeUp", "GetMode", "SetUserName", "GetUserInfo", "SetLogServer", "SuspendDownload", "ResumeDownload"};
static_assert(sizeof(Binding) == sizeof(kNames) / sizeof(kNames[0]) * sizeof(void*));

Binding g_bind{};
bool g_bound = false;
plat::Module* g_module = nullptr;  // never freed: its threads may outlive a run
std::atomic<plat::Hwnd> g_window{0};

void PostIfWindow(uint32_t message, uintptr_t wParam = 0) {
    const plat::Hwnd window = g_window.load();
    if (window != 0 && plat::IsWindow(window)) plat::PostMessage(window, message, wParam, 0);
}

void OnEngineStarted(int code, const char*) {
    PostIfWindow(code == 0 ? UWM_TAMVEX_INITIATION_SUCCESS : UWM_TAMVEX_INIT_ERROR);
}
void OnJobInitComplete(void*, int code) {
    PostIfWindow(UWM_TAMVEX_HASH_CHECK_COMPLETE, static_cast<uintptr_t>(static_cast<intptr_t>(code)));
}
void OnJobDownloadComplete(void*, int) { PostIfWindow(UWM_TAMVEX_DOWNLOAD_COMPLETE); }
void OnJobError(void*, int code) {
    if (code == 10 || code == 11 || code == 20 || code == 21 || code == 30) PostIfWindow(UWM_TAMVEX_JOB_ERROR);
    Engine().SendPosLog(3000 + code);
}
void OnJobWarning(void*, int code) {
    if (code == 20 || code == 21) PostIfWindow(UWM_TAMVEX_JOB_ERROR);
    Engine().SendPosLog(2000 + code);
}

bool BindTamvex() {
    if (g_bound) return true;
    // By full path beside this library, never by a bare name.
    const std::string path = TV_Listener::EngineFolder() + "/Tamvex.dll";
    if (!g_module) g_module = plat::LoadModule(path);
    plat::Module* module = g_module;
    if (!module) {
        WriteLog("[TV_Listener::BindTamvex]Failure to load [%s]", path.c_str());
        return false;
    }
    void* table[sizeof(kNames) / sizeof(kNames[0])];
    for (size_t i = 0; i < sizeof(kNames) / sizeof(kNames[0]); ++i) {
        table[i] = plat::GetExport(module, kNames[i]);
        if (!table[i]) {
            WriteLog("[TV_Listener::BindTamvex]Failure to find [%s]", kNames[i]);
            return false;  // the library stays loaded, unused, as it would anyway
        }
    }
    static_assert(sizeof table == sizeof g_bind);
    std::memcpy(&g_bind, table, sizeof table);
    g_bound = true;
    return true;
}

}  // namespace

TV_Listener& Listener() {
    static TV_Listener listener;
    return listener;
}

TV_Listener::TV_Listener() : address_(NetCheckerAddress()) {}

TV_Listener::~TV_Listener() { Uninit(); }

std::string TV_Listener::EngineFolder() {
    return plat::ModulePathFromAddress(reinterpret_cast<const void*>(&BindTamvex)).parent_path().string();
}

bool TV_Listener::Init(plat::Hwnd window) {
    g_window = window;
    if (!BindTamvex()) return false;
    const char* addresses[1] = {address_.c_str()};
    g_bind.ModuleInit(1, addresses, &OnEngineStarted, 0);
    std::lock_guard<std::mutex> hold(lock_);
    engineStarted_ = true;
    return true;
}

bool TV_Listener::StartJob(const std::string& metainfoUrl, const std::string& saveFolder) {
    if (!g_bound) return false;
    void* job = g_bind.CreateSingleTamvex();
    {
        std::lock_guard<std::mutex> hold(lock_);
        job_ = job;
    }
    // Without a job no event would ever come: the caller ends the phase.
    if (!job) return false;
    g_bind.SetModeCDN(1);
    g_bind.SetModePeer(1);
    g_bind.SetModeUp(1);
    g_bind.SetOnDownloadComplete(job, &OnJobDownloadComplete);
    g_bind.SetOnError(job, &OnJobError);
    g_bind.SetOnWarning(job, &OnJobWarning);
    g_bind.SetOnInitComplete(job, &OnJobInitComplete);
    g_bind.SetDownloadRateLimit_KB(-1);
    g_bind.SetUploadRateLimit_KB(-1);
    g_bind.SetCDNRateLimit_KB(job, -1, -1);
    g_bind.StartDownload(job, metainfoUrl.c_str(), workArea_, "", saveFolder.c_str(), 0, 0);
    startTick_ = plat::TickCount();
    return true;
}

void TV_Listener::UpdateStatus() {
    void* job;
    {
        std::lock_guard<std::mutex> hold(lock_);
        job = job_;
    }
    if (!job || !g_bound) return;
    const char* name = nullptr;
    int64_t total = 0, done = 0, cdnBytes = 0, peerBytes = 0, uploaded = 0;
    int32_t cdnRate = 0, peerRate = 0, uploadRate = 0;
    g_bind.GetTotalDownloadStatusEx(job, &name, &total, &done, &cdnBytes, &peerBytes, &cdnRate, &peerRate, &uploaded,
                                    &uploadRate);
    uint32_t elapsed = plat::TickCount() - startTick_;
    if (elapsed == 0) elapsed = 1;
    if (total > 0) completion_ = static_cast<int>(done * 100 / total);
    const int64_t received = cdnBytes + peerBytes;
    rate_ = static_cast<int>(((received / static_cast<int64_t>(elapsed)) * 1024) / 1000);
    const int64_t left = total - received;
    remaining_ = left > 0 && static_cast<uint32_t>(rate_) > 0
                     ? static_cast<int>(static_cast<double>(left) / static_cast<uint32_t>(rate_))
                     : 0;
    char stats[1100];
    std::snprintf(stats, sizeof stats,
                  "CDN Download Rate : %6d(KB/sec)\r\nCDN Download Size : %6lld(KB)\r\nPeer Download Rate : "
                  "%6d(KB/sec)\r\nPeer Download Size : %6lld(KB)\r\nUpload Rate : %6d(KB/sec)\r\nUpload Size : "
                  "%6lld(KB)\r\n",
                  cdnRate / 1024, static_cast<long long>(cdnBytes / 1024), peerRate / 1024,
                  static_cast<long long>(peerBytes / 1024), uploadRate / 1024,
                  static_cast<long long>(uploaded / 1024));
    SendText(g_window.load(), std::string("From Anteload DLL\r\n") + std::string(stats).substr(0, 1024));
}

void TV_Listener::Stop() {
    std::lock_guard<std::mutex> hold(lock_);
    if (job_ && g_bound) g_bind.Stop(job_);
}

void TV_Listener::Uninit() {
    std::lock_guard<std::mutex> hold(lock_);
    if (ended_) return;
    ended_ = true;
    if (job_ && g_bound) g_bind.DestroySingleTamvex(job_);
    job_ = nullptr;
    if (engineStarted_ && g_bound) g_bind.ModuleUninit();
}

void TV_Listener::SendText(plat::Hwnd from, const std::string& text) {
    // The diagnostic window of an outside tool; the platform only reaches
    // windows of the same user. A hung tool must not hold the download phase.
    const plat::Hwnd target = plat::FindWindow(nullptr, "TV_Listener");
    if (target == 0) return;
    plat::CopyData data;
    data.dwData = 0;
    data.cbData = static_cast<uint32_t>(text.size());
    data.lpData = text.data();
    intptr_t result = 0;
    plat::SendMessageTimeout(target, plat::wm::kCopyData, from, reinterpret_cast<intptr_t>(&data), 2000, &result);
}

}  // namespace anteload
