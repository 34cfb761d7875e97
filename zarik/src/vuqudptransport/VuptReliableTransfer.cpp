// The reliable-data engine of VuptOrbalSession: numbering and queueing of
// SYN, FIN and data segments, the send and congestion windows,
// acknowledgements with the round-trip estimate, retransmission of the oldest
// segment, reordering, and delivery under the credit scheme. Everything here
// runs with the session lock held (once, where an event is called).
#include <algorithm>
#include <atomic>
#include <cstring>

#include "VuqBase/Vuq_Error.h"
#include "VuqBase/Vuq_Log.h"
#include "vuqudptransport/VuptOrbalSession.h"

namespace {
std::atomic<void (*)(VuptOrbalSession*)> g_deliveryDoneHook{nullptr};
}  // namespace

bool VuptOrbalSession::SendSegment(SegmentKind kind, const void* data, uint32_t length) {
    if (m_state == CLOSED || m_state == CLOSE_PENDING) {
        Vuq::SetLastError(VuptError::kShutdown);
        return false;
    }
    if (m_sendBuffer.GetRemainSize() < length) {
        m_bWantWrite = true;
        Vuq::SetLastError(VuptError::kWouldBlock);
        return false;
    }
    VuptSegment* segment = VuptSegment::CreateForSend(data, length);
    if (segment == nullptr) {
        Vuq::SetLastError(VuptError::kWouldBlock);
        return false;
    }
    m_usLastWindowSent = FreeReceiveSpace();
    segment->SetWindow(m_usLastWindowSent);
    uint8_t flags = kind == kSegSyn ? VuptFlag::kSyn : (kind == kSegFin ? VuptFlag::kFin : VuptFlag::kData);
    segment->SetSeq(++m_uSeq);
    if (kind == kSegSyn) LogState("S%u|", m_uSeq);
    if (kind == kSegFin) m_lastFinTime = Now();
    if (m_state >= SYN_RCVD) {
        flags |= VuptFlag::kAck;
        m_uLastAckSent = NextAck();
        segment->SetAck(m_uLastAckSent);
    }
    segment->SetFlags(flags);
    if (!m_sendBuffer.IsEmpty() || !m_sendWindow.PushBackCounted(segment)) {
        VUQ_ASSERT(m_sendBuffer.GetRemainSize() >= length);
        bool queued = m_sendBuffer.PushBackCounted(segment);
        if (!queued) Vuq_Assert("m_sendBuffer.PushBack( segment )", __FILE__, __LINE__);
        ++m_nSendBuffered;
        return true;
    }
    uint64_t now = Now();
    segment->m_sendTime = now;
    NoteActivity(now);
    if (kind == kSegData) ++m_nDataSent;
    Transmit(segment);
    return true;
}

void VuptOrbalSession::Transmit(VuptSegment* segment) {
    if (m_state == ESTABLISHED) {
        m_pOrbalUdpSession->Send(segment->GetRaw(), segment->GetLength());
    } else {
        m_pOrbalUdpSession->SendTo(segment->GetRaw(), segment->GetLength(), m_szTargetIP, m_usTargetPort);
    }
}

void VuptOrbalSession::SendControl(ControlKind kind) {
    VuptHeader header;
    m_usLastWindowSent = FreeReceiveSpace();
    header.window = m_usLastWindowSent;
    if (m_state >= SYN_RCVD) {
        header.flags |= VuptFlag::kAck;
        m_uLastAckSent = NextAck();
        header.ack = m_uLastAckSent;
    }
    switch (kind) {
    case kCtlAck: header.seq = m_uSeq + 1; break;
    case kCtlSynRepeat:
        header.seq = m_uSeq;
        header.flags |= VuptFlag::kSyn;
        break;
    case kCtlFinRepeat:
        header.seq = m_uSeq;
        header.flags |= VuptFlag::kFin;
        break;
    case kCtlPunch:
        header.seq = m_uSeq;
        header.flags |= VuptFlag::kDummy;
        break;
    default: Vuq_Assert("false", __FILE__, __LINE__); return;
    }
    // A SYN repeat carries the SYN's data too: a listener checks it on
    // whichever SYN reaches it first.
    const uint32_t extra = kind == kCtlSynRepeat ? static_cast<uint32_t>(m_synData.size()) : 0;
    uint8_t datagram[VUQ_UDP_TRANSPORT_SIZE + kMaxSynData];
    header.Write(datagram);
    if (extra > 0) std::memcpy(datagram + VUQ_UDP_TRANSPORT_SIZE, m_synData.data(), extra);
    NoteActivity(Now());
    // Established, the target is the UDP session's connect address: sent
    // there, an acknowledgement needs no address read from text.
    if (m_state == ESTABLISHED) {
        m_pOrbalUdpSession->Send(datagram, VUQ_UDP_TRANSPORT_SIZE + extra);
    } else {
        m_pOrbalUdpSession->SendTo(datagram, VUQ_UDP_TRANSPORT_SIZE + extra, m_szTargetIP, m_usTargetPort);
    }
}

