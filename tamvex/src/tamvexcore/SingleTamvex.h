// SingleTamvex: one download job. It fetches its metainfo file over HTTP,
// opens the content beneath the save folder (resuming from the ".bfi"
// record), then downloads the pieces at once from its CDN servers (one
// CdnSession each, driven by the job's CDN worker thread) and from peers
// that the tracker names or that connect to it, while it serves its pieces
// to peers. It decides its state, its error, warning and completion codes,
// and keeps the per-second byte accounting that the status functions show.
//
// States: 0 idle, 1 fetching the metainfo, 2 downloading, 3 complete
// (serving), 4 stopping.
//
// Locks, in order: the engine's map lock, the metainfo session's lock (its
// events load the metainfo and start the tracker session), the tracker
// session's lock (its events call into the job), the job's peer lock (both
// peer sets, the peer-id set, the unchoked set, Start and Stop), a peer or
// CDN session's own lock, the job's CDN lock, the picker's lock. The
// metainfo and tracker sessions are called without the peer lock. The
// status values are plain atomics read without a lock.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Tamvex.h"
#include "tamvexcore/CdnSession.h"
#include "tamvexcore/HttpSession.h"
#include "tamvexcore/MultiRateLimiter.h"
#include "tamvexcore/PeerSessionHandler.h"
#include "tamvexcore/PiecePicker.h"
#include "tamvexcore/StateRecord.h"
#include "tamvexcore/TamvexStatistics.h"
#include "tamvexcore/TamvexConfig.h"
#include "tamvexcore/TamvexContentFile.h"
#include "tamvexcore/TamvexMetaFile.h"
#include "tamvexcore/TrackerSession.h"

class IZarikNexus;
class IZarikTcpSession;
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

