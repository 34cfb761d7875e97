// PiecePicker: decides, for one download job, which piece and which byte
// range of it (a slice) each source fetches next, and which peers the job
// uploads to.
//
// Download side: every peer session and CDN session of the job asks it for
// a slice when it can send a request, tells it when a slice arrives or is
// given up, and tells it which pieces each peer holds. Peers are served
// pieces in progress first, then the rarest piece (the lowest-numbered piece
// of the lowest availability bucket), with a random first piece and an end
// game in which requested slices are handed out a second time. The CDN
// takes the rarest pieces with some randomness, takes over pieces peers are
// slow to finish, and re-fetches every piece whose digest fails.
//
// Every finished piece is checked against its digest whatever its source: a
// piece that fails is fetched again from the CDN, and a CDN whose pieces
// fail repeatedly is given up (IsCdnGivenUp). When the job has no usable CDN
// (none, or all given up or failing: SetCdnUsable), a piece that failed after
// a peer download goes back to the peers instead, to be fetched again whole
// from one peer alone, so that a second failure names its sender. A peer
// that alone sent a piece that failed is not asked for that piece again (it
// no longer counts among the piece's holders) while it still serves its
// other pieces; each such piece counts against it once, and a peer with
// kPeerDigestFailureLimit of them is dropped: it gets no more slices, holds
// no piece for the picker, and the job closes it (TakePeersToDrop). A
// slice from a peer is accepted only when it was requested from that peer
// and lies inside its piece; anything else is refused before a byte is
// written.
//
// Upload side (the choker, PiecePickerChoker.cpp): once a second the job's
// tick turns each peer's byte counts into rates, sizes each peer's request
// queue, and chooses the peers to unchoke: an optimistic peer drawn at
// random plus the best rates, at most the configuration's upload slots.
//
// Threads and locks: every public operation holds the picker's lock for its
// whole run, except RecheckPieces, which takes it once per piece so that a
// long hash check does not stall the sessions. The picker calls out only to
// the content file, the metainfo, its job link (resume record) and the
// random generator, all under its lock; a cancel list is returned for the
// caller to act on after the call. The choker's process-wide values (the
// optimistic peer and its counters, shared by every picker of the process)
// have a lock of their own, taken inside a picker's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "VuqBase/Vuq_SHA1.h"
#include "tamvexcore/BitField.h"
#include "tamvexcore/PieceSliceTracker.h"
#include "tamvexcore/SerialSumAvg.h"
#include "tamvexcore/TamvexSettings.h"

class PeerSessionHandler;
class TamvexMetaFile;
class TamvexConfig;

namespace tamvex {

class ITamvexContentFile;

// What the picker needs of its job.
class IPiecePickerJob {
public:
    // The content file's resume code (0, 10, 11, 20, 21; -1 when none).
    virtual int GetContentCheckResult() const = 0;
    // True while the job is idle or stopping: a start-up scan or a recheck
    // ends early.
    virtual bool IsStopRequested() const = 0;
    // A piece's bit was set (or cleared by a recheck): rewrite the resume
    // record. Called under the picker's lock.
    virtual void UpdateResumeRecord() = 0;

protected:
    ~IPiecePickerJob() = default;
};

class PiecePicker {
public:
    // Piece states.
    enum PieceStatus : int32_t {
        EMPTY = 0,            // missing, not in progress; in the availability buckets
        DOWNLOADING = 1,      // in progress from peers, the CDN or both
        CDN_DOWNLOADING = 2,  // its digest failed: fetched again from the CDN only
        COMPLETED = 3,        // present and in the bit set
    };
    enum Mode : int32_t {
        RANDOM_FIRST_MODE = 0,  // no piece present yet: new pieces from a random start
        RAREST_FIRST_MODE = 1,
        END_GAME_MODE = 2,      // nothing left to start: requested slices go out twice
    };