void VuptOrbalSession::SendHeartbeat(uint8_t flags) {
    VuptHeader header;
    header.flags = flags;
    if (flags == VuptFlag::kHeartbeatAnswer) {
        // The answer carries the current acknowledgement and window: a peer
        // whose last window update came late (datagrams overtake each other)
        // or was lost probes with a request and learns the room from this.
        m_usLastWindowSent = FreeReceiveSpace();
        m_uLastAckSent = NextAck();
        header.window = m_usLastWindowSent;
        header.ack = m_uLastAckSent;
    }
    uint8_t datagram[VUQ_UDP_TRANSPORT_SIZE];
    header.Write(datagram);
    m_pOrbalUdpSession->Send(datagram, sizeof(datagram));
}

void VuptOrbalSession::StampOutgoing(VuptSegment* segment, uint64_t now) {
    segment->m_sendTime = now;
    m_usLastWindowSent = FreeReceiveSpace();
    segment->SetWindow(m_usLastWindowSent);
    if (m_state >= SYN_RCVD) {
        m_uLastAckSent = NextAck();
        segment->SetAck(m_uLastAckSent);
        segment->SetFlags(segment->GetFlags() | VuptFlag::kAck);
    }
    NoteActivity(now);
}

void VuptOrbalSession::PushSendBuffer() {
    uint32_t roomBefore = m_sendBuffer.GetRemainSize();
    while (VuptSegment* segment = m_sendBuffer.PopFrontCounted()) {
        if (!m_sendWindow.PushBackCounted(segment)) {
            m_sendBuffer.PushFrontCounted(segment);
            break;
        }
        StampOutgoing(segment, Now());
        if (segment->GetFlags() & VuptFlag::kData) ++m_nDataSent;
        Transmit(segment);
    }
    if (m_bWantWrite && m_sendBuffer.GetRemainSize() > roomBefore) {
        m_bWantWrite = false;
        WithEvents([this](_IVuptOrbalSessionEvents* events) { events->VuptOrbalSession_OnSendable(this); });
    }
}

void VuptOrbalSession::ProcessAck(uint32_t ack, uint16_t window) {
    if (m_sendWindow.IsEmpty()) {
        VUQ_ASSERT(m_sendWindow.m_uSendingDataSize == 0);
        if (ack == m_sendWindow.m_uLastSeq + 1) m_sendWindow.m_uPeerWindow = window;
        return;
    }
    uint32_t first = m_sendWindow.GetHead()->GetSeq() + 1;
    uint32_t last = m_sendWindow.GetTail()->GetSeq() + 1;
    if (ack - first > last - first) return;  // outside [head + 1, tail + 1]: stale or forged
    if (m_sendWindow.m_uCongestionWindow < m_sendWindow.m_uPeerWindow + m_sendWindow.m_uSendingDataSize)
        m_sendWindow.m_uCongestionWindow += 1024;
    uint64_t now = Now();
    while (VuptSegment* head = m_sendWindow.GetHead()) {
        uint32_t next = head->GetSeq() + 1;
        // Within the validated range, so the cyclic difference orders them.
        if (static_cast<int32_t>(ack - next) < 0) break;
        if (next == ack) {
            if (head->m_retransmitted) {
                m_uRTO = std::min(m_uRTO, 2 * std::max(2 * m_uSRTT, kMinRtoMs));
            } else {
                uint32_t rtt = ElapsedMs(head->m_sendTime, now);
                m_uSRTT = (9 * m_uSRTT + rtt) / 10;
                m_uRTO = std::max(2 * m_uSRTT, kMinRtoMs);
                m_uRttMin = std::min(m_uRttMin, rtt);
                m_uRttMax = std::max(m_uRttMax, rtt);
                m_uRttSum += rtt;
                ++m_uRttCount;
            }
        }
        VuptSegment* popped = m_sendWindow.PopFrontCounted();
        if (popped != head) Vuq_Assert("segment == m_sendWindow.PopFront()", __FILE__, __LINE__);
        VuptSegment::Free(popped);
        m_lastAckProgress = now;
    }
    uint32_t inFlight = m_sendWindow.m_uSendingDataSize;
    m_sendWindow.m_uPeerWindow = window > inFlight ? window - inFlight : 0;
}