class SingleTamvex final : public _IHttpSessionEvents,
                           public _ITrackerSessionEvents,
                           public IPieceSliceSelector,
                           public ICdnSessionOwner,
                           public _IPeerSessionEvents,
                           public IPiecePickerJob {
public:
    static constexpr int kMaxCdnCount = 16;
    // The resume record is rewritten at most once per this many ticks, on a
    // thread of its own: the content's data goes to the disk first, then the
    // record that claims it replaces the old one. A large download whose
    // write-behind has just flushed data of its own is recorded at the next
    // tick already: the flush before the record finds little left, and a
    // download stopped by a crash keeps all but its last second or so.
    static constexpr int kRecordPeriodTicks = 5;
    // Peer sessions beyond this are refused, which bounds every peer table.
    static constexpr int kMaxPeers = TAMVEX_MAX_PEERS;
    // A deleted job is freed at the latest at this sweep.
    static constexpr int kMaxDeletionChecks = 32;
    static constexpr int kRandomTableSize = 1024;
    static constexpr int kMaxCdnRequestsInFlight = 2;
    // Failed metainfo requests retried: after a connect failure once, after
    // a bad answer ten times.
    static constexpr int kUnreachableRetries = 1;
    static constexpr int kNotFoundRetries = 10;
    // Stuck: no CDN is left and no missing piece can come from a connected
    // peer that is not silent (it delivered something within the silence
    // span, settings::GetPeerSilenceSeconds). The error (a failed CDN's,
    // with the piece named) is raised once the search for sources has
    // settled for this many ticks: a peer's bit field follows its
    // handshake, a peer may be between two sessions.
    static constexpr int kStallTicks = 3;
    // A peer connect (direct attempts, then the relay) is given up by the
    // P2P library after about 20 s.
    static constexpr int kPeerConnectTicks = 25;
    // A tracker asking for long intervals is not waited for longer.
    static constexpr int kMaxTrackerWaitTicks = 300;
    // A stuck download asks the tracker for peers this many ticks after its
    // last peer list at the latest (at once when that is longer ago): soon
    // enough that a new source is found within a minute, seldom enough not
    // to load the tracker.
    static constexpr int kStuckPeerListTicks = 60;

    enum State { kIdle = 0, kFetching = 1, kDownloading = 2, kComplete = 3, kStopping = 4 };

    SingleTamvex(IZarikNexus* nexus, JobRegistry* registry);
    ~SingleTamvex() override;
    SingleTamvex(const SingleTamvex&) = delete;
    SingleTamvex& operator=(const SingleTamvex&) = delete;

    void Init(_ISingleTamvexEvents* events, IOrbalConnector* connector, MultiRateLimiter* limiter,
              const char* peerId);

    // Starts the job on the metainfo at metaFileUrl. False when the job is
    // not idle or its metainfo request cannot be made.
    bool Start(const char* metaFileUrl, const char* cdnBasePath, const char* saveFolder, bool seedOnly);
    void Stop();
    // Once a second from the engine's clock.
    void Tick();
    State GetState() const { return static_cast<State>(m_state.load()); }

    bool IsComplete() const;
    // Called, on the thread that completes the download (usually the one
    // whose piece verified last), as soon as IsComplete turns true; set it
    // before Start. It must not block: the engine only asks its clock to
    // report the completion.
    void SetCompletedNotice(std::function<void()> notice) { m_completedNotice = std::move(notice); }
    bool IsCompletionReported() const;
    void SetCompletionReported(bool reported);
    int GetCompletionCode() const;
    void SetCompletionCode(int code);
    // The content check's result (0, 10, 11, 20, 21); -1 before the content
    // was opened.
    int GetContentCheckResult() const override;
    // The content is complete: the ".part" file takes its final name.
    void FinishContent();
    // For the tests: waits for a record write in progress; the content file.
    void WaitRecordWrite();
    TamvexContentFile& GetContentFile() { return m_content; }
    // Brings the job's CDN byte total up to now (the clock does it once a
    // second); on the clock's thread.
    void UpdateCdnTotal();

    // Deletion after DestroySingleTamvex: the counter restarts; each sweep
    // asks MayDelete, which answers true once the job's threads and sessions
    // have ended, or at the latest at the 32nd question.
    void ResetDeletionCheck();
    bool MayDelete();
    // True when MayDelete would now answer yes (threads, sessions and
    // reports have ended); asks without counting a check or changing
    // anything.
    bool IsSettled();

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
    // The peer table (the job keeps it current from its peer sessions each
    // second while downloading or serving). False when the table is full.
    bool UpdatePeer(const PeerInfo& peer);
    void RemovePeer(const std::string& peerId);

    // A hash check is about to run on another thread: until RunHashCheck
    // returns, the job is not deleted before its last deletion check.
    void HoldForHashCheck();
    // Re-verifies every piece, pausing pauseMs after each; the share of
    // pieces present afterwards in percent, rounded toward zero (0 before
    // the metainfo is loaded).
    int RunHashCheck(int pauseMs);

    // An accepted peer session whose handshake named this job's content:
    // the job takes the session (data: the handshake from its peer id on).
    void AcceptIncoming(IZarikTcpSession* session, const char* peerServiceId, const uint8_t* data, int length);

    const unsigned char* GetInfoHash() const { return m_meta.GetInfoHash(); }
    int GetErrorCode() const { return m_errorCode.load(); }
    // Why the current error was raised, in words, where its code alone does
    // not say (a piece that no source can deliver: its number and why);
    // empty otherwise.
    std::string GetErrorReason();
    // While no connected source can deliver a missing piece (and before the
    // error): a warning with the number of pieces missing and when the next
    // peer list comes. While the only peers that have what is missing keep
    // us choked for the silence limit or longer: a warning that the download
    // waits for a turn. Empty otherwise.
    std::string GetStuckWarning();
    // The most ticks the download may stay stuck (kStallTicks) before its
    // error whatever is still awaited: a tracker round (its request
    // interval, at least its retry period, at most kMaxTrackerWaitTicks), a
    // peer connect, kStallTicks.
    int StallTickLimit();
    int GetWarningCode() const { return m_warningCode.load(); }
    int GetCdnCount() const { return m_cdnCount.load(); }
    TrackerSession& GetTracker() { return m_tracker; }

    // _IHttpSessionEvents (the metainfo request)
    void HttpSessionEvent_OnClose(HttpSession* session, int error) override;
    void HttpSessionEvent_OnHeader(HttpSession* session, HttpRequest* request, HttpResponse* response) override;
    void HttpSessionEvent_OnData(HttpSession* session, HttpRequest* request, HttpResponse* response,
                                 const uint8_t* bytes, int length, int final) override;

    // _ITrackerSessionEvents
    void OnTrackerResult(TrackerSession* tracker, int code) override;
    void NeedPeers(TrackerSession* tracker, bool* need) override;
    void OnPeerList(TrackerSession* tracker, const std::vector<TrackerPeer>& peers,
                    const SwarmSettings& settings) override;
    void GetReportValues(TrackerSession* tracker, int* values6, int* averageUploadSpeed) override;
    void OnCdnWeight(TrackerSession* tracker, int index, int weight) override;
    void OnTrackerStarted(TrackerSession* tracker, const std::string& reportUrl, int reportInterval,
                          int gatherInterval) override;
    int GetPeerCount(TrackerSession* tracker) override;

    // IPieceSliceSelector
    bool RequirePieceSliceForPeer(PeerSessionHandler* handler, uint32_t most, uint32_t* index, uint32_t* begin,
                                  uint32_t* length) override;
    void CancelPieceSliceForPeer(PeerSessionHandler* handler, uint32_t index, uint32_t begin,
                                 uint32_t length) override;
    bool IsDownloadComplete() override;
    int ReadPieceSliceForPeer(PeerSessionHandler* handler, uint32_t index, uint32_t begin, uint32_t length,
                              uint8_t* buffer) override;

    // ICdnSessionOwner
    bool Cdn_IsEnabled(int index) override { return IsCdnEnabled(index) && !m_picker.IsCdnGivenUp(index); }
    uint32_t Cdn_TakeQuota(uint32_t wanted) override;
    void Cdn_GiveBackQuota(uint32_t bytes) override;
    bool Cdn_RequireSlice(uint32_t most, uint32_t* piece, uint32_t* offset, uint32_t* length) override;
    void Cdn_CancelSlice(uint32_t piece, uint32_t offset, uint32_t length) override;
    void Cdn_OnSliceData(CdnSession* session, uint32_t piece, uint32_t offset, uint32_t length,
                         const uint8_t* data) override;
    void Cdn_OnSliceDataHashed(CdnSession* session, uint32_t piece, uint32_t offset, uint32_t length,
                               const uint8_t* data, uint64_t chain, const Vuq_SHA1::Context* after) override;
    void Cdn_OnFailed(CdnSession* session, int code) override;
    void Cdn_RequestsChanged(CdnSession* session, int delta) override;
    void Cdn_Wake() override;

    // _IPeerSessionEvents
    void PeerSessionEvent_OnConnectFail(PeerSessionHandler* handler, int error) override;
    void PeerSessionEvent_OnClose(PeerSessionHandler* handler, int error) override;
    void PeerSessionEvent_OnAuthComplete(PeerSessionHandler* handler) override;
    void PeerSessionEvent_OnBitField(PeerSessionHandler* handler, BitField* pieces) override;
    void PeerSessionEvent_OnHave(PeerSessionHandler* handler, uint32_t index) override;
    void PeerSessionEvent_OnPiece(PeerSessionHandler* handler, uint32_t index, uint32_t begin, uint32_t length,
                                  const uint8_t* data) override;
    void PeerSessionEvent_OnPieceHashed(PeerSessionHandler* handler, uint32_t index, uint32_t begin, uint32_t length,
                                        const uint8_t* data, uint64_t chain, const Vuq_SHA1::Context* after) override;

    // IPiecePickerJob
    bool IsStopRequested() const override;
    void UpdateResumeRecord() override;

    // The piece picker and its choker (status and tests).
    PiecePicker& GetPicker() { return m_picker; }
    // The sessions told to unchoke, under the peer lock.
    std::set<PeerSessionHandler*> GetUnchokedSessions() const;
    // The choke step of the tick: the picker's rates and choice, then every
    // authenticated session whose choke state changes is told so.
    void RunChokeStep();
    // The statistics text of a stop: "StopA" or "StopB" (complete or not),
    // with a "W" when the engine stops because the user's session ends.
    static const char* StopStatusText(bool complete, uint8_t shutdownReason);
    // No statistics report in transfer.
    bool IsStatisticsIdle() {
        std::lock_guard<std::recursive_mutex> hold(m_statsLock);
        return m_stats.IsReportIdle();
    }

    // The URL escaping of metainfo and CDN addresses.
    static std::string EscapeUrl(const std::string& url) { return CdnSession::EscapeUrl(url); }
    // 0 none, 1 error, 2 warning; sets the error and warning codes.
    int ComputeCodes();

private:
    struct PeerCounters {
        int64_t downBytes = 0, upBytes = 0;  // this second
        int32_t downSpeed = 0, upSpeed = 0;
        bool accepted = false;
        std::string address;  // the peer's service id text (accepted sessions)
    };

    void LoadMetainfo(const std::string& buffer);
    // Fails the metainfo fetch: its body passes the cap for small files.
    void RefuseMetainfo(HttpSession* session, uint64_t size);
    void SendMetainfoRequest();
    void RaiseCodes();
    void SendCodeReport(const char* statusText, int code);
    void CdnWorker();
    void ChooseNextCdnLocked();
    double CdnShareLocked(int index);
    void StopCdnWorker();
    void StartPeerSession(const TrackerPeer& peer);
    void CloseAllPeers();
    void RebuildPeerTable();
    void CompleteIfDone();
    // Statistics: the job's facts once its metainfo is loaded; an entry
    // with the current figures under a status text, then a report when
    // asked and the report server is known and the mode allows it.
    void FillStatistics();
    void StatisticsEntry(const char* status, bool report);
    void SendStatisticsReport();
    // Under the peer lock, after a slice was accepted: cancels to the peers
    // asked for the same slice, a HAVE to every peer when the piece is now
    // present, completion.
    void AfterSliceLocked(int32_t piece, bool wasPresent, uint32_t begin, uint32_t length,
                          const std::vector<PeerSessionHandler*>& cancels);
    void MarkComplete();
    // False while a record write is still in progress (nothing started).
    // `afterSync`: asked by the write-behind thread after one of its data
    // flushes, which starts nothing once the record is settled for good.
    bool StartRecordWrite(bool afterSync = false);
    // Waits for a record write in progress, then writes what is waiting
    // (before the content or the record closes, and at completion).
    void SettleResumeRecord();
    bool CommitResumeRecord();
    // True when some CDN may still deliver: CDN downloads on, and a CDN
    // that is enabled, not given up and not failing at the moment.
    bool HasUsableCdn();
    // True when some CDN may deliver now or later: CDN downloads on, and a
    // CDN that is enabled and not given up (one failing now is retried).
    bool HasCdnLeft();
    // True when the job asks peers for slices: peer downloads on, not seed
    // only, and no download limit of 0 (engine's or job's).
    bool IsAskingPeers();
    // Once a second: tells the picker whether a CDN can deliver, marks the
    // CDNs given up, closes the peers the picker dropped and notices when
    // the download is stuck (below).
    void CheckSources();
    // The tracker session's second, after starting it when its start is due.
    void TickTracker();
    // Nothing more is awaited that could bring a source for the stuck
    // download: no peer session is still connecting, and the tracker has
    // answered a peer list since it got stuck, or will list no more peers.
    bool IsSourceSearchSettled();
    // No peer session is still connecting, and the download's first peer
    // list has come (or no tracker registration is under way that brings
    // one): the stuck warning waits for this.
    bool HaveSourcesHadTheirChance();
    static std::string StuckWarning(int missing, int nextListSeconds);
    static std::string WaitingWarning(int missing, int holders, int seconds);
    // Why no peer can deliver a piece, in words for the error's reason.
    static std::string DescribeHolders(const PiecePicker::PieceHolders& holders, int silenceSeconds);

    IZarikNexus* m_pNexus;
    JobRegistry* m_pRegistry;
    _ISingleTamvexEvents* m_pEvents = nullptr;
    IOrbalConnector* m_pConnector = nullptr;
    std::string m_peerId;

    TamvexMetaFile m_meta;
    TamvexConfig m_config;
    StateRecord m_record;
    TamvexContentFile m_content;
    PiecePicker m_picker;
    CTamvexStatistics m_stats;
    std::recursive_mutex m_statsLock;
    std::chrono::steady_clock::time_point m_startTime;
    TrackerSession m_tracker;
    // The loaded content's registration waits for the one before it (a
    // package's earlier item, a stopped run) to unregister: started by the
    // tick once the tracker session has stopped.
    std::atomic<bool> m_trackerStartDue{false};
    JobRateLimiter m_limiter;

    // The metainfo request.
    HttpSession m_metaHttp;
    std::unique_ptr<HttpRequest> m_metaRequest;
    std::string m_metaUrl;
    std::string m_metaBuffer;    // parsed
    std::string m_packageBuffer; // kept for the items of a package
    std::atomic<bool> m_metaPending{false};
    std::atomic<bool> m_metaLoaded{false};
    int m_metaRetries = 0;
    bool m_isPackage = false;
    int m_packageItems = 0;
    int m_nextItem = 0;
    std::string m_registeredHash;  // the info hash this job is registered under

    std::atomic<int> m_state{kIdle};
    std::atomic<bool> m_complete{false};
    std::function<void()> m_completedNotice;
    std::atomic<bool> m_completionReported{false};
    std::atomic<bool> m_seedOnly{false};
    std::atomic<int> m_completionCode{0};
    std::atomic<int> m_contentCheck{-1};

    // Status values and the last codes raised.
    std::atomic<int> m_metaStatus{0};
    std::atomic<int> m_trackerStatus{0};
    std::atomic<int> m_diskStatus{0};
    std::array<std::atomic<int>, kMaxCdnCount> m_cdnStatus{};
    std::atomic<int> m_errorCode{0};
    // Stuck (see kStallTicks) long enough: raised as the error of a failed
    // CDN, with the reason naming the piece.
    std::atomic<bool> m_stalled{false};
    int m_stallTicks = 0;         // ticks stuck
    int m_settledStallTicks = 0;  // of those, ticks with the source search settled
    // Peer lists the tracker answered: all, and when the download got stuck.
    std::atomic<uint32_t> m_peerLists{0};
    uint32_t m_peerListsAtStall = 0;
    std::string m_stallReason;  // under m_codesLock
    // No connected source can deliver a missing piece (from the first tick
    // of it), and how many pieces were missing then.
    std::atomic<bool> m_stuck{false};
    std::atomic<int> m_stuckMissing{0};
    // Not stuck, but the only peers that have what is missing have kept us
    // choked for the silence limit or longer: how many, and how long.
    std::atomic<bool> m_waiting{false};
    std::atomic<int> m_waitingHolders{0};
    std::atomic<int> m_waitingSeconds{0};
    // Peers dropped for damaged pieces: not connected again.
    std::set<std::string> m_droppedPeerIds;
    std::atomic<int> m_warningCode{0};
    std::atomic<int> m_raisedError{0};
    std::atomic<int> m_raisedWarning{0};
    int m_reportSequence = 0;
    std::mutex m_codesLock;

    // CDN part.
    std::recursive_mutex m_cdnLock;  // in flight, choice, weights
    std::vector<std::unique_ptr<CdnSession>> m_cdns;
    // Sessions of earlier package items: stopped, kept until the job goes,
    // since the CDN worker may still hold a pointer to one.
    std::vector<std::unique_ptr<CdnSession>> m_retiredCdns;
    uint64_t m_cdnCarry = 0;  // bytes of the retired sessions
    std::atomic<int> m_cdnCount{0};
    std::array<std::atomic<uint8_t>, kMaxCdnCount> m_cdnEnabled;
    // Set by the tracker's answers (a pool thread), read by the status entries.
    std::array<std::atomic<int>, kMaxCdnCount> m_cdnWeight{};
    std::array<std::atomic<int32_t>, kMaxCdnCount> m_cdnSpeed{};
    std::array<std::atomic<uint64_t>, kMaxCdnCount> m_cdnBytes{};
    int m_selectedCdn = 0;
    int m_cdnInFlight = 0;
    std::atomic<int> m_maxInFlight{kMaxCdnRequestsInFlight};
    // CDN slices handed out and not yet wholly received: a session hands
    // a slice on in parts from its start, so the highest end reached says
    // when the whole slice is written. Keyed by (piece, offset).
    struct CdnSlice {
        uint32_t length = 0;
        uint32_t reached = 0;  // highest end written, relative to the offset
        int takers = 0;        // sessions fetching it
    };
    std::map<std::pair<uint32_t, uint32_t>, CdnSlice> m_cdnSlices;
    std::vector<int> m_randomTable;
    int m_randomCursor = 0;
    std::thread m_worker;
    std::mutex m_workerLock;
    std::condition_variable m_workerWake;
    bool m_workerSignal = false;
    bool m_workerStop = false;
    std::atomic<bool> m_workerEnded{true};
    std::mutex m_recordWriterLock;
    std::thread m_recordWriter;
    std::atomic<bool> m_recordWriting{false};
    // The content and its record are open and not yet settled for good:
    // a flush of the write-behind may start a record write (under
    // m_recordWriterLock).
    bool m_recordLive = false;
    int m_recordTicks = 0;
    uint64_t m_recordSyncs = 0;  // the write-behind's data flushes at the last record

    // Peer part.
    mutable std::recursive_mutex m_peerLock;
    std::set<PeerSessionHandler*> m_notInited;
    std::set<PeerSessionHandler*> m_peers;
    // The peer whose asked slices went last (compared, never used; cleared
    // when it leaves m_peers): the next tick serves the peers after it first.
    PeerSessionHandler* m_lastServed = nullptr;
    std::set<std::string> m_peerIds;
    std::set<PeerSessionHandler*> m_unchoked;
    std::vector<PeerSessionHandler*> m_closed;      // freed a tick after the next
    std::vector<PeerSessionHandler*> m_closedPrev;
    std::vector<PeerSessionHandler*> m_orphans;  // abandoned to their sessions
    std::map<PeerSessionHandler*, PeerCounters> m_peerCounters;
    std::vector<PeerInfo> m_peerTable;

    // Accounting (bytes).
    std::atomic<int64_t> m_secondPeerDown{0};
    std::atomic<int64_t> m_secondUp{0};
    std::atomic<int32_t> m_peerSpeed{0};
    std::atomic<int32_t> m_upSpeed{0};
    std::atomic<int32_t> m_cdnSpeedSum{0};
    std::atomic<uint64_t> m_totalPeerDown{0};
    std::atomic<uint64_t> m_totalCdn{0};
    std::atomic<uint64_t> m_totalUp{0};
    int64_t m_reportPeerDown = 0, m_reportUp = 0, m_reportCdn = 0;
    uint64_t m_lastCdnTotal = 0;
    std::chrono::steady_clock::time_point m_lastReport;

    mutable std::recursive_mutex m_lock;  // name, deletion checks, hash checks
    std::string m_name;
    int m_deletionChecks = 0;
    int m_hashChecksRunning = 0;
};

}  // namespace tamvex