    // The CDN draws its random piece among this many lowest piece numbers
    // of the rarest bucket, so its choice stays bounded however large the
    // bucket.
    static constexpr int kCdnRandomWindow = 50;
    // A CDN whose delivered pieces fail their digest this many times in a
    // row is given up: it serves damaged data, and asking it again would
    // only loop.
    static constexpr int kCdnDigestFailureLimit = 3;
    // A peer that alone sent this many distinct pieces failing their digest
    // is dropped: one damaged piece may be a bad spot in its copy, two mean
    // its copy (or the peer) cannot be trusted, and a peer that serves
    // garbage costs a download of every piece it claims. The limit stays,
    // but is applied only once some other source (another peer or a usable
    // CDN) can deliver every missing piece the peer still offers: while it
    // alone has pieces the job needs, dropping it would only turn a partial
    // download into a certain failure, its good pieces are proven by their
    // digests, and each damaged piece still costs one download at most
    // (never asked of it again). It is dropped as soon as it alone holds
    // nothing needed (checked with every damaged piece and once a second).
    static constexpr int kPeerDigestFailureLimit = 2;
    // Peers dropped for damaged pieces remembered after they left, to say
    // why a piece cannot be delivered.
    static constexpr size_t kDroppedPeersRemembered = 64;
    // A peer that has us unchoked and owes us a slice is silent after this
    // many silence limits without a whole slice, whatever else it sends: a
    // limiter saving up for several peers in turn needs a few limits (at 1
    // KiB/s, three peers wait 96 s each), a peer that sends keep-alives
    // alone must not hold the download for ever.
    static constexpr int kSliceWaitFactor = 4;
    // Samples of the rate averages (one a second).
    static constexpr int kRateSamples = 10;
    // The optimistic peer is redrawn every this many ticks, the unchoked set
    // re-evaluated every kFullEvaluationTicks.
    static constexpr int kOptimisticTicks = 30;
    static constexpr int kFullEvaluationTicks = 10;

    using Session = PeerSessionHandler*;
    using SessionList = std::vector<Session>;
    using SessionSet = std::set<Session>;

    // (piece, offset, length), ordered piece first.
    struct SliceKey {
        int32_t piece = 0;
        int32_t offset = 0;
        int32_t length = 0;
        bool operator<(const SliceKey& o) const {
            if (piece != o.piece) return piece < o.piece;
            if (offset != o.offset) return offset < o.offset;
            return length < o.length;
        }
        bool operator==(const SliceKey& o) const {
            return piece == o.piece && offset == o.offset && length == o.length;
        }
    };

    // One connected peer as the picker and the choker see it.
    struct PeerInfo {
        std::set<SliceKey> setDownloadingPieceSlices;  // requested from it, not yet delivered
        BitField bitField;                             // what it holds
        SerialSumAvg uploadRate;                       // bytes a second we send it
        SerialSumAvg downloadRate;                     // bytes a second it sends us
        int32_t bytesSent = 0;                         // in the current second
        int32_t bytesReceived = 0;
        bool candidate = false;  // lacks a piece the job holds
        bool chokedMe = true;
        // Pieces it alone sent that failed their digest: not asked of it again.
        std::set<int32_t> damaged;
        // Dropped for damaged pieces: asked for nothing, holds nothing.
        bool dropped = false;
        int64_t timeAdded = 0;   // seconds of the picker's clock
        // The last time it was not silent (see NotePeerLink): when it was
        // added, delivered bytes, kept us choked or was asked for nothing. A
        // peer quiet past the silence limit no longer counts as a source.
        int64_t lastDelivery = 0;
        // The last whole slice it delivered, or the last time it owed us
        // none: bytes that never make a slice (keep-alives alone) keep a
        // peer a source only up to kSliceWaitFactor silence limits.
        int64_t lastSlice = 0;
        // It keeps us choked (as of the last NotePeerLink), since when.
        bool chokesUs = true;
        int64_t chokingSince = 0;
        int32_t requestQueueLength = 0;
        size_t GetQueueLength() const { return setDownloadingPieceSlices.size(); }
    };

