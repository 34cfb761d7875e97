// Vupt segment format and the segment lists.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vuqudptransport/VuptSegment.h"

namespace {

std::vector<uint8_t> HeaderBytes(uint8_t flags, uint16_t window, uint32_t seq, uint32_t ack) {
    VuptHeader header;
    header.flags = flags;
    header.window = window;
    header.seq = seq;
    header.ack = ack;
    std::vector<uint8_t> out(VUQ_UDP_TRANSPORT_SIZE);
    header.Write(out.data());
    return out;
}

// A received-style segment carrying `seq` and `dataLen` bytes.
VuptSegment* Received(uint32_t seq, uint32_t dataLen = 10) {
    std::vector<uint8_t> bytes(dataLen, 0xAB);
    VuptSegment* segment = VuptSegment::CreateForSend(bytes.data(), dataLen);
    segment->SetFlags(VuptFlag::kData | VuptFlag::kAck);
    segment->SetSeq(seq);
    return segment;
}

std::vector<uint32_t> Seqs(const VuptSegmentList& list) {
    std::vector<uint32_t> out;
    for (VuptSegment* s = list.GetHead(); s != nullptr; s = s->GetNext()) out.push_back(s->GetSeq());
    return out;
}

TEST(VuptSegmentTest, HeaderIsBigEndianWithMagic) {
    struct Case {
        uint8_t flags;
        uint16_t window;
        uint32_t seq;
        uint32_t ack;
        std::vector<uint8_t> wire;
    } cases[] = {
        {0x20, 0x4000, 0x01020304, 0, {0x69, 0x20, 0x40, 0x00, 1, 2, 3, 4, 0, 0, 0, 0}},
        {0x24, 0x1234, 0xFFFFFFFF, 0x80000001, {0x69, 0x24, 0x12, 0x34, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0, 0, 1}},
        {0x0C, 0, 7, 9, {0x69, 0x0C, 0, 0, 0, 0, 0, 7, 0, 0, 0, 9}},
        {0x82, 0, 0, 0, {0x69, 0x82, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {0x86, 0, 0, 0, {0x69, 0x86, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HeaderBytes(c.flags, c.window, c.seq, c.ack), c.wire);
        VuptHeader back;
        ASSERT_TRUE(back.Read(c.wire.data(), 12));
        EXPECT_EQ(back.flags, c.flags);
        EXPECT_EQ(back.window, c.window);
        EXPECT_EQ(back.seq, c.seq);
        EXPECT_EQ(back.ack, c.ack);
    }
    std::vector<uint8_t> raw = {0x68, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    VuptHeader header;
    EXPECT_FALSE(header.Read(raw.data(), 12)) << "another first byte is a raw datagram";
    raw[0] = 0x69;
    EXPECT_FALSE(header.Read(raw.data(), 11)) << "shorter than a header";
    EXPECT_TRUE(header.Read(raw.data(), 12)) << "a pure acknowledgement is exactly 12 bytes";
}

TEST(VuptSegmentTest, SendSegmentCopiesDataBehindZeroHeader) {
    const char text[] = "payload";
    VuptSegment* segment = VuptSegment::CreateForSend(text, 7);
    ASSERT_NE(segment, nullptr);
    EXPECT_EQ(segment->GetLength(), 19u);
    EXPECT_EQ(segment->GetDataLen(), 7u);
    EXPECT_EQ(segment->GetRaw()[0], 0x69);
    for (int i = 1; i < 12; ++i) EXPECT_EQ(segment->GetRaw()[i], 0) << i;
    EXPECT_EQ(std::memcmp(segment->GetData(), text, 7), 0);
    VuptSegment::Free(segment);
    EXPECT_EQ(VuptSegment::CreateForSend(text, MAX_VuptSegment_DATA_SIZE + 1), nullptr);
}

TEST(VuptSegmentTest, ReceivedSegmentSharesTheBlock) {
    OrbalCore::_XMemory* block = OrbalCore::MemoryPool::Alloc(20);
    auto* raw = static_cast<uint8_t*>(OrbalCore::MemoryPool::GetData(block));
    std::vector<uint8_t> header = HeaderBytes(0x0C, 100, 42, 1);
    std::memcpy(raw, header.data(), 12);
    std::memcpy(raw + 12, "abcdefgh", 8);
    VuptSegment* segment = VuptSegment::CreateFromDatagram(block, 20);
    ASSERT_NE(segment, nullptr);
    OrbalCore::MemoryPool::Free(block);  // the UDP layer lets go of its reference
    EXPECT_EQ(segment->GetRaw(), raw) << "no byte copied";
    EXPECT_EQ(segment->GetSeq(), 42u);
    EXPECT_EQ(std::memcmp(segment->GetData(), "abcdefgh", 8), 0);
    VuptSegment::Free(segment);
}

TEST(VuptSegmentTest, ListLinksAndPops) {
    VuptSegmentList list;
    VuptSegment* a = Received(1);
    VuptSegment* b = Received(2);
    VuptSegment* c = Received(3);
    list.PushBack(b);
    list.PushFront(a);
    list.InsertAfter(c, b);
    EXPECT_EQ(Seqs(list), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(list.GetTail(), c);
    EXPECT_EQ(list.PopFront(), a);
    EXPECT_EQ(list.PopFront(), b);
    EXPECT_EQ(list.PopFront(), c);
    EXPECT_EQ(list.PopFront(), nullptr);
    EXPECT_EQ(list.GetTail(), nullptr);
    VuptSegment::Free(a);
    VuptSegment::Free(b);
    VuptSegment::Free(c);
}

TEST(VuptSegmentTest, BufferRefusesWhatDoesNotFit) {
    VuptBufferList buffer;
    EXPECT_EQ(buffer.GetRemainSize(), 16384u);
    EXPECT_TRUE(buffer.PushBackCounted(Received(1, 8192)));
    EXPECT_TRUE(buffer.PushBackCounted(Received(2, 8192)));
    VuptSegment* extra = Received(3, 1);
    EXPECT_FALSE(buffer.PushBackCounted(extra));
    EXPECT_EQ(buffer.GetRemainSize(), 0u);
    VuptSegment* first = buffer.PopFrontCounted();
    EXPECT_EQ(buffer.GetRemainSize(), 8192u);
    buffer.PushFrontCounted(first);
    EXPECT_EQ(buffer.GetDataSize(), 16384u);
    VuptSegment::Free(extra);
    buffer.Clear();
}

TEST(VuptSegmentTest, SendWindowHonoursPeerAndCongestionWindows) {
    VuptSendWindow window;
    // Nothing in flight: a segment above the congestion window still enters,
    // or a first large message would wait for ever.
    EXPECT_TRUE(window.PushBackCounted(Received(10, 3000)));
    EXPECT_EQ(window.m_uSendingDataSize, 3000u);
    EXPECT_EQ(window.m_uPeerWindow, 16384u - 3000u);
    EXPECT_EQ(window.m_uLastSeq, 10u);
    VuptSegment* small = Received(11, 100);
    EXPECT_FALSE(window.PushBackCounted(small)) << "congestion window below the bytes in flight";
    window.m_uCongestionWindow = 8192;
    EXPECT_TRUE(window.PushBackCounted(small));
    window.m_uPeerWindow = 50;
    VuptSegment* beyondPeer = Received(12, 51);
    EXPECT_FALSE(window.PushBackCounted(beyondPeer));
    VuptSegment::Free(beyondPeer);

    VuptSendWindow empty;
    empty.m_uPeerWindow = 100;
    VuptSegment* big = Received(1, 200);
    EXPECT_FALSE(empty.PushBackCounted(big)) << "the peer's window still applies with nothing in flight";
    VuptSegment::Free(big);
    window.Clear();
}

struct InsertCase {
    uint32_t begin;
    std::vector<uint32_t> inserts;
    std::vector<uint32_t> listed;
    uint32_t outOfOrder;
};

TEST(VuptSegmentTest, ReceiveWindowKeepsSeqOrderAcrossTheWrap) {
    const InsertCase cases[] = {
        {10, {12, 10, 11}, {10, 11, 12}, 2},
        {0xFFFFFFF0u, {5, 0xFFFFFFF5u, 0xFFFFFFF0u}, {0xFFFFFFF0u, 0xFFFFFFF5u, 5}, 2},
        {0xFFFFFFFEu, {1, 0, 0xFFFFFFFFu}, {0xFFFFFFFFu, 0, 1}, 3},
    };
    for (const InsertCase& c : cases) {
        VuptReceiveWindow window;
        window.Reset(c.begin);
        for (uint32_t seq : c.inserts) {
            bool duplicate = true;
            EXPECT_EQ(window.Insert(Received(seq), &duplicate), VuptReceiveWindow::kStored) << seq;
            EXPECT_FALSE(duplicate);
        }
        EXPECT_EQ(Seqs(window), c.listed) << c.begin;
        EXPECT_EQ(window.m_nOutOfOrder, c.outOfOrder) << c.begin;
        EXPECT_EQ(window.m_nStored, c.inserts.size());
        EXPECT_EQ(window.m_uRcvdDataSize, 10u * c.inserts.size());
        window.Clear();
    }
    VuptReceiveWindow window;
    window.Reset(0xFFFFFFF0u);
    EXPECT_TRUE(window.InWindow(5));
    EXPECT_TRUE(window.Before(0xFFFFFFF5u, 5));
    EXPECT_FALSE(window.Before(5, 0xFFFFFFF5u));
}

TEST(VuptSegmentTest, ReceiveWindowSortsDuplicatesAndStrays) {
    VuptReceiveWindow window;
    window.Reset(1000);  // last in-order 999
    bool duplicate = false;
    VuptSegment* old = Received(999);
    EXPECT_EQ(window.Insert(old, &duplicate), VuptReceiveWindow::kNotStored);
    EXPECT_TRUE(duplicate) << "the last in-order segment again";
    VuptSegment* far = Received(1000 + 20000);
    EXPECT_EQ(window.Insert(far, &duplicate), VuptReceiveWindow::kNotStored);
    EXPECT_FALSE(duplicate) << "far ahead: outside the window";
    EXPECT_EQ(window.Insert(Received(1005), &duplicate), VuptReceiveWindow::kStored);
    VuptSegment* again = Received(1005);
    EXPECT_EQ(window.Insert(again, &duplicate), VuptReceiveWindow::kNotStored);
    EXPECT_TRUE(duplicate) << "already waiting in the window";
    EXPECT_EQ(window.m_nDuplicates, 2u);
    EXPECT_EQ(window.m_nOutOfWindow, 1u);
    VuptSegment::Free(old);
    VuptSegment::Free(far);
    VuptSegment::Free(again);
    window.Clear();
}

TEST(VuptSegmentTest, OutOfOrderStoreIsBoundedByBytes) {
    VuptReceiveWindow window;
    window.Reset(1);
    bool duplicate = false;
    // Segments ahead of a gap may fill the store up to its byte bound...
    uint32_t seq = 2;
    uint32_t stored = 0;
    for (; stored + 8192 <= VuptReceiveWindow::kMaxStoredBytes; stored += 8192, ++seq)
        ASSERT_EQ(window.Insert(Received(seq, 8192), &duplicate), VuptReceiveWindow::kStored);
    VuptSegment* over = Received(seq, 8192);
    EXPECT_EQ(window.Insert(over, &duplicate), VuptReceiveWindow::kNotStored);
    EXPECT_FALSE(duplicate);
    EXPECT_EQ(window.m_uRcvdDataSize, stored);
    // ...while the segment that fills the gap always gets in.
    EXPECT_EQ(window.Insert(Received(1, 8192), &duplicate), VuptReceiveWindow::kStored);
    EXPECT_EQ(window.m_uRcvdDataSize, stored + 8192);
    VuptSegment::Free(over);
    window.Clear();
}

}  // namespace
