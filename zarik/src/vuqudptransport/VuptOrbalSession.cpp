#include "vuqudptransport/VuptOrbalSession.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <list>

#include "OrbalCore/Threading.h"
#include "VuqBase/Vuq_Error.h"
#include "VuqBase/Vuq_Log.h"
#include "plat/host.h"
#include "plat/ioport.h"
#include "plat/random.h"
#include "plat/thread.h"
#include "vuqorbaladapter/OrbalUdpSession.h"

namespace {

// Class-wide data of the timer thread; lives until the process ends.
struct TimerData {
    Vuq_CriticalSection lock{2000};  // guards forAdd
    std::list<VuptOrbalSession*> sessions;  // the timer thread's alone
    std::list<VuptOrbalSession*> forAdd;
    OrbalCore::Threading::AutoResetEvent wake;
    plat::Handle thread;
    std::atomic<bool> doingDestroy{false};
};

TimerData& Timer() {
    static auto* data = new TimerData();
    return *data;
}

std::atomic<uint64_t (*)()> g_testClock{nullptr};

constexpr uint32_t kTimerIntervalMs = 100;
constexpr uint32_t kGiveUpMs = 8000;
constexpr uint32_t kHeartbeatIntervalMs = 2000;
constexpr uint32_t kHeartbeatTimeoutMs = 10000;

}  // namespace

// ---------------------------------------------------------------------------
// Clock

