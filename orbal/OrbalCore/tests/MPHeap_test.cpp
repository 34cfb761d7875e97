#include "OrbalCore/MPHeap.h"
#include "OrbalHost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace MPHeap = OrbalCore::MPHeap;
namespace Snapshot = OrbalCore::MPHeap::Snapshot;

namespace {

struct Totals {
    uint32_t allocated;
    uint32_t blocks;
    uint32_t used;
    bool operator==(const Totals&) const = default;
};

void PrintTo(const Totals& t, std::ostream* os) {
    *os << "{allocated " << t.allocated << ", blocks " << t.blocks << ", used " << t.used << "}";
}

Totals TotalsOf(MPHeap::_THandle* heap) {
    Snapshot::_THandle* snapshot = Snapshot::CreateHandle();
    EXPECT_TRUE(Snapshot::GetSnapshot(snapshot, heap));
    Totals totals{Snapshot::GetTotalAllocatedSize(snapshot), Snapshot::GetTotalBlockSize(snapshot),
                  Snapshot::GetUsedBlockCount(snapshot)};
    Snapshot::DestroyHandle(snapshot);
    return totals;
}

class HeapTest : public ::testing::Test {
protected:
    void SetUp() override { heap_ = MPHeap::CreateHandle(1); }
    void TearDown() override { MPHeap::DestroyHandle(heap_); }
    MPHeap::_THandle* heap_ = nullptr;
};

// Leak reports land here instead of standard error.
std::vector<std::string> g_reportLines;
void CaptureLine(const char* line) { g_reportLines.emplace_back(line); }

class LeakReportTest : public HeapTest {
protected:
    void SetUp() override {
        HeapTest::SetUp();
        g_reportLines.clear();
        MPHeap::UndocumentedMPHeap::SetLeakReportSink(&CaptureLine);
    }
    void TearDown() override { MPHeap::UndocumentedMPHeap::SetLeakReportSink(nullptr); }
    std::vector<std::string> DestroyAndReport() {
        MPHeap::DestroyHandle(heap_);
        heap_ = nullptr;
        return g_reportLines;
    }
};

// Blocks deliberately left in a destroyed heap stay reachable from here, so
// the leak checker does not count them (the list itself is never destroyed).
std::vector<void*>& g_keptLeaks = *new std::vector<void*>;

const std::string kReportHead =
    "================= [MPHeapDebug] Memory Leak detected ============================================\n";
const std::string kReportTail = std::string(97, '=') + "\n";

}  // namespace

TEST_F(HeapTest, SizeClassBoundariesDecideTheBlockSize) {
    struct Case {
        size_t size;
        uint32_t blockBytes;  // bytes the heap holds for the block
    };
    const Case cases[] = {
        {1, 4},          {4, 4},           {5, 16},          {16, 16},
        {17, 64},        {64, 64},         {65, 256},        {1024, 1024},
        {1025, 4096},    {1u << 20, 1u << 20}, {(1u << 20) + 1, 4u << 20},
        {1u << 30, 1u << 30},  // the last class; one more byte is a large block
                               // (SnapshotCountersFollowInPlaceRealloc)
        {0, 0},                // a large block of no bytes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        MPHeap::_THandle* heap = MPHeap::CreateHandle(1);
        void* block = MPHeap::Alloc(heap, c.size);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
        EXPECT_EQ(TotalsOf(heap), (Totals{static_cast<uint32_t>(c.size), c.blockBytes, 1}));
        EXPECT_EQ(MPHeap::GetSize(heap, block), c.size);
        MPHeap::Free(heap, block);
        const bool large = c.size == 0;
        EXPECT_EQ(TotalsOf(heap), (Totals{0, large ? 0 : c.blockBytes, 0}));
        MPHeap::DestroyHandle(heap);
    }
}

TEST_F(HeapTest, ZeroSizeBlocksAreDistinctAndFreeable) {
    void* a = MPHeap::Alloc(heap_, 0);
    void* b = MPHeap::Alloc(heap_, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(MPHeap::GetSize(heap_, a), 0u);
    MPHeap::Free(heap_, a);
    MPHeap::Free(heap_, b);
    MPHeap::Free(heap_, nullptr);
    EXPECT_EQ(TotalsOf(heap_), (Totals{0, 0, 0}));
}

TEST(HeapArenas, SuccessiveAllocationsTakeTheArenasInTurn) {
    MPHeap::_THandle* heap = MPHeap::CreateHandle(4);
    // One block from each arena, handed back: each arena then holds one free
    // block, and only a visit to the same arena returns the same address.
    std::vector<void*> first;
    for (int i = 0; i < 4; ++i) {
        first.push_back(MPHeap::Alloc(heap, 8));
    }
    for (void* block : first) {
        MPHeap::Free(heap, block);
    }
    std::vector<void*> next;
    for (int i = 0; i < 10; ++i) {
        next.push_back(MPHeap::Alloc(heap, 8));
    }
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(next[i], first[i]) << "allocation " << i;
    }
    for (int i = 4; i < 10; ++i) {
        EXPECT_EQ(std::count(first.begin(), first.end(), next[i]), 0) << "allocation " << i;
    }
    for (void* block : next) {
        MPHeap::Free(heap, block);
    }
    EXPECT_EQ(TotalsOf(heap), (Totals{0, 10 * 16, 0}));
    MPHeap::DestroyHandle(heap);
}

