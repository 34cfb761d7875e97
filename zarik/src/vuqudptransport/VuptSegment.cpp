#include "vuqudptransport/VuptSegment.h"

#include <cstring>
#include <new>

#include "VuqBase/Vuq_BlockMemoryPool.h"
#include "VuqBase/Vuq_Log.h"

namespace {

Vuq_BlockMemoryPool& SegmentPool() {
    // Lives until the process ends: segments may be freed by late threads.
    static auto* pool = new Vuq_BlockMemoryPool(sizeof(VuptSegment));
    return *pool;
}

void PutU16(uint8_t* out, uint16_t v) {
    out[0] = static_cast<uint8_t>(v >> 8);
    out[1] = static_cast<uint8_t>(v);
}

void PutU32(uint8_t* out, uint32_t v) {
    out[0] = static_cast<uint8_t>(v >> 24);
    out[1] = static_cast<uint8_t>(v >> 16);
    out[2] = static_cast<uint8_t>(v >> 8);
    out[3] = static_cast<uint8_t>(v);
}

uint16_t GetU16(const uint8_t* in) { return static_cast<uint16_t>((in[0] << 8) | in[1]); }

uint32_t GetU32(const uint8_t* in) {
    return (static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16) |
           (static_cast<uint32_t>(in[2]) << 8) | in[3];
}

}  // namespace

void VuptHeader::Write(uint8_t* out) const {
    out[0] = magic;
    out[1] = flags;
    PutU16(out + 2, window);
    PutU32(out + 4, seq);
    PutU32(out + 8, ack);
}

bool VuptHeader::Read(const uint8_t* in, uint32_t length) {
    if (in == nullptr || length < VUQ_UDP_TRANSPORT_SIZE || in[0] != kVuptMagic) return false;
    magic = in[0];
    flags = in[1];
    window = GetU16(in + 2);
    seq = GetU32(in + 4);
    ack = GetU32(in + 8);
    return true;
}

VuptSegment* VuptSegment::CreateForSend(const void* data, uint32_t dataLen) {
    if (dataLen > MAX_VuptSegment_DATA_SIZE || (dataLen > 0 && data == nullptr)) return nullptr;
    uint32_t length = dataLen + VUQ_UDP_TRANSPORT_SIZE;
    OrbalCore::_XMemory* block = OrbalCore::MemoryPool::Alloc(length);
    if (block == nullptr) return nullptr;
    auto* raw = static_cast<uint8_t*>(OrbalCore::MemoryPool::GetData(block));
    std::memset(raw, 0, VUQ_UDP_TRANSPORT_SIZE);
    raw[0] = kVuptMagic;
    if (dataLen > 0) std::memcpy(raw + VUQ_UDP_TRANSPORT_SIZE, data, dataLen);
    auto* segment = new (SegmentPool().Alloc()) VuptSegment();
    segment->m_data = block;
    segment->m_length = length;
    segment->m_capacity = length;
    return segment;
}

VuptSegment* VuptSegment::CreateFromDatagram(OrbalCore::_XMemory* block, uint32_t length) {
    if (block == nullptr || length < VUQ_UDP_TRANSPORT_SIZE) return nullptr;
    if (length > 0xFFFF + VUQ_UDP_TRANSPORT_SIZE)
        Vuq_Assert("uRawPacketLen <= (0xFFFF + VUQ_UDP_TRANSPORT_SIZE)", __FILE__, __LINE__);
    if (length > OrbalCore::MemoryPool::GetSize(block)) return nullptr;
    auto* segment = new (SegmentPool().Alloc()) VuptSegment();
    segment->m_data = OrbalCore::MemoryPool::Copy(block);
    segment->m_length = length;
    segment->m_capacity = length;
    return segment;
}

void VuptSegment::Free(VuptSegment* segment) {
    if (segment == nullptr) return;
    OrbalCore::MemoryPool::Free(segment->m_data);
    segment->~VuptSegment();
    SegmentPool().Free(segment);
}

uint16_t VuptSegment::GetWindow() const { return GetU16(GetRaw() + 2); }
void VuptSegment::SetWindow(uint16_t window) { PutU16(GetRaw() + 2, window); }
uint32_t VuptSegment::GetSeq() const { return GetU32(GetRaw() + 4); }
void VuptSegment::SetSeq(uint32_t seq) { PutU32(GetRaw() + 4, seq); }
uint32_t VuptSegment::GetAck() const { return GetU32(GetRaw() + 8); }
void VuptSegment::SetAck(uint32_t ack) { PutU32(GetRaw() + 8, ack); }

void VuptSegmentList::PushBack(VuptSegment* segment) {
    VUQ_ASSERT(segment->GetPrev() == NULL);
    VUQ_ASSERT(segment->GetNext() == NULL);
    if (m_pTail == nullptr) {
        VUQ_ASSERT(m_pHead == NULL);
        m_pHead = m_pTail = segment;
        return;
    }
    segment->m_pPrev = m_pTail;
    m_pTail->m_pNext = segment;
    m_pTail = segment;
}

void VuptSegmentList::PushFront(VuptSegment* segment) {
    VUQ_ASSERT(segment->GetPrev() == NULL);
    VUQ_ASSERT(segment->GetNext() == NULL);
    if (m_pHead == nullptr) {
        VUQ_ASSERT(m_pTail == NULL);
        m_pHead = m_pTail = segment;
        return;
    }
    segment->m_pNext = m_pHead;
    m_pHead->m_pPrev = segment;
    m_pHead = segment;
}

