// TrackerSession: a download job's client of the tracker. It registers the
// local peer and the content (CL2TRSetActivePeerContent, 1000), asks for
// peers and the swarm settings (CL2TRGetActivePeerList, 1001), reports
// transfer figures (CL2TRReportPeerStatus, 1003) and unregisters
// (CL2TRSetInactivePeer, 1002). Each exchange is one short TCP connection
// carrying TVFP packets whose body is a Hessian call with one map. When the
// metainfo names a load balancer, the tracker addresses come from its answer
// to CL2LB_GetList, asked over a Quor session.
//
// States: STOP (idle) -> STARTING (load balancer, registration) -> START
// (peer lists and reports on timers) -> STOPPING (final report,
// unregistration) -> STOP; ERROR_OCCURRED retries every 20 ticks.
//
// One lock guards the state, flags, counters and both session pointers; the
// job's events are called with it held (the job takes only its own locks
// there). StopTracker and the destructor wait for the sessions' close
// events outside the lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "VuqBase/VuqQuorSession.h"
#include "tamvexcore/TvfpSession.h"
#include "wisp/VariantMap.h"

class TamvexMetaFile;
class IZarikNexus;
class IOrbalConnector;

namespace tamvex {

class TrackerSession;

// One row of the tracker's "PeerInfoTable".
struct TrackerPeer {
    char GlobalPeerId[21] = {};
    char PeerAccessIp[33] = {};
    uint16_t PeerAccessPort = 0;
    char ContactBrokerIp[32] = {};
    uint16_t ContactBrokerPort = 0;
    uint8_t P2PContactType = 0;
    int32_t ASNs = 0;
    int32_t ISPs = 0;
};

// The swarm settings of a peer-list answer; 0 when absent.
struct SwarmSettings {
    uint16_t MinPeerCount = 0;
    uint16_t MaxPeerCount = 0;
    int32_t MinContentDownloadSpeed = 0;
    uint16_t MinPeerReqQLength = 0;
    uint16_t MaxPeerReqQLength = 0;
    int32_t RecommendedPeerSliceSize = 0;
    uint16_t MaxUploadPeerCount = 0;
};

// Implemented by the job, in slot order.
class _ITrackerSessionEvents {
public:
    // 0 after an earlier error (the tracker answers again), else an error
    // code; the error text is set first.
    virtual void OnTrackerResult(TrackerSession* tracker, int code) = 0;
    virtual void NeedPeers(TrackerSession* tracker, bool* need) = 0;
    virtual void OnPeerList(TrackerSession* tracker, const std::vector<TrackerPeer>& peers,
                            const SwarmSettings& settings) = 0;
    // values6 (may be null): KB and bytes/s sent to peers, received from
    // peers, received from CDNs, since the last call that filled them.
    virtual void GetReportValues(TrackerSession* tracker, int* values6, int* averageUploadSpeed) = 0;
    // Outside the slot table: the weight of CDN i from "CDNRateList", and
    // the registration's statistics settings.
    virtual void OnCdnWeight(TrackerSession* tracker, int index, int weight) = 0;
    virtual void OnTrackerStarted(TrackerSession* tracker, const std::string& reportUrl, int reportInterval,
                                  int gatherInterval) = 0;
    // The number of peer sessions of the job.
    virtual int GetPeerCount(TrackerSession* tracker) = 0;

protected:
    ~_ITrackerSessionEvents() = default;
};

class TrackerSession final : public _IVuqQuorSessionEvents, public _ITvfpSessionEvents {
public:
    enum State { STOP = 0, STARTING = 1, START = 2, STOPPING = 3, ERROR_OCCURRED = 4 };
    enum Command { kSetActivePeerContent = 1000, kGetActivePeerList = 1001, kSetInactivePeer = 1002,
                   kReportPeerStatus = 1003 };
    static constexpr int kRetryBudget = 5;
    static constexpr int kErrorRetryTicks = 20;
    static constexpr uint16_t kDefaultTrackerPort = 11000;
    static constexpr size_t kErrorTextSize = 256;
    static constexpr const char* kServiceNamespace = "com.tarvik.p2p.tamvex";

    TrackerSession();
    ~TrackerSession() override;
    TrackerSession(const TrackerSession&) = delete;
    TrackerSession& operator=(const TrackerSession&) = delete;

    void SetEvents(_ITrackerSessionEvents* events);
    void SetConnector(IOrbalConnector* connector);

    // Only in STOP without a TVFP session; false (nothing done) otherwise,
    // e.g. while an earlier start still unregisters (IsStopped says when it
    // has ended).
    bool StartTracker(const TamvexMetaFile* metaInfo, IZarikNexus* nexus, int currentVersion);
    void StopTracker();
    void OnTimerAlarm();
    bool IsStopped();

    int GetState();
    int GetLastErrorCode();
    std::string GetErrorText();
    // For tests: the tracker address list and the intervals.
    std::vector<std::string> GetTrackerList();
    int GetRequestInterval();
    int GetRetryBudget();