    PiecePicker();
    ~PiecePicker();
    PiecePicker(const PiecePicker&) = delete;
    PiecePicker& operator=(const PiecePicker&) = delete;

    // ---- life cycle ----

    // Starts the picker on one metainfo item. The bit set (GetBitField) is
    // kept: the job has sized it to the item's piece count and the resume
    // record may have filled it. Checks pieces already on disk as the
    // content's resume code says, then sets the mode. Links are borrowed.
    void Init(IPiecePickerJob* job, const TamvexMetaFile* metaInfo, const TamvexConfig* config,
              ITamvexContentFile* contentFile);
    // Forgets every piece, peer and slice and the links, and sets the bit
    // set to 0 bits (when Init ran). The choker's unchoked set stays.
    void Reset();
    // Re-verifies every piece that is not in progress, taking the lock per
    // piece: a piece that verifies becomes present, a present piece that no
    // longer verifies becomes missing again. The missing-byte count is
    // recomputed from the bit set first, so nothing is counted twice. Pauses
    // pauseMs after each piece; ends early when the job stops. Returns the
    // share of present pieces in percent.
    double RecheckPieces(int pauseMs);

    // ---- queries ----
    bool IsPieceCompleted(int32_t piece);
    bool IsDownloadCompleted();
    uint64_t GetRemainingBytes();
    // Pieces not yet present.
    uint32_t GetMissingPieceCount();
    // The same, or `whenUnsized` while the bit set has no bits (before the
    // job sized it for an item). For the status, from any thread: it reads
    // the length the picker last gave the bit set, not the set, which the
    // resume record fills outside the lock.
    uint64_t GetRemainingBytesOr(uint64_t whenUnsized);
    bool HasPeer(Session session);
    // The job's bit set of present pieces. The job sizes it (SizeBitField)
    // and binds its resume record to it before Init; after Init only the
    // picker changes it, under its lock.
    BitField& GetBitField() { return m_bitField; }
    // Sets the bit set to `pieces` clear bits.
    void SizeBitField(uint32_t pieces);
    // A copy of the bit set taken under the lock, for sending to a peer
    // while sessions change it.
    void CopyBitField(BitField* out);
    int32_t GetPieceStatus(int32_t piece);
    Mode GetMode();
    // Digest failures of pieces delivered by the CDN since Init.
    int GetCdnDigestFailures();
    // True once CDN `cdn` delivered kCdnDigestFailureLimit failing pieces in
    // a row; the job should stop asking it.
    bool IsCdnGivenUp(int cdn);