TEST(HeapArenas, ZeroArenasMeansProcessorsPlusThree) {
    MPHeap::_THandle* heap = MPHeap::CreateHandle(0);
    const unsigned arenas = OrbalHost::GetProcessorCount() + 3;
    std::vector<void*> blocks;
    for (unsigned i = 0; i < arenas; ++i) {
        blocks.push_back(MPHeap::Alloc(heap, 8));
    }
    for (void* block : blocks) {
        MPHeap::Free(heap, block);
    }
    // After a full turn the first arena hands its freed block out again.
    void* again = MPHeap::Alloc(heap, 8);
    EXPECT_EQ(again, blocks[0]);
    MPHeap::Free(heap, again);
    MPHeap::DestroyHandle(heap);
}

TEST_F(HeapTest, ReallocStaysInPlaceWhileTheClassHasRoom) {
    auto* block = static_cast<char*>(MPHeap::Alloc(heap_, 10));
    std::memcpy(block, "0123456789", 10);
    EXPECT_EQ(MPHeap::Realloc(heap_, block, 16), block);
    EXPECT_EQ(MPHeap::GetSize(heap_, block), 16u);
    EXPECT_EQ(MPHeap::Realloc(heap_, block, 10), block);

    auto* moved = static_cast<char*>(MPHeap::Realloc(heap_, block, 17));
    ASSERT_NE(moved, nullptr);
    EXPECT_NE(moved, block);
    EXPECT_EQ(std::memcmp(moved, "0123456789", 10), 0);
    EXPECT_EQ(MPHeap::GetSize(heap_, moved), 17u);

    EXPECT_EQ(MPHeap::Realloc(heap_, moved, 0), nullptr);  // frees
    void* fresh = MPHeap::Realloc(heap_, nullptr, 5);       // allocates
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(TotalsOf(heap_), (Totals{5, 16 + 64, 1}));
    MPHeap::Free(heap_, fresh);
}

// In-place resizes are booked with the block's own class (or the large-block
// totals for a large block), so the totals return to zero once all is freed.
TEST_F(HeapTest, SnapshotCountersFollowInPlaceRealloc) {
    void* block = MPHeap::Alloc(heap_, 10);
    ASSERT_EQ(MPHeap::Realloc(heap_, block, 16), block);
    EXPECT_EQ(TotalsOf(heap_), (Totals{16, 16, 1}));
    MPHeap::Free(heap_, block);
    EXPECT_EQ(TotalsOf(heap_), (Totals{0, 16, 0}));

    // Beyond the last class: a large block of exactly the size asked.
    const uint32_t largeSize = (1u << 30) + 1;
    void* large = MPHeap::Alloc(heap_, largeSize);
    ASSERT_NE(large, nullptr);
    EXPECT_EQ(TotalsOf(heap_), (Totals{largeSize, 16 + largeSize, 1}));
    ASSERT_EQ(MPHeap::Realloc(heap_, large, 100), large);
    EXPECT_EQ(TotalsOf(heap_), (Totals{100, 16 + largeSize, 1}));
    MPHeap::Free(heap_, large);
    EXPECT_EQ(TotalsOf(heap_), (Totals{0, 16, 0}));
}

TEST_F(HeapTest, FailedReallocLeavesTheBlockAsItWas) {
    auto* block = static_cast<char*>(MPHeap::Alloc(heap_, 10));
    std::memcpy(block, "abcdefghij", 10);
    MPHeap::UndocumentedMPHeap::FailNextAllocations(1);
    EXPECT_EQ(MPHeap::Realloc(heap_, block, 1000), nullptr);
    EXPECT_EQ(MPHeap::GetSize(heap_, block), 10u);
    EXPECT_EQ(std::memcmp(block, "abcdefghij", 10), 0);
    EXPECT_EQ(TotalsOf(heap_), (Totals{10, 16, 1}));
    EXPECT_EQ(MPHeap::Alloc(heap_, static_cast<size_t>(1) << 33), nullptr);  // beyond 32-bit sizes
    MPHeap::Free(heap_, block);
}