uint64_t VuptOrbalSession::Now() {
    if (auto clock = g_testClock.load()) return clock();
    using namespace std::chrono;
    // Milliseconds with the fraction kept: the counter runs in microseconds.
    return static_cast<uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

uint32_t VuptOrbalSession::ElapsedMs(uint64_t from, uint64_t to) {
    uint64_t frequency = g_testClock.load() != nullptr ? 1000 : 1000000;
    if (to <= from) return 0;
    uint64_t ms = (to - from) * 1000 / frequency;
    return ms > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(ms);
}

void VuptOrbalSession::SetClockForTest(uint64_t (*nowMs)()) { g_testClock.store(nowMs); }

namespace {
std::atomic<bool> g_fixedFirstSeq{false};
std::atomic<uint32_t> g_firstSeq{0};
}  // namespace

void VuptOrbalSession::SetFirstSequenceForTest(bool fixed, uint32_t seq) {
    g_firstSeq.store(seq);
    g_fixedFirstSeq.store(fixed);
}

// ---------------------------------------------------------------------------
// Life cycle

VuptOrbalSession* VuptOrbalSession::Create(OrbalCore::ThreadPool::_THandle* pool) {
    IOrbalUdpSession* udp = OrbalUdpSession::Create(pool);
    if (udp == nullptr) return nullptr;
    return Create(pool, udp);
}

VuptOrbalSession* VuptOrbalSession::Create(OrbalCore::ThreadPool::_THandle* pool, IOrbalUdpSession* udp) {
    if (udp == nullptr) return nullptr;
    auto* session = new (std::nothrow) VuptOrbalSession(pool, udp);
    if (session == nullptr) udp->Release();
    return session;
}

VuptOrbalSession::VuptOrbalSession(OrbalCore::ThreadPool::_THandle* pool, IOrbalUdpSession* udp)
    : m_pool(pool), m_pOrbalUdpSession(udp) {
    m_pOrbalUdpSession->SetEvents(this);
}

VuptOrbalSession::~VuptOrbalSession() {
    VUQ_ASSERT(m_state == CLOSED);
    m_pOrbalUdpSession->StopAndWait();
    m_pOrbalUdpSession->Release();
    while (m_nQueuedWork.load() > 0) OrbalCore::Threading::Sleep(1);
    m_rcvdBuffer.Clear();
    m_rcvdWindow.Clear();
    m_sendBuffer.Clear();
    m_sendWindow.Clear();
}

long VuptOrbalSession::AddRef() { return ++m_refs; }

long VuptOrbalSession::Release() {
    long count = --m_refs;
    if (count == 0) delete this;
    return count;
}

// ---------------------------------------------------------------------------
// Small helpers

void VuptOrbalSession::LogState(const char* format, ...) {
    va_list args;
    va_start(args, format);
    wisp::FormatStringV(m_stateLog, format, args);
    va_end(args);
}

void VuptOrbalSession::SetState(const char* operation, State state) {
    LogState("[%s]State(%d-%d)|", operation, m_state.load(), static_cast<int>(state));
    m_state = state;
}

void VuptOrbalSession::SetTarget(const char* ip, uint16_t port) {
    std::snprintf(m_szTargetIP, sizeof(m_szTargetIP), "%s", ip != nullptr ? ip : "");
    m_usTargetPort = port;
}

void VuptOrbalSession::ClearTarget() {
    m_szTargetIP[0] = '\0';
    m_usTargetPort = 0;
    m_bActiveListen = false;
    m_bRelay = false;
}

bool VuptOrbalSession::IsTarget(const char* ip, uint16_t port) const {
    return std::strcmp(m_szTargetIP, ip) == 0 && m_usTargetPort == port;
}

void VuptOrbalSession::NoteActivity(uint64_t now) {
    if (m_timeBase == 0) m_timeBase = now;
    m_lastActivityMs = ElapsedMs(m_timeBase, now);
}

uint16_t VuptOrbalSession::FreeReceiveSpace() const { return static_cast<uint16_t>(m_rcvdBuffer.GetRemainSize()); }

bool VuptOrbalSession::AckOutOfDate() const {
    return m_uLastAckSent != NextAck() || m_usLastWindowSent != FreeReceiveSpace();
}

int VuptOrbalSession::GetState() { return m_state.load(); }

uint32_t VuptOrbalSession::GetSRTT() {
    Vuq_AutoLock lock(m_lock);
    return m_uSRTT;
}

uint32_t VuptOrbalSession::GetRTO() {
    Vuq_AutoLock lock(m_lock);
    return m_uRTO;
}

uint32_t VuptOrbalSession::GetCongestionWindow() {
    Vuq_AutoLock lock(m_lock);
    return m_sendWindow.m_uCongestionWindow;
}

// ---------------------------------------------------------------------------
// Operations

bool VuptOrbalSession::Bind(uint16_t port, const char* value) {
    Vuq_AutoLock lock(m_lock);
    if (m_state != CLOSED) {
        Vuq::SetLastError(VuptError::kBindWrongState);
        return false;
    }
    bool bound = port == 0 ? m_pOrbalUdpSession->BindAnyPort() : m_pOrbalUdpSession->Bind(port, value, false);
    if (!bound) {
        Vuq::SetLastError(VuptError::kUdpBindFailed);
        return false;
    }
    // The first sequence number must not be guessable by a third party that
    // wants to inject segments into the connection.
    uint32_t seq = 0;
    if (g_fixedFirstSeq.load()) {
        seq = g_firstSeq.load();
    } else if (!plat::RandomBytes(&seq, sizeof(seq))) {
        seq = static_cast<uint32_t>(Now()) ^ static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this));
    }
    m_uSeq = seq;
    m_sendWindow.m_uLastSeq = seq;
    // A session may be bound again after it ended: start from clean lists.
    m_rcvdBuffer.Clear();
    m_rcvdWindow.Clear();
    m_sendBuffer.Clear();
    m_sendWindow.Clear();
    m_sendWindow.m_uPeerWindow = VuptSendWindow::kInitialPeerWindow;
    m_sendWindow.m_uCongestionWindow = VuptSendWindow::kInitialCongestionWindow;
    m_nPunchCount = 0;
    m_nFinRepeat = 0;
    m_nHeartbeatCount = 0;
    m_uWindowProbeWait = 0;
    m_lastAckProgress = 0;
    m_nCloseReason = 0;
    m_bClosedLocally = false;
    SetState("Bind", BOUND);
    m_usLocalPort = port;
    m_uSRTT = 200;
    m_uRTO = 400;
    TimerData& timer = Timer();
    Vuq_AutoLock classLock(timer.lock);
    VUQ_ASSERT(timer.doingDestroy == false);
    timer.forAdd.push_back(this);
    AddRef();
    return true;
}

bool VuptOrbalSession::Connect(const char* host, uint16_t port, bool relay) {
    Vuq_AutoLock lock(m_lock);
    if (m_state != BOUND) {
        LogState("[Connect]WrongState=%d|", m_state.load());
        Vuq::SetLastError(VuptError::kWrongState);
        return false;
    }
    m_bRelay = relay;
    if (relay) m_uRTO = 50;
    SetTarget(host, port);
    SetState("Connect", SYN_SENT);
    SendSegment(kSegSyn, m_synData.data(), static_cast<uint32_t>(m_synData.size()));
    return true;
}

bool VuptOrbalSession::SetSynData(const void* data, uint32_t length) {
    if (length > kMaxSynData || (data == nullptr && length > 0)) return false;
    Vuq_AutoLock lock(m_lock);
    m_synData.assign(static_cast<const char*>(data), length);
    return true;
}

