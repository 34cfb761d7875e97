#include "tamvexcore/PiecePicker.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "VuqBase/Vuq_Log.h"
#include "VuqBase/Vuq_SHA1.h"
#include "tamvexcore/TamvexConfig.h"
#include "tamvexcore/TamvexContentFile.h"
#include "tamvexcore/TamvexMetaFile.h"
#include "tamvexcore/TamvexSettings.h"

namespace tamvex {

namespace {

int64_t MonotonicSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

PiecePicker::PiecePicker()
    : m_random([] { return static_cast<uint32_t>(std::rand()); }), m_clock(MonotonicSeconds) {}

PiecePicker::~PiecePicker() = default;

void PiecePicker::SetRandom(std::function<uint32_t()> random) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_random = std::move(random);
}

void PiecePicker::SetClock(std::function<int64_t()> clock) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_clock = std::move(clock);
}

uint32_t PiecePicker::Random() { return m_random(); }
int64_t PiecePicker::Now() { return m_clock(); }

// ---------------------------------------------------------------- helpers

bool PiecePicker::IsValidPiece(int32_t piece) const {
    return piece >= 0 && static_cast<size_t>(piece) < m_pieces.size();
}

int32_t PiecePicker::PieceSize(int32_t piece) const {
    return m_pMetaInfo != nullptr ? m_pMetaInfo->GetPieceSize(piece) : 0;
}

bool PiecePicker::IsInsidePiece(int32_t piece, int32_t offset, int32_t length) const {
    if (!IsValidPiece(piece) || offset < 0 || length <= 0) return false;
    return int64_t{offset} + length <= PieceSize(piece);
}

PiecePicker::PeerInfo* PiecePicker::FindPeer(Session session) {
    auto it = m_peers.find(session);
    return it != m_peers.end() ? it->second.get() : nullptr;
}

bool PiecePicker::Offers(const PeerInfo& peer, int32_t piece) {
    return !peer.dropped && peer.bitField.GetBit(static_cast<uint32_t>(piece)) && peer.damaged.count(piece) == 0;
}

int32_t PiecePicker::CountPeersHolding(int32_t piece) const {
    int32_t count = 0;
    for (const auto& entry : m_peers) {
        if (Offers(*entry.second, piece)) ++count;
    }
    return count;
}

void PiecePicker::RecountMissingBytes() {
    const int64_t total = m_pMetaInfo != nullptr ? m_pMetaInfo->GetTotalLength() : 0;
    uint64_t missing = total > 0 ? static_cast<uint64_t>(total) : 0;
    for (size_t i = 0; i < m_pieces.size(); ++i) {
        if (!m_bitField.GetBit(static_cast<uint32_t>(i))) continue;
        const uint64_t size = static_cast<uint64_t>(std::max(0, PieceSize(static_cast<int32_t>(i))));
        missing = missing >= size ? missing - size : 0;
    }
    m_missingBytes = missing;
}

// ---------------------------------------------------------------- life cycle

void PiecePicker::ClearTablesLocked() {
    m_pieces.clear();
    m_mapCount2EmptyPieces.clear();
    m_downloading.clear();
    m_cdnDownloading.clear();
    m_cdnSlices.clear();
    m_cdnSources.clear();
    m_cdnFailuresInRow.clear();
    m_cdnGivenUp.clear();
    m_cdnDigestFailures = 0;
    m_cdnUsable = true;
    m_peerSources.clear();
    m_singleSource.clear();
    m_peersToDrop.clear();
    m_droppedPeers.clear();
    m_candidates.clear();
    m_chokedMe.clear();
    m_peers.clear();
}

void PiecePicker::Reset() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_pMetaInfo == nullptr || m_pConfig == nullptr) return;
    ClearTablesLocked();
    m_pMetaInfo = nullptr;
    m_pConfig = nullptr;
    m_pContentFile = nullptr;
    m_pJob = nullptr;
    m_missingBytes = 0;
    m_mode = RANDOM_FIRST_MODE;
    m_bitField.Assign(0, nullptr);
    m_sizedBits = 0;
}

void PiecePicker::SizeBitField(uint32_t pieces) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_bitField.Assign(pieces, nullptr);
    m_sizedBits = pieces;
}

void PiecePicker::Init(IPiecePickerJob* job, const TamvexMetaFile* metaInfo, const TamvexConfig* config,
                       ITamvexContentFile* contentFile) {
    std::lock_guard<std::mutex> guard(m_lock);
    ClearTablesLocked();
    m_pJob = job;
    m_pMetaInfo = metaInfo;
    m_pConfig = config;
    m_pContentFile = contentFile;
    m_missingBytes = 0;
    m_mode = RANDOM_FIRST_MODE;
    if (metaInfo == nullptr) Vuq_Assert("m_pMetaInfo", __FILE__, __LINE__);
    if (config == nullptr) Vuq_Assert("m_pConfig", __FILE__, __LINE__);
    if (contentFile == nullptr) Vuq_Assert("m_pContentFile", __FILE__, __LINE__);
    if (metaInfo == nullptr) {
        m_bitField.Assign(0, nullptr);
        m_sizedBits = 0;
        return;
    }

    const int32_t count = std::max(0, metaInfo->GetPieceCount());
    if (m_bitField.GetBitLength() != static_cast<uint32_t>(count)) {
        // A bit set of another length would make every piece look missing
        // or present at random; start from nothing instead.
        Vuq_Assert("nPieceCount == m_bitField.GetBitLength()", __FILE__, __LINE__);
        m_bitField.Assign(static_cast<uint32_t>(count), nullptr);
    }
    m_sizedBits = static_cast<uint32_t>(count);
    const int64_t total = metaInfo->GetTotalLength();
    m_missingBytes = total > 0 ? static_cast<uint64_t>(total) : 0;
    m_pieces.assign(static_cast<size_t>(count), PieceInfo{});
    std::set<int32_t>& bucket = m_mapCount2EmptyPieces[0];
    for (int32_t i = 0; i < count; ++i) bucket.insert(bucket.end(), i);
    if (count == 0) m_mapCount2EmptyPieces.clear();

    if (config != nullptr && !config->GetSaveFolder().empty()) {
        if (metaInfo->GetPieceLength() == 0) Vuq_Assert("m_pMetaInfo->GetPieceLength()", __FILE__, __LINE__);
        const int code = job != nullptr ? job->GetContentCheckResult() : -1;
        if (code == kResumePartLoaded || code == kResumeFinalLoaded) {
            for (int32_t i = 0; i < count; ++i) {
                if (job != nullptr && job->IsStopRequested()) break;
                if (!m_bitField.GetBit(static_cast<uint32_t>(i))) continue;
                const uint64_t size = static_cast<uint64_t>(std::max(0, PieceSize(i)));
                m_missingBytes = m_missingBytes >= size ? m_missingBytes - size : 0;
            }
        } else if (((code == kResumePartNewRecord && settings::GetPartFileCheckMode() != 0) ||
                    (code == kResumeFinalNewRecord && settings::GetFinalFileCheckMode() != 0)) &&
                   contentFile != nullptr && !contentFile->IsNewFile()) {
            ScanOnDisk();
        }
    }
    if (m_bitField.GetNumFalse() != static_cast<uint32_t>(count)) RebuildPieceTable();
    SetModeFromBits();
}

