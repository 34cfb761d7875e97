// Vupt segments: one segment per UDP datagram, a 12-byte header and at most
// 8192 bytes of data, and the four segment lists of a session.
//
// Header (all multi-byte fields big-endian):
//   0 magic 0x69 ('i') | 1 flags | 2 window (16) | 4 seq (32) | 8 ack (32)
// Sequence numbers count segments (SYN, FIN, reliable data), not bytes, and
// wrap at 32 bits. Byte counts of the lists count data bytes only.
#pragma once

#include <cstdint>

#include "OrbalCore/MemoryPool.h"

inline constexpr uint32_t VUQ_UDP_TRANSPORT_SIZE = 12;
inline constexpr uint32_t MAX_VuptSegment_DATA_SIZE = 8192;
inline constexpr uint8_t kVuptMagic = 0x69;

namespace VuptFlag {
inline constexpr uint8_t kDummy = 0x80;       // punch probe alone; heartbeat with kUnreliable
inline constexpr uint8_t kFin = 0x40;
inline constexpr uint8_t kSyn = 0x20;
inline constexpr uint8_t kData = 0x08;
inline constexpr uint8_t kAck = 0x04;
inline constexpr uint8_t kUnreliable = 0x02;
inline constexpr uint8_t kHeartbeat = kDummy | kUnreliable;                // 0x82
inline constexpr uint8_t kHeartbeatAnswer = kDummy | kUnreliable | kAck;  // 0x86
}  // namespace VuptFlag

// The header as values; Read/Write convert from and to the 12 wire bytes.
struct VuptHeader {
    uint8_t magic = kVuptMagic;
    uint8_t flags = 0;
    uint16_t window = 0;
    uint32_t seq = 0;
    uint32_t ack = 0;

    void Write(uint8_t* out) const;
    // False when fewer than 12 bytes or the magic is not 0x69.
    bool Read(const uint8_t* in, uint32_t length);
};

// One datagram waiting in a list. Records come from a block pool; make and
// free them only with the static functions.
class VuptSegment {
public:
    // A segment of `dataLen` data bytes behind a zeroed header with the magic
    // set. Null when dataLen exceeds MAX_VuptSegment_DATA_SIZE or memory runs out.
    static VuptSegment* CreateForSend(const void* data, uint32_t dataLen);
    // Shares the received block (one more reference); nothing is copied.
    // Null for a null block or a datagram shorter than the header.
    static VuptSegment* CreateFromDatagram(OrbalCore::_XMemory* block, uint32_t length);
    // Releases the block and returns the record. Null is ignored.
    static void Free(VuptSegment* segment);

    uint8_t* GetRaw() const { return static_cast<uint8_t*>(OrbalCore::MemoryPool::GetData(m_data)); }
    uint32_t GetLength() const { return m_length; }
    uint32_t GetDataLen() const { return m_length - VUQ_UDP_TRANSPORT_SIZE; }
    const uint8_t* GetData() const { return GetRaw() + VUQ_UDP_TRANSPORT_SIZE; }

    uint8_t GetFlags() const { return GetRaw()[1]; }
    void SetFlags(uint8_t flags) { GetRaw()[1] = flags; }
    uint16_t GetWindow() const;
    void SetWindow(uint16_t window);
    uint32_t GetSeq() const;
    void SetSeq(uint32_t seq);
    uint32_t GetAck() const;
    void SetAck(uint32_t ack);

    VuptSegment* GetPrev() const { return m_pPrev; }
    VuptSegment* GetNext() const { return m_pNext; }

    uint64_t m_sendTime = 0;  // performance counter of the last (re)transmission
    bool m_retransmitted = false;

private:
    friend class VuptSegmentList;
    VuptSegment() = default;

    OrbalCore::_XMemory* m_data = nullptr;  // the whole datagram
    uint32_t m_length = 0;                  // header + data
    uint32_t m_capacity = 0;                // size of the block
    VuptSegment* m_pPrev = nullptr;
    VuptSegment* m_pNext = nullptr;
};

