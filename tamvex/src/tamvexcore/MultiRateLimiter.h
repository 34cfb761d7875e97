// Per-second byte quotas shared by the engine's jobs.
//
// MultiRateLimiter is the engine-wide parent: the host's download and upload
// limits, and what is left of them in the current second. Each job owns one
// JobRateLimiter attached to the parent: it adds the job's own limit for its
// CDN traffic and for its whole traffic. Peer slices and uploads draw on the
// parent's quotas; CDN traffic draws on the child's CDN quota, which each
// second is worked out from the parent's remaining download quota, the job
// limit and the CDN limit.
//
// All values are bytes per second, or bytes left in this second, as signed
// 32-bit numbers; -1 means unlimited. Lock order: child before parent.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace tamvex {

inline constexpr int32_t kUnlimited = -1;
// What an unlimited quota reads as.
inline constexpr int32_t kQuotaMax = 2147483647;
// A computed CDN quota above this is taken as unlimited.
inline constexpr int32_t kQuotaUnlimitedAbove = 0x3FFFFFFF;

class MultiRateLimiter {
public:
    // Every value unlimited (engine start).
    void Reset();
    // A negative value stores -1.
    void SetUploadLimit(int32_t limit);
    void SetDownloadLimit(int32_t limit);
    int32_t GetUploadLimit() const;
    int32_t GetDownloadLimit() const;
    // The quotas start over at the limits (first thing in each engine tick);
    // an upload quota that refused an upload this second keeps its rest too.
    void NewSecond();

    int32_t GetUploadQuota() const;
    int32_t GetDownloadQuota() const;

    // Re-entrant, as every lock of the engine.
    std::recursive_mutex& Lock() const { return m_lock; }

private:
    friend class JobRateLimiter;

    mutable std::recursive_mutex m_lock;
    int32_t m_uploadLimit = kUnlimited;
    int32_t m_downloadLimit = kUnlimited;
    int32_t m_uploadQuota = kUnlimited;
    int32_t m_downloadQuota = kUnlimited;
    // The largest upload refused this second (0: none): the next second's
    // upload quota keeps what is left, up to the limit plus this.
    int32_t m_uploadRefused = 0;
};

class JobRateLimiter {
public:
    // Attaches to the parent with every limit of its own unlimited.
    void Attach(MultiRateLimiter* parent);
    void Detach();
    MultiRateLimiter* GetParent() const;

    // Callers pass -1 for a negative value.
    void SetCdnLimit(int32_t limit);
    void SetJobLimit(int32_t limit);
    int32_t GetCdnLimit() const;
    int32_t GetJobLimit() const;
    // The parent's limits (-1 without a parent), for the job's reports.
    int32_t GetParentDownloadLimit() const;
    int32_t GetParentUploadLimit() const;

    // The CDN quota of this second; a CDN session starts a request only while
    // it is above 0. Read without the lock.
    int32_t GetCdnQuota() const { return m_cdnQuota.load(); }
    int32_t GetJobQuota() const;
    bool IsExhausted() const { return m_exhausted.load(); }

    // Draws up to n bytes of download from the parent's quota: all of n when
    // it is unlimited, else what is left of it; with a job limit set, no more
    // than is left of this second's job quota either. The job quota shrinks
    // by what was granted.
    int32_t TakeDownload(int32_t n);
    // Returns bytes not used after TakeDownload.
    void GiveBackDownload(int32_t n);
    // Returns bytes that the CDN quota had reserved but not received.
    void GiveBackCdn(int32_t n);
    // All or nothing: n when the parent's upload quota is unlimited or holds
    // n (it shrinks by n), else 0 and the quota stays as it is, to be added
    // to in the next seconds until it holds n (MultiRateLimiter::NewSecond).
    int32_t TakeUpload(int32_t n);
    // Each job tick, with the bytes its peers delivered in the last second:
    // CDN quota = min(parent download quota, job limit - peer bytes,
    // CDN limit), each unlimited value read as 2,147,483,647 (the parent's
    // minus peer bytes too). A result above 0x3FFFFFFF is unlimited; exactly 0
    // marks the limiter exhausted. The job quota starts over at the job limit.
    void NewSecond(int32_t peerBytes);

    // What the job's HTTP sessions share with it: the lock, the exhausted
    // flag and the CDN quota they count received bytes against.
    std::recursive_mutex& Lock() const { return m_lock; }
    std::atomic<bool>& ExhaustedFlag() { return m_exhausted; }
    std::atomic<int32_t>& CdnQuota() { return m_cdnQuota; }

private:
    mutable std::recursive_mutex m_lock;
    MultiRateLimiter* m_pMultiRateLimiter = nullptr;
    int32_t m_cdnLimit = kUnlimited;
    std::atomic<int32_t> m_cdnQuota{kQuotaMax};
    int32_t m_jobLimit = kUnlimited;
    int32_t m_jobQuota = kQuotaMax;
    std::atomic<bool> m_exhausted{false};
};

}  // namespace tamvex