bool PiecePicker::CheckPieceOnDisk(int32_t piece, std::vector<uint8_t>* buffer) {
    if (m_pContentFile == nullptr || m_pMetaInfo == nullptr) return false;
    if (m_pMetaInfo->GetSpecVersion() < 3) return m_pContentFile->VerifyPiece(piece);
    const int32_t size = PieceSize(piece);
    if (size <= 0) return false;
    if (buffer->size() < static_cast<size_t>(size)) buffer->resize(static_cast<size_t>(size));
    if (!m_pContentFile->ReadPiece(piece, 0, size, buffer->data())) return false;
    // The edge bytes are a quick first test; a metainfo without them is
    // checked by the digest alone.
    const std::string edges = m_pMetaInfo->GetPieceBytes(piece);
    if (edges.size() == 2 && ((*buffer)[0] != static_cast<uint8_t>(edges[0]) ||
                              (*buffer)[static_cast<size_t>(size) - 1] != static_cast<uint8_t>(edges[1]))) {
        return false;
    }
    unsigned char digest[20];
    Vuq::Sha1HashPadded20(buffer->data(), size, digest);
    const std::string expected = m_pMetaInfo->GetPieceHash(piece);
    return expected.size() == sizeof digest && std::memcmp(expected.data(), digest, sizeof digest) == 0;
}

void PiecePicker::ScanOnDisk() {
    std::vector<uint8_t> buffer;
    if (m_pMetaInfo->GetSpecVersion() >= 3) {
        const int32_t nominal = m_pMetaInfo->GetPieceLength();
        if (nominal <= 0) return;
        buffer.resize(static_cast<size_t>(nominal));
    }
    for (int32_t i = 0; i < static_cast<int32_t>(m_pieces.size()); ++i) {
        if (m_pJob != nullptr && m_pJob->IsStopRequested()) break;
        if (m_bitField.GetBit(static_cast<uint32_t>(i))) continue;
        if (!CheckPieceOnDisk(i, &buffer)) continue;
        m_bitField.SetBit(static_cast<uint32_t>(i), true);
        if (m_pJob != nullptr) m_pJob->UpdateResumeRecord();
        const uint64_t size = static_cast<uint64_t>(std::max(0, PieceSize(i)));
        m_missingBytes = m_missingBytes >= size ? m_missingBytes - size : 0;
    }
}

void PiecePicker::RebuildPieceTable() {
    m_mapCount2EmptyPieces.clear();
    for (size_t i = 0; i < m_pieces.size(); ++i) {
        if (m_bitField.GetBit(static_cast<uint32_t>(i))) {
            m_pieces[i] = PieceInfo{0, COMPLETED};
        } else {
            m_pieces[i] = PieceInfo{0, EMPTY};
            m_mapCount2EmptyPieces[0].insert(static_cast<int32_t>(i));
        }
    }
}

void PiecePicker::SetModeFromBits() {
    if (m_bitField.GetNumFalse() == m_bitField.GetBitLength()) {
        m_mode = RANDOM_FIRST_MODE;
    } else if (IsEndGame()) {
        m_mode = END_GAME_MODE;
    } else {
        m_mode = RAREST_FIRST_MODE;
    }
}

double PiecePicker::RecheckPieces(int pauseMs) {
    IPiecePickerJob* job = nullptr;
    int32_t count = 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_pMetaInfo == nullptr || m_pContentFile == nullptr) return 0.0;
        job = m_pJob;
        count = static_cast<int32_t>(m_pieces.size());
        // Counted afresh from the bit set, so that a piece already present
        // is not subtracted a second time when it passes again.
        RecountMissingBytes();
    }
    std::vector<uint8_t> buffer;
    for (int32_t i = 0; i < count; ++i) {
        if (job != nullptr && job->IsStopRequested()) break;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // A Reset or a new Init in between ends the check.
            if (m_pContentFile == nullptr || m_pJob != job || m_pieces.size() != static_cast<size_t>(count)) break;
            const int32_t status = m_pieces[static_cast<size_t>(i)].nDownloadStatus;
            // Pieces in progress are not present whatever their bytes say.
            if (status == DOWNLOADING || status == CDN_DOWNLOADING) continue;
            const bool present = CheckPieceOnDisk(i, &buffer);
            if (present && status == EMPTY) {
                _RemovePieceDistCount(i);
                _SetPieceCompleted(i);
            } else if (!present && status == COMPLETED) {
                // The bytes went bad on disk: fetch the piece again.
                PieceInfo& info = m_pieces[static_cast<size_t>(i)];
                info.nDownloadStatus = EMPTY;
                info.nDistCount = CountPeersHolding(i);
                m_mapCount2EmptyPieces[info.nDistCount].insert(i);
                m_bitField.SetBit(static_cast<uint32_t>(i), false);
                m_missingBytes += static_cast<uint64_t>(std::max(0, PieceSize(i)));
                if (m_mode == END_GAME_MODE) m_mode = RAREST_FIRST_MODE;
                if (job != nullptr) job->UpdateResumeRecord();
            }
        }
        if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    std::lock_guard<std::mutex> guard(m_lock);
    SetModeFromBits();
    const uint32_t bits = m_bitField.GetBitLength();
    if (bits == 0) return 0.0;
    return static_cast<double>(bits - m_bitField.GetNumFalse()) / bits * 100.0;
}

// ---------------------------------------------------------------- queries

bool PiecePicker::IsPieceCompleted(int32_t piece) {
    std::lock_guard<std::mutex> guard(m_lock);
    return IsValidPiece(piece) && m_pieces[static_cast<size_t>(piece)].nDownloadStatus == COMPLETED;
}

bool PiecePicker::IsDownloadCompleted() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_bitField.GetNumFalse() == 0;
}

uint64_t PiecePicker::GetRemainingBytes() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_missingBytes;
}

uint32_t PiecePicker::GetMissingPieceCount() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_bitField.GetNumFalse();
}

uint64_t PiecePicker::GetRemainingBytesOr(uint64_t whenUnsized) {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_sizedBits > 0 ? m_missingBytes : whenUnsized;
}

bool PiecePicker::HasPeer(Session session) {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_peers.count(session) != 0;
}

void PiecePicker::CopyBitField(BitField* out) {
    std::lock_guard<std::mutex> guard(m_lock);
    out->Assign(m_bitField.GetBitLength(), m_bitField.GetBytes());
}

int32_t PiecePicker::GetPieceStatus(int32_t piece) {
    std::lock_guard<std::mutex> guard(m_lock);
    return IsValidPiece(piece) ? m_pieces[static_cast<size_t>(piece)].nDownloadStatus : -1;
}

PiecePicker::Mode PiecePicker::GetMode() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_mode;
}

int PiecePicker::GetCdnDigestFailures() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_cdnDigestFailures;
}

bool PiecePicker::IsCdnGivenUp(int cdn) {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_cdnGivenUp.count(cdn) != 0;
}

// ---------------------------------------------------------------- availability buckets

void PiecePicker::MoveBucket(int32_t piece, int32_t oldCount, int32_t newCount) {
    auto old = m_mapCount2EmptyPieces.find(oldCount);
    if (old == m_mapCount2EmptyPieces.end() || old->second.erase(piece) == 0) return;
    if (old->second.empty()) m_mapCount2EmptyPieces.erase(old);
    m_mapCount2EmptyPieces[newCount].insert(piece);
}

