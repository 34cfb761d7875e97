// The upload side of the piece picker: peer rates, request queue lengths and
// the choice of the peers the job unchokes.
#include <algorithm>
#include <mutex>

#include "tamvexcore/PiecePicker.h"
#include "tamvexcore/TamvexConfig.h"
#include "tamvexcore/TamvexSettings.h"

namespace tamvex {

namespace {

// One optimistic peer and one pair of tick counters for the whole process:
// with several jobs every job's tick advances the same counters. Their lock
// is taken inside a picker's lock, never the other way round.
struct ChokerShared {
    std::mutex lock;
    PiecePicker::Session optimistic = nullptr;
    int optimisticTick = 0;
    int fullTick = 0;
};

ChokerShared& Shared() {
    static ChokerShared shared;
    return shared;
}

}  // namespace

void PiecePicker::ResetChokerState() {
    ChokerShared& shared = Shared();
    std::lock_guard<std::mutex> guard(shared.lock);
    shared.optimistic = nullptr;
    shared.optimisticTick = 0;
    shared.fullTick = 0;
}

PiecePicker::Session PiecePicker::GetOptimisticPeer() {
    ChokerShared& shared = Shared();
    std::lock_guard<std::mutex> guard(shared.lock);
    return shared.optimistic;
}

PiecePicker::SessionSet PiecePicker::GetUnchokedSet() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_unchoked;
}

void PiecePicker::UpdatePeerRates() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_pConfig == nullptr) return;
    const int64_t sliceSize = m_pConfig->GetSliceSize() != 0 ? m_pConfig->GetSliceSize() : TamvexConfig::kDefaultSliceSize;
    const int64_t least = m_pConfig->GetLeastOutstanding();
    const int64_t most = m_pConfig->GetMostOutstanding();
    for (auto& [session, peer] : m_peers) {
        peer->uploadRate.Add(peer->bytesSent);
        peer->bytesSent = 0;
        peer->downloadRate.Add(peer->bytesReceived);
        peer->bytesReceived = 0;
        // Enough requests in flight to cover two seconds of what the peer
        // delivers; a minimum above the maximum wins.
        const int64_t wanted = int64_t{peer->downloadRate.GetAverage()} * 2 / sliceSize;
        peer->requestQueueLength = static_cast<int32_t>(std::max(least, std::min(wanted, most)));
    }
    RunChokerLocked();
}

void PiecePicker::RunChoker() {
    std::lock_guard<std::mutex> guard(m_lock);
    RunChokerLocked();
}

void PiecePicker::RunChokerLocked() {
    if (!settings::HasMode(settings::kModeUpload)) {
        m_unchoked.clear();
        return;
    }
    ChokerShared& shared = Shared();
    std::lock_guard<std::mutex> guard(shared.lock);
    shared.optimisticTick = (shared.optimisticTick + 1) % kOptimisticTicks;
    const bool keep =
        shared.optimisticTick != 0 && shared.optimistic != nullptr && m_unchoked.count(shared.optimistic) != 0;
    if (!keep) {
        shared.optimisticTick = 0;
        shared.optimistic = PickRandomCandidate();
    }
    if (m_pConfig == nullptr) return;
    shared.fullTick = (shared.fullTick + 1) % kFullEvaluationTicks;
    const size_t slots = m_pConfig->GetUploadSlots();
    if (shared.fullTick != 0 && shared.optimisticTick != 0 && m_unchoked.size() >= slots) return;

    shared.fullTick = 0;
    m_unchoked.clear();
    if (shared.optimistic != nullptr) m_unchoked.insert(shared.optimistic);
    SessionList best;
    SelectPeersToUnchoke(static_cast<int>(slots), &best);
    for (Session session : best) {
        if (m_unchoked.size() >= slots) break;
        m_unchoked.insert(session);
    }
}

void PiecePicker::SelectPeersToUnchoke(int count, SessionList* list) {
    list->clear();
    if (m_candidates.empty() || count < 1) return;
    // While pieces are missing a peer earns its slot by what it gives us;
    // once the job holds everything, by what it takes.
    const bool seeding = m_bitField.GetNumFalse() == 0;
    std::vector<std::pair<int32_t, Session>> ranked;
    ranked.reserve(m_candidates.size());
    for (auto it = m_peers.rbegin(); it != m_peers.rend(); ++it) {
        if (!it->second->candidate) continue;
        const SerialSumAvg& rate = seeding ? it->second->uploadRate : it->second->downloadRate;
        ranked.emplace_back(rate.GetAverage(), it->first);
    }
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& entry : ranked) {
        if (static_cast<int>(list->size()) >= count) break;
        list->push_back(entry.second);
    }
}

PiecePicker::Session PiecePicker::PickRandomCandidate() {
    if (m_candidates.empty()) return nullptr;
    auto it = m_candidates.begin();
    std::advance(it, static_cast<long>(Random() % m_candidates.size()));
    return *it;
}

bool PiecePicker::RequestUnchoke(Session session) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_pConfig == nullptr || !settings::HasMode(settings::kModeUpload)) return false;
    if (m_unchoked.size() >= m_pConfig->GetUploadSlots()) return false;
    PeerInfo* peer = FindPeer(session);
    if (peer == nullptr || !peer->candidate) return false;
    m_unchoked.insert(session);
    return true;
}

bool PiecePicker::GetUnchokeChanges(const SessionSet& current, SessionSet* toChoke, SessionSet* toUnchoke) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_pConfig == nullptr) return false;
    if (current == m_unchoked && m_unchoked.size() == m_pConfig->GetUploadSlots()) return false;
    if (m_unchoked.empty()) RunChokerLocked();
    toChoke->clear();
    toUnchoke->clear();
    std::set_difference(current.begin(), current.end(), m_unchoked.begin(), m_unchoked.end(),
                        std::inserter(*toChoke, toChoke->end()));
    std::set_difference(m_unchoked.begin(), m_unchoked.end(), current.begin(), current.end(),
                        std::inserter(*toUnchoke, toUnchoke->end()));
    return true;
}

void PiecePicker::SelectPeersToDrop(int count, SessionList* list, int minAgeSeconds) {
    std::lock_guard<std::mutex> guard(m_lock);
    list->clear();
    if (count < 1) return;
    for (Session session : m_chokedMe) {
        if (static_cast<int>(list->size()) >= count) return;
        list->push_back(session);
    }
    const int64_t now = Now();
    std::vector<std::pair<int32_t, Session>> slowest;
    for (const auto& [session, peer] : m_peers) {
        if (m_chokedMe.count(session) != 0) continue;
        if (now - peer->timeAdded < minAgeSeconds) continue;
        slowest.emplace_back(peer->downloadRate.GetAverage(), session);
    }
    std::stable_sort(slowest.begin(), slowest.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& entry : slowest) {
        if (static_cast<int>(list->size()) >= count) break;
        list->push_back(entry.second);
    }
}

}  // namespace tamvex
