// A stand-in for the download engine library, driven by the environment:
//   FAKE_TAMVEX_LOG    file that gets one line per call
//   FAKE_TAMVEX_INIT   module callback code (default 0); "silent": none
//   FAKE_TAMVEX_ERROR  engine error code a download ends with
//   FAKE_TAMVEX_HANG   "1": downloads never end until stopped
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

#include "plat/module.h"

namespace {

typedef void (*ModuleCallback)(int, const char*);
typedef void (*JobCallback)(void*, int);

struct Job {
    std::thread worker;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> present{0};
    JobCallback complete = nullptr;
    JobCallback error = nullptr;
    JobCallback init = nullptr;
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
EXPORT void SetOnWarning(void*, JobCallback) {}
EXPORT uint8_t StartDownload(void* job, const char* meta, const char*, const char*, const char* folder, int,
                             int seed) {
    Log(std::string("StartDownload ") + meta + " " + folder + " " + std::to_string(seed));
    auto* j = static_cast<Job*>(job);
    if (seed) return 1;
    const std::string metaText = meta;
    const std::string folderText = folder;
    j->worker = std::thread([j, metaText, folderText] {
        const int error = EnvInt("FAKE_TAMVEX_ERROR", 0);
        const bool hang = EnvInt("FAKE_TAMVEX_HANG", 0) == 1;
        for (int step = 1; step <= 4 || hang; ++step) {
            if (j->stop) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (!hang) j->present = static_cast<uint64_t>(step) * 250;
            if (error != 0 && step == 2) {
                if (j->error) j->error(j, error);
                return;
            }
        }
        std::string name = metaText.substr(metaText.rfind('/') + 1);
        name = name.substr(0, name.rfind('.'));
        std::ofstream(folderText + "/" + name, std::ios::binary) << std::string(1000, 'p');
        if (j->init) j->init(j, 100);
        if (j->complete) j->complete(j, 0);
    });
    return 1;
}
EXPORT int GetTotalDownloadStatus(void* job, const char** name, uint64_t* total, uint64_t* present,
                                  uint64_t* downloaded, int* downSpeed, uint64_t* uploaded, int* upSpeed) {
    auto* j = static_cast<Job*>(job);
    if (name) *name = "fake";
    *total = 1000;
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
EXPORT int GetTotalDownloadStatusEx(void*, const char**, uint64_t*, uint64_t*, uint64_t*, uint64_t*, int*, int*,
                                    uint64_t*, int*) {
    return 0;
}
EXPORT int GetTotalDownloadStatusEx_KB(void*, const char**, uint64_t*, uint64_t*, uint64_t*, uint64_t*, int*, int*,
                                       uint64_t*, int*) {
    return 0;
}
EXPORT void SetCDNRateLimit_KB(void*, int, int) {}
EXPORT void SetModeCDN(int) {}
EXPORT void SetModePeer(int) {}
EXPORT void SetModeUp(int) {}
EXPORT int GetMode() { return 0; }
EXPORT void SetUserName(const char*) {}
EXPORT void GetUserInfo(const char**, const char**) {}
EXPORT void SetLogServer(const char*, int) {}
EXPORT void SuspendDownload() {}
EXPORT void ResumeDownload() {}