bool VuptOrbalSession::Listen() {
    Vuq_AutoLock lock(m_lock);
    if (m_state != BOUND) {
        Vuq::SetLastError(VuptError::kWrongState);
        return false;
    }
    SetState("Listen", LISTEN);
    return true;
}

bool VuptOrbalSession::ActiveListen(const char* host, uint16_t port) {
    Vuq_AutoLock lock(m_lock);
    if (m_state != BOUND) {
        Vuq::SetLastError(VuptError::kWrongState);
        return false;
    }
    SetTarget(host, port);
    m_bActiveListen = true;
    SetState("ActiveListen", LISTEN);
    SendControl(kCtlPunch);
    m_lastPunchTime = Now();
    return true;
}

bool VuptOrbalSession::CanSendMessage(uint32_t length) {
    if (m_state != ESTABLISHED) {
        Vuq::SetLastError(VuptError::kNotConnected);
        return false;
    }
    int maxData = 0;
    GetMaxDataSize(&maxData);
    if (static_cast<int64_t>(length) > maxData) {
        Vuq::SetLastError(VuptError::kMessageSize);
        return false;
    }
    return true;
}

bool VuptOrbalSession::Send(const void* data, uint32_t length) {
    if (length > MAX_VuptSegment_DATA_SIZE) {
        Vuq_Assert("uDataLen <= MAX_VuptSegment_DATA_SIZE", __FILE__, __LINE__);
        Vuq::SetLastError(VuptError::kMessageSize);
        return false;
    }
    Vuq_AutoLock lock(m_lock);
    if (!CanSendMessage(length)) return false;
    ++m_nReliableSends;
    return SendSegment(kSegData, data, length);
}

bool VuptOrbalSession::SendUnreliable(const void* data, uint32_t length) {
    if (length > MAX_VuptSegment_DATA_SIZE) {
        Vuq_Assert("uDataLen <= MAX_VuptSegment_DATA_SIZE", __FILE__, __LINE__);
        Vuq::SetLastError(VuptError::kMessageSize);
        return false;
    }
    if (!CanSendMessage(length)) return false;
    uint8_t datagram[VUQ_UDP_TRANSPORT_SIZE + MAX_VuptSegment_DATA_SIZE];
    VuptHeader header;
    header.flags = VuptFlag::kData | VuptFlag::kUnreliable;
    {
        // The counters are shared with the reliable path; the send itself runs unlocked.
        Vuq_AutoLock lock(m_lock);
        header.ack = m_uLastAckSent;
        if (m_bUseTmpRelay) {
            VUQ_ASSERT(m_bUseTmpRelay_Reliable == false);
            header.seq = ++m_uSeq;
        } else {
            header.seq = ++m_uUnreliableSeq;
        }
    }
    header.Write(datagram);
    if (length > 0) std::memcpy(datagram + VUQ_UDP_TRANSPORT_SIZE, data, length);
    return m_pOrbalUdpSession->Send(datagram, VUQ_UDP_TRANSPORT_SIZE + length);
}

bool VuptOrbalSession::SendRaw(const void* data, uint32_t length, const char* host, uint16_t port) {
    return m_pOrbalUdpSession->SendTo(data, length, host, port);
}

void VuptOrbalSession::Close() {
    Vuq_AutoLock lock(m_lock);
    m_bClosedLocally = true;
    switch (m_state.load()) {
    case BOUND:
    case LISTEN:
        m_pOrbalUdpSession->Stop();
        SetState("Close", CLOSE_PENDING);
        Timer().wake.Set();
        break;
    case SYN_SENT:
        m_lastFinTime = Now();
        SendSegment(kSegFin, nullptr, 0);
        SetState("Close", CLOSE_PENDING);
        Timer().wake.Set();
        break;
    case SYN_RCVD:
    case ESTABLISHED:
        m_lastFinTime = Now();
        SendSegment(kSegFin, nullptr, 0);
        m_uRTO = 200;
        SetState("Close", FIN_WAIT_1);
        break;
    case TIME_WAIT:
        Timer().wake.Set();
        break;
    case CLOSE_WAIT:
        Vuq_Assert("false", __FILE__, __LINE__);
        break;
    default:
        break;
    }
}

void VuptOrbalSession::SetTmpRelayMode(bool useTmpRelay, bool reliable) {
    m_bUseTmpRelay = useTmpRelay;
    m_bUseTmpRelay_Reliable = reliable;
}

bool VuptOrbalSession::SetMaxDataSize(int size) {
    VUQ_ASSERT(m_pOrbalUdpSession);
    if (size > static_cast<int>(MAX_VuptSegment_DATA_SIZE) || size < 0) {
        Vuq::SetLastError(VuptError::kMessageSize);
        return false;
    }
    m_pOrbalUdpSession->SetRecvSize(size + static_cast<int>(VUQ_UDP_TRANSPORT_SIZE));
    return true;
}