void PiecePicker::_AddPieceDistCount(int32_t piece) {
    PieceInfo& info = m_pieces[static_cast<size_t>(piece)];
    if (info.nDistCount < 0) Vuq_Assert("nDistCount >= 0", __FILE__, __LINE__);
    const int32_t old = info.nDistCount++;
    if (info.nDownloadStatus == EMPTY) MoveBucket(piece, old, info.nDistCount);
}

void PiecePicker::_SubPieceDistCount(int32_t piece) {
    PieceInfo& info = m_pieces[static_cast<size_t>(piece)];
    if (info.nDistCount < 1) {
        // The count would go negative: keep it at 0.
        Vuq_Assert("nDistCount >= 1", __FILE__, __LINE__);
        return;
    }
    const int32_t old = info.nDistCount--;
    if (info.nDownloadStatus == EMPTY) MoveBucket(piece, old, info.nDistCount);
}

void PiecePicker::_RemovePieceDistCount(int32_t piece) {
    const int32_t count = m_pieces[static_cast<size_t>(piece)].nDistCount;
    auto bucket = m_mapCount2EmptyPieces.find(count);
    if (bucket == m_mapCount2EmptyPieces.end() || bucket->second.erase(piece) == 0) {
        VUQ_LOG(VUQ_LOG_ERROR,
                "PiecePicker::_RemovePieceDistCount(%d) - The piece already was removed from DistributionList", piece);
        Vuq_Assert("FALSE", __FILE__, __LINE__);
        return;
    }
    if (bucket->second.empty()) m_mapCount2EmptyPieces.erase(bucket);
}

bool PiecePicker::IsEndGame() const {
    if (!m_mapCount2EmptyPieces.empty()) return false;
    for (const auto& entry : m_downloading) {
        if (entry.second->HasUnrequested()) return false;
    }
    for (const auto& entry : m_cdnDownloading) {
        if (entry.second->HasUnrequested()) return false;
    }
    return true;
}

void PiecePicker::SetCandidate(Session session, PeerInfo* peer, bool on) {
    if (peer->candidate == on) return;
    peer->candidate = on;
    if (on) {
        m_candidates.insert(session);
    } else {
        m_candidates.erase(session);
    }
}

void PiecePicker::_SetPieceCompleted(int32_t piece) {
    PieceInfo& info = m_pieces[static_cast<size_t>(piece)];
    if (info.nDownloadStatus == COMPLETED) return;
    info.nDownloadStatus = COMPLETED;
    const uint64_t size = static_cast<uint64_t>(std::max(0, PieceSize(piece)));
    m_missingBytes = m_missingBytes >= size ? m_missingBytes - size : 0;
    m_bitField.SetBit(static_cast<uint32_t>(piece), true);
    if (m_pJob != nullptr) m_pJob->UpdateResumeRecord();
    for (auto& entry : m_peers) {
        if (!entry.second->candidate && !entry.second->bitField.GetBit(static_cast<uint32_t>(piece))) {
            SetCandidate(entry.first, entry.second.get(), true);
        }
    }
    if (m_mode == RANDOM_FIRST_MODE) m_mode = RAREST_FIRST_MODE;
}

// ---------------------------------------------------------------- peer table

void PiecePicker::AddPeer(Session session) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_peers.count(session) != 0) {
        VUQ_LOG(VUQ_LOG_ERROR, "PiecePicker::AddPeer(%p) - The peer already exists", static_cast<void*>(session));
        Vuq_Assert("FALSE", __FILE__, __LINE__);
        return;
    }
    auto peer = std::make_unique<PeerInfo>();
    peer->bitField.Assign(static_cast<uint32_t>(m_pieces.size()), nullptr);
    peer->uploadRate.SetSize(kRateSamples);
    peer->downloadRate.SetSize(kRateSamples);
    peer->timeAdded = Now();
    peer->lastDelivery = peer->timeAdded;
    peer->lastSlice = peer->timeAdded;
    peer->chokingSince = peer->timeAdded;
    peer->requestQueueLength =
        m_pConfig != nullptr ? m_pConfig->GetLeastOutstanding() : TamvexConfig::kDefaultLeastOutstanding;
    m_peers.emplace(session, std::move(peer));
}

void PiecePicker::RemovePeer(Session session) {
    std::lock_guard<std::mutex> guard(m_lock);
    PeerInfo* peer = FindPeer(session);
    if (peer == nullptr) {
        Vuq_Assert("false", __FILE__, __LINE__);
        return;
    }
    const std::set<SliceKey> outstanding = peer->setDownloadingPieceSlices;
    for (const SliceKey& key : outstanding) CancelForPeerLocked(session, peer, key.piece, key.offset, key.length);
    for (size_t i = 0; i < m_pieces.size(); ++i) {
        const auto piece = static_cast<int32_t>(i);
        if (Offers(*peer, piece) && !m_bitField.GetBit(static_cast<uint32_t>(i))) _SubPieceDistCount(piece);
    }
    m_candidates.erase(session);
    m_chokedMe.erase(session);
    m_unchoked.erase(session);
    if (peer->GetQueueLength() != 0) Vuq_Assert("pPeerInfo->GetQueueLength() == 0", __FILE__, __LINE__);
    if (peer->dropped) {
        if (m_droppedPeers.size() >= kDroppedPeersRemembered) m_droppedPeers.erase(m_droppedPeers.begin());
        DroppedPeer gone;
        gone.has.resize(m_pieces.size());
        for (size_t i = 0; i < m_pieces.size(); ++i) gone.has[i] = peer->bitField.GetBit(static_cast<uint32_t>(i));
        gone.damaged = peer->damaged;
        m_droppedPeers.push_back(std::move(gone));
    }
    m_peers.erase(session);
    // A departed sender still counts as a sender (null): a piece it helped
    // to damage is not laid at the door of the one peer left.
    for (auto& [p, senders] : m_peerSources) {
        if (senders.erase(session) != 0) senders.insert(nullptr);
    }
    for (auto& [p, owner] : m_singleSource) {
        if (owner == session) owner = nullptr;
    }
    m_peersToDrop.erase(std::remove(m_peersToDrop.begin(), m_peersToDrop.end(), session), m_peersToDrop.end());
}

void PiecePicker::SetPeerHasPiece(Session session, int32_t piece) {
    std::lock_guard<std::mutex> guard(m_lock);
    PeerInfo* peer = FindPeer(session);
    if (peer == nullptr) {
        VUQ_LOG(VUQ_LOG_ERROR, "PiecePicker::SetPeerHasPiece(%p) - No such PeerSession exists",
                static_cast<void*>(session));
        Vuq_Assert("FALSE", __FILE__, __LINE__);
        return;
    }
    if (!IsValidPiece(piece)) return;
    const auto bit = static_cast<uint32_t>(piece);
    const bool offered = Offers(*peer, piece);
    peer->bitField.SetBit(bit, true);
    if (!m_bitField.GetBit(bit) && !offered && Offers(*peer, piece)) _AddPieceDistCount(piece);
}