    // Whether the job has a CDN that can still deliver. Without one, pieces
    // waiting for the CDN (failed after a peer download) go back to the
    // peers; the job says so once a second. Default: usable.
    void SetCdnUsable(bool usable);
    // The peers to close for damaged pieces since the last call (each once).
    void TakePeersToDrop(SessionList* list);
    // A piece still missing that no connected peer can deliver: none has
    // announced it, except peers that sent it damaged or were dropped. -1
    // when there is none.
    int32_t FindPieceNoPeerHolds();
    // When no missing piece at all can come from a connected peer (the
    // download can make no progress from peers): the lowest missing piece,
    // and in *holders (may be null) how many connected peers announced it
    // all the same (they sent it damaged, were dropped, or are silent). -1
    // while a missing piece can still come from a peer that is not silent,
    // or when nothing is missing.
    int32_t FindPieceNoPeerCanDeliver(int* holders = nullptr);
    // The seconds a peer may stay silent before it no longer counts as a
    // source (at least 1; default settings::kDefaultPeerSilenceSeconds).
    // Silence runs only while the peer has us unchoked with a request of
    // ours outstanding and no byte arrives from it: a peer that keeps us
    // choked is waiting to give us a turn, and one asked for nothing owes
    // nothing.
    void SetSilenceLimit(int seconds);
    // Once a second for each connected peer, from the job's tick: whether
    // it keeps us choked now, and whether any bytes (a keep-alive, part of
    // a slice) arrived from it since the last call.
    void NotePeerLink(Session session, bool chokesUs, bool bytesArrived);
    // While something is missing, none of it can come from a peer that has
    // us unchoked, and what peers can deliver is held only by peers that
    // keep us choked: the shortest time (seconds) those holders have kept
    // us choked, and their number in *holders (may be null). -1 otherwise
    // (a piece can come now, or no peer that is not silent holds any).
    int64_t ChokedWaitSeconds(int* holders = nullptr);
    // Every peer's silence starts again now: while the job asks peers for
    // nothing (peer downloads off, a download limit of 0), their quiet is
    // its own doing.
    void RestartSilence();
    // Who had a piece that cannot be delivered, for the error's words.
    struct PieceHolders {
        int connected = 0;             // connected peers announcing it
        int sentItDamaged = 0;         // of those, peers that sent it damaged
        int silent = 0;                // of the others, peers silent (see SetSilenceLimit)
        int droppedSentItDamaged = 0;  // peers dropped for damaged pieces that had it and sent it damaged
        int droppedHadIt = 0;          // peers dropped for other damaged pieces that had it
    };
    PieceHolders DescribeHolders(int32_t piece);
    // The pieces that peer sent damaged (empty for an unknown peer).
    std::set<int32_t> GetDamagedPieces(Session session);

    // ---- peer table ----
    void AddPeer(Session session);
    void RemovePeer(Session session);
    void SetPeerHasPiece(Session session, int32_t piece);
    void SetPeerBitField(Session session, const BitField& bitField);
    void SetPeerChokedMe(Session session, bool chokedMe);
    // length bytes were sent to the peer this second.
    void SupportContentToPeer(Session session, int32_t length);
    // A copy of the peer's record for status and tests; false when unknown.
    bool GetPeerInfo(Session session, int32_t* requestQueueLength, size_t* outstanding, bool* candidate,
                     int32_t* downloadRate, int32_t* uploadRate);

    // ---- slices ----

    // A slice of at most maxLength bytes for the peer; false (piece -1,
    // offset 0, length 0) when there is none, and false with the outputs
    // untouched when the peer's queue is full.
    bool RequirePieceSliceForPeer(Session session, int32_t maxLength, int32_t* piece, int32_t* offset,
                                  int32_t* length);
    // A slice for a CDN session; CDN sessions ask with the nominal piece
    // length. `cdn` (when known, 0 and up) names the CDN asking: a CDN that
    // was given up gets nothing.
    bool RequirePieceSliceForCdn(int32_t maxLength, int32_t* piece, int32_t* offset, int32_t* length,
                                 int cdn = -1);
    // The peer will not deliver this slice. Only a slice outstanding at that
    // peer is given back.
    void CancelPieceSliceForPeer(Session session, int32_t piece, int32_t offset, int32_t length);
    // A CDN session gave the slice up.
    void CancelPieceSliceForCdn(int32_t piece, int32_t offset, int32_t length);
    // A slice arrived from a peer. True when accepted: it was outstanding at
    // that peer and lies inside its piece (it is written while its piece is
    // in progress, and dropped once the piece is done). False when refused
    // (never asked of this peer, a late answer to a cancelled request, or
    // outside its piece), and then nothing is written. cancelList (may be
    // null) is emptied and filled with the other peers that were asked for
    // the same slice in the end game: the caller sends them a cancel (the
    // picker has already forgotten those requests). `chain` and `after` as
    // for ITamvexContentFile::WritePieceChained: a session that hashed its
    // bytes itself spares the picker's lock the hashing.
    bool ReceivePieceSliceFromPeer(Session session, int32_t piece, int32_t offset, int32_t length,
                                   const void* data, SessionList* cancelList, uint64_t chain = 0,
                                   const Vuq_SHA1::Context* after = nullptr);
    // A slice arrived from a CDN session, which has already written it
    // through the job. `cdn` (when known) names the CDN that delivered it,
    // so repeated digest failures can be laid at its door. A finished piece
    // is checked like any other: one that fails is fetched from the CDN
    // again. False when the slice was not one the CDN had outstanding. In
    // the end game cancelList gets the peers asked for the same slice.
    bool ReceivePieceSliceFromCdn(int32_t piece, int32_t offset, int32_t length, const void* data,
                                  SessionList* cancelList, int cdn = -1);
    // Writes bytes a CDN delivered into a piece that is still missing.
    // Checked and written under the picker's lock, so that a piece another
    // source completes (and verifies) meanwhile is never written over.
    enum CdnWrite { CDN_WRITTEN, CDN_NOT_NEEDED, CDN_WRITE_FAILED };
    // `chain` and `after` as for ITamvexContentFile::WritePieceChained.
    CdnWrite WriteCdnBytes(int32_t piece, int32_t offset, int32_t length, const void* data, uint64_t chain = 0,
                           const Vuq_SHA1::Context* after = nullptr);
    // A CDN session failed: the pieces the CDN had taken are open to peers
    // again (CDN-only pieces stay with the CDN).
    void ResetCdnPieces();

