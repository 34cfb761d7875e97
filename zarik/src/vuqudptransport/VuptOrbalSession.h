// VuptOrbalSession: one reliable-UDP connection (Vupt) over one Orbal UDP
// session: ordered, acknowledged messages of up to 8192 bytes, unreliable
// messages, hole punching while connecting, heartbeats while idle, an orderly
// close. One process-wide timer thread visits every bound session at least
// every 100 ms (retransmission, punch probes, heartbeats, closing).
//
// Threads that enter: the user's (every operation), the UDP session's receive
// callbacks, the timer thread, and thread-pool workers that deliver data
// after RequestRecv. Lock order: the session lock, released before the events
// lock is taken; the class lock is taken inside the session lock by Bind only.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "OrbalCore/ThreadPool.h"
#include "VuqBase/Vuq_Lock.h"
#include "wisp/BasicString.h"
#include "vuqorbaladapter/IOrbalUdpSession.h"
#include "vuqudptransport/IVuptOrbalSession.h"
#include "vuqudptransport/VuptSegment.h"

class VuptOrbalSession final : public IVuptOrbalSession2, public _IOrbalUdpSessionEvents {
public:
    enum State {
        CLOSED = 0,
        BOUND = 1,
        LISTEN = 2,
        SYN_SENT = 3,
        SYN_RCVD = 4,
        ESTABLISHED = 5,
        FIN_WAIT_1 = 6,
        FIN_WAIT_2 = 7,
        CLOSE_WAIT = 8,  // never entered
        TIME_WAIT = 9,
        CLOSING = 10,
        LAST_ACK = 11,
        CLOSE_PENDING = 12,
    };

    // A new session (one reference, CLOSED) with its own Orbal UDP session on
    // `pool`, which also runs the delivery work items. Null on failure.
    static VuptOrbalSession* Create(OrbalCore::ThreadPool::_THandle* pool);
    // The same over a UDP session the caller made (the session takes it over
    // and releases it at its end): for other transports and for tests.
    static VuptOrbalSession* Create(OrbalCore::ThreadPool::_THandle* pool, IOrbalUdpSession* udp);

    // The shared timer thread. The library's start-up starts it; until then
    // bound sessions are not driven. Both return true.
    static bool StartTimerThread();
    // Closes every session still driven, waits until each has ended (its
    // final event reported) and ends the thread.
    static bool StopTimerThread();
    static bool IsTimerThreadRunning();

    // Test hooks. A replacement clock in milliseconds (null: the real one),
    // and one pass of the timer thread's loop run by the caller (use it
    // instead of the thread, never beside it); it returns how long the
    // thread would wait before its next pass (ms).
    static void SetClockForTest(uint64_t (*nowMs)());
    static uint32_t RunTimerPassForTest();
    // The first sequence number of the next Bind instead of a random one
    // (`fixed` false: random again).
    static void SetFirstSequenceForTest(bool fixed, uint32_t seq);
    // Called by a delivery work item once it is done with the session, just
    // before it drops its reference (null: nothing).
    static void SetDeliveryDoneHookForTest(void (*hook)(VuptOrbalSession* session));

    // IVuptOrbalSession2
    int GetVersion() override { return 2; }
    void SetEvents(_IVuptOrbalSessionEvents* events) override { m_pEvents.store(events); }
    bool Bind(uint16_t port, const char* value) override;
    bool Connect(const char* host, uint16_t port, bool relay) override;
    bool Listen() override;
    bool ActiveListen(const char* host, uint16_t port) override;
    void RequestRecv() override;
    bool Send(const void* data, uint32_t length) override;
    bool SendUnreliable(const void* data, uint32_t length) override;
    bool SendRaw(const void* data, uint32_t length, const char* host, uint16_t port) override;
    void Close() override;
    void SetTmpRelayMode(bool useTmpRelay, bool reliable) override;
    bool SetMaxDataSize(int size) override;
    void GetMaxDataSize(int* size) override;
    bool GetPerformanceInfo(VuptPerformanceInfo* info) override;
    long AddRef() override;
    long Release() override;
    uint16_t GetPort() override;
    void SetUseHeartBeat(bool use) override;
    std::string GetStateLog() override;
    bool SetSynData(const void* data, uint32_t length) override;

    // _IOrbalUdpSessionEvents
    void OrbalUdpSession_OnRecvFrom(IOrbalUdpSession* session, OrbalCore::_XMemory* block, uint32_t bytes,
                                    const char* fromIp, uint16_t fromPort) override;

    // Observers for tests and diagnostics (taken under the session lock).
    int GetState();
    uint32_t GetSRTT();
    uint32_t GetRTO();
    uint32_t GetCongestionWindow();

private:
    enum SegmentKind { kSegSyn, kSegData, kSegFin };
    // The floor of the retransmission time-out.
    static constexpr uint32_t kMinRtoMs = 50;
    enum ControlKind { kCtlAck, kCtlSynRepeat, kCtlFinRepeat, kCtlPunch };

    VuptOrbalSession(OrbalCore::ThreadPool::_THandle* pool, IOrbalUdpSession* udp);
    ~VuptOrbalSession() override;

    static uint64_t Now();
    static uint32_t ElapsedMs(uint64_t from, uint64_t to);