void VuptOrbalSession::GetMaxDataSize(int* size) {
    int recvSize = 0;
    m_pOrbalUdpSession->GetRecvSize(&recvSize);
    *size = recvSize - static_cast<int>(VUQ_UDP_TRANSPORT_SIZE);
}

bool VuptOrbalSession::GetPerformanceInfo(VuptPerformanceInfo* info) {
    Vuq_AutoLock lock(m_lock);
    info->retransmissions = m_nRetransmissions;
    info->duplicates = m_rcvdWindow.m_nDuplicates;
    info->outOfWindow = m_rcvdWindow.m_nOutOfWindow;
    info->sendBuffered = m_nSendBuffered;
    info->outOfOrder = m_rcvdWindow.m_nOutOfOrder;
    info->minRtt = m_uRttMin;
    info->maxRtt = m_uRttMax;
    info->avgRtt = m_uRttCount == 0 ? 0 : static_cast<uint32_t>(m_uRttSum / m_uRttCount);
    return true;
}

uint16_t VuptOrbalSession::GetPort() { return m_pOrbalUdpSession->GetPort(); }

void VuptOrbalSession::SetUseHeartBeat(bool use) {
    Vuq_AutoLock lock(m_lock);
    m_bUseHeartBeat = use;
}

std::string VuptOrbalSession::GetStateLog() {
    Vuq_AutoLock lock(m_lock);
    return std::string(m_stateLog.c_str(), m_stateLog.GetLength());
}

void VuptOrbalSession::RequestRecv() {
    Vuq_AutoLock lock(m_lock);
    ++m_nCredits;
    if (m_bPendingDelivery && !m_rcvdBuffer.IsEmpty() && m_nQueuedWork.load() == 0) {
        ++m_nQueuedWork;
        AddRef();  // the work item's; a handler may drop the user's last one meanwhile
        if (!OrbalCore::ThreadPool::QueueWorkItem(m_pool, &VuptOrbalSession::DeliveryWorkItem, this)) {
            --m_nQueuedWork;
            --m_refs;  // never the last: the caller holds one
        }
    }
}

// ---------------------------------------------------------------------------
// Receive path