void VuptOrbalSession::Retransmit(uint64_t now) {
    VuptSegment* head = m_sendWindow.GetHead();
    m_sendWindow.m_uCongestionWindow = VuptSendWindow::kInitialCongestionWindow;
    head->m_retransmitted = true;
    StampOutgoing(head, now);
    if (head->GetFlags() & VuptFlag::kSyn) {
        ++m_nSynRepeats;
    } else if (head->GetFlags() & VuptFlag::kData) {
        ++m_nRetransmissions;
    }
    Transmit(head);
    m_uRTO *= 2;
}

void VuptOrbalSession::ReceiveReliable(OrbalCore::_XMemory* block, uint32_t bytes) {
    VuptSegment* segment = VuptSegment::CreateFromDatagram(block, bytes);
    if (segment == nullptr) return;
    bool duplicate = false;
    if (m_rcvdWindow.Insert(segment, &duplicate) != VuptReceiveWindow::kStored) {
        VuptSegment::Free(segment);
        if (duplicate) SendControl(kCtlAck);
        return;
    }
    if (AckOutOfDate()) SendControl(kCtlAck);
    while (Pull() > 0) {
        Deliver();
        if (m_state == CLOSED) return;
    }
    if (AckOutOfDate()) SendControl(kCtlAck);
}

uint32_t VuptOrbalSession::Pull() {
    uint32_t moved = 0;
    while (VuptSegment* head = m_rcvdWindow.GetHead()) {
        if (head->GetSeq() != m_rcvdWindow.m_uWindowBeginSeq || head->GetDataLen() > m_rcvdBuffer.GetRemainSize()) break;
        VuptSegment* segment = m_rcvdWindow.PopFrontCounted();
        ++m_rcvdWindow.m_uWindowBeginSeq;
        bool buffered = m_rcvdBuffer.PushBackCounted(segment);
        if (!buffered) Vuq_Assert("m_rcvdBuffer.PushBack( segment )", __FILE__, __LINE__);
        m_rcvdWindow.m_uLastInOrderSeq = segment->GetSeq();
        ++moved;
    }
    return moved;
}

void VuptOrbalSession::Deliver() {
    VUQ_ASSERT(m_state != CLOSED);
    m_bPendingDelivery = false;
    if (m_bDelivering) return;  // the thread delivering now picks this data up too
    m_bDelivering = true;
    while (m_nCredits > 0 && m_state != CLOSED) {
        VuptSegment* segment = m_rcvdBuffer.PopFrontCounted();
        if (segment == nullptr) break;
        --m_nCredits;
        WithEvents([&](_IVuptOrbalSessionEvents* events) {
            events->VuptOrbalSession_OnRecv(this, segment->GetData(), segment->GetDataLen());
        });
        VuptSegment::Free(segment);
    }
    m_bDelivering = false;
    if (m_state != CLOSED && !m_rcvdBuffer.IsEmpty()) m_bPendingDelivery = true;
}

unsigned int VuptOrbalSession::DeliveryWorkItem(void* argument) {
    auto* session = static_cast<VuptOrbalSession*>(argument);
    {
        Vuq_AutoLock lock(session->m_lock);
        if (session->m_state == ESTABLISHED) {
            for (;;) {
                session->Deliver();
                if (session->m_state == CLOSED) break;
                if (session->Pull() == 0) {
                    if (session->AckOutOfDate()) session->SendControl(kCtlAck);
                    break;
                }
            }
        }
        // Counted out before the lock goes: a RequestRecv that takes the lock
        // next must see no work queued, or the data left waiting for its
        // credit would wait for good. The reference held below keeps the
        // session alive until the lock is released.
        --session->m_nQueuedWork;
    }
    if (auto hook = g_deliveryDoneHook.load()) hook(session);
    session->Release();
    return 0;
}

void VuptOrbalSession::SetDeliveryDoneHookForTest(void (*hook)(VuptOrbalSession* session)) {
    g_deliveryDoneHook.store(hook);
}
