#include "tamvexcore/SingleTamvex.h"

#include <algorithm>
#include <cstring>

namespace tamvex {

namespace {

void CopyText(char* field, size_t size, const std::string& text) {
    size_t n = std::min(text.size(), size - 1);
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

}  // namespace

SingleTamvex::SingleTamvex(IZarikNexus* nexus, JobRegistry* registry) : m_pNexus(nexus), m_pRegistry(registry) {
    std::memset(m_cdnEnabled, 1, sizeof m_cdnEnabled);
}

SingleTamvex::~SingleTamvex() { m_limiter.Detach(); }

void SingleTamvex::Init(_ISingleTamvexEvents* events, IOrbalConnector* connector, MultiRateLimiter* limiter,
                        const char* peerId) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    m_pEvents = events;
    m_pConnector = connector;
    m_peerId = peerId != nullptr ? peerId : "";
    m_limiter.Attach(limiter);
}

bool SingleTamvex::Start(const char* metaFileUrl, const char*, const char*, bool) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (m_state != kIdle || metaFileUrl == nullptr) return false;
    // The metainfo fetch needs the job's HTTP session, which is not part of
    // this shell: the job cannot start.
    return false;
}

void SingleTamvex::Stop() {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (m_state != kIdle) m_state = kStopped;
    std::lock_guard<std::recursive_mutex> peers(m_peerLock);
    m_peers.clear();
}

void SingleTamvex::Tick() {}

SingleTamvex::State SingleTamvex::GetState() const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_state;
}

bool SingleTamvex::IsComplete() const { return GetState() == kComplete; }

bool SingleTamvex::IsCompletionReported() const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_completionReported;
}

void SingleTamvex::SetCompletionReported(bool reported) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    m_completionReported = reported;
}

int SingleTamvex::GetCompletionCode() const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_completionCode;
}

void SingleTamvex::SetCompletionCode(int code) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    m_completionCode = code;
}

int SingleTamvex::GetContentCheckResult() const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_contentCheckResult;
}

void SingleTamvex::ResetDeletionCheck() {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    m_deletionChecks = 0;
}

bool SingleTamvex::MayDelete() {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    ++m_deletionChecks;
    if (m_deletionChecks >= kMaxDeletionChecks) return true;
    // The shell's only thread of its own is a running hash check.
    return m_hashChecksRunning == 0;
}

void SingleTamvex::EnableCdn(int index, int on) {
    if (index < 0 || index >= kMaxCdnCount) return;
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    m_cdnEnabled[index] = static_cast<uint8_t>(on & 0xFF);
}

bool SingleTamvex::IsCdnEnabled(int index) const {
    if (index < 0 || index >= kMaxCdnCount) return false;
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_cdnEnabled[index] != 0;
}

void SingleTamvex::SetCdnRateLimit(int32_t cdnLimit, int32_t jobLimit) {
    m_limiter.SetCdnLimit(cdnLimit < 0 ? kUnlimited : cdnLimit);
    m_limiter.SetJobLimit(jobLimit < 0 ? kUnlimited : jobLimit);
}

bool SingleTamvex::GetStatus(JobStatus& status) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    status = JobStatus{};
    status.name = m_name.c_str();
    std::lock_guard<std::recursive_mutex> peers(m_peerLock);
    for (const PeerInfo& peer : m_peers) {
        status.peerSpeed += peer.downloadSpeed;
        status.uploadSpeed += peer.uploadSpeed;
    }
    return true;
}

void SingleTamvex::GetCdnStatus(int index, uint64_t* bytes, int* speed) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    (void)index;  // below m_cdnCount only once CDN sessions exist; none do in the shell
    if (bytes != nullptr) *bytes = 0;
    if (speed != nullptr) *speed = 0;
}

int SingleTamvex::CollectPeerStatus(TamvexPeerStatus* out, int capacity) {
    std::lock_guard<std::recursive_mutex> hold(m_peerLock);
    int count = static_cast<int>(m_peers.size());
    int written = out != nullptr ? std::min(count, std::max(capacity, 0)) : 0;
    for (int i = 0; i < written; ++i) {
        const PeerInfo& peer = m_peers[static_cast<size_t>(i)];
        TamvexPeerStatus& record = out[i];
        // The last 8 bytes are left as the caller had them.
        std::memset(&record, 0, offsetof(TamvexPeerStatus, unused));
        CopyText(record.peerId, sizeof record.peerId, peer.peerId);
        CopyText(record.address1, sizeof record.address1, peer.address1);
        CopyText(record.address2, sizeof record.address2, peer.address2);
        CopyText(record.origin, sizeof record.origin, peer.accepted ? "Incomming" : "GetPeer");
        record.downloadKBps = peer.downloadSpeed / 1024;
        record.uploadKBps = peer.uploadSpeed / 1024;
    }
    return count;
}

bool SingleTamvex::UpdatePeer(const PeerInfo& peer) {
    std::lock_guard<std::recursive_mutex> hold(m_peerLock);
    for (PeerInfo& known : m_peers) {
        if (known.peerId == peer.peerId) {
            known = peer;
            return true;
        }
    }
    if (static_cast<int>(m_peers.size()) >= kMaxPeers) return false;
    m_peers.push_back(peer);
    return true;
}

void SingleTamvex::RemovePeer(const std::string& peerId) {
    std::lock_guard<std::recursive_mutex> hold(m_peerLock);
    m_peers.erase(std::remove_if(m_peers.begin(), m_peers.end(),
                                 [&](const PeerInfo& p) { return p.peerId == peerId; }),
                  m_peers.end());
}

void SingleTamvex::HoldForHashCheck() {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    ++m_hashChecksRunning;
}

int SingleTamvex::RunHashCheck(int) {
    // Without content there is no piece to verify.
    int result = 0;
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (m_hashChecksRunning > 0) --m_hashChecksRunning;
    return result;
}

}  // namespace tamvex
