// I_Download: the launch service's and the standalone patcher's one download
// interface of 31 operations, in interface order. CreateDownload makes an
// implementation: kind 0 CNet (HTTP, HTTPS and FTP), kind 1 CTamvex (the
// P2P/CDN engine).
//
// Byte counts are 64-bit, so files of 4 GiB and more report correctly (the
// Windows build passes 32-bit counts).
#pragma once

#include <cstdint>
#include <cstddef>
#include <mutex>
#include <string>

#include "plat/checkedfetch.h"

namespace sxdl {

// Callbacks: plain functions, called on the thread that runs the download.
using CancelQuery = int (*)();  // exactly 1 stops the transfer
using PauseQuery = int (*)();
using ProgressCallback = void (*)(uint64_t total, uint64_t done);
using ProgressDetailCallback = void (*)(const char* name, uint64_t total, uint64_t done, int32_t rate);
using PercentCallback = void (*)(int32_t percent);
using UploadProgressCallback = void (*)(const char* name, uint64_t uploaded, int32_t rate);
using InitCompleteCallback = int (*)(int32_t code);
using MessageCallback = void (*)(int32_t kind, const char* text, int32_t value, int32_t extra);
using PeerStatusCallback = void (*)(const char* name, int32_t value, const char* text);

// Results. 0 success and 1 cancelled for every download operation; the
// rest belong to one implementation.
namespace rc {
inline constexpr int kOk = 0;
inline constexpr int kCancelled = 1;
inline constexpr int kMoveFailed = 11;
inline constexpr int kBadUrl = 12;
inline constexpr int kCreateFile = 13;
inline constexpr int kOpenWorkFile = 14;
inline constexpr int kSeek = 15;
inline constexpr int kWrite = 16;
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
}  // namespace rc

class I_Download {
public:
    virtual int StartUpload(const char* path, const char* name) = 0;                          // 0
    virtual void GetUploadStatus(const char* name, int64_t* uploaded, int32_t* rate) = 0;      // 1
    virtual void StopUpload(const char* name) = 0;                                              // 2
    virtual void SetOptionPair(int kind, int a, int b) = 0;                                     // 3
    virtual void SetOption(int kind, int value) = 0;                                            // 4
    virtual void SetText(int kind, const char* text) = 0;                                       // 5
    virtual void QueryValue(int kind, int32_t* out) = 0;                                        // 6
    virtual void QueryText(int kind, const char** out) = 0;                                     // 7
    virtual void SetCancelQuery(CancelQuery query) = 0;                                         // 8
    virtual void SetPauseQuery(PauseQuery query) = 0;                                           // 9
    virtual void SetProgressCallback(ProgressCallback callback) = 0;                            // 10
    virtual void SetProgressDetailCallback(ProgressDetailCallback callback) = 0;                // 11
    virtual void SetPercentCallback(PercentCallback callback) = 0;                              // 12
    virtual void SetUploadProgressCallback(UploadProgressCallback callback) = 0;                // 13
    virtual void SetInitCompleteCallback(InitCompleteCallback callback) = 0;                    // 14
    virtual void SetMessageCallback(MessageCallback callback) = 0;                              // 15
    virtual void SetPeerStatusCallback(PeerStatusCallback callback) = 0;                        // 16
    virtual int Connect(const char* agent) = 0;                                                 // 17
    virtual int Download(const char* localPath, const char* url, int flags) = 0;                // 18
    virtual void Disconnect() = 0;                                                              // 19
    virtual int ConnectHttp(const char* agent, const char* server, const char* user, const char* password,
                            uint16_t port) = 0;                                                 // 20
    virtual int DownloadHttp(const char* localPath, const char* url, int flags) = 0;            // 21
    virtual void DisconnectHttp() = 0;                                                          // 22
    virtual int ConnectFtp(const char* agent, const char* server, const char* user, const char* password,
                           uint16_t port) = 0;                                                  // 23
    virtual int DownloadFtp(const char* localPath, const char* url, int flags) = 0;             // 24
    virtual void DisconnectFtp() = 0;                                                           // 25
    virtual int ConnectFtp2(const char* agent, const char* server, const char* user, const char* password,
                            uint16_t port) = 0;                                                 // 26
    virtual int DownloadFtpResume(const char* localPath, const char* url, int flags) = 0;       // 27
    virtual void DisconnectFtp2() = 0;                                                          // 28
    virtual void Release() = 0;                                                                 // 29
    virtual ~I_Download() = default;                                                            // 30
};

// kind 0: a new CNet (the other arguments are ignored). kind 1 needs a
// non-null address list, a count above 0 and a job lock; any other
// combination gives null and creates nothing.
I_Download* CreateDownload(int kind, const char** netCheckerAddresses, int addressCount, std::mutex* jobLock);

// Puts a download object under the shared checked fetch: every URL it is
// given (and with CNet every redirect hop) must pass the policy, else the
// download fails with 12 before anything is fetched. CNet also trusts the
// policy's CA file. A null policy lifts the check. False for an object this
// library did not make.
bool SetFetchPolicy(I_Download* download, const plat::fetch::Policy* policy);

// Fetches a list, a document or a configuration file with a CNet object: a
// whole download (operation 18) whose body also stops at
// plat::inet::kSmallFileCap, announced or not. As every whole download it
// leaves nothing when it fails. 31 for an object that is no CNet.
int DownloadSmallFile(I_Download* download, const char* localPath, const char* url);

// The engine library: a full path (default: "Tamvex.dll" beside the
// program). A library that lacks any of the engine's names is not used.
void SetTamvexLibraryPath(const std::string& path);
std::string TamvexLibraryPath();
// How long the engine start may take before it counts as failed
// (default 30 s).
void SetTamvexStartTimeout(uint32_t milliseconds);

// 0 when total or done is 0, 100 when done reaches total, else
// done / total * 100.0 truncated (29 of 100 gives 28).
int DownloadPercent(uint64_t total, uint64_t done);

// URL helpers of CNet, exposed for their tests and the fuzz targets.
// 0 when the URL starts with http://, https:// or ftp:// (any case) and a
// host follows, else 12.
int CheckUrl(const char* url);
// The URL from its third "/" on (with that "/"); 12 when it has fewer.
int GetObjectPath(const char* url, char* out, size_t outSize);
// Percent-encodes only what a URL may not hold (spaces, controls, bytes
// above 127, "<>\"{}|\\^`"); "?&=#" and "%" stay as they are.
std::string EscapeForRequest(const char* url);

}  // namespace sxdl