void VuptOrbalSession::OrbalUdpSession_OnRecvFrom(IOrbalUdpSession*, OrbalCore::_XMemory* block, uint32_t bytes,
                                                  const char* fromIp, uint16_t fromPort) {
    // Read first: the calls below may change the thread's last error.
    const bool cut = plat::GetLastError() == plat::ioerr::kMoreData;
    if (m_state == CLOSED || block == nullptr || bytes == 0) return;
    if (bytes > OrbalCore::MemoryPool::GetSize(block)) bytes = OrbalCore::MemoryPool::GetSize(block);
    const auto* raw = static_cast<const uint8_t*>(OrbalCore::MemoryPool::GetData(block));
    if (raw[0] != kVuptMagic) {
        if (m_state < ESTABLISHED) {
            Vuq_AutoLock lock(m_lock);
            LogState("RecvRaw|");
        }
        if (_IVuptOrbalSessionEvents* events = m_pEvents.load()) {
            Vuq_AutoLock eventsLock(m_eventsLock);
            events->VuptOrbalSession_OnReceiveFromRawUdp(this, block, bytes, fromIp, fromPort);
        }
        return;
    }
    // A segment longer than the receive size came cut: taking it (and
    // acknowledging it) would lose its tail for good. Dropped, it is sent
    // again.
    if (cut) return;
    VuptHeader header;
    if (!header.Read(raw, bytes)) return;  // too short to be a segment
    const uint8_t* data = raw + VUQ_UDP_TRANSPORT_SIZE;
    uint32_t dataLen = bytes - VUQ_UDP_TRANSPORT_SIZE;
    uint64_t now = Now();

    Vuq_AutoLock lock(m_lock);
    NoteActivity(now);
    switch (m_state.load()) {
    case LISTEN:
        OnListenSegment(header, data, dataLen, fromIp, fromPort);
        break;
    case SYN_SENT:
        OnSynSentSegment(header, data, dataLen, fromIp, fromPort);
        break;
    case SYN_RCVD:
        if (!(header.flags & VuptFlag::kAck)) return;
        if (!IsTarget(fromIp, fromPort)) {
            // Only the peer whose SYN was answered may complete the handshake.
            LogState("[Recv]WrongIP(%s-%s)|", m_szTargetIP, fromIp);
            return;
        }
        ProcessAck(header.ack, header.window);
        if (m_sendWindow.IsEmpty()) {
            m_pOrbalUdpSession->SetConnectAddress(m_szTargetIP, m_usTargetPort);
            SetState("OrbalUdpSession_OnRecvFrom", ESTABLISHED);
            m_lastRecvTime = now;
            WithEvents([this](_IVuptOrbalSessionEvents* events) { events->VuptOrbalSession_OnAccept(this, 0); });
            if ((header.flags & VuptFlag::kData) && m_state == ESTABLISHED) OnEstablishedData(header, block, bytes);
        }
        break;
    case ESTABLISHED:
        OnEstablishedSegment(header, block, bytes, now);
        if (m_state == CLOSED) return;
        break;
    case FIN_WAIT_1:
        if (header.flags & VuptFlag::kAck) {
            if (header.ack != m_uSeq + 1) {
                ProcessAck(header.ack, header.window);
            } else if (header.flags & VuptFlag::kFin) {
                m_rcvdWindow.Reset(header.seq + 1);
                SetState("OrbalUdpSession_OnRecvFrom", TIME_WAIT);
                SendControl(kCtlAck);
                Timer().wake.Set();
            } else {
                SetState("OrbalUdpSession_OnRecvFrom", FIN_WAIT_2);
                Timer().wake.Set();
            }
        } else if (header.flags & VuptFlag::kFin) {
            m_rcvdWindow.Reset(header.seq + 1);
            SetState("OrbalUdpSession_OnRecvFrom", CLOSING);
            SendControl(kCtlAck);
            Timer().wake.Set();
        }
        break;
    case FIN_WAIT_2:
        if (header.flags & VuptFlag::kFin) {
            m_rcvdWindow.Reset(header.seq + 1);
            SetState("OrbalUdpSession_OnRecvFrom", TIME_WAIT);
            SendControl(kCtlAck);
            Timer().wake.Set();
        }
        break;
    case CLOSING:
        if (header.flags & VuptFlag::kAck) {
            if (header.ack == m_uSeq + 1) {
                SetState("OrbalUdpSession_OnRecvFrom", TIME_WAIT);
                Timer().wake.Set();
            } else {
                ProcessAck(header.ack, header.window);
            }
        }
        break;
    case LAST_ACK:
        if (header.flags & VuptFlag::kAck) {
            if (header.ack == m_uSeq + 1) {
                SetState("OrbalUdpSession_OnRecvFrom", CLOSED);
                ClearTarget();
                m_pOrbalUdpSession->Stop();
                Timer().wake.Set();
                return;
            }
            ProcessAck(header.ack, header.window);
        }
        break;
    default:
        return;
    }
    if ((header.flags & VuptFlag::kAck) && m_state >= SYN_SENT && m_state <= LAST_ACK) PushSendBuffer();
}

void VuptOrbalSession::OnListenSegment(const VuptHeader& header, const uint8_t* data, uint32_t dataLen,
                                       const char* fromIp, uint16_t fromPort) {
    if ((header.flags & (VuptFlag::kSyn | VuptFlag::kAck | VuptFlag::kDummy)) != VuptFlag::kSyn) return;
    if (m_bActiveListen) {
        // An active listener waits for one known peer: a SYN from anyone
        // else must not take the session over.
        if (!IsTarget(fromIp, fromPort)) {
            LogState("[Recv]WrongIP(%s-%s)|", m_szTargetIP, fromIp);
            return;
        }
    } else {
        VUQ_ASSERT(m_szTargetIP[0] == 0);
        VUQ_ASSERT(m_usTargetPort == 0);
    }
    // The connection library checks its connect ticket here.
    bool accepted = true;
    WithEvents([&](_IVuptOrbalSessionEvents* events) {
        accepted = events->VuptOrbalSession_OnSynVerify(this, data, dataLen);
    });
    if (!accepted) {
        LogState("[Recv]SynRefused|");
        return;
    }
    if (m_state != LISTEN) return;  // another SYN won while the lock was released
    SetTarget(fromIp, fromPort);
    SetState("OrbalUdpSession_OnRecvFrom", SYN_RCVD);
    m_rcvdWindow.Reset(header.seq + 1);
    SendSegment(kSegSyn, nullptr, 0);
}