void PiecePicker::SetPeerBitField(Session session, const BitField& bitField) {
    std::lock_guard<std::mutex> guard(m_lock);
    PeerInfo* peer = FindPeer(session);
    if (peer == nullptr) return;
    SetCandidate(session, peer, false);
    const auto count = static_cast<uint32_t>(m_pieces.size());
    for (uint32_t i = 0; i < count; ++i) {
        const bool now = bitField.GetBit(i);
        if (m_bitField.GetBit(i)) {
            if (!now) SetCandidate(session, peer, true);
            continue;
        }
        // A piece it sent damaged, or any piece of a dropped peer, is not
        // counted however often it is announced.
        const auto piece = static_cast<int32_t>(i);
        const bool before = Offers(*peer, piece);
        const bool after = now && !peer->dropped && peer->damaged.count(piece) == 0;
        if (!before && after) {
            _AddPieceDistCount(piece);
        } else if (before && !after) {
            _SubPieceDistCount(piece);
        }
    }
    // Copied bit by bit: bits past the piece count are not pieces.
    peer->bitField.Assign(count, nullptr);
    for (uint32_t i = 0; i < count; ++i) {
        if (bitField.GetBit(i)) peer->bitField.SetBit(i, true);
    }
}

void PiecePicker::SetPeerChokedMe(Session session, bool chokedMe) {
    std::lock_guard<std::mutex> guard(m_lock);
    PeerInfo* peer = FindPeer(session);
    if (peer == nullptr) {
        VUQ_LOG(VUQ_LOG_ERROR, "PiecePicker::SetPeerChokedMe(%p) - No such PeerSession exists",
                static_cast<void*>(session));
        Vuq_Assert("FALSE", __FILE__, __LINE__);
        return;
    }
    if (!peer->chokedMe && chokedMe) m_chokedMe.insert(session);
    // A peer that serves us again is no longer first in line to be dropped.
    if (!chokedMe) m_chokedMe.erase(session);
    peer->chokedMe = chokedMe;
}

void PiecePicker::SupportContentToPeer(Session session, int32_t length) {
    std::lock_guard<std::mutex> guard(m_lock);
    PeerInfo* peer = FindPeer(session);
    if (peer == nullptr) {
        VUQ_LOG(VUQ_LOG_ERROR, "PiecePicker::SupportContentToPeer(%p) - No such PeerSession exists",
                static_cast<void*>(session));
        Vuq_Assert("FALSE", __FILE__, __LINE__);
        return;
    }
    peer->bytesSent += length;
}

bool PiecePicker::GetPeerInfo(Session session, int32_t* requestQueueLength, size_t* outstanding, bool* candidate,
                              int32_t* downloadRate, int32_t* uploadRate) {
    std::lock_guard<std::mutex> guard(m_lock);
    PeerInfo* peer = FindPeer(session);
    if (peer == nullptr) return false;
    if (requestQueueLength != nullptr) *requestQueueLength = peer->requestQueueLength;
    if (outstanding != nullptr) *outstanding = peer->GetQueueLength();
    if (candidate != nullptr) *candidate = peer->candidate;
    if (downloadRate != nullptr) *downloadRate = peer->downloadRate.GetAverage();
    if (uploadRate != nullptr) *uploadRate = peer->uploadRate.GetAverage();
    return true;
}

// ---------------------------------------------------------------- slices for peers

void PiecePicker::StartPiece(int32_t piece, bool forCdn) {
    if (forCdn) ForgetPieceSources(piece);
    auto tracker = std::make_unique<PieceSliceTracker>();
    tracker->Reset(PieceSize(piece));
    tracker->SetCdn(forCdn);
    m_downloading[piece] = std::move(tracker);
    m_pieces[static_cast<size_t>(piece)].nDownloadStatus = DOWNLOADING;
    _RemovePieceDistCount(piece);
}

bool PiecePicker::FinishSliceForPeer(PeerInfo* peer, int32_t piece, int32_t offset, int32_t length,
                                     int32_t* outPiece, int32_t* outOffset, int32_t* outLength) {
    peer->setDownloadingPieceSlices.insert(SliceKey{piece, offset, length});
    if (m_mode != END_GAME_MODE && IsEndGame()) m_mode = END_GAME_MODE;
    if (length == 0) Vuq_Assert("*pnSize != 0", __FILE__, __LINE__);
    *outPiece = piece;
    *outOffset = offset;
    *outLength = length;
    return true;
}

bool PiecePicker::RequirePieceSliceForPeer(Session session, int32_t maxLength, int32_t* piece, int32_t* offset,
                                           int32_t* length) {
    std::lock_guard<std::mutex> guard(m_lock);
    PeerInfo* peer = FindPeer(session);
    if (peer == nullptr) return false;
    if (peer->dropped) {
        *piece = -1;
        *offset = 0;
        *length = 0;
        return false;
    }
    if (peer->GetQueueLength() >= static_cast<size_t>(std::max(0, peer->requestQueueLength))) return false;

    // A piece fetched again after a failed digest goes to one peer alone.
    auto heldByOther = [&](int32_t p) {
        auto it = m_singleSource.find(p);
        return it != m_singleSource.end() && it->second != nullptr && it->second != session;
    };
    auto claim = [&](int32_t p) {
        auto it = m_singleSource.find(p);
        if (it != m_singleSource.end() && it->second == nullptr) it->second = session;
    };
    int32_t o = 0;
    int32_t n = 0;
    if (maxLength > 0 && !m_downloading.empty()) {
        if (m_mode != END_GAME_MODE) {
            for (auto& [p, tracker] : m_downloading) {
                if (!Offers(*peer, p) || tracker->IsCdn() || !tracker->HasUnrequested() || heldByOther(p)) {
                    continue;
                }
                if (tracker->RequireSlice(maxLength, &o, &n)) {
                    claim(p);
                    return FinishSliceForPeer(peer, p, o, n, piece, offset, length);
                }
            }
        } else {
            for (auto& [p, tracker] : m_downloading) {
                if (!Offers(*peer, p) || tracker->IsCdn() || tracker->IsComplete() || heldByOther(p)) {
                    continue;
                }
                std::set<PieceSliceTracker::Slice> excluded;
                for (auto it = peer->setDownloadingPieceSlices.lower_bound(SliceKey{p, INT32_MIN, INT32_MIN});
                     it != peer->setDownloadingPieceSlices.end() && it->piece == p; ++it) {
                    excluded.emplace(it->offset, it->length);
                }
                if (tracker->RequireSliceExcluding(maxLength, &o, &n, excluded)) {
                    claim(p);
                    return FinishSliceForPeer(peer, p, o, n, piece, offset, length);
                }
            }
        }
    }

    if (maxLength > 0 && !m_mapCount2EmptyPieces.empty()) {
        int32_t start = -1;
        const auto count = static_cast<int32_t>(m_pieces.size());
        if (m_mode == RANDOM_FIRST_MODE) {
            const auto r = static_cast<int32_t>(Random() % static_cast<uint32_t>(count));
            for (int32_t i = 0; i < count; ++i) {
                const int32_t p = (r + i) % count;
                if (m_pieces[static_cast<size_t>(p)].nDownloadStatus == EMPTY && Offers(*peer, p)) {
                    start = p;
                    break;
                }
            }
        } else if (m_mode == RAREST_FIRST_MODE) {
            for (const auto& [distCount, bucket] : m_mapCount2EmptyPieces) {
                if (bucket.empty()) {
                    Vuq_Assert("! it->second.empty()", __FILE__, __LINE__);
                    continue;
                }
                const int32_t p = *bucket.begin();
                if (m_pieces[static_cast<size_t>(p)].nDownloadStatus != EMPTY) {
                    Vuq_Assert("pPieceInfo->nDownloadStatus == EMPTY", __FILE__, __LINE__);
                }
                if (Offers(*peer, p)) {
                    start = p;
                    break;
                }
            }
        } else {
            VUQ_LOG(VUQ_LOG_ERROR,
                    "PiecePicker::RequirePieceSliceForPeer() - END_GAME_MODE에서 m_mapCount2EmptyPieces는 empty 이어야 함");
            Vuq_Assert("FALSE", __FILE__, __LINE__);
        }
        if (start >= 0) {
            StartPiece(start, false);
            claim(start);
            if (m_downloading[start]->RequireSlice(maxLength, &o, &n)) {
                return FinishSliceForPeer(peer, start, o, n, piece, offset, length);
            }
        }
    }

    *piece = -1;
    *offset = 0;
    *length = 0;
    return false;
}

