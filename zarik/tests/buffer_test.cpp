#include "VuqBase/Vuq_BinaryScanner.h"
#include "VuqBase/Vuq_BlockMemoryPool.h"
#include "VuqBase/Vuq_Buffer.h"
#include "VuqBase/Vuq_IndexStack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

void Fill(Vuq_Buffer& buffer, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        char c = static_cast<char>('0' + i % 10);
        buffer.Append(&c, 1);
    }
}

std::string Text(const Vuq_Buffer& buffer) {
    return std::string(reinterpret_cast<const char*>(buffer.GetBuffer()), buffer.GetLength());
}

}  // namespace

TEST(Buffer, ReserveRoundsToMultiplesOf32) {
    Vuq_Buffer buffer;
    EXPECT_EQ(buffer.Reserve(0), nullptr);
    EXPECT_EQ(buffer.GetCapacity(), 0u);
    buffer.Reserve(1);
    EXPECT_EQ(buffer.GetCapacity(), 32u);
    unsigned char* data = buffer.Reserve(32);
    EXPECT_EQ(buffer.Reserve(32), data);
    buffer.Reserve(33);
    EXPECT_EQ(buffer.GetCapacity(), 64u);
    EXPECT_EQ(buffer.GetLength(), 0u);
}

TEST(Buffer, AppendWriteAtAndSetLengthStayWithinCapacity) {
    Vuq_Buffer buffer;
    buffer.Append("abc", 3);
    EXPECT_EQ(Text(buffer), "abc");
    EXPECT_EQ(buffer.GetCapacity(), 32u);
    EXPECT_TRUE(buffer.WriteAt(30, "xy", 2));
    EXPECT_FALSE(buffer.WriteAt(31, "xy", 2));
    EXPECT_FALSE(buffer.WriteAt(0xFFFFFFFFu, "x", 1));  // no wrap-around
    EXPECT_EQ(buffer.GetLength(), 3u);
    EXPECT_TRUE(buffer.SetLength(32));
    EXPECT_FALSE(buffer.SetLength(33));
    EXPECT_EQ(buffer.GetLength(), 32u);
    buffer.Free();
    EXPECT_EQ(buffer.GetBuffer(), nullptr);
    EXPECT_EQ(buffer.GetCapacity(), 0u);
}

TEST(Buffer, RemoveLeftTable) {
    struct Case {
        uint32_t length, remove;
        std::string rest;
    } cases[] = {
        {10, 3, "3456789"},  // moves into a new block
        {10, 6, "6789"},     // moves in place
        {10, 10, ""},
        {10, 0, "0123456789"},
        {10, 25, ""},  // more than the length: clamped, never underflows
    };
    for (const Case& c : cases) {
        Vuq_Buffer buffer;
        Fill(buffer, c.length);
        uint32_t capacity = buffer.GetCapacity();
        buffer.RemoveLeft(c.remove);
        EXPECT_EQ(Text(buffer), c.rest) << c.remove;
        EXPECT_EQ(buffer.GetCapacity(), capacity) << c.remove;
    }
    Vuq_Buffer empty;
    empty.RemoveLeft(4);
    EXPECT_EQ(empty.GetLength(), 0u);
}

TEST(IndexStack, PushPopFindAndLimits) {
    Vuq_IndexStack stack;
    uint32_t out = 99;
    EXPECT_FALSE(stack.Pop(&out));
    for (uint32_t i = 0; i < 64; ++i) EXPECT_TRUE(stack.Push(i));
    EXPECT_FALSE(stack.Push(64));
    EXPECT_TRUE(stack.Find(17));
    EXPECT_TRUE(stack.Pop(&out));
    EXPECT_EQ(out, 63u);
    EXPECT_FALSE(stack.Find(63));
}

TEST(BinaryScanner, ReadsBigEndianAndRefusesShortInput) {
    const unsigned char data[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x00, 0x02, 'h', 'i', 0x05, 'x'};
    Vuq_BinaryScanner scanner;
    scanner.SetData(data, sizeof(data));
    EXPECT_EQ(scanner.ReadU8(), 0x01);
    EXPECT_EQ(scanner.ReadU16(), 0x0203);
    EXPECT_EQ(scanner.ReadU32(), 0x04050607u);
    std::string text;
    scanner.ReadString16(text);
    EXPECT_EQ(text, "hi");
    try {
        scanner.ReadString8(text);
        FAIL() << "no exception";
    } catch (const Vuq_BinaryScannerException& e) {
        EXPECT_EQ(e.m_nErrorCode, 1);
    }
    EXPECT_EQ(scanner.GetPosition(), 12);  // the length byte stays consumed
    EXPECT_THROW(scanner.ReadU16(), Vuq_BinaryScannerException);
    EXPECT_EQ(scanner.GetPosition(), 12);
    EXPECT_EQ(scanner.ReadU8(), 'x');
    EXPECT_THROW(scanner.ReadU8(), Vuq_BinaryScannerException);
    char unused;
    EXPECT_THROW(scanner.ReadBytes(&unused, -1), Vuq_BinaryScannerException);

    Vuq_BinaryScanner empty;
    EXPECT_THROW(empty.ReadU8(), Vuq_BinaryScannerException);
}

TEST(BlockPool, GrowsPastOneChunkAndKeepsOneSpare) {
    Vuq_BlockMemoryPool pool(32);
    std::vector<void*> blocks;
    for (int i = 0; i < 65; ++i) {
        void* block = pool.Alloc();
        ASSERT_NE(block, nullptr);
        std::memset(block, i, 32);
        blocks.push_back(block);
    }
    EXPECT_EQ(std::set<void*>(blocks.begin(), blocks.end()).size(), 65u);
    EXPECT_EQ(pool.GetChunkCount(), 2u);
    EXPECT_FALSE(pool.HasSpareChunk());

    EXPECT_TRUE(pool.Free(blocks[64]));  // the second chunk is now empty: the spare
    EXPECT_EQ(pool.GetChunkCount(), 1u);
    EXPECT_TRUE(pool.HasSpareChunk());
    void* again = pool.Alloc();  // reuses the spare
    EXPECT_EQ(again, blocks[64]);
    EXPECT_FALSE(pool.HasSpareChunk());
    EXPECT_EQ(pool.GetChunkCount(), 2u);

    EXPECT_TRUE(pool.Free(blocks[0]));  // from the full chunk: it has room again
    EXPECT_EQ(pool.Alloc(), blocks[0]);
    EXPECT_FALSE(pool.Free(nullptr));
    int foreign = 0;
    EXPECT_FALSE(pool.Free(&foreign));
    for (int i = 0; i < 64; ++i) EXPECT_TRUE(pool.Free(blocks[i]));
    EXPECT_TRUE(pool.Free(again));
    EXPECT_EQ(pool.GetChunkCount(), 0u);
    EXPECT_TRUE(pool.HasSpareChunk());
}

TEST(BlockPool, FreshChunkHandsOutBlocksFromTheLastDown) {
    Vuq_BlockMemoryPool pool(16);
    auto* first = static_cast<unsigned char*>(pool.Alloc());
    auto* second = static_cast<unsigned char*>(pool.Alloc());
    EXPECT_EQ(first - second, 16);
    EXPECT_TRUE(pool.Free(second));
    EXPECT_TRUE(pool.Free(second));  // a second free is reported, not stacked twice
    EXPECT_EQ(pool.Alloc(), second);
    EXPECT_NE(pool.Alloc(), second);
}