void VuptOrbalSession::OnSynSentSegment(const VuptHeader& header, const uint8_t* data, uint32_t dataLen,
                                        const char* fromIp, uint16_t fromPort) {
    if (header.flags & VuptFlag::kDummy) {
        LogState("RecvDum|");
        // A probe may move the target's port (a NAT's mapping), never its host.
        if (std::strcmp(m_szTargetIP, fromIp) != 0) {
            LogState("[Recv]WrongIP(%s-%s)|", m_szTargetIP, fromIp);
            return;
        }
        uint16_t port = fromPort;
        if (dataLen == 2) {
            port = static_cast<uint16_t>(data[0] | (data[1] << 8));
            LogState("[Recv]PortChange(%d-%d)|", m_usTargetPort, port);
        } else if (dataLen != 0) {
            return;
        }
        SetTarget(fromIp, port);
        SendControl(kCtlSynRepeat);
        ++m_nSynRepeats;
        return;
    }
    if ((header.flags & (VuptFlag::kSyn | VuptFlag::kAck)) != (VuptFlag::kSyn | VuptFlag::kAck)) return;
    if (std::strcmp(m_szTargetIP, fromIp) != 0) {
        LogState("[Recv]WrongIP(%s-%s)|", m_szTargetIP, fromIp);
        VUQ_LOG(VUQ_LOG_ERROR, "m_szTargetIP[%s], szFromIP[%s] mismatch", m_szTargetIP, fromIp);
        return;
    }
    LogState("[Recv]SA%u|", header.ack);
    ProcessAck(header.ack, header.window);
    if (!m_sendWindow.IsEmpty()) {
        LogState("[Recv]WindowNotEmpty|");
        return;
    }
    SetState("OrbalUdpSession_OnRecvFrom", ESTABLISHED);
    m_lastRecvTime = Now();
    m_rcvdWindow.Reset(header.seq + 1);
    LogState("[Recv]SendAck%u|", m_uSeq + 1);
    // Set first: established, the acknowledgement goes to the connect address.
    m_pOrbalUdpSession->SetConnectAddress(m_szTargetIP, m_usTargetPort);
    SendControl(kCtlAck);
    WithEvents([this](_IVuptOrbalSessionEvents* events) { events->VuptOrbalSession_OnConnect(this, 0); });
}

void VuptOrbalSession::OnEstablishedSegment(const VuptHeader& header, OrbalCore::_XMemory* block, uint32_t bytes,
                                            uint64_t now) {
    m_lastRecvTime = now;
    m_nHeartbeatCount = 0;
    m_uWindowProbeWait = 0;
    if ((header.flags & VuptFlag::kHeartbeat) == VuptFlag::kHeartbeat) {
        if (!(header.flags & VuptFlag::kAck)) {
            if (m_bUseHeartBeat) SendHeartbeat(VuptFlag::kHeartbeatAnswer);
        } else if (m_sendWindow.IsEmpty() && (header.ack != 0 || header.window != 0)) {
            // Only an answer that acknowledges everything sent updates the
            // window. Peers that leave both fields 0 in their answers say
            // nothing about either: after a sequence number of 0xFFFFFFFF
            // that 0 would pass for the acknowledgement and close the window
            // for good.
            ProcessAck(header.ack, header.window);
            PushSendBuffer();
        }
        return;
    }
    if (header.flags & VuptFlag::kAck) {
        ProcessAck(header.ack, header.window);
        PushSendBuffer();
        if (m_state != ESTABLISHED) return;
    }
    if (header.flags & VuptFlag::kData) {
        OnEstablishedData(header, block, bytes);
        return;
    }
    uint32_t dataLen = bytes - VUQ_UDP_TRANSPORT_SIZE;
    if (header.flags & VuptFlag::kFin) {
        m_rcvdWindow.Reset(header.seq + 1);
        SetState("OrbalUdpSession_OnRecvFrom", LAST_ACK);
        if (dataLen >= 4) {
            const auto* data = static_cast<const uint8_t*>(OrbalCore::MemoryPool::GetData(block)) + VUQ_UDP_TRANSPORT_SIZE;
            m_nCloseReason = static_cast<int32_t>(static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8) |
                                                  (static_cast<uint32_t>(data[2]) << 16) |
                                                  (static_cast<uint32_t>(data[3]) << 24));
        }
        m_lastFinTime = Now();
        SendSegment(kSegFin, nullptr, 0);
        m_uRTO = 200;
        Timer().wake.Set();
    } else if (header.flags & VuptFlag::kSyn) {
        LogState("[Recv]S-Established%u|", header.seq);
        SendControl(kCtlAck);
    }
}

