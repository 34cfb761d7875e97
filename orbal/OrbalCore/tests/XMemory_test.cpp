#include "OrbalCore/XMemory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kKiB = 1024;
constexpr uint32_t kGiB = 1024u * 1024u * 1024u;

TEST(XMemoryTest, ZeroSizeIsEmpty) {
    XMemory memory = XMemoryAlloc(0);
    EXPECT_EQ(memory.IsEmpty(), 1);
    EXPECT_EQ(XMemorySize(memory), 0u);
    EXPECT_EQ(memory.GetData(), nullptr);
    EXPECT_EQ(XMemoryClone(memory).IsEmpty(), 1);
}

// Growth within the size class stays in place; past it the data moves.
TEST(XMemoryTest, SizeClassesDecideWhenTheDataMoves) {
    struct Case {
        uint32_t from;
        uint32_t to;
        bool inPlace;
    };
    const Case cases[] = {
        {1, kKiB, true},            // 1 KiB class
        {1, kKiB + 1, false},       // to the 4 KiB class
        {kKiB + 1, 4 * kKiB, true}, // 4 KiB class
        {4 * kKiB + 1, 16 * kKiB, true},
        {16 * kKiB, 16 * kKiB + 1, false},
        {100, 10, true},            // shrinking a lone block
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
        XMemory memory = XMemoryAlloc(c.from);
        ASSERT_EQ(memory.IsEmpty(), 0);
        static_cast<unsigned char*>(memory.GetData())[0] = 0x5A;
        const void* before = memory.GetData();
        XMemory result = XMemoryRealloc(memory, c.to);
        EXPECT_EQ(XMemorySize(memory), c.to);
        EXPECT_EQ(result == memory, true);
        EXPECT_EQ(memory.GetData() == before, c.inPlace);
        EXPECT_EQ(static_cast<unsigned char*>(memory.GetData())[0], 0x5A);
    }
}

TEST(XMemoryTest, FreedBlockIsHandedOutAgainByItsClass) {
    XMemory first = XMemoryAlloc(kKiB);
    const void* address = first.GetData();
    XMemoryFree(first);
    EXPECT_EQ(first.IsEmpty(), 1);
    XMemory second = XMemoryAlloc(10);
    EXPECT_EQ(second.GetData(), address);
    EXPECT_EQ(second.GetSize(), 10u);
    XMemory other = XMemoryAlloc(2 * kKiB);  // another class
    EXPECT_NE(other.GetData(), address);
}

TEST(XMemoryTest, SharedBlockIsCopiedOnResize) {
    XMemory first = XMemoryAlloc(100);
    std::memset(first.GetData(), 0x11, 100);
    XMemory second = first;
    EXPECT_TRUE(second == first);
    XMemoryRealloc(second, 50);
    EXPECT_TRUE(second != first);
    EXPECT_EQ(first.GetSize(), 100u);
    EXPECT_EQ(second.GetSize(), 50u);
    EXPECT_EQ(static_cast<unsigned char*>(second.GetData())[49], 0x11);
    static_cast<unsigned char*>(second.GetData())[0] = 0x22;
    EXPECT_EQ(static_cast<unsigned char*>(first.GetData())[0], 0x11);
}

TEST(XMemoryTest, ReallocToZeroEmpties) {
    XMemory memory = XMemoryAlloc(8);
    XMemory result = XMemoryRealloc(memory, 0);
    EXPECT_EQ(memory.IsEmpty(), 1);
    EXPECT_EQ(result.IsEmpty(), 1);
    XMemory grown = XMemoryRealloc(memory, 3);  // an empty one allocates
    EXPECT_EQ(memory.GetSize(), 3u);
    EXPECT_TRUE(grown == memory);
}

TEST(XMemoryTest, ClonesAreNewBlocksAndCopiesShareOne) {
    XMemory memory = XMemoryAlloc(4);
    std::memcpy(memory.GetData(), "abcd", 4);
    XMemory a = XMemoryClone(memory);
    XMemory b = XMemoryClone(memory);
    EXPECT_FALSE(a == b);
    EXPECT_EQ(std::memcmp(a.GetData(), "abcd", 4), 0);
    XMemory c = memory;
    XMemory d;
    d = memory;
    d = d;
    EXPECT_TRUE(c == d);
    XMemoryFree(memory);
    EXPECT_EQ(std::memcmp(d.GetData(), "abcd", 4), 0);  // still held by the copies
}

TEST(XMemoryTest, RequestAboveTheLargestClassComesFromTheHeap) {
    XMemory memory = XMemoryAlloc(kGiB + 1);
    if (memory.IsEmpty()) GTEST_SKIP() << "no address space for a 1 GiB block here";
    EXPECT_EQ(memory.GetSize(), kGiB + 1);
    static_cast<char*>(memory.GetData())[kGiB] = 1;
    XMemoryFree(memory);
}

TEST(XMemoryTest, CopiesMayDieOnDifferentThreads) {
    XMemory memory = XMemoryAlloc(64);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([memory] {
            for (int i = 0; i < 1000; ++i) {
                XMemory copy = memory;
                XMemory other = XMemoryAlloc(16);
                (void)copy;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(memory.GetSize(), 64u);
}

class Counted : public XSmallObject {
public:
    explicit Counted(int v) : value(v) {}
    int value;
};

TEST(XSmallObjectTest, ObjectsComeFromTheProcessHeap) {
    std::vector<Counted*> objects;
    for (int i = 0; i < 100; ++i) objects.push_back(new Counted(i));
    for (int i = 0; i < 100; ++i) EXPECT_EQ(objects[i]->value, i);
    for (Counted* object : objects) delete object;
    XSmallObject* base = new Counted(1);
    delete base;
}

// A block released by an exit handler that runs after the pool's exit-time
// destruction goes back to the C heap, and a block asked for then comes from
// it (a late static destructor elsewhere does both).
XMemory* g_lateBlock = nullptr;

void ReleaseLateBlock() {
    XMemoryFree(*g_lateBlock);
    delete g_lateBlock;
    XMemory again = XMemoryAlloc(32);
    std::_Exit(again.GetSize() == 32 ? 7 : 1);
}

TEST(XMemoryDeathTest, ReleaseAfterTheExitTimeCleanUpGoesToTheCHeap) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Registered before the pool is made on first use, so it runs
            // after the pool's own clean-up.
            std::atexit(&ReleaseLateBlock);
            g_lateBlock = new XMemory(XMemoryAlloc(64));
            std::exit(0);
        },
        ::testing::ExitedWithCode(7), "");
}

}  // namespace