TEST_F(LeakReportTest, ReportsEachTrackedBlockStillInUse) {
    MPHeap::EnableDebugAlloc(heap_, true);
    void* leaked = MPHeap::Alloc(heap_, 10, "leaky.cpp", 12);
    void* freed = MPHeap::Alloc(heap_, 5, "tidy.cpp", 3);
    void* untracked = MPHeap::Alloc(heap_, 7);
    MPHeap::Free(heap_, freed);
    g_keptLeaks.push_back(leaked);
    g_keptLeaks.push_back(untracked);
    EXPECT_EQ(DestroyAndReport(),
              (std::vector<std::string>{
                  kReportHead,
                  "leaky.cpp(12) : [MPHeapDebug]Memory Leak: BlockSize(16bytes) AllocatedSize(10bytes)\n",
                  kReportTail}));
}

TEST_F(LeakReportTest, RecordsFollowReallocAndSetDebugInfo) {
    MPHeap::EnableDebugAlloc(heap_, true);
    // Plain realloc that moves keeps the record of the original site.
    void* moved = MPHeap::Alloc(heap_, 10, "origin.cpp", 1);
    moved = MPHeap::Realloc(heap_, moved, 100);
    // Debug realloc in place names the new site.
    void* renamed = MPHeap::Alloc(heap_, 10, "first.cpp", 2);
    renamed = MPHeap::Realloc(heap_, renamed, 12, "second.cpp", 3);
    // A block without a record gets one from SetDebugInfo while debug is on.
    void* tagged = MPHeap::Alloc(heap_, 20);
    EXPECT_TRUE(MPHeap::UndocumentedMPHeap::SetDebugInfo(heap_, tagged, nullptr, 4));
    EXPECT_FALSE(MPHeap::UndocumentedMPHeap::SetDebugInfo(heap_, nullptr, "x.cpp", 5));
    g_keptLeaks.insert(g_keptLeaks.end(), {moved, renamed, tagged});

    std::vector<std::string> lines = DestroyAndReport();
    ASSERT_EQ(lines.size(), 5u);
    std::sort(lines.begin() + 1, lines.end() - 1);  // the report runs by address
    EXPECT_EQ(lines[1], "(4) : [MPHeapDebug]Memory Leak: BlockSize(64bytes) AllocatedSize(20bytes)\n");
    EXPECT_EQ(lines[2], "origin.cpp(1) : [MPHeapDebug]Memory Leak: BlockSize(256bytes) AllocatedSize(100bytes)\n");
    EXPECT_EQ(lines[3], "second.cpp(3) : [MPHeapDebug]Memory Leak: BlockSize(16bytes) AllocatedSize(12bytes)\n");
}

TEST_F(LeakReportTest, DebugFormsAttachNothingWhileDebugIsOff) {
    g_keptLeaks.push_back(MPHeap::Alloc(heap_, 10, "quiet.cpp", 1));
    void* block = MPHeap::Alloc(heap_, 10);
    EXPECT_TRUE(MPHeap::UndocumentedMPHeap::SetDebugInfo(heap_, block, "quiet.cpp", 2));
    g_keptLeaks.push_back(block);
    EXPECT_TRUE(DestroyAndReport().empty());
}

