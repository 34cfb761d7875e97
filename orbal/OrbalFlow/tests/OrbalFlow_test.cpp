#include "OrbalFlow/OrbalFlow.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "OrbalCore/MPHeap.h"
#include "OrbalFlow/IOrbalFlow.h"

using OrbalCore::_XMemory;
namespace MemoryPool = OrbalCore::MemoryPool;

namespace {

std::string TextOf(_XMemory* block) {
    return std::string(static_cast<const char*>(MemoryPool::GetData(block)), MemoryPool::GetSize(block));
}

class StreamTest : public ::testing::Test {
protected:
    void SetUp() override { stream_ = OrbalFlow::CreateHandle(); }
    void TearDown() override { OrbalFlow::DestroyHandle(stream_); }
    void Put(const std::string& text) {
        ASSERT_EQ(OrbalFlow::Write(stream_, text.data(), static_cast<int>(text.size())),
                  static_cast<int>(text.size()));
    }
    std::string Contents() { return TextOf(OrbalFlow::GetXMemory(stream_)); }
    OrbalFlow::_THandle* stream_ = nullptr;
};

}  // namespace

TEST_F(StreamTest, PeekLeavesBytesReadRemovesThem) {
    Put("abc");
    char buffer[10] = {};
    EXPECT_EQ(OrbalFlow::Peek(stream_, buffer, 10), 3);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    EXPECT_EQ(OrbalFlow::GetLength(stream_), 3);
    EXPECT_EQ(OrbalFlow::Read(stream_, buffer, 2), 2);
    EXPECT_EQ(std::string(buffer, 2), "ab");
    EXPECT_EQ(OrbalFlow::GetLength(stream_), 1);
    EXPECT_EQ(Contents(), "c");
    EXPECT_EQ(OrbalFlow::Read(stream_, buffer, 5), 1);
    EXPECT_EQ(OrbalFlow::GetXMemory(stream_), nullptr);
    EXPECT_EQ(OrbalFlow::Read(stream_, buffer, 5), 0);
    EXPECT_EQ(OrbalFlow::Peek(stream_, nullptr, 0), 0);
}

TEST_F(StreamTest, RemovalsTakeAtMostTheLength) {
    struct Case {
        bool left;
        int count;
        int removed;
        const char* remains;
    };
    const Case cases[] = {
        {true, 0, 0, "hello"},  {true, 2, 2, "llo"},  {true, 5, 5, ""},  {true, 9, 5, ""},
        {false, 0, 0, "hello"}, {false, 2, 2, "hel"}, {false, 5, 5, ""}, {false, 9, 5, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.left ? "left " : "right ") << c.count);
        OrbalFlow::Clear(stream_);
        Put("hello");
        const int removed = c.left ? OrbalFlow::RemoveLeft(stream_, c.count) : OrbalFlow::RemoveRight(stream_, c.count);
        EXPECT_EQ(removed, c.removed);
        EXPECT_EQ(Contents(), c.remains);
        if (*c.remains == '\0') {
            EXPECT_EQ(OrbalFlow::Detach(stream_), nullptr);
        }
    }
}

TEST_F(StreamTest, ChangesNeverReachAnotherHolderOfTheBlock) {
    Put("0123456789");
    _XMemory* other = MemoryPool::Copy(OrbalFlow::GetXMemory(stream_));
    char buffer[4];
    EXPECT_EQ(OrbalFlow::Read(stream_, buffer, 4), 4);
    EXPECT_EQ(OrbalFlow::RemoveRight(stream_, 2), 2);
    Put("xy");
    EXPECT_EQ(Contents(), "4567xy");
    EXPECT_EQ(TextOf(other), "0123456789");
    MemoryPool::Free(other);
}

TEST_F(StreamTest, WritesGrowInPlaceWhileHeldAlone) {
    Put("a");
    _XMemory* block = OrbalFlow::GetXMemory(stream_);
    Put("bcdefgh");  // 8 data bytes + 8 header bytes still fit the 16-byte class
    EXPECT_EQ(OrbalFlow::GetXMemory(stream_), block);
    // The stream's own bytes may be appended even when the block moves.
    const char* own = static_cast<const char*>(MemoryPool::GetData(OrbalFlow::GetXMemory(stream_)));
    EXPECT_EQ(OrbalFlow::Write(stream_, own, 8), 8);
    EXPECT_EQ(Contents(), "abcdefghabcdefgh");
    EXPECT_EQ(OrbalFlow::Write(stream_, nullptr, 0), 0);
    EXPECT_EQ(OrbalFlow::Write(stream_, "x", -1), -1);
    EXPECT_EQ(OrbalFlow::Write(stream_, nullptr, 3), -1);
}

