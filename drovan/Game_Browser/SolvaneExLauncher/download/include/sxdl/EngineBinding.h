// The P2P/CDN engine's binding, shared by both CTamvex classes (this
// library's and the launcher's): the library file (a full path, never a
// bare name), its C entry points looked up by name with every name the
// caller needs checked, and the engine start with a bounded wait for its
// answer. What each class does with the engine above that is its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plat/module.h"

extern "C" {
typedef void* TamvexJob;
typedef void (*TamvexModuleCallback)(int code, const char* text);
typedef void (*TamvexJobCallback)(TamvexJob job, int code);
struct TamvexJobValue {
    TamvexJob job;
    int value;
};
typedef void (*TamvexMultiCallback)(int count, TamvexJobValue* pairs);
}

namespace sxdl::engine {

// The engine's entry points. A name the library lacks stays null.
struct Api {
    int (*GetInterfaceVersion)();
    void (*GetTamvexVersion)(const char**);
    uint8_t (*ModuleInit)(int, const char* const*, TamvexModuleCallback, int);
    uint8_t (*ModuleUninit)();
    uint8_t (*SetMultiTamvexCount)(int, TamvexMultiCallback);
    int (*SetContinueCheckMode)(int, int);
    void (*SetUserName)(const char*);
    void (*GetUserInfo)(const char**, const void**);
    void (*SetLogServer)(const char*, int);
    void (*SetDownloadRateLimit)(int);
    void (*SetDownloadRateLimit_KB)(int);
    int (*GetDownloadRateLimit)();
    int (*GetDownloadRateLimit_KB)();
    void (*SetUploadRateLimit)(int);
    void (*SetUploadRateLimit_KB)(int);
    int (*GetUploadRateLimit)();
    int (*GetUploadRateLimit_KB)();
    int (*SetMode)(int);
    int (*GetMode)();
    void (*SetModeCDN)(int);
    void (*SetModePeer)(int);
    void (*SetModeUp)(int);
    TamvexJob (*CreateSingleTamvex)();
    void (*DestroySingleTamvex)(TamvexJob);
    void (*SuspendDownload)();
    void (*ResumeDownload)();
    uint8_t (*StartDownload)(TamvexJob, const char*, const char*, const char*, const char*, int, int);
    void (*Stop)(TamvexJob);
    void (*EnableCDN)(TamvexJob, int, int);
    void (*SetCDNRateLimit)(TamvexJob, int, int);
    void (*SetCDNRateLimit_KB)(TamvexJob, int, int);
    using Status = int (*)(TamvexJob, const char**, uint64_t*, uint64_t*, uint64_t*, int*, uint64_t*, int*);
    Status GetTotalDownloadStatus;
    Status GetTotalDownloadStatus_KB;
    using StatusEx = int (*)(TamvexJob, const char**, uint64_t*, uint64_t*, uint64_t*, uint64_t*, int*, int*,
                             uint64_t*, int*);
    StatusEx GetTotalDownloadStatusEx;
    StatusEx GetTotalDownloadStatusEx_KB;
    void (*GetCDNDownloadStatus)(TamvexJob, int, uint64_t*, int*);
    void (*GetCDNDownloadStatus_KB)(TamvexJob, int, uint64_t*, int*);
    void (*GetPeerStatus)(TamvexJob, int*, const char**);
    void (*SetOnInitComplete)(TamvexJob, TamvexJobCallback);
    void (*SetOnWarning)(TamvexJob, TamvexJobCallback);
    void (*SetOnError)(TamvexJob, TamvexJobCallback);
    void (*SetOnDownloadComplete)(TamvexJob, TamvexJobCallback);
    void* HashCheck;
};

// Which names a binding needs: every one, or the 34 the launcher binds
// (without the version, multi-job, continue-check, CDN-enable, CDN and
// peer status and hash names).
enum class Names { kAll, kLauncher };

// The library file: the path set here, else "Tamvex.dll" found beside the
// program. Empty when there is none.
void SetLibraryPath(const std::string& path);
std::string LibraryPath();
// How long a start may wait for the engine's answer (default 30 s).
void SetStartTimeout(uint32_t milliseconds);

// Loads LibraryPath() and binds every name into *api. Null when the
// library cannot be loaded or lacks a name of the set (missing, when not
// null, gets the absent names); *api is then all null.
plat::Module* Load(Api* api, Names names, std::vector<std::string>* missing = nullptr);

enum class StartResult { kStarted, kFailed, kRefused, kTimedOut };

// ModuleInit(count, addresses) with 0 (the default thread count), then a
// wait for the engine's answer of at most the start time-out, polling
// every 100 ms: kStarted for an answer 0, kFailed for another answer,
// kRefused when ModuleInit itself refuses (the engine gives no answer then),
// kTimedOut when it stays silent. One start at a time in a process.
StartResult Start(const Api& api, const char* const* addresses, int count);

}  // namespace sxdl::engine