void PiecePicker::CancelForPeerLocked(Session /*session*/, PeerInfo* peer, int32_t piece, int32_t offset,
                                      int32_t length) {
    auto key = peer->setDownloadingPieceSlices.find(SliceKey{piece, offset, length});
    // Only a slice outstanding at this peer is its to give back: another
    // peer may be fetching the same slice.
    if (key == peer->setDownloadingPieceSlices.end()) return;
    if (m_mode == END_GAME_MODE && IsValidPiece(piece)) {
        const int32_t status = m_pieces[static_cast<size_t>(piece)].nDownloadStatus;
        if (status != DOWNLOADING && status != COMPLETED) {
            Vuq_Assert("nDownloadStatus == DOWNLOADING || nDownloadStatus == COMPLETED", __FILE__, __LINE__);
        }
    }
    peer->setDownloadingPieceSlices.erase(key);
    // In the end game another peer may still fetch the same slice: it stays
    // requested, or that peer would be asked for it a second time.
    const SliceKey slice{piece, offset, length};
    for (const auto& [other, info] : m_peers) {
        if (info.get() != peer && info->setDownloadingPieceSlices.count(slice) != 0) return;
    }
    auto tracker = m_downloading.find(piece);
    if (tracker != m_downloading.end()) tracker->second->ReleaseSlice(offset, length);
}

void PiecePicker::CancelPieceSliceForPeer(Session session, int32_t piece, int32_t offset, int32_t length) {
    std::lock_guard<std::mutex> guard(m_lock);
    PeerInfo* peer = FindPeer(session);
    if (peer == nullptr) return;
    if (m_mode == END_GAME_MODE && peer->setDownloadingPieceSlices.empty()) {
        Vuq_Assert("!pPeerInfo->setDownloadingPieceSlices.empty()", __FILE__, __LINE__);
    }
    CancelForPeerLocked(session, peer, piece, offset, length);
}

void PiecePicker::MoveToCdnOnly(int32_t piece) {
    auto tracker = std::make_unique<PieceSliceTracker>();
    tracker->Reset(PieceSize(piece));
    tracker->SetCdn(true);
    m_cdnDownloading[piece] = std::move(tracker);
    m_pieces[static_cast<size_t>(piece)].nDownloadStatus = CDN_DOWNLOADING;
}

void PiecePicker::NoteCdnResult(const std::set<int>& cdns, bool passed) {
    for (int cdn : cdns) {
        if (cdn < 0) continue;
        if (passed) {
            m_cdnFailuresInRow[cdn] = 0;
        } else if (++m_cdnFailuresInRow[cdn] >= kCdnDigestFailureLimit) {
            if (m_cdnGivenUp.insert(cdn).second) {
                VUQ_LOG(VUQ_LOG_ERROR, "PiecePicker - CDN %d gave %d damaged pieces in a row: not asked again", cdn,
                        m_cdnFailuresInRow[cdn]);
            }
        }
    }
}

void PiecePicker::CompletePieceChecked(int32_t piece, const std::set<int>& cdns, const std::set<Session>& peers) {
    if (m_pContentFile != nullptr && !m_pContentFile->FlushPiece(piece)) Vuq_Assert("bRet", __FILE__, __LINE__);
    // Every source is checked, the CDN included: a damaged piece is never
    // counted as present.
    if (m_pContentFile != nullptr && m_pContentFile->VerifyPiece(piece)) {
        m_pContentFile->StartPieceWriteBack(piece);
        NoteCdnResult(cdns, true);
        m_singleSource.erase(piece);
        _SetPieceCompleted(piece);
        return;
    }
    if (!cdns.empty()) {
        ++m_cdnDigestFailures;
        NoteCdnResult(cdns, false);
    }
    // Only a piece that one peer sent whole is held against that peer.
    if (cdns.empty() && peers.size() == 1 && *peers.begin() != nullptr) NotePeerFailure(*peers.begin(), piece);
    if (!m_cdnUsable) {
        // No CDN can fetch it: the peers must, one of them alone.
        VUQ_LOG(VUQ_LOG_WARN, "PiecePicker - piece %d failed its digest: fetched again from one peer (no usable CDN)",
                piece);
        ReturnToPeers(piece);
        return;
    }
    m_singleSource.erase(piece);
    VUQ_LOG(VUQ_LOG_WARN, "PiecePicker - piece %d failed its digest%s: fetched again from the CDN", piece,
            cdns.empty() ? "" : " after a CDN download");
    MoveToCdnOnly(piece);
}

void PiecePicker::ReturnToPeers(int32_t piece) {
    PieceInfo& info = m_pieces[static_cast<size_t>(piece)];
    info.nDownloadStatus = EMPTY;
    info.nDistCount = CountPeersHolding(piece);
    m_mapCount2EmptyPieces[info.nDistCount].insert(piece);
    m_peerSources.erase(piece);
    m_singleSource[piece] = nullptr;
    // A missing piece to start again: the end game is over.
    if (m_mode == END_GAME_MODE) m_mode = RAREST_FIRST_MODE;
}

void PiecePicker::ForgetPieceSources(int32_t piece) {
    m_peerSources.erase(piece);
    m_singleSource.erase(piece);
}

void PiecePicker::NotePeerFailure(Session session, int32_t piece) {
    PeerInfo* peer = FindPeer(session);
    if (peer == nullptr || peer->dropped || !IsValidPiece(piece)) return;
    const bool offered = Offers(*peer, piece);
    // Each damaged piece counts once, however often it comes.
    if (!peer->damaged.insert(piece).second) return;
    // It no longer counts as a holder of the piece: the piece is not asked
    // of it again, and without another holder it is seen as undeliverable.
    if (offered && !m_bitField.GetBit(static_cast<uint32_t>(piece))) _SubPieceDistCount(piece);
    const int failures = static_cast<int>(peer->damaged.size());
    if (failures < kPeerDigestFailureLimit) {
        VUQ_LOG(VUQ_LOG_WARN, "PiecePicker - peer %p sent piece %d damaged: not asked for it again",
                static_cast<void*>(session), piece);
        return;
    }
    const int onlyHere = CountPiecesOnlyFrom(*peer);
    if (onlyHere > 0) {
        VUQ_LOG(VUQ_LOG_WARN,
                "PiecePicker - peer %p sent %d pieces that failed their digest: kept while it alone has %d missing "
                "pieces",
                static_cast<void*>(session), failures, onlyHere);
        return;
    }
    VUQ_LOG(VUQ_LOG_ERROR, "PiecePicker - peer %p sent %d pieces that failed their digest: dropped",
            static_cast<void*>(session), failures);
    DropPeerLocked(session, peer);
}