    // ---- choker (upload side) ----

    // Once a second: rates from the byte counts, request queue lengths, then
    // RunChoker. Nothing before Init.
    void UpdatePeerRates();
    void RunChoker();
    // True (and the session is unchoked) when a slot is free, uploads are on
    // and the peer lacks a piece the job holds.
    bool RequestUnchoke(Session session);
    // current: the sessions the job has told to unchoke. False when nothing
    // changes; else the sessions to choke and to unchoke.
    bool GetUnchokeChanges(const SessionSet& current, SessionSet* toChoke, SessionSet* toUnchoke);
    // Up to count sessions the job may drop: those that choked us first,
    // then the slowest that have been connected at least minAgeSeconds.
    void SelectPeersToDrop(int count, SessionList* list, int minAgeSeconds);
    SessionSet GetUnchokedSet();

    // ---- for the tests and the benchmark ----
    // The random generator (default: the process-wide rand()).
    void SetRandom(std::function<uint32_t()> random);
    // The seconds clock of the peers' ages (default: a monotonic clock).
    void SetClock(std::function<int64_t()> clock);
    // The process-wide choker values back to their start.
    static void ResetChokerState();
    static Session GetOptimisticPeer();

private:
    struct PieceInfo {
        int32_t nDistCount = 0;
        int32_t nDownloadStatus = EMPTY;
    };
    using TrackerMap = std::map<int32_t, std::unique_ptr<PieceSliceTracker>>;