void VuptOrbalSession::OnEstablishedData(const VuptHeader& header, OrbalCore::_XMemory* block, uint32_t bytes) {
    if ((header.flags & VuptFlag::kUnreliable) || (m_bUseTmpRelay && !m_bUseTmpRelay_Reliable)) {
        uint32_t dataLen = bytes - VUQ_UDP_TRANSPORT_SIZE;
        if (dataLen == 0) return;
        const auto* data = static_cast<const uint8_t*>(OrbalCore::MemoryPool::GetData(block)) + VUQ_UDP_TRANSPORT_SIZE;
        WithEvents([&](_IVuptOrbalSessionEvents* events) {
            events->VuptOrbalSession_OnRecvUnreliable(this, data, dataLen);
        });
        return;
    }
    ReceiveReliable(block, bytes);
}

// ---------------------------------------------------------------------------
// Timer

bool VuptOrbalSession::EndFromTimer(bool connectEvent, int reason) {
    m_pOrbalUdpSession->Stop();
    m_lock.Leave();
    m_pOrbalUdpSession->StopAndWait();
    if (_IVuptOrbalSessionEvents* events = m_pEvents.load()) {
        Vuq_AutoLock eventsLock(m_eventsLock);
        if (connectEvent) {
            events->VuptOrbalSession_OnConnect(this, reason);
        } else {
            events->VuptOrbalSession_OnClose(this, reason);
        }
    }
    m_lock.Enter();
    return false;
}

bool VuptOrbalSession::OnTimer(uint32_t* dueMs) {
    Vuq_AutoLock lock(m_lock);
    uint64_t now = Now();
    switch (m_state.load()) {
    case LISTEN:
        if (m_bActiveListen) {
            uint32_t interval = m_nPunchCount < 2 ? 90 : (m_nPunchCount < 10 ? 490 : 990);
            if (ElapsedMs(m_lastPunchTime, now) >= interval) {
                ++m_nPunchCount;
                SendControl(kCtlPunch);
                m_lastPunchTime = now;
            }
        }
        break;
    case SYN_SENT:
    case SYN_RCVD:
    case ESTABLISHED: {
        if ((m_state == ESTABLISHED && m_uLastAckSent != NextAck()) || m_usLastWindowSent != FreeReceiveSpace())
            SendControl(kCtlAck);
        if (!m_sendWindow.IsEmpty()) {
            const uint64_t sent = m_sendWindow.GetHead()->m_sendTime;
            uint32_t waited = ElapsedMs(sent, now);
            // Only the head is retransmitted, so a segment lost in a burst may
            // reach the head long after it was sent, behind others repaired
            // one at a time. The peer answered until then: the give-up counts
            // from when the head last went out or became the head, whichever
            // came later, so it gets its own retransmissions first.
            uint32_t unanswered = ElapsedMs(std::max(sent, m_lastAckProgress), now);
            if (unanswered >= m_uRTO && unanswered >= kGiveUpMs) {
                bool connecting = m_state == SYN_SENT;
                m_bClosedLocally = true;
                SetState("OnTimer", CLOSED);
                return EndFromTimer(connecting, connecting ? VuptError::kConnectTimeout : VuptError::kTimeout);
            }
            if (waited >= m_uRTO) Retransmit(now);
        } else if (m_state == ESTABLISHED && m_bUseHeartBeat) {
            uint32_t silent = ElapsedMs(m_lastRecvTime, now);
            // Data waits for a window the peer last reported as too small:
            // that report may have overtaken a newer one or the update may be
            // lost, and nothing in flight will bring another. Ask for it.
            // The probes back off: after RTO of silence, then RTO, doubling,
            // never further apart than the heartbeats themselves.
            if (!m_sendBuffer.IsEmpty() && silent >= m_uRTO &&
                (m_uWindowProbeWait == 0 || ElapsedMs(m_lastWindowProbeTime, now) >= m_uWindowProbeWait)) {
                SendHeartbeat(VuptFlag::kHeartbeat);
                m_lastWindowProbeTime = now;
                m_uWindowProbeWait = m_uWindowProbeWait == 0 ? m_uRTO : 2 * m_uWindowProbeWait;
                m_uWindowProbeWait = std::min(m_uWindowProbeWait, kHeartbeatIntervalMs);
            }
            if (silent >= kHeartbeatTimeoutMs && silent > m_uRTO) {
                m_bClosedLocally = true;
                SetState("OnTimer", CLOSED);
                return EndFromTimer(false, VuptError::kHeartbeatTimeout);
            }
            if (silent >= static_cast<uint32_t>(m_nHeartbeatCount + 1) * kHeartbeatIntervalMs) {
                SendHeartbeat(VuptFlag::kHeartbeat);
                ++m_nHeartbeatCount;
            }
        }
        break;
    }
    case FIN_WAIT_1:
    case CLOSING:
    case LAST_ACK:
        if (ElapsedMs(m_lastFinTime, now) >= m_uRTO) {
            if (m_nFinRepeat == 0) {
                SendControl(kCtlFinRepeat);
                m_lastFinTime = now;
                ++m_nFinRepeat;
            } else {
                SetState("OnTimer", CLOSED);
            }
        }
        break;
    case FIN_WAIT_2:
        if (ElapsedMs(m_lastFinTime, now) >= m_uRTO) SetState("OnTimer", CLOSED);
        break;
    case TIME_WAIT:
    case CLOSE_PENDING:
    case CLOSE_WAIT:
        SetState("OnTimer", CLOSED);
        break;
    default:
        break;
    }
    if (m_state != CLOSED) {
        *dueMs = MsUntilDue(now);
        return true;
    }
    ClearTarget();
    if (m_nCloseReason == 0 && !m_bClosedLocally) m_nCloseReason = VuptError::kClosedByPeer;
    return EndFromTimer(false, m_nCloseReason);
}