int PiecePicker::CountPiecesOnlyFrom(const PeerInfo& peer) const {
    if (m_cdnUsable) return 0;
    int count = 0;
    for (size_t i = 0; i < m_pieces.size(); ++i) {
        const auto p = static_cast<int32_t>(i);
        // nDistCount counts the peers that offer the piece, this one too.
        if (Offers(peer, p) && !m_bitField.GetBit(static_cast<uint32_t>(i)) && m_pieces[i].nDistCount <= 1) ++count;
    }
    return count;
}

void PiecePicker::DropPeerLocked(Session session, PeerInfo* peer) {
    for (size_t i = 0; i < m_pieces.size(); ++i) {
        const auto p = static_cast<int32_t>(i);
        if (Offers(*peer, p) && !m_bitField.GetBit(static_cast<uint32_t>(i))) _SubPieceDistCount(p);
    }
    peer->dropped = true;
    m_peersToDrop.push_back(session);
    // What it still owes goes to the others at once.
    const std::set<SliceKey> outstanding = peer->setDownloadingPieceSlices;
    for (const SliceKey& key : outstanding) CancelForPeerLocked(session, peer, key.piece, key.offset, key.length);
    for (auto& [p, owner] : m_singleSource) {
        if (owner == session) owner = nullptr;
    }
}

void PiecePicker::SetCdnUsable(bool usable) {
    std::lock_guard<std::mutex> guard(m_lock);
    const bool given = m_cdnUsable && !usable;
    m_cdnUsable = usable;
    if (usable || m_pMetaInfo == nullptr) return;
    // What the CDN held is asked of the peers only now: their quiet so far
    // was the job's, not theirs.
    if (given) {
        const int64_t now = Now();
        for (auto& entry : m_peers) entry.second->lastDelivery = entry.second->lastSlice = now;
    }
    // Pieces waiting for the CDN, and pieces the CDN took, go to the peers
    // once no CDN request of theirs is outstanding.
    for (auto it = m_cdnDownloading.begin(); it != m_cdnDownloading.end();) {
        const int32_t p = it->first;
        if (m_cdnSlices.count(p) != 0) {
            ++it;
            continue;
        }
        it = m_cdnDownloading.erase(it);
        m_cdnSources.erase(p);
        VUQ_LOG(VUQ_LOG_WARN, "PiecePicker - piece %d waited for a CDN that cannot deliver: fetched again from one peer",
                p);
        ReturnToPeers(p);
    }
    for (auto& [p, tracker] : m_downloading) {
        if (!tracker->IsCdn() || m_cdnSlices.count(p) != 0) continue;
        tracker->Reset(PieceSize(p));
        m_cdnSources.erase(p);
    }
}

void PiecePicker::TakePeersToDrop(SessionList* list) {
    std::lock_guard<std::mutex> guard(m_lock);
    // Peers kept past the limit while they alone had needed pieces go once
    // they have none left (delivered, or another source came).
    for (auto& [session, peer] : m_peers) {
        if (peer->dropped || static_cast<int>(peer->damaged.size()) < kPeerDigestFailureLimit) continue;
        if (CountPiecesOnlyFrom(*peer) > 0) continue;
        VUQ_LOG(VUQ_LOG_ERROR, "PiecePicker - peer %p sent %zu pieces that failed their digest: dropped",
                static_cast<void*>(session), peer->damaged.size());
        DropPeerLocked(session, peer.get());
    }
    list->clear();
    list->swap(m_peersToDrop);
}

int32_t PiecePicker::FindPieceNoPeerHolds() {
    std::lock_guard<std::mutex> guard(m_lock);
    for (size_t i = 0; i < m_pieces.size(); ++i) {
        if (m_bitField.GetBit(static_cast<uint32_t>(i))) continue;
        if (m_pieces[i].nDistCount <= 0) return static_cast<int32_t>(i);
    }
    return -1;
}

bool PiecePicker::IsSilent(const PeerInfo& peer, int64_t now) const {
    return now - peer.lastDelivery >= m_silenceLimit ||
           now - peer.lastSlice >= int64_t{m_silenceLimit} * kSliceWaitFactor;
}

void PiecePicker::SetSilenceLimit(int seconds) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_silenceLimit = std::max(seconds, 1);
}

void PiecePicker::NotePeerLink(Session session, bool chokesUs, bool bytesArrived) {
    std::lock_guard<std::mutex> guard(m_lock);
    PeerInfo* peer = FindPeer(session);
    if (peer == nullptr) return;
    const int64_t now = Now();
    if (chokesUs && !peer->chokesUs) peer->chokingSince = now;
    peer->chokesUs = chokesUs;
    // Its silence starts over unless it has us unchoked, owes us a slice
    // and sent nothing: a holder that chokes us, or whose limiter saves up
    // for our slice while it says so, is not stopped.
    const bool owes = !chokesUs && !peer->setDownloadingPieceSlices.empty();
    if (!owes || bytesArrived) peer->lastDelivery = now;
    if (!owes) peer->lastSlice = now;
}

int64_t PiecePicker::ChokedWaitSeconds(int* holders) {
    std::lock_guard<std::mutex> guard(m_lock);
    const int64_t now = Now();
    int count = 0;
    int64_t shortest = -1;
    for (const auto& entry : m_peers) {
        const PeerInfo& peer = *entry.second;
        if (peer.dropped || IsSilent(peer, now)) continue;
        bool holds = false;
        for (size_t i = 0; i < m_pieces.size() && !holds; ++i) {
            holds = !m_bitField.GetBit(static_cast<uint32_t>(i)) && Offers(peer, static_cast<int32_t>(i));
        }
        if (!holds) continue;
        if (!peer.chokesUs) return -1;  // a piece can come now
        ++count;
        const int64_t waited = now - peer.chokingSince;
        if (shortest < 0 || waited < shortest) shortest = waited;
    }
    if (holders != nullptr) *holders = count;
    return shortest;
}

void PiecePicker::RestartSilence() {
    std::lock_guard<std::mutex> guard(m_lock);
    const int64_t now = Now();
    for (auto& entry : m_peers) entry.second->lastDelivery = entry.second->lastSlice = now;
}

int32_t PiecePicker::FindPieceNoPeerCanDeliver(int* holders) {
    std::lock_guard<std::mutex> guard(m_lock);
    // A piece's holders (nDistCount) may all be silent: only the others
    // can deliver.
    const int64_t now = Now();
    std::vector<const PeerInfo*> heard;
    bool anySilent = false;
    for (const auto& entry : m_peers) {
        if (entry.second->dropped) continue;
        if (IsSilent(*entry.second, now)) anySilent = true;
        else heard.push_back(entry.second.get());
    }
    int32_t first = -1;
    for (size_t i = 0; i < m_pieces.size(); ++i) {
        if (m_bitField.GetBit(static_cast<uint32_t>(i))) continue;
        if (m_pieces[i].nDistCount > 0) {
            if (!anySilent) return -1;
            for (const PeerInfo* peer : heard) {
                if (Offers(*peer, static_cast<int32_t>(i))) return -1;
            }
        }
        if (first < 0) first = static_cast<int32_t>(i);
    }
    if (first >= 0 && holders != nullptr) {
        *holders = 0;
        for (const auto& entry : m_peers) {
            if (entry.second->bitField.GetBit(static_cast<uint32_t>(first))) ++*holders;
        }
    }
    return first;
}

