#include "tamvexcore/MultiRateLimiter.h"

#include <algorithm>

#include "VuqBase/Vuq_Log.h"

namespace tamvex {

namespace {

// Quotas move by byte counts over many seconds; they stop at the ends of the
// 32-bit range instead of wrapping.
int32_t Saturate(int64_t value) {
    return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

int32_t LimitOrMax(int32_t value) { return value == kUnlimited ? kQuotaMax : value; }

// A limit takes effect at once, not only from the next second: what is left
// of the current second never exceeds a new limit (an unlimited rest becomes
// the limit), and lifting the limit lifts the rest of the second too.
// Unlimited is -1 for the engine's quotas.
int32_t QuotaUnderNewLimit(int32_t quota, int32_t limit) {
    if (limit < 0) return kUnlimited;
    return quota < 0 || quota > limit ? limit : quota;
}

}  // namespace

void MultiRateLimiter::Reset() {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    m_uploadLimit = m_downloadLimit = m_uploadQuota = m_downloadQuota = kUnlimited;
    m_uploadRefused = 0;
}

void MultiRateLimiter::SetUploadLimit(int32_t limit) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    limit = limit < 0 ? kUnlimited : limit;
    // The same limit again keeps what the uploads saved up under it.
    if (limit == m_uploadLimit) return;
    m_uploadLimit = limit;
    m_uploadQuota = QuotaUnderNewLimit(m_uploadQuota, m_uploadLimit);
    m_uploadRefused = 0;
}

void MultiRateLimiter::SetDownloadLimit(int32_t limit) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    m_downloadLimit = limit < 0 ? kUnlimited : limit;
    m_downloadQuota = QuotaUnderNewLimit(m_downloadQuota, m_downloadLimit);
}

int32_t MultiRateLimiter::GetUploadLimit() const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_uploadLimit;
}

int32_t MultiRateLimiter::GetDownloadLimit() const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_downloadLimit;
}

void MultiRateLimiter::NewSecond() {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (m_uploadLimit < 0 || m_uploadRefused == 0) {
        m_uploadQuota = m_uploadLimit;
    } else {
        // An upload was refused for want of quota: what is left carries
        // over until it holds the upload, so that a slice larger than a
        // second's quota still goes (at the limit's rate, over several
        // seconds). Never more is kept than the limit and that upload.
        m_uploadQuota = Saturate(std::min(int64_t{m_uploadQuota} + m_uploadLimit,
                                          int64_t{m_uploadLimit} + m_uploadRefused));
    }
    m_uploadRefused = 0;
    m_downloadQuota = m_downloadLimit;
}

int32_t MultiRateLimiter::GetUploadQuota() const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_uploadQuota;
}

int32_t MultiRateLimiter::GetDownloadQuota() const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_downloadQuota;
}

void JobRateLimiter::Attach(MultiRateLimiter* parent) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    m_pMultiRateLimiter = parent;
    m_jobLimit = kUnlimited;
    m_jobQuota = kQuotaMax;
    m_cdnLimit = kUnlimited;
    m_cdnQuota.store(kQuotaMax);
}

void JobRateLimiter::Detach() {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    m_pMultiRateLimiter = nullptr;
}

MultiRateLimiter* JobRateLimiter::GetParent() const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_pMultiRateLimiter;
}

void JobRateLimiter::SetCdnLimit(int32_t limit) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    m_cdnLimit = limit;
    // At once for the rest of this second too; a lifted limit waits for the
    // next second, when the quota is worked out from every limit again.
    if (limit >= 0 && m_cdnQuota.load() > limit) m_cdnQuota.store(limit);
}

void JobRateLimiter::SetJobLimit(int32_t limit) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    m_jobLimit = limit;
    if (limit < 0) {
        m_jobQuota = kQuotaMax;
    } else {
        if (m_jobQuota > limit) m_jobQuota = limit;
        if (m_cdnQuota.load() > limit) m_cdnQuota.store(limit);
    }
}

int32_t JobRateLimiter::GetCdnLimit() const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_cdnLimit;
}