TEST(HeapSnapshot, NullHandlesAndAllHeapSums) {
    EXPECT_EQ(Snapshot::GetTotalAllocatedSize(nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(Snapshot::GetTotalBlockSize(nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(Snapshot::GetUsedBlockCount(nullptr), 0xFFFFFFFFu);
    EXPECT_FALSE(Snapshot::GetSnapshot(nullptr, nullptr));
    EXPECT_FALSE(Snapshot::GetAllSnapshot(nullptr));

    Snapshot::_THandle* snapshot = Snapshot::CreateHandle();
    EXPECT_EQ(Snapshot::GetUsedBlockCount(snapshot), 0u);
    Snapshot::UndocumentedSnapshot::SetTotalAllocatedSize(snapshot, 77);
    EXPECT_EQ(Snapshot::GetTotalAllocatedSize(snapshot), 77u);

    ASSERT_TRUE(Snapshot::GetAllSnapshot(snapshot));
    const uint32_t usedBefore = Snapshot::GetUsedBlockCount(snapshot);
    const uint32_t allocatedBefore = Snapshot::GetTotalAllocatedSize(snapshot);
    MPHeap::_THandle* a = MPHeap::CreateHandle(2);
    MPHeap::_THandle* b = MPHeap::CreateHandle(2);
    void* x = MPHeap::Alloc(a, 30);
    void* y = MPHeap::Alloc(b, 300);
    void* z = MPHeap::Alloc(nullptr, 3);  // the default heap counts too
    ASSERT_TRUE(Snapshot::GetAllSnapshot(snapshot));
    EXPECT_EQ(Snapshot::GetUsedBlockCount(snapshot), usedBefore + 3);
    EXPECT_EQ(Snapshot::GetTotalAllocatedSize(snapshot), allocatedBefore + 333);
    MPHeap::Free(a, x);
    MPHeap::Free(b, y);
    MPHeap::Free(nullptr, z);
    MPHeap::DestroyHandle(a);
    MPHeap::DestroyHandle(b);
    ASSERT_TRUE(Snapshot::GetAllSnapshot(snapshot));
    EXPECT_EQ(Snapshot::GetUsedBlockCount(snapshot), usedBefore);
    Snapshot::DestroyHandle(snapshot);
}

TEST(HeapThreads, ConcurrentAllocFreeKeepsBlocksAndTotalsIntact) {
    MPHeap::_THandle* heap = MPHeap::CreateHandle(3);
    constexpr int kThreads = 4;
    constexpr int kRounds = 3000;
    // Each thread frees the blocks the next thread made, so blocks go back to
    // buckets that other threads are using at the same time.
    std::vector<std::vector<std::pair<unsigned char*, size_t>>> handoff(kThreads);
    auto worker = [&](int id) {
        std::mt19937 random(id);
        std::vector<std::pair<unsigned char*, size_t>> mine;
        for (int i = 0; i < kRounds; ++i) {
            const size_t size = random() % 3 == 0 ? random() % 5000 : random() % 100;
            auto* block = static_cast<unsigned char*>(MPHeap::Alloc(heap, size));
            ASSERT_NE(block, nullptr);
            std::memset(block, id + 1, size);
            mine.emplace_back(block, size);
            if (mine.size() > 50) {
                auto [old, oldSize] = mine[random() % mine.size()];
                for (size_t k = 0; k < oldSize; ++k) {
                    ASSERT_EQ(old[k], id + 1);
                }
                std::erase(mine, std::make_pair(old, oldSize));
                MPHeap::Free(heap, old);
            }
        }
        handoff[id] = std::move(mine);
    };
    std::vector<std::thread> threads;
    for (int id = 0; id < kThreads; ++id) {
        threads.emplace_back(worker, id);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    threads.clear();
    for (int id = 0; id < kThreads; ++id) {
        threads.emplace_back([&, id] {
            for (auto [block, size] : handoff[(id + 1) % kThreads]) {
                MPHeap::Free(heap, block);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const Totals totals = TotalsOf(heap);
    EXPECT_EQ(totals.used, 0u);
    EXPECT_EQ(totals.allocated, 0u);
    MPHeap::DestroyHandle(heap);
}

namespace {
void UseDefaultHeapAfterExit() {
    try {
        MPHeap::Alloc(nullptr, 8);
    } catch (const std::logic_error& error) {
        std::fprintf(stderr, "%s\n", error.what());
        std::_Exit(3);
    }
    std::_Exit(4);
}
}  // namespace

TEST(HeapDeathTest, DefaultHeapUsedAfterExitCleanupThrowsDeadReference) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Registered before the heap exists, so it runs after the heap's
            // own exit-time destruction.
            std::atexit(&UseDefaultHeapAfterExit);
            MPHeap::Free(nullptr, MPHeap::Alloc(nullptr, 8));
            std::exit(0);
        },
        ::testing::ExitedWithCode(3), "\\[OrbalCore::XTL::Singleton\\] Dead reference detected\\.");
}

#if defined(__SANITIZE_ADDRESS__)
// Class blocks outlive Free on the free list; the heap keeps the address
// sanitizer informed, so callers' mistakes are still caught.
TEST(HeapSanitizerDeathTest, MisuseOfClassBlocksIsCaught) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The children need the error kind only: skip the slow stack symbolizing.
    const char* options = std::getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(options != nullptr ? options : "") + ":symbolize=0").c_str(), 1);
    MPHeap::_THandle* heap = MPHeap::CreateHandle(1);
    auto* block = static_cast<volatile char*>(MPHeap::Alloc(heap, 10));
    EXPECT_DEATH(block[10] = 1, "AddressSanitizer");  // past the size asked, inside the class block
    MPHeap::Free(heap, const_cast<char*>(block));
    EXPECT_DEATH(block[0] = 1, "use-after-poison");
    EXPECT_DEATH(MPHeap::Free(heap, const_cast<char*>(block)), "use-after-poison");
    MPHeap::DestroyHandle(heap);
}
#endif