PiecePicker::PieceHolders PiecePicker::DescribeHolders(int32_t piece) {
    std::lock_guard<std::mutex> guard(m_lock);
    PieceHolders holders;
    if (!IsValidPiece(piece)) return holders;
    const auto bit = static_cast<uint32_t>(piece);
    auto count = [&](bool has, const std::set<int32_t>& damaged, bool dropped) {
        if (!has) return;
        const bool sentDamaged = damaged.count(piece) != 0;
        if (dropped) {
            ++(sentDamaged ? holders.droppedSentItDamaged : holders.droppedHadIt);
            return;
        }
        ++holders.connected;
        if (sentDamaged) ++holders.sentItDamaged;
    };
    const int64_t now = Now();
    for (const auto& [session, peer] : m_peers) {
        count(peer->bitField.GetBit(bit), peer->damaged, peer->dropped);
        if (Offers(*peer, piece) && IsSilent(*peer, now)) ++holders.silent;
    }
    for (const DroppedPeer& peer : m_droppedPeers) count(bit < peer.has.size() && peer.has[bit], peer.damaged, true);
    return holders;
}

std::set<int32_t> PiecePicker::GetDamagedPieces(Session session) {
    std::lock_guard<std::mutex> guard(m_lock);
    const PeerInfo* peer = FindPeer(session);
    return peer != nullptr ? peer->damaged : std::set<int32_t>{};
}

bool PiecePicker::ReceivePieceSliceFromPeer(Session session, int32_t piece, int32_t offset, int32_t length,
                                            const void* data, SessionList* cancelList, uint64_t chain,
                                            const Vuq_SHA1::Context* after) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (cancelList != nullptr) cancelList->clear();
    PeerInfo* peer = FindPeer(session);
    if (peer == nullptr || peer->dropped) return false;
    const SliceKey key{piece, offset, length};
    auto outstanding = peer->setDownloadingPieceSlices.find(key);
    // Only what was asked of this peer, and only inside its piece, reaches
    // the file: anything else could overwrite bytes another source gave.
    if (outstanding == peer->setDownloadingPieceSlices.end()) {
        // Also the late answer to a request cancelled in the end game.
        VUQ_LOG(VUQ_LOG_INFO, "PiecePicker::ReceivePieceSliceFromPeer(%p) - slice (%d, %d, %d) refused: not requested",
                static_cast<void*>(session), piece, offset, length);
        return false;
    }
    if (!IsInsidePiece(piece, offset, length) || data == nullptr) {
        VUQ_LOG(VUQ_LOG_WARN, "PiecePicker::ReceivePieceSliceFromPeer(%p) - slice (%d, %d, %d) refused: outside its piece",
                static_cast<void*>(session), piece, offset, length);
        return false;
    }
    if (m_mode == END_GAME_MODE) {
        const int32_t status = m_pieces[static_cast<size_t>(piece)].nDownloadStatus;
        if (status != DOWNLOADING && status != COMPLETED) {
            Vuq_Assert("nDownloadStatus == DOWNLOADING || nDownloadStatus == COMPLETED", __FILE__, __LINE__);
        }
    }
    peer->setDownloadingPieceSlices.erase(outstanding);
    peer->bytesReceived += length;
    peer->lastDelivery = peer->lastSlice = Now();

    auto entry = m_downloading.find(piece);
    if (entry == m_downloading.end()) return true;  // the piece is done: the bytes are not needed
    PieceSliceTracker& tracker = *entry->second;
    // A slice another source delivered first (the end game asks twice) is
    // not written again: late bytes, damaged or not, never replace bytes the
    // piece already counts, and the piece's senders stay the ones it holds.
    if (tracker.IsRequested(offset, length)) {
        if (m_pContentFile == nullptr ||
            !(after != nullptr ? m_pContentFile->WritePieceChained(piece, offset, length, data, chain, after)
                               : m_pContentFile->WritePiece(piece, offset, length, data))) {
            Vuq_Assert("bRet", __FILE__, __LINE__);
        }
        tracker.CompleteSlice(offset, length);
        m_peerSources[piece].insert(session);
    }
    if (tracker.IsComplete()) {
        m_downloading.erase(entry);
        std::set<int> cdns;
        auto sources = m_cdnSources.find(piece);
        if (sources != m_cdnSources.end()) {
            cdns = std::move(sources->second);
            m_cdnSources.erase(sources);
        }
        std::set<Session> peers;
        auto senders = m_peerSources.find(piece);
        if (senders != m_peerSources.end()) {
            peers = std::move(senders->second);
            m_peerSources.erase(senders);
        }
        m_cdnSlices.erase(piece);
        CompletePieceChecked(piece, cdns, peers);
    }
    if (m_mode == END_GAME_MODE) {
        for (auto& [other, info] : m_peers) {
            if (other == session) continue;
            if (info->setDownloadingPieceSlices.erase(key) != 0 && cancelList != nullptr) cancelList->push_back(other);
        }
    }
    return true;
}

// ---------------------------------------------------------------- slices for the CDN

void PiecePicker::RecordCdnSlice(int32_t piece, int32_t offset, int32_t length) {
    if (length == 0) Vuq_Assert("*pnSize != 0", __FILE__, __LINE__);
    m_cdnSlices[piece].emplace(offset, length);
}