int32_t JobRateLimiter::GetJobLimit() const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_jobLimit;
}

int32_t JobRateLimiter::GetParentDownloadLimit() const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_pMultiRateLimiter != nullptr ? m_pMultiRateLimiter->GetDownloadLimit() : kUnlimited;
}

int32_t JobRateLimiter::GetParentUploadLimit() const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_pMultiRateLimiter != nullptr ? m_pMultiRateLimiter->GetUploadLimit() : kUnlimited;
}

int32_t JobRateLimiter::GetJobQuota() const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_jobQuota;
}

int32_t JobRateLimiter::TakeDownload(int32_t n) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (m_pMultiRateLimiter == nullptr) {
        Vuq_Assert("m_pMultiRateLimiter", __FILE__, __LINE__);
        return 0;
    }
    // The job limit covers the job's whole traffic, peers included.
    int32_t granted = m_jobLimit == kUnlimited ? n : std::clamp(m_jobQuota, 0, n);
    {
        std::lock_guard<std::recursive_mutex> parentHold(m_pMultiRateLimiter->m_lock);
        int32_t& quota = m_pMultiRateLimiter->m_downloadQuota;
        if (quota >= 0) {
            granted = std::min(granted, quota);
            quota -= granted;
        }
    }
    m_jobQuota = Saturate(int64_t(m_jobQuota) - granted);
    return granted;
}

void JobRateLimiter::GiveBackDownload(int32_t n) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (m_pMultiRateLimiter != nullptr) {
        std::lock_guard<std::recursive_mutex> parentHold(m_pMultiRateLimiter->m_lock);
        int32_t& quota = m_pMultiRateLimiter->m_downloadQuota;
        if (quota >= 0) quota = Saturate(int64_t(quota) + n);
    }
    m_jobQuota = Saturate(int64_t(m_jobQuota) + n);
}

void JobRateLimiter::GiveBackCdn(int32_t n) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (m_pMultiRateLimiter != nullptr) {
        std::lock_guard<std::recursive_mutex> parentHold(m_pMultiRateLimiter->m_lock);
        int32_t& quota = m_pMultiRateLimiter->m_downloadQuota;
        if (quota >= 0) quota = Saturate(int64_t(quota) + n);
    }
    m_cdnQuota.store(Saturate(int64_t(m_cdnQuota.load()) + n));
    m_jobQuota = Saturate(int64_t(m_jobQuota) + n);
}

int32_t JobRateLimiter::TakeUpload(int32_t n) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (m_pMultiRateLimiter == nullptr) {
        Vuq_Assert("m_pMultiRateLimiter", __FILE__, __LINE__);
        return 0;
    }
    std::lock_guard<std::recursive_mutex> parentHold(m_pMultiRateLimiter->m_lock);
    int32_t& quota = m_pMultiRateLimiter->m_uploadQuota;
    if (quota < 0) return n;
    if (quota < n) {
        int32_t& refused = m_pMultiRateLimiter->m_uploadRefused;
        refused = std::max(refused, n);
        return 0;
    }
    quota -= n;
    return n;
}

void JobRateLimiter::NewSecond(int32_t peerBytes) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    int32_t parentQuota = kUnlimited;
    if (m_pMultiRateLimiter != nullptr) parentQuota = m_pMultiRateLimiter->GetDownloadQuota();
    int64_t a = int64_t(parentQuota < 0 ? kQuotaMax : parentQuota) - peerBytes;
    int64_t b = int64_t(LimitOrMax(m_jobLimit)) - peerBytes;
    int64_t c = LimitOrMax(m_cdnLimit);
    int64_t quota = std::min({a, b, c});
    if (quota > kQuotaUnlimitedAbove) quota = kQuotaMax;
    m_cdnQuota.store(Saturate(quota));
    if (quota == 0) m_exhausted.store(true);
    // The job's whole traffic starts a new second.
    m_jobQuota = LimitOrMax(m_jobLimit);
}

}  // namespace tamvex