    void SetState(const char* operation, State state);
    void LogState(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void SetTarget(const char* ip, uint16_t port);
    void ClearTarget();
    bool IsTarget(const char* ip, uint16_t port) const;
    void NoteActivity(uint64_t now);
    uint16_t FreeReceiveSpace() const;
    uint32_t NextAck() const { return m_rcvdWindow.m_uLastInOrderSeq + 1; }
    bool AckOutOfDate() const;
    // Runs `call` with the session lock left (held once by the caller) and
    // the events lock taken.
    template <class Call>
    void WithEvents(Call call) {
        _IVuptOrbalSessionEvents* events = m_pEvents.load();
        if (events == nullptr) return;
        m_lock.Leave();
        {
            Vuq_AutoLock eventsLock(m_eventsLock);
            call(events);
        }
        m_lock.Enter();
    }

    // Established and within GetMaxDataSize; else false with the error set.
    bool CanSendMessage(uint32_t length);

    // Reliable transfer (all with the session lock held).
    bool SendSegment(SegmentKind kind, const void* data, uint32_t length);
    void SendControl(ControlKind kind);
    void SendHeartbeat(uint8_t flags);
    void Transmit(VuptSegment* segment);
    void StampOutgoing(VuptSegment* segment, uint64_t now);
    void PushSendBuffer();
    void ProcessAck(uint32_t ack, uint16_t window);
    void Retransmit(uint64_t now);
    void ReceiveReliable(OrbalCore::_XMemory* block, uint32_t bytes);
    uint32_t Pull();
    void Deliver();
    static unsigned int DeliveryWorkItem(void* argument);

    // Receive path per state (session lock held once).
    void OnListenSegment(const VuptHeader& header, const uint8_t* data, uint32_t dataLen, const char* fromIp,
                         uint16_t fromPort);
    void OnSynSentSegment(const VuptHeader& header, const uint8_t* data, uint32_t dataLen, const char* fromIp,
                          uint16_t fromPort);
    void OnEstablishedSegment(const VuptHeader& header, OrbalCore::_XMemory* block, uint32_t bytes, uint64_t now);
    void OnEstablishedData(const VuptHeader& header, OrbalCore::_XMemory* block, uint32_t bytes);

    // One timer pass; false when the session ended (the caller drops the
    // list's reference). Otherwise `dueMs` tells when it needs the next one.
    bool OnTimer(uint32_t* dueMs);
    // Milliseconds until the oldest unacknowledged segment (or the own FIN)
    // has waited its time-out, at most the timer's interval.
    uint32_t MsUntilDue(uint64_t now) const;
    // Ends the session from the timer: reports and returns false.
    bool EndFromTimer(bool connectEvent, int reason);
    // One pass over every session; `waitMs` gets the time to the next one.
    static bool TimerTick(uint32_t* waitMs);

    bool m_bUseTmpRelay = false;
    bool m_bUseTmpRelay_Reliable = false;
    std::atomic<long> m_refs{1};
    std::atomic<int> m_state{CLOSED};
    OrbalCore::ThreadPool::_THandle* m_pool;
    Vuq_CriticalSection m_lock{2000};
    std::atomic<_IVuptOrbalSessionEvents*> m_pEvents{nullptr};
    Vuq_CriticalSection m_eventsLock{2000};
    IOrbalUdpSession* m_pOrbalUdpSession;
    bool m_bActiveListen = false;
    bool m_bRelay = false;
    char m_szTargetIP[32] = {};
    uint16_t m_usTargetPort = 0;
    uint16_t m_usLocalPort = 0;
    uint32_t m_uUnreliableSeq = 0;
    uint64_t m_lastPunchTime = 0;
    int m_nPunchCount = 0;
    uint64_t m_lastFinTime = 0;
    int m_nFinRepeat = 0;
    uint32_t m_uSRTT = 200;
    uint32_t m_uRTO = 400;
    int m_nCredits = 0;
    bool m_bPendingDelivery = false;
    bool m_bWantWrite = false;
    bool m_bDelivering = false;  // one thread hands data to the user at a time, in order
    uint32_t m_uSeq = 0;
    uint32_t m_uLastAckSent = 0;
    uint16_t m_usLastWindowSent = 0;
    VuptBufferList m_rcvdBuffer;
    VuptReceiveWindow m_rcvdWindow;
    VuptBufferList m_sendBuffer;
    VuptSendWindow m_sendWindow;
    std::atomic<long> m_nQueuedWork{0};
    uint64_t m_timeBase = 0;
    uint32_t m_lastActivityMs = 0;
    uint32_t m_nReliableSends = 0;
    uint32_t m_nDataSent = 0;
    uint32_t m_nSendBuffered = 0;
    uint32_t m_nRetransmissions = 0;
    uint32_t m_nSynRepeats = 0;
    uint32_t m_uRttMin = 0xFFFFFFFF;
    uint32_t m_uRttMax = 0;
    uint64_t m_uRttSum = 0;
    uint32_t m_uRttCount = 0;
    uint64_t m_lastRecvTime = 0;
    // When an acknowledgement last retired segments: the head from then on
    // has waited as the head only since, however long ago it was sent.
    uint64_t m_lastAckProgress = 0;
    int m_nHeartbeatCount = 0;
    // Zero-window probes since the peer was last heard: the wait before the
    // next one (0: none sent yet) and when the last went out.
    uint32_t m_uWindowProbeWait = 0;
    uint64_t m_lastWindowProbeTime = 0;
    bool m_bUseHeartBeat = true;
    wisp::BasicString m_stateLog;  // short entries such as "[%s]State(%d-%d)|"
    int m_nCloseReason = 0;
    bool m_bClosedLocally = false;
    std::string m_synData;  // what the SYN of Connect carries
};
