// A stand-in for the download engine library, driven by the environment:
//   FAKE_TAMVEX_LOG    file that gets one line per call
//   FAKE_TAMVEX_INIT   module callback code (default 0); "silent": none
//   FAKE_TAMVEX_ERROR  engine error code a download ends with
//   FAKE_TAMVEX_HANG   "1": downloads never end until stopped
//   FAKE_TAMVEX_DONE   "1": the content is complete from the first status on
//   FAKE_TAMVEX_FETCH  "1": the content is fetched from the metainfo address
//                      less its suffix, through the checked fetch with the
//                      update allow-list (a refusal or failure is error 11),
//                      before the steps; the download's total is its size
//   FAKE_TAMVEX_INIT_CODE  init-complete code a download reports when it starts
//                      (default: none then; 100 when it completes)
//   FAKE_TAMVEX_WARNING    warning code a download reports half-way (it goes on)
//   FAKE_TAMVEX_NOJOB  "1": CreateSingleTamvex gives no job
// Built with FAKE_TAMVEX_WITHOUT_HASHCHECK it lacks one export, as an
// incomplete engine library would.
// A download moves 1000 bytes in four steps, writes the file named by the
// metainfo address (less its suffix) into the folder and completes.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "plat/checkedfetch.h"
#include "plat/module.h"

