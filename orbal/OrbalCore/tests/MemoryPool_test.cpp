#include "OrbalCore/MemoryPool.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "OrbalCore/MPHeap.h"

using OrbalCore::_XMemory;
namespace MemoryPool = OrbalCore::MemoryPool;
using MemoryPool::XMemoryPtr;

namespace {

struct PoolTotals {
    uint32_t allocated;
    uint32_t used;
};

PoolTotals Totals() {
    MemoryPool::Snapshot::_THandle* snapshot = MemoryPool::Snapshot::CreateHandle();
    EXPECT_TRUE(MemoryPool::Snapshot::GetSnapshot(snapshot));
    PoolTotals totals{MemoryPool::Snapshot::GetTotalAllocatedSize(snapshot),
                      MemoryPool::Snapshot::GetUsedBlockCount(snapshot)};
    MemoryPool::Snapshot::DestroyHandle(snapshot);
    return totals;
}

_XMemory* BlockWith(const std::string& text) {
    _XMemory* block = MemoryPool::Alloc(text.size());
    std::memcpy(MemoryPool::GetData(block), text.data(), text.size());
    return block;
}

std::string TextOf(_XMemory* block) {
    return std::string(static_cast<const char*>(MemoryPool::GetData(block)), MemoryPool::GetSize(block));
}

}  // namespace