// A doubly linked list of segments. The list owns nothing by itself; FreeAll
// frees every segment, head first.
class VuptSegmentList {
public:
    VuptSegmentList() = default;
    VuptSegmentList(const VuptSegmentList&) = delete;
    VuptSegmentList& operator=(const VuptSegmentList&) = delete;

    VuptSegment* GetHead() const { return m_pHead; }
    VuptSegment* GetTail() const { return m_pTail; }
    bool IsEmpty() const { return m_pHead == nullptr; }

    void PushBack(VuptSegment* segment);
    void PushFront(VuptSegment* segment);
    // Links `segment` behind `position` (which must be in this list).
    void InsertAfter(VuptSegment* segment, VuptSegment* position);
    // Null when empty.
    VuptSegment* PopFront();
    void FreeAll();

protected:
    VuptSegment* m_pHead = nullptr;
    VuptSegment* m_pTail = nullptr;
};

// The receive buffer (in-order data for the user) and the send buffer
// (segments waiting for room in the send window).
class VuptBufferList : public VuptSegmentList {
public:
    static constexpr uint32_t kMaxDataSize = 16384;

    uint32_t GetRemainSize() const { return m_uMaxDataSize > m_uDataSize ? m_uMaxDataSize - m_uDataSize : 0; }
    uint32_t GetDataSize() const { return m_uDataSize; }

    // False when the data does not fit in GetRemainSize.
    bool PushBackCounted(VuptSegment* segment);
    // Puts a segment back at the front whatever the room (it was taken from there).
    void PushFrontCounted(VuptSegment* segment);
    VuptSegment* PopFrontCounted();
    void Clear();

    uint32_t m_uDataSize = 0;
    uint32_t m_uMaxDataSize = kMaxDataSize;
};

// Segments sent and not yet acknowledged.
class VuptSendWindow : public VuptSegmentList {
public:
    static constexpr uint32_t kInitialPeerWindow = 16384;
    static constexpr uint32_t kInitialCongestionWindow = 1024;

    // False when the data exceeds the peer's available window or the room in
    // the congestion window. With nothing in flight the congestion window does
    // not apply: a segment larger than it would otherwise never be sent.
    bool PushBackCounted(VuptSegment* segment);
    VuptSegment* PopFrontCounted();
    void Clear();

    uint32_t m_uPeerWindow = kInitialPeerWindow;   // the peer's available window, bytes
    uint32_t m_uSendingDataSize = 0;               // bytes in flight
    uint32_t m_uCongestionWindow = kInitialCongestionWindow;
    uint32_t m_uLastSeq = 0;                        // seq of the last segment entered
};

// Segments received ahead of a gap, sorted by seq within the window.
class VuptReceiveWindow : public VuptSegmentList {
public:
    // Sequence numbers the window spans from its begin.
    static constexpr uint32_t kWindowSize = 16384;
    // Bytes the out-of-order store may hold. An honest peer keeps at most the
    // advertised window (16 KB) in flight; the bound stops a peer from parking
    // up to 16384 segments of 8 KB each here. The next expected segment is
    // always taken, so the store can never block the stream.
    static constexpr uint32_t kMaxStoredBytes = 65536;

    enum InsertResult { kStored, kNotStored };
    // Stores the segment (the caller keeps ownership when not stored).
    // *duplicate tells whether it was a copy of data already received.
    InsertResult Insert(VuptSegment* segment, bool* duplicate);
    // True when a comes before b in the window (both must lie inside it).
    bool Before(uint32_t a, uint32_t b) const;
    bool InWindow(uint32_t seq) const { return seq - m_uWindowBeginSeq < kWindowSize; }
    VuptSegment* PopFrontCounted();
    // Starts a new stream whose next expected seq is `next`.
    void Reset(uint32_t next);
    void Clear();

    uint32_t m_uRcvdDataSize = 0;
    uint32_t m_uWindowBeginSeq = 0;  // the next expected seq
    uint32_t m_uLastInOrderSeq = 0;
    uint32_t m_nDuplicates = 0;
    uint32_t m_nOutOfWindow = 0;
    uint32_t m_nOutOfOrder = 0;
    uint32_t m_nStored = 0;
};