    // A job that cannot go on with the sources it has wants a peer list
    // soon: one is asked for once `ticks` have passed since the last list
    // (at the next tick when that is past), unless the tracker's own
    // interval comes first. The peer-list answer names no shortest interval
    // of its own, so the caller's bound is the earliest the tracker allows.
    // Only while started (registered); elsewhere the tracker connects on its
    // own timers. Returns SecondsToPeerList().
    int AskPeersWithin(int ticks);
    // Seconds until the next peer-list request (0: with the next exchange);
    // -1 when none is scheduled (not started, or no interval and no ask).
    int SecondsToPeerList();
    // True while an AskPeersWithin is still to be asked.
    bool IsPeerListAsked();

    // The local address "host:port service id" split as the requests need
    // it; false when it does not parse.
    struct LocalAddress {
        int a = 0, b = 0, c = 0, d = 0;
        uint16_t port = 0;
        std::string peerId;
    };
    static bool ParseLocalAddress(const char* text, LocalAddress* out);
    // A peer-list answer's contents: the rows of "PeerInfoTable", the swarm
    // settings and "CDNRateList". False when the answer has no table.
    static bool ReadPeerList(const wisp::VariantMap& map, std::vector<TrackerPeer>* peers, SwarmSettings* settings,
                             std::vector<int>* cdnRates);
    // A load balancer's answer (a Hessian reply holding a map): true for the
    // success value '0', with the tracker addresses of "Server-Addresses".
    static bool ReadBalancerReply(const uint8_t* body, size_t length, std::vector<std::string>* trackers);

    // The map of a request of that command (the local address already
    // parsed); exposed for tests and the tracker tool.
    bool BuildRequest(int command, wisp::VariantMap* map);

    // _IVuqQuorSessionEvents
    int GetVersion() override { return 1; }
    void VuqQuorSession_OnConnected(IVuqQuorSession* session, int error) override;
    uint32_t VuqQuorSession_OnRecvRawData(IVuqQuorSession*, const uint8_t*, uint32_t) override { return 0; }
    void VuqQuorSession_OnRecvPacket(IVuqQuorSession* session, _IQuorPacket* packet) override;
    void VuqQuorSession_OnClose(IVuqQuorSession* session, int error) override;

    // _ITvfpSessionEvents
    void TvfpSession_OnConnect(TvfpSession* session, int error) override;
    bool TvfpSession_OnRecvPacket(TvfpSession* session, TvfpPacket* packet) override;
    void TvfpSession_OnClose(TvfpSession* session, int error) override;

private:
    bool ConnectToTracker();
    bool ConnectToLoadBalancer(const std::string& text);
    // Sends one request on the TVFP session; false when it cannot be built
    // or sent.
    bool SendRequest(int command);
    // After an answer: the next request of the exchange, or the close.
    void ContinueExchange();
    void RaiseLocked(int code, const std::string& text);
    void SetErrorText(const std::string& text);
    // A refused registration or peer list; code when the budget is spent.
    void RefusedLocked(int code);
    void HandleRegistration(const wisp::VariantMap& map, int result);
    // False when the exchange ends here.
    bool HandlePeerList(const wisp::VariantMap& map, int result);
    bool HandleReport(int result);
    void WaitForSessions();

    std::recursive_mutex m_lock;
    _ITrackerSessionEvents* m_pEvents = nullptr;
    IOrbalConnector* m_pConnector = nullptr;
    // What the requests name of the content, copied when the session
    // starts: a package's job loads its next item into the same metainfo
    // while this session may still be sending its last report (on a pool
    // worker) about the item it registered.
    bool m_hasContent = false;
    uint8_t m_infoHash[20] = {};
    std::string m_contentName;
    std::string m_balancer;
    IZarikNexus* m_pNexus = nullptr;
    TvfpSession* m_pTvfpSession = nullptr;
    IVuqQuorSession* m_pQuorSession = nullptr;

    int m_state = STOP;
    int m_lastErrorCode = 0;
    char m_errorText[kErrorTextSize] = {};
    int m_tickCount = 0;
    int m_stoppingCount = 0;
    bool m_needPeerList = true;
    bool m_needReport = false;
    int32_t m_localPeerId = 0;
    int32_t m_asns = 0;
    int32_t m_isps = 0;
    int32_t m_currentVersion = 0;
    int32_t m_startUpTime = 0;
    int m_requestInterval = 0;
    int m_reportInterval = 0;
    int m_intervalTicks = 0;
    int m_listAge = 0;    // ticks since the last peer list (while started)
    int m_askedAt = 0;    // m_listAge at which an asked-for list is requested (0: none)
    int m_reportTicks = 0;
    int m_retryBudget = kRetryBudget;
    std::vector<std::string> m_trackers;
};

}  // namespace tamvex