TEST(MemoryPool, ReferencesKeepTheBlockUntilTheLastFree) {
    const PoolTotals before = Totals();
    _XMemory* block = BlockWith("abc");
    EXPECT_EQ(MemoryPool::Copy(block), block);
    MemoryPool::Free(block);
    EXPECT_EQ(Totals().used, before.used + 1);
    EXPECT_EQ(TextOf(block), "abc");
    MemoryPool::Free(block);
    EXPECT_EQ(Totals().used, before.used);

    _XMemory* empty = MemoryPool::Alloc(0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(MemoryPool::GetSize(empty), 0u);
    MemoryPool::Free(empty);

    MemoryPool::Free(nullptr);
    EXPECT_EQ(MemoryPool::Copy(nullptr), nullptr);
    EXPECT_EQ(MemoryPool::GetSize(nullptr), 0u);
    EXPECT_EQ(MemoryPool::Clone(nullptr), nullptr);
    EXPECT_FALSE(MemoryPool::UndocumentedMemoryPool::SetDebugInfo(nullptr, "x.cpp", 1));
}

TEST(MemoryPool, SnapshotCountsDataBytesOnly) {
    const PoolTotals before = Totals();
    _XMemory* block = MemoryPool::Alloc(100);
    const PoolTotals after = Totals();
    EXPECT_EQ(after.allocated, before.allocated + 100);
    EXPECT_EQ(after.used, before.used + 1);
    MemoryPool::Free(block);
    EXPECT_EQ(MemoryPool::Snapshot::GetTotalBlockSize(nullptr), 0xFFFFFFFFu);
    EXPECT_FALSE(MemoryPool::Snapshot::GetSnapshot(nullptr));
}

// A 10-byte block sits in the 64-byte class with its 8-byte reference header.
TEST(MemoryPool, SoleHolderReallocStaysInPlaceWithinTheClass) {
    struct Case {
        size_t size;
        bool inPlace;
    };
    for (const Case c : {Case{11, true}, Case{56, true}, Case{3, true}, Case{57, false}, Case{5000, false}}) {
        SCOPED_TRACE(c.size);
        _XMemory* block = BlockWith("0123456789");
        _XMemory* resized = MemoryPool::Realloc(block, c.size);
        ASSERT_NE(resized, nullptr);
        EXPECT_EQ(resized == block, c.inPlace);
        EXPECT_EQ(MemoryPool::GetSize(resized), c.size);
        EXPECT_EQ(TextOf(resized).substr(0, std::min<size_t>(c.size, 10)),
                  std::string("0123456789").substr(0, std::min<size_t>(c.size, 10)));
        MemoryPool::Free(resized);
    }
}

TEST(MemoryPool, ReallocOfASharedBlockCopiesAndLeavesTheOtherHolder) {
    const PoolTotals before = Totals();
    _XMemory* mine = BlockWith("shared");
    _XMemory* theirs = MemoryPool::Copy(mine);
    _XMemory* resized = MemoryPool::Realloc(mine, 4);  // even shrinking copies
    ASSERT_NE(resized, nullptr);
    EXPECT_NE(resized, theirs);
    EXPECT_EQ(TextOf(resized), "shar");
    EXPECT_EQ(TextOf(theirs), "shared");
    MemoryPool::Free(theirs);  // the old block had one reference left
    MemoryPool::Free(resized);
    EXPECT_EQ(Totals().used, before.used);
}

TEST(MemoryPool, ReallocToZeroReleasesOneReference) {
    const PoolTotals before = Totals();
    _XMemory* block = BlockWith("abc");
    MemoryPool::Copy(block);
    EXPECT_EQ(MemoryPool::Realloc(block, 0), nullptr);
    EXPECT_EQ(TextOf(block), "abc");
    EXPECT_EQ(MemoryPool::Realloc(block, 0), nullptr);
    EXPECT_EQ(Totals().used, before.used);
    _XMemory* fresh = MemoryPool::Realloc(nullptr, 7);
    EXPECT_EQ(MemoryPool::GetSize(fresh), 7u);
    MemoryPool::Free(fresh);
}

TEST(MemoryPool, FailedReallocLeavesBlockAndReferences) {
    const PoolTotals before = Totals();
    for (int holders : {1, 2}) {
        SCOPED_TRACE(holders);
        _XMemory* block = BlockWith("keep");
        if (holders == 2) {
            MemoryPool::Copy(block);
        }
        OrbalCore::MPHeap::UndocumentedMPHeap::FailNextAllocations(1);
        EXPECT_EQ(MemoryPool::Realloc(block, 1000), nullptr);
        EXPECT_EQ(TextOf(block), "keep");
        for (int i = 0; i < holders; ++i) {
            MemoryPool::Free(block);
        }
    }
    EXPECT_EQ(Totals().used, before.used);
}

TEST(MemoryPool, ReferencesCountAcrossThreads) {
    const PoolTotals before = Totals();
    _XMemory* block = BlockWith("shared by all");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([block] {
            for (int i = 0; i < 20000; ++i) {
                XMemoryPtr holder(MemoryPool::Copy(block));
                XMemoryPtr second = holder;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(TextOf(block), "shared by all");
    MemoryPool::Free(block);  // the one reference left
    EXPECT_EQ(Totals().used, before.used);
}

TEST(XMemoryPtr, CopiesShareAndWritersCopyFirst) {
    XMemoryPtr a(BlockWith("abcd"));
    XMemoryPtr b = a;
    EXPECT_EQ(b.GetXMemory(), a.GetXMemory());
    ASSERT_TRUE(b.Realloc(4));  // same size, but shared: b gets its own copy
    EXPECT_NE(b.GetXMemory(), a.GetXMemory());
    static_cast<char*>(b.GetRawPtr())[0] = 'X';
    EXPECT_EQ(TextOf(a.GetXMemory()), "abcd");
    EXPECT_EQ(TextOf(b.GetXMemory()), "Xbcd");

    const PoolTotals before = Totals();
    b = a;  // b's own block goes, a's gains a reference
    EXPECT_EQ(Totals().used, before.used - 1);
    b = b;
    EXPECT_EQ(b.GetXMemory(), a.GetXMemory());
    XMemoryPtr c = a.Clone();
    EXPECT_NE(c.GetXMemory(), a.GetXMemory());
    EXPECT_EQ(TextOf(c.GetXMemory()), "abcd");
    EXPECT_EQ(XMemoryPtr().GetSize(), 0u);
}

TEST(XMemoryPtr, AttachDetachMoveTheReference) {
    const PoolTotals before = Totals();
    XMemoryPtr holder(8);
    _XMemory* taken = holder.Detach();
    EXPECT_EQ(holder.GetXMemory(), nullptr);
    EXPECT_EQ(Totals().used, before.used + 1);
    EXPECT_TRUE(holder.Attach(taken));
    EXPECT_EQ(holder.GetSize(), 8u);
    EXPECT_TRUE(holder.Attach(MemoryPool::Alloc(3)));  // the 8-byte block goes back
    EXPECT_EQ(Totals().used, before.used + 1);
    holder.Clear();
    EXPECT_EQ(Totals().used, before.used);
}

// A failed resize keeps the pointer's block and its reference.
TEST(XMemoryPtr, FailedReallocKeepsTheBlock) {
    const PoolTotals before = Totals();
    {
        XMemoryPtr pointer(BlockWith("0123456789"));
        _XMemory* held = pointer.GetXMemory();
        OrbalCore::MPHeap::UndocumentedMPHeap::FailNextAllocations(1);
        EXPECT_FALSE(pointer.Realloc(100));
        EXPECT_EQ(pointer.GetXMemory(), held);
        EXPECT_EQ(TextOf(pointer.GetXMemory()), "0123456789");
        EXPECT_FALSE(pointer.Realloc(static_cast<size_t>(1) << 33, "big.cpp", 1));
        EXPECT_EQ(pointer.GetXMemory(), held);
        EXPECT_TRUE(pointer.Realloc(100));
        EXPECT_EQ(pointer.GetSize(), 100u);
        EXPECT_FALSE(pointer.Realloc(0));  // emptied, reference released
        EXPECT_EQ(pointer.GetXMemory(), nullptr);
    }
    EXPECT_EQ(Totals().used, before.used);
}

namespace {
void UsePoolAfterExit() {
    try {
        MemoryPool::Alloc(8);
    } catch (const std::logic_error& error) {
        std::fprintf(stderr, "%s\n", error.what());
        std::_Exit(3);
    }
    std::_Exit(4);
}
}  // namespace

// Reachable from a global, so the leak checker leaves it alone.
_XMemory* volatile g_leftBehind = nullptr;

TEST(MemoryPoolDeathTest, PoolUsedAfterExitCleanupThrowsDeadReference) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit(&UsePoolAfterExit);  // runs after the pool's own clean-up
            MemoryPool::Free(MemoryPool::Alloc(8));
            std::exit(0);
        },
        ::testing::ExitedWithCode(3), "\\[OrbalCore::XTL::Singleton\\] Dead reference detected\\.");
}

// The pool heap's leak report at exit names whoever took the block last.
TEST(MemoryPoolDeathTest, ExitReportNamesTheTakerOfALeakedBlock) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            MemoryPool::EnableDebugAlloc(true);
            XMemoryPtr pointer(10, "maker.cpp", 5);
            g_leftBehind = pointer.Detach("taker.cpp", 99);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "\\[MPHeapDebug\\] Memory Leak detected.*\n"
        "taker\\.cpp\\(99\\) : \\[MPHeapDebug\\]Memory Leak: BlockSize\\(64bytes\\) AllocatedSize\\(18bytes\\)");
}