    // Inner operations, under the lock.
    void ClearTablesLocked();
    void _AddPieceDistCount(int32_t piece);
    void _SubPieceDistCount(int32_t piece);
    void _RemovePieceDistCount(int32_t piece);
    void MoveBucket(int32_t piece, int32_t oldCount, int32_t newCount);
    void _SetPieceCompleted(int32_t piece);
    bool IsEndGame() const;
    void SetModeFromBits();
    void RebuildPieceTable();
    bool CheckPieceOnDisk(int32_t piece, std::vector<uint8_t>* buffer);
    void ScanOnDisk();
    bool IsValidPiece(int32_t piece) const;
    int32_t PieceSize(int32_t piece) const;
    bool IsInsidePiece(int32_t piece, int32_t offset, int32_t length) const;
    PeerInfo* FindPeer(Session session);
    void StartPiece(int32_t piece, bool forCdn);
    bool FinishSliceForPeer(PeerInfo* peer, int32_t piece, int32_t offset, int32_t length, int32_t* outPiece,
                            int32_t* outOffset, int32_t* outLength);
    void CancelForPeerLocked(Session session, PeerInfo* peer, int32_t piece, int32_t offset, int32_t length);
    void MoveToCdnOnly(int32_t piece);
    void RecordCdnSlice(int32_t piece, int32_t offset, int32_t length);
    void CompletePieceChecked(int32_t piece, const std::set<int>& cdns, const std::set<Session>& peers);
    void ReturnToPeers(int32_t piece);
    void NotePeerFailure(Session session, int32_t piece);
    // Past the damaged-piece limit: the number of missing pieces only this
    // peer can deliver (no other peer offers them and no CDN is usable).
    int CountPiecesOnlyFrom(const PeerInfo& peer) const;
    void DropPeerLocked(Session session, PeerInfo* peer);
    // The peer can deliver the piece: it announced it, did not send it
    // damaged and was not dropped. Such peers make a piece's nDistCount.
    static bool Offers(const PeerInfo& peer, int32_t piece);
    bool IsSilent(const PeerInfo& peer, int64_t now) const;
    void ForgetPieceSources(int32_t piece);
    bool GiveUpCdnSlice(int32_t piece, int32_t offset, int32_t length);
    void NoteCdnResult(const std::set<int>& cdns, bool passed);
    void RecountMissingBytes();
    // Connected peers that can deliver the piece (see Offers).
    int32_t CountPeersHolding(int32_t piece) const;
    uint32_t Random();
    int64_t Now();

    // Choker, under the lock.
    void RunChokerLocked();
    void SelectPeersToUnchoke(int count, SessionList* list);
    Session PickRandomCandidate();
    void SetCandidate(Session session, PeerInfo* peer, bool on);

    std::mutex m_lock;
    // The bit set's length as the picker (or SizeBitField) last set it.
    uint32_t m_sizedBits = 0;
    Mode m_mode = RANDOM_FIRST_MODE;
    std::vector<PieceInfo> m_pieces;
    std::map<int32_t, std::set<int32_t>> m_mapCount2EmptyPieces;
    TrackerMap m_downloading;     // DOWNLOADING pieces
    TrackerMap m_cdnDownloading;  // CDN_DOWNLOADING pieces
    std::map<int32_t, std::set<PieceSliceTracker::Slice>> m_cdnSlices;
    // CDNs that delivered slices of each piece in progress.
    std::map<int32_t, std::set<int>> m_cdnSources;
    std::map<int, int> m_cdnFailuresInRow;
    std::set<int> m_cdnGivenUp;
    int m_cdnDigestFailures = 0;
    bool m_cdnUsable = true;
    // Peers that delivered slices of each piece in progress.
    std::map<int32_t, std::set<Session>> m_peerSources;
    // Pieces fetched again from one peer alone: piece -> that peer (null
    // until a peer takes it).
    std::map<int32_t, Session> m_singleSource;
    SessionList m_peersToDrop;
    // Peers dropped for damaged pieces that have left: what they announced
    // and what they sent damaged (the latest kDroppedPeersRemembered).
    struct DroppedPeer {
        std::vector<bool> has;  // by piece
        std::set<int32_t> damaged;
    };
    std::vector<DroppedPeer> m_droppedPeers;
    std::map<Session, std::unique_ptr<PeerInfo>> m_peers;
    SessionSet m_candidates;
    SessionSet m_chokedMe;
    SessionSet m_unchoked;

    IPiecePickerJob* m_pJob = nullptr;
    const TamvexMetaFile* m_pMetaInfo = nullptr;
    const TamvexConfig* m_pConfig = nullptr;
    ITamvexContentFile* m_pContentFile = nullptr;
    BitField m_bitField;
    uint64_t m_missingBytes = 0;

    std::function<uint32_t()> m_random;
    std::function<int64_t()> m_clock;
    int m_silenceLimit = settings::kDefaultPeerSilenceSeconds;
};

}  // namespace tamvex