void VuptSegmentList::InsertAfter(VuptSegment* segment, VuptSegment* position) {
    VUQ_ASSERT(segment->GetPrev() == NULL);
    VUQ_ASSERT(segment->GetNext() == NULL);
    VuptSegment* next = position->m_pNext;
    segment->m_pPrev = position;
    segment->m_pNext = next;
    position->m_pNext = segment;
    if (next != nullptr) {
        next->m_pPrev = segment;
    } else {
        m_pTail = segment;
    }
}

VuptSegment* VuptSegmentList::PopFront() {
    VuptSegment* head = m_pHead;
    if (head == nullptr) return nullptr;
    m_pHead = head->m_pNext;
    if (m_pHead != nullptr) {
        m_pHead->m_pPrev = nullptr;
    } else {
        m_pTail = nullptr;
    }
    head->m_pPrev = head->m_pNext = nullptr;
    return head;
}

void VuptSegmentList::FreeAll() {
    while (VuptSegment* segment = PopFront()) VuptSegment::Free(segment);
}

bool VuptBufferList::PushBackCounted(VuptSegment* segment) {
    if (segment->GetDataLen() > GetRemainSize()) return false;
    PushBack(segment);
    m_uDataSize += segment->GetDataLen();
    VUQ_ASSERT(m_uMaxDataSize >= m_uDataSize);
    return true;
}

void VuptBufferList::PushFrontCounted(VuptSegment* segment) {
    PushFront(segment);
    m_uDataSize += segment->GetDataLen();
}

VuptSegment* VuptBufferList::PopFrontCounted() {
    VuptSegment* segment = PopFront();
    if (segment == nullptr) return nullptr;
    m_uDataSize -= segment->GetDataLen();
    if (IsEmpty()) VUQ_ASSERT(m_uDataSize == 0);
    return segment;
}

void VuptBufferList::Clear() {
    FreeAll();
    m_uDataSize = 0;
}

bool VuptSendWindow::PushBackCounted(VuptSegment* segment) {
    uint32_t length = segment->GetDataLen();
    if (length > m_uPeerWindow) return false;
    // The congestion window may sit below the bytes in flight after a
    // retransmission reset it: then there is no room at all.
    bool empty = IsEmpty();
    if (!empty && (m_uCongestionWindow < m_uSendingDataSize || length > m_uCongestionWindow - m_uSendingDataSize))
        return false;
    PushBack(segment);
    m_uLastSeq = segment->GetSeq();
    m_uPeerWindow -= length;
    m_uSendingDataSize += length;
    return true;
}

VuptSegment* VuptSendWindow::PopFrontCounted() {
    VuptSegment* segment = PopFront();
    if (segment == nullptr) return nullptr;
    m_uSendingDataSize -= segment->GetDataLen();
    if (IsEmpty()) VUQ_ASSERT(m_uSendingDataSize == 0);
    return segment;
}

void VuptSendWindow::Clear() {
    FreeAll();
    m_uSendingDataSize = 0;
}

bool VuptReceiveWindow::Before(uint32_t a, uint32_t b) const {
    if (!InWindow(a) || !InWindow(b)) Vuq_Assert("m_uWindowBeginSeq <= a && a < uWindowEndSeq", __FILE__, __LINE__);
    return a - m_uWindowBeginSeq < b - m_uWindowBeginSeq;
}

VuptReceiveWindow::InsertResult VuptReceiveWindow::Insert(VuptSegment* segment, bool* duplicate) {
    *duplicate = false;
    uint32_t seq = segment->GetSeq();
    if (!InWindow(seq)) {
        if (m_uLastInOrderSeq - seq < kWindowSize) {
            ++m_nDuplicates;
            *duplicate = true;
        } else {
            ++m_nOutOfWindow;
        }
        return kNotStored;
    }
    bool next = seq == m_uWindowBeginSeq;
    if (!next && m_uRcvdDataSize + segment->GetDataLen() > kMaxStoredBytes) {
        ++m_nOutOfWindow;
        return kNotStored;
    }
    if (IsEmpty()) {
        PushBack(segment);
    } else {
        VuptSegment* position = GetTail();
        for (VuptSegment* it = GetHead(); it != nullptr; it = it->GetNext()) {
            if (Before(seq, it->GetSeq())) {
                position = it->GetPrev();
                break;
            }
        }
        if (position != nullptr && position->GetSeq() == seq) {
            ++m_nDuplicates;
            *duplicate = true;
            return kNotStored;
        }
        if (position == nullptr) {
            PushFront(segment);
        } else {
            InsertAfter(segment, position);
        }
    }
    m_uRcvdDataSize += segment->GetDataLen();
    ++m_nStored;
    if (!next) ++m_nOutOfOrder;
    return kStored;
}

VuptSegment* VuptReceiveWindow::PopFrontCounted() {
    VuptSegment* segment = PopFront();
    if (segment == nullptr) return nullptr;
    m_uRcvdDataSize -= segment->GetDataLen();
    if (IsEmpty()) VUQ_ASSERT(m_uRcvdDataSize == 0);
    return segment;
}

void VuptReceiveWindow::Reset(uint32_t next) {
    m_uWindowBeginSeq = next;
    m_uLastInOrderSeq = next - 1;
}

void VuptReceiveWindow::Clear() {
    FreeAll();
    m_uRcvdDataSize = 0;
}
