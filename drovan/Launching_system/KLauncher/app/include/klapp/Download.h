// I_Download: the launcher's one download interface, with CNet (HTTP, HTTPS
// and FTP over the platform's inet service) and CTamvex (the P2P/CDN engine
// bound at run time from a library file given by full path).
//
// Sizes and progress values are 64-bit, so files of 4 GiB and more report
// correctly.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kl {

// Callbacks. The cancel query returns 1 to cancel.
using CancelQuery = std::function<int()>;
using ByteProgress = std::function<void(uint64_t total, uint64_t received)>;
using PercentProgress = std::function<void(int percent)>;
using ReportCallback = std::function<void(int64_t value1, int64_t value2)>;
using InitCompleteHook = std::function<void(int value)>;

// Results of the downloaders.
namespace dl {
inline constexpr int kOk = 0;
inline constexpr int kCancelled = 1;
inline constexpr int kMoveFailed = 11;
inline constexpr int kBadUrl = 12;
inline constexpr int kCreateFile = 13;
inline constexpr int kOpenWorkFile = 14;
inline constexpr int kSeek = 15;
inline constexpr int kWrite = 16;
// The URL, or a redirect hop, is not trusted by the launcher's fetch policy
// (host not in "ScriptHosts", plain http or ftp while "AllowPlainHttp" is 0).
inline constexpr int kUntrusted = 17;
inline constexpr int kWrongMode = 31;
inline constexpr int kSession = 32;
inline constexpr int kOpenUrl = 33;
inline constexpr int kNoLength = 34;
inline constexpr int kRead = 35;
inline constexpr int kConnect = 36;
inline constexpr int kOpenRequest = 40;
inline constexpr int kSend = 41;
inline constexpr int kQuery = 42;
inline constexpr int kFtpCommand = 50;
inline constexpr int kFtpReply = 51;
inline constexpr int kNoLastModified = 60;
inline constexpr int kEngineNotReady = 922;
inline constexpr int kNoJob = 923;
inline constexpr int kNotAvailable = 924;
inline constexpr int kEngineErrorBase = 1000;
}  // namespace dl

class I_Download {
public:
    virtual int StartUpload(const std::string& localPath, const std::string& address) = 0;
    virtual void FinishUpload(const std::string& localPath, uint64_t* counter64, uint32_t* counter32) = 0;
    virtual void StopUpload(const std::string& localPath) = 0;
    virtual void SetOption(int kind, int value) = 0;
    virtual void SetText(int kind, const char* text) = 0;
    virtual void SetCancelQuery(CancelQuery query) = 0;
    virtual void SetByteProgress(ByteProgress progress) = 0;
    virtual void SetPercentProgress(PercentProgress progress) = 0;
    virtual void SetReportCallback(ReportCallback callback) = 0;
    virtual void SetInitCompleteHook(InitCompleteHook hook) = 0;
    virtual int Open(const std::string& agent) = 0;
    virtual int DownloadUrl(const std::string& localPath, const std::string& url, int reserved) = 0;
    virtual void Close() = 0;
    virtual int ConnectHttp(const std::string& agent, const std::string& server, const std::string& user,
                            const std::string& password, uint16_t port) = 0;
    virtual int DownloadHttpResume(const std::string& localPath, const std::string& url, int reserved) = 0;
    virtual void CloseHttp() = 0;
    virtual int ConnectFtp(const std::string& agent, const std::string& server, const std::string& user,
                           const std::string& password, uint16_t port) = 0;
    virtual int DownloadFtp(const std::string& localPath, const std::string& url, int reserved) = 0;
    virtual void CloseFtp() = 0;
    virtual int ConnectFtp2(const std::string& agent, const std::string& server, const std::string& user,
                            const std::string& password, uint16_t port) = 0;
    virtual int DownloadFtpResume(const std::string& localPath, const std::string& url, int reserved) = 0;
    virtual void CloseFtp2() = 0;
    virtual void Release() = 0;

protected:
    virtual ~I_Download() = default;
};

// kind 0: CNet; kind 1 with at least one server and a lock: CTamvex, with
// the engine started once per process (a failed or silent start leaves it
// not ready: Open answers 922); else null. A CTamvex whose engine library
// cannot be loaded is not made (null), so the caller can report it.
I_Download* CreateDownloader(int kind, const std::vector<std::string>& servers, std::mutex* lock);

// Fetches a list, a document or a configuration file with a CNet: a
// DownloadUrl whose body also stops at plat::inet::kSmallFileCap, announced
// or not. As every whole download it leaves nothing when it fails.
// dl::kWrongMode for a downloader that is no CNet.
int DownloadSmallFile(I_Download* download, const std::string& localPath, const std::string& url);

// The engine library CTamvex loads: a full path. Default: "Tamvex.dll"
// found in the launcher program's own folder.
void SetTamvexLibraryPath(const std::string& path);
std::string TamvexLibraryPath();
// How long the engine start may take before it counts as failed (ms).
void SetTamvexReadyTimeout(uint32_t milliseconds);

// The percent rule: 0 when total or received is 0, 100 when received
// reaches total, else received * 100 / total.
int DownloadPercent(uint64_t total, uint64_t received);

}  // namespace kl