namespace {

typedef void (*ModuleCallback)(int, const char*);
typedef void (*JobCallback)(void*, int);

struct Job {
    std::thread worker;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> present{0};
    std::atomic<uint64_t> total{1000};
    std::string name = "fake";
    JobCallback complete = nullptr;
    JobCallback error = nullptr;
    JobCallback init = nullptr;
    JobCallback warning = nullptr;
};

std::mutex g_logLock;

void Log(const std::string& line) {
    const char* path = std::getenv("FAKE_TAMVEX_LOG");
    if (!path) return;
    std::lock_guard<std::mutex> hold(g_logLock);
    std::ofstream(path, std::ios::app) << line << "\n";
}

int EnvInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v ? std::atoi(v) : fallback;
}

}  // namespace

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT uint8_t ModuleInit(int count, const char* const* servers, ModuleCallback cb, int) {
    // The folder of the copy that runs tells the tests which copy was called.
    const std::string folder = plat::ModulePathFromAddress(reinterpret_cast<const void*>(&ModuleInit))
                                   .parent_path()
                                   .filename()
                                   .string();
    Log("ModuleInit " + std::to_string(count) + " " + (count > 0 ? servers[0] : "") + " in " + folder);
    const char* init = std::getenv("FAKE_TAMVEX_INIT");
    if (init && std::strcmp(init, "silent") == 0) return 1;
    const int code = init ? std::atoi(init) : 0;
    std::thread([cb, code] { cb(code, code == 0 ? "Retry:0" : "failed"); }).detach();
    return 1;
}
EXPORT uint8_t ModuleUninit() {
    Log("ModuleUninit");
    return 1;
}
EXPORT void* CreateSingleTamvex() {
    Log("CreateSingleTamvex");
    if (EnvInt("FAKE_TAMVEX_NOJOB", 0) == 1) return nullptr;
    return new Job;
}
EXPORT void DestroySingleTamvex(void* job) {
    Log("DestroySingleTamvex");
    auto* j = static_cast<Job*>(job);
    j->stop = true;
    if (j->worker.joinable()) j->worker.join();
    delete j;
}
EXPORT void Stop(void* job) {
    Log("Stop");
    static_cast<Job*>(job)->stop = true;
}
EXPORT void SetOnDownloadComplete(void* job, JobCallback cb) { static_cast<Job*>(job)->complete = cb; }
EXPORT void SetOnError(void* job, JobCallback cb) { static_cast<Job*>(job)->error = cb; }
EXPORT void SetOnInitComplete(void* job, JobCallback cb) { static_cast<Job*>(job)->init = cb; }
EXPORT void SetOnWarning(void* job, JobCallback cb) { static_cast<Job*>(job)->warning = cb; }
EXPORT uint8_t StartDownload(void* job, const char* meta, const char*, const char*, const char* folder, int,
                             int seed) {
    Log(std::string("StartDownload ") + meta + " " + folder + " " + std::to_string(seed));
    auto* j = static_cast<Job*>(job);
    if (seed) return 1;
    const std::string metaText = meta;
    const std::string folderText = folder;
    j->name = metaText.substr(metaText.rfind('/') + 1);
    const bool done = EnvInt("FAKE_TAMVEX_DONE", 0) == 1;
    const bool fetch = EnvInt("FAKE_TAMVEX_FETCH", 0) == 1;
    if (done) j->present = 1000;
    if (fetch) j->total = 0;  // known once fetched
    j->worker = std::thread([j, metaText, folderText, done, fetch] {
        const int error = EnvInt("FAKE_TAMVEX_ERROR", 0);
        const bool hang = EnvInt("FAKE_TAMVEX_HANG", 0) == 1;
        const int warning = EnvInt("FAKE_TAMVEX_WARNING", 0);
        std::string name = metaText.substr(metaText.rfind('/') + 1);
        name = name.substr(0, name.rfind('.'));
        if (fetch) {
            plat::inet::Session session("FakeTamvex");
            const auto got = plat::fetch::DownloadToFile(session, plat::fetch::UpdatePolicy(),
                                                         metaText.substr(0, metaText.rfind('.')),
                                                         folderText + "/" + name);
            Log("Fetch " + metaText + (got.ok ? " ok" : " failed: " + got.message));
            if (!got.ok) {
                if (j->error) j->error(j, 11);
                return;
            }
            if (done) j->present = got.bytes;
            j->total = got.bytes;
        }
        if (std::getenv("FAKE_TAMVEX_INIT_CODE") && j->init) j->init(j, EnvInt("FAKE_TAMVEX_INIT_CODE", 0));
        for (int step = 1; step <= 4 || hang; ++step) {
            if (j->stop) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (!hang && j->present < j->total) j->present = j->total * static_cast<uint64_t>(step) / 4;
            if (warning != 0 && step == 2 && j->warning) j->warning(j, warning);
            if (error != 0 && step == 2) {
                if (j->error) j->error(j, error);
                return;
            }
        }
        if (!fetch) std::ofstream(folderText + "/" + name, std::ios::binary) << std::string(1000, 'p');
        if (j->init) j->init(j, 100);
        if (j->complete) j->complete(j, 0);
    });
    return 1;
}
EXPORT int GetTotalDownloadStatus(void* job, const char** name, uint64_t* total, uint64_t* present,
                                  uint64_t* downloaded, int* downSpeed, uint64_t* uploaded, int* upSpeed) {
    auto* j = static_cast<Job*>(job);
    if (name) *name = "fake";
    *total = j->total;
    *present = j->present;
    *downloaded = j->present;
    *downSpeed = 100;
    *uploaded = 2048;
    *upSpeed = 1024;
    return 1;
}
EXPORT void SetCDNRateLimit(void*, int a, int b) { Log("SetCDNRateLimit " + std::to_string(a) + " " + std::to_string(b)); }
EXPORT int SetMode(int bits) {
    Log("SetMode " + std::to_string(bits));
    return bits;
}
EXPORT void SetDownloadRateLimit(int v) { Log("SetDownloadRateLimit " + std::to_string(v)); }
EXPORT void SetUploadRateLimit(int v) { Log("SetUploadRateLimit " + std::to_string(v)); }
// The rest of the interface, present so the library binds.
EXPORT void SetDownloadRateLimit_KB(int) {}
EXPORT int GetDownloadRateLimit() { return -1; }
EXPORT int GetDownloadRateLimit_KB() { return 0; }
EXPORT void SetUploadRateLimit_KB(int) {}
EXPORT int GetUploadRateLimit() { return -1; }
EXPORT int GetUploadRateLimit_KB() { return 0; }
EXPORT int GetTotalDownloadStatus_KB(void*, const char**, uint64_t*, uint64_t*, uint64_t*, int*, uint64_t*, int*) {
    return 0;
}
EXPORT int GetTotalDownloadStatusEx(void* job, const char** name, uint64_t* total, uint64_t* done,
                                    uint64_t* cdnBytes, uint64_t* peerBytes, int* cdnRate, int* peerRate,
                                    uint64_t* uploaded, int* uploadRate) {
    auto* j = static_cast<Job*>(job);
    *name = j->name.c_str();
    *total = j->total;
    *done = j->present;
    *cdnBytes = j->present / 2;
    *peerBytes = j->present - j->present / 2;
    *cdnRate = 300;
    *peerRate = 200;
    *uploaded = 2048;
    *uploadRate = 1024;
    return 1024;
}
EXPORT int GetTotalDownloadStatusEx_KB(void*, const char**, uint64_t*, uint64_t*, uint64_t*, uint64_t*, int*, int*,
                                       uint64_t*, int*) {
    return 0;
}
EXPORT int GetInterfaceVersion() { return 1; }
EXPORT void GetTamvexVersion(const char** out) { *out = "fake 1.0"; }
EXPORT uint8_t SetMultiTamvexCount(int count, void*) {
    Log("SetMultiTamvexCount " + std::to_string(count));
    return 1;
}
EXPORT int SetContinueCheckMode(int a, int b) {
    Log("SetContinueCheckMode " + std::to_string(a) + " " + std::to_string(b));
    return a;
}
EXPORT void EnableCDN(void*, int index, int on) { Log("EnableCDN " + std::to_string(index) + " " + std::to_string(on)); }
// CDN server i has sent (i + 1) * 100 bytes at (i + 1) * 10 bytes/s.
EXPORT void GetCDNDownloadStatus(void*, int index, uint64_t* bytes, int* rate) {
    *bytes = static_cast<uint64_t>(index + 1) * 100;
    *rate = (index + 1) * 10;
}
EXPORT void GetCDNDownloadStatus_KB(void*, int, uint64_t* bytes, int* rate) {
    *bytes = 0;
    *rate = 0;
}
EXPORT void GetPeerStatus(void*, int* value, const char** text) {
    *value = 3;
    *text = "peers";
}
#ifndef FAKE_TAMVEX_WITHOUT_HASHCHECK
EXPORT int HashCheck(void*) { return 0; }
#endif
EXPORT void SetCDNRateLimit_KB(void*, int, int) {}
EXPORT void SetModeCDN(int on) { Log("SetModeCDN " + std::to_string(on)); }
EXPORT void SetModePeer(int on) { Log("SetModePeer " + std::to_string(on)); }
EXPORT void SetModeUp(int on) { Log("SetModeUp " + std::to_string(on)); }
EXPORT int GetMode() { return 0; }
EXPORT void SetUserName(const char* name) { Log(std::string("SetUserName ") + name); }
EXPORT void GetUserInfo(const char**, const char**) {}
EXPORT void SetLogServer(const char* host, int port) {
    Log(std::string("SetLogServer ") + host + " " + std::to_string(port));
}
EXPORT void SuspendDownload() {}
EXPORT void ResumeDownload() {}