bool PiecePicker::RequirePieceSliceForCdn(int32_t maxLength, int32_t* piece, int32_t* offset, int32_t* length,
                                          int cdn) {
    std::lock_guard<std::mutex> guard(m_lock);
    int32_t o = 0;
    int32_t n = 0;
    const bool allowed = maxLength > 0 && (cdn < 0 || m_cdnGivenUp.count(cdn) == 0);

    if (allowed && !m_cdnDownloading.empty()) {
        auto& [p, tracker] = *m_cdnDownloading.begin();
        tracker->SetCdn(true);
        if (tracker->RequireSlice(maxLength, &o, &n)) {
            RecordCdnSlice(p, o, n);
            *piece = p;
            *offset = o;
            *length = n;
            return true;
        }
    }

    // A piece the CDN took but asked only in part (its quota was smaller
    // than the piece) is continued by the CDN: peers get nothing of it, so
    // nobody else would finish it.
    if (allowed) {
        for (auto& [p, tracker] : m_downloading) {
            if (!tracker->IsCdn() || !tracker->HasUnrequested()) continue;
            if (!tracker->RequireSlice(maxLength, &o, &n)) continue;
            RecordCdnSlice(p, o, n);
            if (m_mode != END_GAME_MODE && IsEndGame()) m_mode = END_GAME_MODE;
            *piece = p;
            *offset = o;
            *length = n;
            return true;
        }
    }

    if (allowed && !m_mapCount2EmptyPieces.empty()) {
        int32_t start = -1;
        if (m_mode == RANDOM_FIRST_MODE) {
            const auto count = static_cast<int32_t>(m_pieces.size());
            const auto r = static_cast<int32_t>(Random() % static_cast<uint32_t>(count));
            for (int32_t i = 0; i < count; ++i) {
                const int32_t p = (r + i) % count;
                if (m_pieces[static_cast<size_t>(p)].nDownloadStatus == EMPTY) {
                    start = p;
                    break;
                }
            }
        } else if (m_mode == RAREST_FIRST_MODE) {
            for (const auto& [distCount, bucket] : m_mapCount2EmptyPieces) {
                if (bucket.empty()) {
                    Vuq_Assert("! it->second.empty()", __FILE__, __LINE__);
                    continue;
                }
                const size_t window = std::min(bucket.size(), static_cast<size_t>(kCdnRandomWindow));
                auto it = bucket.begin();
                std::advance(it, static_cast<long>(Random() % window));
                start = *it;
                break;
            }
        } else {
            VUQ_LOG(VUQ_LOG_ERROR,
                    "PiecePicker::RequirePieceSliceForCdn() - END_GAME_MODE에서 m_mapCount2EmptyPieces는 empty 이어야 함");
            Vuq_Assert("FALSE", __FILE__, __LINE__);
        }
        if (start >= 0) {
            StartPiece(start, true);
            if (!m_downloading[start]->RequireSlice(maxLength, &o, &n)) Vuq_Assert("bRet", __FILE__, __LINE__);
            RecordCdnSlice(start, o, n);
            if (m_mode != END_GAME_MODE && IsEndGame()) m_mode = END_GAME_MODE;
            *piece = start;
            *offset = o;
            *length = n;
            return true;
        }
    }

    if (allowed && !m_downloading.empty()) {
        for (auto& [p, tracker] : m_downloading) {
            if (tracker->IsCdn()) continue;
            if (m_mode != END_GAME_MODE ? !tracker->HasUnrequested() : tracker->IsComplete()) continue;
            // Taken over whole: what peers were handed is forgotten, and
            // their late slices no longer count toward the piece.
            tracker->Reset(PieceSize(p));
            tracker->SetCdn(true);
            m_cdnSources.erase(p);
            ForgetPieceSources(p);
            bool got = false;
            if (m_mode != END_GAME_MODE) {
                got = tracker->RequireSlice(maxLength, &o, &n);
                if (!got) Vuq_Assert("bRet", __FILE__, __LINE__);
            } else {
                got = tracker->RequireSliceExcluding(maxLength, &o, &n, m_cdnSlices[p]);
            }
            if (!got) {
                if (m_mode != END_GAME_MODE) break;
                continue;
            }
            RecordCdnSlice(p, o, n);
            if (m_mode != END_GAME_MODE && IsEndGame()) m_mode = END_GAME_MODE;
            *piece = p;
            *offset = o;
            *length = n;
            return true;
        }
    }

    *piece = -1;
    *offset = 0;
    *length = 0;
    return false;
}

bool PiecePicker::GiveUpCdnSlice(int32_t piece, int32_t offset, int32_t length) {
    auto slices = m_cdnSlices.find(piece);
    if (slices == m_cdnSlices.end()) return false;
    if (slices->second.erase(PieceSliceTracker::Slice(offset, length)) == 0) return false;
    if (slices->second.empty()) m_cdnSlices.erase(slices);
    return true;
}

void PiecePicker::CancelPieceSliceForCdn(int32_t piece, int32_t offset, int32_t length) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_mode == END_GAME_MODE && IsValidPiece(piece) &&
        m_pieces[static_cast<size_t>(piece)].nDownloadStatus == EMPTY) {
        Vuq_Assert("nDownloadStatus != EMPTY", __FILE__, __LINE__);
    }
    // Only a slice the CDN had outstanding is given back.
    if (!GiveUpCdnSlice(piece, offset, length)) return;
    auto entry = m_downloading.find(piece);
    if (entry != m_downloading.end()) {
        entry->second->ReleaseSlice(offset, length);
        entry->second->SetCdn(false);
        return;
    }
    auto cdnOnly = m_cdnDownloading.find(piece);
    if (cdnOnly != m_cdnDownloading.end()) cdnOnly->second->ReleaseSlice(offset, length);
}

PiecePicker::CdnWrite PiecePicker::WriteCdnBytes(int32_t piece, int32_t offset, int32_t length, const void* data,
                                                 uint64_t chain, const Vuq_SHA1::Context* after) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (data == nullptr || !IsInsidePiece(piece, offset, length)) return CDN_NOT_NEEDED;
    if (m_pieces[static_cast<size_t>(piece)].nDownloadStatus == COMPLETED) return CDN_NOT_NEEDED;
    if (m_pContentFile == nullptr || !m_pContentFile->WritePieceChained(piece, offset, length, data, chain, after)) {
        return CDN_WRITE_FAILED;
    }
    return CDN_WRITTEN;
}

bool PiecePicker::ReceivePieceSliceFromCdn(int32_t piece, int32_t offset, int32_t length, const void* /*data*/,
                                           SessionList* cancelList, int cdn) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (cancelList != nullptr) cancelList->clear();
    if (m_mode == END_GAME_MODE && IsValidPiece(piece) &&
        m_pieces[static_cast<size_t>(piece)].nDownloadStatus == EMPTY) {
        Vuq_Assert("nDownloadStatus != EMPTY", __FILE__, __LINE__);
    }
    if (!IsInsidePiece(piece, offset, length) || !GiveUpCdnSlice(piece, offset, length)) {
        VUQ_LOG(VUQ_LOG_INFO, "PiecePicker::ReceivePieceSliceFromCdn() - slice (%d, %d, %d) was not requested", piece,
                offset, length);
        return false;
    }

    TrackerMap* table = &m_cdnDownloading;
    auto entry = m_cdnDownloading.find(piece);
    if (entry == m_cdnDownloading.end()) {
        table = &m_downloading;
        entry = m_downloading.find(piece);
        if (entry == m_downloading.end()) return true;
    }
    PieceSliceTracker& tracker = *entry->second;
    if (tracker.CompleteSlice(offset, length)) m_cdnSources[piece].insert(cdn);
    if (tracker.IsComplete()) {
        table->erase(entry);
        std::set<int> cdns;
        auto sources = m_cdnSources.find(piece);
        if (sources != m_cdnSources.end()) {
            cdns = std::move(sources->second);
            m_cdnSources.erase(sources);
        }
        std::set<Session> peers;
        auto senders = m_peerSources.find(piece);
        if (senders != m_peerSources.end()) {
            peers = std::move(senders->second);
            m_peerSources.erase(senders);
        }
        m_cdnSlices.erase(piece);
        CompletePieceChecked(piece, cdns, peers);
    }
    if (table == &m_downloading && m_mode == END_GAME_MODE) {
        const SliceKey key{piece, offset, length};
        for (auto& [session, info] : m_peers) {
            // Dropped from the peer's queue too: once cancelled it will
            // not be delivered, and would hold a queue place for good.
            if (info->setDownloadingPieceSlices.erase(key) != 0 && cancelList != nullptr) {
                cancelList->push_back(session);
            }
        }
    }
    return true;
}

void PiecePicker::ResetCdnPieces() {
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto& [p, tracker] : m_downloading) {
        if (!tracker->IsCdn()) continue;
        tracker->Reset(PieceSize(p));
        m_cdnSlices.erase(p);
        m_cdnSources.erase(p);
    }
}

}  // namespace tamvex