uint32_t VuptOrbalSession::MsUntilDue(uint64_t now) const {
    uint32_t due = kTimerIntervalMs;
    uint64_t since = 0;
    switch (m_state.load()) {
    case SYN_SENT:
    case SYN_RCVD:
    case ESTABLISHED:
        // While a transfer goes on, a segment may enter the window any
        // moment with the shortest time-out there is (the last one may have
        // doubled, and the next acknowledgement brings it down again).
        if (!m_sendWindow.IsEmpty() ||
            (m_lastAckProgress != 0 && ElapsedMs(m_lastAckProgress, now) < kTimerIntervalMs)) {
            due = kMinRtoMs;
        }
        if (m_sendWindow.IsEmpty()) return due;
        since = m_sendWindow.GetHead()->m_sendTime;
        break;
    case FIN_WAIT_1:
    case FIN_WAIT_2:
    case CLOSING:
    case LAST_ACK: since = m_lastFinTime; break;
    default: return due;
    }
    const uint32_t waited = ElapsedMs(since, now);
    return waited >= m_uRTO ? 1 : std::min(m_uRTO - waited, due);
}

bool VuptOrbalSession::TimerTick(uint32_t* waitMs) {
    *waitMs = kTimerIntervalMs;
    TimerData& timer = Timer();
    {
        Vuq_AutoLock classLock(timer.lock);
        timer.sessions.splice(timer.sessions.end(), timer.forAdd);
    }
    if (timer.doingDestroy) {
        if (timer.sessions.empty()) return false;
        for (VuptOrbalSession* session : timer.sessions) session->Close();
    }
    for (auto it = timer.sessions.begin(); it != timer.sessions.end();) {
        VuptOrbalSession* session = *it;
        uint32_t due = kTimerIntervalMs;
        if (session->OnTimer(&due)) {
            *waitMs = std::min(*waitMs, due);
            ++it;
        } else {
            it = timer.sessions.erase(it);
            session->Release();
        }
    }
    return true;
}

uint32_t VuptOrbalSession::RunTimerPassForTest() {
    uint32_t waitMs = kTimerIntervalMs;
    TimerTick(&waitMs);
    return waitMs;
}

bool VuptOrbalSession::StartTimerThread() {
    TimerData& timer = Timer();
    Vuq_AutoLock classLock(timer.lock);
    if (timer.thread) return true;
    timer.thread = plat::StartThread(
        [] {
            TimerData& data = Timer();
            // Every session is visited at least every 100 ms, and sooner
            // when a retransmission falls due: with the time-out's floor at
            // 50 ms, a lost segment waiting for the next 100 ms pass would
            // stall a transfer twice as long as its time-out.
            uint32_t waitMs = kTimerIntervalMs;
            while (TimerTick(&waitMs)) data.wake.Wait(waitMs);
            return 0u;
        },
        false);
    return true;
}

bool VuptOrbalSession::IsTimerThreadRunning() {
    TimerData& timer = Timer();
    Vuq_AutoLock classLock(timer.lock);
    return static_cast<bool>(timer.thread);
}

bool VuptOrbalSession::StopTimerThread() {
    TimerData& timer = Timer();
    plat::Handle thread;
    {
        Vuq_AutoLock classLock(timer.lock);
        thread = timer.thread;
    }
    if (!thread) return true;
    timer.doingDestroy = true;
    timer.wake.Set();
    plat::JoinThread(thread, OrbalCore::Threading::kInfinite);
    Vuq_AutoLock classLock(timer.lock);
    VUQ_ASSERT(timer.sessions.empty());
    VUQ_ASSERT(timer.forAdd.empty());
    timer.thread.Reset();
    timer.doingDestroy = false;
    return true;
}
