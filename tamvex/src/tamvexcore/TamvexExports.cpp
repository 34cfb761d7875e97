// The C interface of the engine (Tamvex.h): each function finds the engine,
// looks the job handle up in its map where it takes one, and forwards.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "Tamvex.h"
#include "tamvexcore/TamvexMain.h"
#include "tamvexcore/TamvexSettings.h"

using tamvex::JobStatus;
using tamvex::SingleTamvex;
using tamvex::TamvexMain;
namespace settings = tamvex::settings;

namespace {

// A _KB setter's value in bytes. Limits past the 32-bit range stop at its
// end instead of wrapping into a small (or negative, i.e. unlimited) value.
int KiloToBytes(int kilobytes) {
    int64_t bytes = static_cast<int64_t>(kilobytes) * 1024;
    return static_cast<int>(std::clamp<int64_t>(bytes, INT_MIN, INT_MAX));
}

// A _KB getter's value: 32-bit rounded toward zero (unlimited -1 reads 0),
// 64-bit as signed division.
int BytesToKilo(int bytes) { return bytes / 1024; }
uint64_t BytesToKilo64(uint64_t bytes) { return static_cast<uint64_t>(static_cast<int64_t>(bytes) / 1024); }

template <class T>
void Put(T* out, T value) {
    if (out != nullptr) *out = value;
}

bool ReadStatus(TamvexJob job, JobStatus& status) {
    TamvexMain* engine = TamvexMain::Get();
    if (engine == nullptr) return false;
    bool ok = false;
    engine->WithJob(job, [&](SingleTamvex& j, TamvexMain::JobCallbacks&) { ok = j.GetStatus(status); });
    return ok;
}

int TotalStatus(TamvexJob job, const char** name, uint64_t* total, uint64_t* present, uint64_t* downloaded,
                int* downSpeed, uint64_t* uploaded, int* upSpeed, bool kilo) {
    JobStatus s;
    if (!ReadStatus(job, s)) return 0;
    auto bytes = [kilo](uint64_t v) { return kilo ? BytesToKilo64(v) : v; };
    auto speed = [kilo](int v) { return kilo ? BytesToKilo(v) : v; };
    Put(name, s.name);
    Put(total, bytes(s.total));
    Put(present, bytes(s.present));
    Put(downloaded, bytes(s.cdnBytes + s.peerBytes));
    Put(downSpeed, speed(s.cdnSpeed + s.peerSpeed));
    Put(uploaded, bytes(s.uploaded));
    Put(upSpeed, speed(s.uploadSpeed));
    return 1;
}

int TotalStatusEx(TamvexJob job, const char** name, uint64_t* total, uint64_t* present, uint64_t* cdnBytes,
                  uint64_t* peerBytes, int* cdnSpeed, int* peerSpeed, uint64_t* uploaded, int* upSpeed, bool kilo) {
    JobStatus s;
    if (!ReadStatus(job, s)) return 0;
    auto bytes = [kilo](uint64_t v) { return kilo ? BytesToKilo64(v) : v; };
    auto speed = [kilo](int v) { return kilo ? BytesToKilo(v) : v; };
    Put(name, s.name);
    Put(total, bytes(s.total));
    Put(present, bytes(s.present));
    Put(cdnBytes, bytes(s.cdnBytes));
    Put(peerBytes, bytes(s.peerBytes));
    Put(cdnSpeed, speed(s.cdnSpeed));
    Put(peerSpeed, speed(s.peerSpeed));
    Put(uploaded, bytes(s.uploaded));
    Put(upSpeed, speed(s.uploadSpeed));
    return 1;
}

int CdnStatus(TamvexJob job, int index, uint64_t* bytes, int* speed, bool kilo) {
    TamvexMain* engine = TamvexMain::Get();
    if (engine == nullptr) return 0;
    uint64_t b = 0;
    int s = 0;
    if (!engine->WithJob(job, [&](SingleTamvex& j, TamvexMain::JobCallbacks&) { j.GetCdnStatus(index, &b, &s); })) {
        return 0;
    }
    Put(bytes, kilo ? BytesToKilo64(b) : b);
    Put(speed, kilo ? BytesToKilo(s) : s);
    return 1;
}

void SetJobCallback(TamvexJob job, TamvexJobCallback cb, TamvexJobCallback TamvexMain::JobCallbacks::*slot) {
    TamvexMain* engine = TamvexMain::Get();
    if (engine == nullptr) return;
    engine->WithJob(job, [&](SingleTamvex&, TamvexMain::JobCallbacks& callbacks) { callbacks.*slot = cb; });
}

// Writes at most `capacity` records; the number of connected peers, or -1.
int PeerStatus(TamvexJob job, int* count, char** table, int capacity) {
    TamvexMain* engine = TamvexMain::Get();
    if (engine == nullptr) return -1;
    int peers = -1;
    int written = 0;
    bool found = engine->WithJob(job, [&](SingleTamvex& j, TamvexMain::JobCallbacks&) {
        auto* records = table != nullptr ? reinterpret_cast<TamvexPeerStatus*>(*table) : nullptr;
        peers = j.CollectPeerStatus(records, capacity);
        written = records != nullptr ? std::min(peers, capacity) : 0;
    });
    if (!found) return -1;
    Put(count, written);
    return peers;
}

}  // namespace