// Trimming a block that others hold needs a copy; when none can be made the
// stream keeps its bytes and reports the failure.
TEST_F(StreamTest, FailedTrimOfASharedBlockLeavesTheStream) {
    Put("keep all of this");
    _XMemory* other = MemoryPool::Copy(OrbalFlow::GetXMemory(stream_));
    for (bool left : {false, true}) {
        SCOPED_TRACE(left ? "RemoveLeft" : "RemoveRight");
        OrbalCore::MPHeap::UndocumentedMPHeap::FailNextAllocations(1);
        EXPECT_EQ(left ? OrbalFlow::RemoveLeft(stream_, 5) : OrbalFlow::RemoveRight(stream_, 5), -1);
        EXPECT_EQ(OrbalFlow::GetXMemory(stream_), other);
        EXPECT_EQ(Contents(), "keep all of this");
    }
    OrbalCore::MPHeap::UndocumentedMPHeap::FailNextAllocations(1);
    EXPECT_EQ(OrbalFlow::Write(stream_, "!", 1), -1);
    EXPECT_EQ(Contents(), "keep all of this");
    EXPECT_EQ(TextOf(other), "keep all of this");
    MemoryPool::Free(other);
}

TEST_F(StreamTest, AttachAndDetachMoveReferencesWithoutCopying) {
    _XMemory* block = MemoryPool::Alloc(3);
    std::memcpy(MemoryPool::GetData(block), "xyz", 3);
    EXPECT_TRUE(OrbalFlow::Attach(stream_, block));
    EXPECT_EQ(OrbalFlow::GetXMemory(stream_), block);
    EXPECT_EQ(OrbalFlow::GetLength(stream_), 3);
    EXPECT_EQ(OrbalFlow::Detach(stream_, "taker.cpp", 7), block);
    EXPECT_EQ(OrbalFlow::GetLength(stream_), 0);
    MemoryPool::Free(block);
    EXPECT_TRUE(OrbalFlow::Attach(stream_, nullptr));
    Put("abc");
    EXPECT_TRUE(OrbalFlow::Clear(stream_));
    EXPECT_EQ(OrbalFlow::GetLength(stream_), 0);
}

TEST_F(StreamTest, ClonesHoldTheirOwnCopy) {
    OrbalFlow::_THandle* emptyClone = OrbalFlow::Clone(stream_);
    ASSERT_NE(emptyClone, nullptr);
    EXPECT_EQ(OrbalFlow::GetLength(emptyClone), 0);
    OrbalFlow::DestroyHandle(emptyClone);

    Put("data");
    OrbalFlow::_THandle* clone = OrbalFlow::Clone(stream_, "clone.cpp", 3);
    ASSERT_NE(clone, nullptr);
    EXPECT_NE(OrbalFlow::GetXMemory(clone), OrbalFlow::GetXMemory(stream_));
    EXPECT_EQ(TextOf(OrbalFlow::GetXMemory(clone)), "data");
    OrbalFlow::DestroyHandle(clone);

    // The stream record is made, the copy of the bytes fails: no half-made clone.
    OrbalCore::MPHeap::UndocumentedMPHeap::FailNextAllocations(1, 1);
    EXPECT_EQ(OrbalFlow::Clone(stream_), nullptr);
}

// The class interface is abstract: implementations come with the older block type.
static_assert(std::is_abstract_v<OrbalFlow::IOrbalFlow>);
static_assert(std::has_virtual_destructor_v<OrbalFlow::IOrbalFlow>);

TEST(StreamHandles, NullHandleFailsEveryOperation) {
    char buffer[4];
    EXPECT_EQ(OrbalFlow::Clone(nullptr), nullptr);
    EXPECT_EQ(OrbalFlow::Clone(nullptr, "f.cpp", 1), nullptr);
    EXPECT_FALSE(OrbalFlow::Attach(nullptr, nullptr));
    EXPECT_EQ(OrbalFlow::Detach(nullptr), nullptr);
    EXPECT_EQ(OrbalFlow::Detach(nullptr, "f.cpp", 1), nullptr);
    EXPECT_EQ(OrbalFlow::GetXMemory(nullptr), nullptr);
    EXPECT_EQ(OrbalFlow::GetLength(nullptr), -1);
    EXPECT_FALSE(OrbalFlow::Clear(nullptr));
    EXPECT_EQ(OrbalFlow::Write(nullptr, "ab", 2), -1);
    EXPECT_EQ(OrbalFlow::Peek(nullptr, buffer, 4), -1);
    EXPECT_EQ(OrbalFlow::Read(nullptr, buffer, 4), -1);
    EXPECT_EQ(OrbalFlow::RemoveLeft(nullptr, 1), -1);
    EXPECT_EQ(OrbalFlow::RemoveRight(nullptr, 1), -1);
    OrbalFlow::DestroyHandle(nullptr);
}

// Reachable from a global, so the leak checker leaves it alone.
_XMemory* volatile g_leftBehind = nullptr;

// A named stream grows its block through the debug forms, so a block that
// leaks after leaving the stream is reported under the stream's creator.
TEST(StreamHandlesDeathTest, NamedStreamsBookTheirBlocksToTheCreator) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            MemoryPool::EnableDebugAlloc(true);
            OrbalFlow::_THandle* stream = OrbalFlow::CreateHandle("stream.cpp", 4);
            OrbalFlow::Write(stream, "abc", 3);
            g_leftBehind = OrbalFlow::Detach(stream);
            OrbalFlow::DestroyHandle(stream);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "stream\\.cpp\\(4\\) : \\[MPHeapDebug\\]Memory Leak: BlockSize\\(16bytes\\) AllocatedSize\\(11bytes\\)");
}
