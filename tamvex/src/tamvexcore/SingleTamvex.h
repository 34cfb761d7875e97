// SingleTamvex: one download job as the engine and the C interface see it.
//
// This is the job's outer shell: its callbacks' receiver, its CDN switches
// and rate limiter, its peer table with the peer lock, its status counters
// and its completion bookkeeping. Fetching the metainfo, the content, the
// CDN and peer sessions and the tracker are the job's inner parts; until
// they are attached a job cannot start (StartDownload answers false, as it
// does when a job's HTTP session cannot be made).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Tamvex.h"
#include "tamvexcore/MultiRateLimiter.h"

class IZarikNexus;
class IOrbalConnector;

namespace tamvex {

class SingleTamvex;
class JobRegistry;

// The job's events as the engine receives them.
class _ISingleTamvexEvents {
public:
    virtual void OnDownloadComplete(SingleTamvex* job, int code) = 0;  // 0
    virtual void OnInitComplete(SingleTamvex* job, int code) = 0;      // 1
    virtual void OnError(SingleTamvex* job, int code) = 0;             // 2
    virtual void OnWarning(SingleTamvex* job, int code) = 0;           // 3

protected:
    ~_ISingleTamvexEvents() = default;
};

// What the status functions show of one connected peer.
struct PeerInfo {
    std::string peerId;    // 20 characters
    std::string address1;  // first address text of the session
    std::string address2;
    bool accepted = false;  // "Incomming" when true, else "GetPeer"
    int32_t downloadSpeed = 0;  // bytes per second
    int32_t uploadSpeed = 0;
};

// The byte counts and speeds of the status functions.
struct JobStatus {
    const char* name = "";
    uint64_t total = 0;
    uint64_t present = 0;
    uint64_t cdnBytes = 0;
    uint64_t peerBytes = 0;
    int32_t cdnSpeed = 0;
    int32_t peerSpeed = 0;
    uint64_t uploaded = 0;
    int32_t uploadSpeed = 0;
};

class SingleTamvex {
public:
    static constexpr int kMaxCdnCount = 16;
    // Peer sessions beyond this are refused, which bounds every peer table.
    static constexpr int kMaxPeers = TAMVEX_MAX_PEERS;
    // A deleted job is freed at the latest at this sweep.
    static constexpr int kMaxDeletionChecks = 32;

    // Job states: 0 idle, 1 fetching the metainfo, 2 to 4 metainfo loaded
    // (opening, downloading, complete), 5 stopped, 6 error.
    enum State { kIdle = 0, kFetching = 1, kOpening = 2, kDownloading = 3, kComplete = 4, kStopped = 5, kError = 6 };

    SingleTamvex(IZarikNexus* nexus, JobRegistry* registry);
    ~SingleTamvex();
    SingleTamvex(const SingleTamvex&) = delete;
    SingleTamvex& operator=(const SingleTamvex&) = delete;

    void Init(_ISingleTamvexEvents* events, IOrbalConnector* connector, MultiRateLimiter* limiter,
              const char* peerId);

    // Starts the job on the metainfo at metaFileUrl. False when the job is
    // not idle or its inner parts cannot be made.
    bool Start(const char* metaFileUrl, const char* cdnBasePath, const char* saveFolder, bool seedOnly);
    void Stop();
    // Once a second from the engine's clock.
    void Tick();
    State GetState() const;

    bool IsComplete() const;
    bool IsCompletionReported() const;
    void SetCompletionReported(bool reported);
    int GetCompletionCode() const;
    void SetCompletionCode(int code);
    // The content check's result (Part of opening the content); -1 when none.
    int GetContentCheckResult() const;

    // Deletion after DestroySingleTamvex: the counter restarts; each sweep
    // asks MayDelete, which answers true once the job's threads and sessions
    // have ended, or at the latest at the 32nd question.
    void ResetDeletionCheck();
    bool MayDelete();

    // index 0 to 15; the low byte of on is the flag.
    void EnableCdn(int index, int on);
    bool IsCdnEnabled(int index) const;

    // Negative values mean unlimited.
    void SetCdnRateLimit(int32_t cdnLimit, int32_t jobLimit);
    JobRateLimiter& GetRateLimiter() { return m_limiter; }

    bool GetStatus(JobStatus& status);
    // Bytes from one CDN and its speed; zeros unless the index is below the
    // CDN count and the metainfo is loaded.
    void GetCdnStatus(int index, uint64_t* bytes, int* speed);

    // Under the peer lock: writes up to capacity records and returns the
    // number of connected peers.
    int CollectPeerStatus(TamvexPeerStatus* out, int capacity);
    // The peer table (the peer sessions keep it current). False when the
    // table is full.
    bool UpdatePeer(const PeerInfo& peer);
    void RemovePeer(const std::string& peerId);

    // A hash check is about to run on another thread: until RunHashCheck
    // returns, the job is not deleted before its last deletion check.
    void HoldForHashCheck();
    // Re-verifies every piece, pausing pauseMs after each; the result code.
    int RunHashCheck(int pauseMs);

private:
    IZarikNexus* m_pNexus;
    JobRegistry* m_pRegistry;
    _ISingleTamvexEvents* m_pEvents = nullptr;
    IOrbalConnector* m_pConnector = nullptr;
    std::string m_peerId;

    mutable std::recursive_mutex m_lock;  // state and counters
    State m_state = kIdle;
    bool m_completionReported = false;
    int m_completionCode = 0;
    int m_contentCheckResult = -1;
    int m_deletionChecks = 0;
    int m_hashChecksRunning = 0;
    uint8_t m_cdnEnabled[kMaxCdnCount];
    int m_cdnCount = 0;
    std::string m_name;

    JobRateLimiter m_limiter;

    mutable std::recursive_mutex m_peerLock;
    std::vector<PeerInfo> m_peers;
};

}  // namespace tamvex