extern "C" {

TamvexJob CreateSingleTamvex(void) {
    TamvexMain* engine = TamvexMain::Get();
    return engine != nullptr ? engine->CreateJob() : nullptr;
}

void DestroySingleTamvex(TamvexJob job) {
    if (TamvexMain* engine = TamvexMain::Get()) engine->DestroyJob(job);
}

void EnableCDN(TamvexJob job, int index, int on) {
    if (TamvexMain* engine = TamvexMain::Get()) {
        engine->WithJob(job, [&](SingleTamvex& j, TamvexMain::JobCallbacks&) { j.EnableCdn(index, on); });
    }
}

int GetCDNDownloadStatus(TamvexJob job, int index, uint64_t* bytes, int* speed) {
    return CdnStatus(job, index, bytes, speed, false);
}

int GetCDNDownloadStatus_KB(TamvexJob job, int index, uint64_t* bytes, int* speed) {
    return CdnStatus(job, index, bytes, speed, true);
}

int GetDownloadRateLimit(void) {
    TamvexMain* engine = TamvexMain::Get();
    return engine != nullptr ? engine->GetRateLimiter().GetDownloadLimit() : -1;
}

int GetDownloadRateLimit_KB(void) { return BytesToKilo(GetDownloadRateLimit()); }

int GetInterfaceVersion(void) { return 1; }

int GetMode(void) { return settings::GetMode(); }

void GetPeerStatus(TamvexJob job, int* count, char** table) {
    // Without a size the buffer is taken to hold the most peers a job keeps.
    PeerStatus(job, count, table, TAMVEX_MAX_PEERS);
}

int GetPeerStatusEx(TamvexJob job, int* count, char** table, int capacityBytes) {
    int capacity = capacityBytes > 0 ? capacityBytes / TAMVEX_PEER_STATUS_SIZE : 0;
    return PeerStatus(job, count, table, capacity);
}

void GetTamvexVersion(const char** out) { Put(out, TAMVEX_VERSION_TEXT); }

int GetTotalDownloadStatus(TamvexJob job, const char** name, uint64_t* total, uint64_t* present,
                           uint64_t* downloaded, int* downSpeed, uint64_t* uploaded, int* upSpeed) {
    return TotalStatus(job, name, total, present, downloaded, downSpeed, uploaded, upSpeed, false);
}

int GetTotalDownloadStatusEx(TamvexJob job, const char** name, uint64_t* total, uint64_t* present,
                             uint64_t* cdnBytes, uint64_t* peerBytes, int* cdnSpeed, int* peerSpeed,
                             uint64_t* uploaded, int* upSpeed) {
    return TotalStatusEx(job, name, total, present, cdnBytes, peerBytes, cdnSpeed, peerSpeed, uploaded, upSpeed,
                         false);
}

int GetTotalDownloadStatusEx_KB(TamvexJob job, const char** name, uint64_t* total, uint64_t* present,
                                uint64_t* cdnBytes, uint64_t* peerBytes, int* cdnSpeed, int* peerSpeed,
                                uint64_t* uploaded, int* upSpeed) {
    return TotalStatusEx(job, name, total, present, cdnBytes, peerBytes, cdnSpeed, peerSpeed, uploaded, upSpeed,
                         true);
}

int GetTotalDownloadStatus_KB(TamvexJob job, const char** name, uint64_t* total, uint64_t* present,
                              uint64_t* downloaded, int* downSpeed, uint64_t* uploaded, int* upSpeed) {
    return TotalStatus(job, name, total, present, downloaded, downSpeed, uploaded, upSpeed, true);
}

int GetUploadRateLimit(void) {
    TamvexMain* engine = TamvexMain::Get();
    return engine != nullptr ? engine->GetRateLimiter().GetUploadLimit() : -1;
}

int GetUploadRateLimit_KB(void) { return BytesToKilo(GetUploadRateLimit()); }

void GetUserInfo(const char** userName, const char** peerId) {
    TamvexMain* engine = TamvexMain::Get();
    if (engine == nullptr) return;
    Put(userName, settings::GetUserName());
    Put(peerId, engine->GetPeerIdText());
}

void HashCheck(TamvexJob job, TamvexJobCallback cb, int pauseMs) {
    if (TamvexMain* engine = TamvexMain::Get()) engine->HashCheck(job, cb, pauseMs);
}

uint8_t ModuleInit(int netCheckerCount, const char* const* netCheckerAddresses, TamvexModuleCallback cb,
                   int threadCount) {
    return TamvexMain::ModuleInit(netCheckerCount, netCheckerAddresses, cb, threadCount) ? 1 : 0;
}

uint8_t TamvexModuleInitCdnOnly(TamvexModuleCallback cb, int threadCount) {
    return TamvexMain::ModuleInit(0, nullptr, cb, threadCount, false) ? 1 : 0;
}

uint8_t ModuleUninit(void) {
    TamvexMain::ModuleUninit(settings::kShutdownNormal);
    return 1;
}

void TamvexSessionEnd(void) { TamvexMain::ModuleUninit(settings::kShutdownSessionEnd); }

namespace {

// A job's text into the caller's buffer (cut to capacity, NUL included);
// the whole text's length, or -1 without an engine or with an unknown job.
int CopyJobText(TamvexJob job, char* text, int capacity, std::string (SingleTamvex::*read)()) {
    TamvexMain* engine = TamvexMain::Get();
    if (engine == nullptr) return -1;
    std::string reason;
    if (!engine->WithJob(job, [&](SingleTamvex& j, TamvexMain::JobCallbacks&) { reason = (j.*read)(); })) {
        return -1;
    }
    if (text != nullptr && capacity > 0) {
        const size_t n = std::min(reason.size(), static_cast<size_t>(capacity) - 1);
        std::memcpy(text, reason.data(), n);
        text[n] = '\0';
    }
    return static_cast<int>(std::min<size_t>(reason.size(), INT_MAX));
}

}  // namespace

int TamvexGetErrorReason(TamvexJob job, char* text, int capacity) {
    return CopyJobText(job, text, capacity, &SingleTamvex::GetErrorReason);
}

int TamvexGetStuckWarning(TamvexJob job, char* text, int capacity) {
    return CopyJobText(job, text, capacity, &SingleTamvex::GetStuckWarning);
}

void TamvexSetPeerSilence(int seconds) { settings::SetPeerSilenceSeconds(seconds); }

void ResumeDownload(void) {
    if (TamvexMain::Get() != nullptr) settings::SetSuspended(false);
}

void SetCDNRateLimit(TamvexJob job, int cdnLimit, int jobLimit) {
    TamvexMain* engine = TamvexMain::Get();
    if (engine == nullptr) return;
    // Looked up like every per-job call: a stale or foreign handle is ignored.
    engine->WithJob(job, [&](SingleTamvex& j, TamvexMain::JobCallbacks&) { j.SetCdnRateLimit(cdnLimit, jobLimit); });
}

void SetCDNRateLimit_KB(TamvexJob job, int cdnLimit, int jobLimit) {
    SetCDNRateLimit(job, KiloToBytes(cdnLimit), KiloToBytes(jobLimit));
}

void SetContinueCheckMode(int partFileMode, int finalFileMode) {
    settings::SetContinueCheckMode(partFileMode, finalFileMode);
}

void SetDownloadRateLimit(int limit) {
    if (TamvexMain* engine = TamvexMain::Get()) engine->GetRateLimiter().SetDownloadLimit(limit);
}

void SetDownloadRateLimit_KB(int limit) { SetDownloadRateLimit(KiloToBytes(limit)); }

void SetLogServer(const char* address, int port) { settings::SetLogServer(address, port); }

int SetMode(int bits) { return settings::SetMode(bits); }

void SetModeCDN(int on) { settings::SetModeBit(settings::kModeCdn, on); }

void SetModePeer(int on) { settings::SetModeBit(settings::kModePeer, on); }

void SetModeUp(int on) { settings::SetModeBit(settings::kModeUpload, on); }

uint8_t SetMultiTamvexCount(int count, TamvexMultiCompleteCallback cb) {
    if (TamvexMain* engine = TamvexMain::Get()) engine->SetMultiComplete(count, cb);
    return 1;
}

void SetOnDownloadComplete(TamvexJob job, TamvexJobCallback cb) {
    SetJobCallback(job, cb, &TamvexMain::JobCallbacks::downloadComplete);
}

void SetOnError(TamvexJob job, TamvexJobCallback cb) { SetJobCallback(job, cb, &TamvexMain::JobCallbacks::error); }

void SetOnInitComplete(TamvexJob job, TamvexJobCallback cb) {
    SetJobCallback(job, cb, &TamvexMain::JobCallbacks::initComplete);
}

void SetOnWarning(TamvexJob job, TamvexJobCallback cb) {
    SetJobCallback(job, cb, &TamvexMain::JobCallbacks::warning);
}

void SetUploadRateLimit(int limit) {
    if (TamvexMain* engine = TamvexMain::Get()) engine->GetRateLimiter().SetUploadLimit(limit);
}

void SetUploadRateLimit_KB(int limit) { SetUploadRateLimit(KiloToBytes(limit)); }

void SetUserName(const char* name) { settings::SetUserName(name); }

uint8_t StartDownload(TamvexJob job, const char* metaFileUrl, const char* cdnBasePath, const char*,
                      const char* saveFolder, int, int seedOnly) {
    TamvexMain* engine = TamvexMain::Get();
    if (engine == nullptr || !engine->IsReady()) return 0;
    bool started = false;
    engine->WithJob(job, [&](SingleTamvex& j, TamvexMain::JobCallbacks&) {
        started = j.Start(metaFileUrl, cdnBasePath, saveFolder, (seedOnly & 0xFF) != 0);
    });
    return started ? 1 : 0;
}

void Stop(TamvexJob job) {
    if (TamvexMain* engine = TamvexMain::Get()) {
        engine->WithJob(job, [](SingleTamvex& j, TamvexMain::JobCallbacks&) { j.Stop(); });
    }
}

void SuspendDownload(void) {
    if (TamvexMain::Get() != nullptr) settings::SetSuspended(true);
}

}  // extern "C"
