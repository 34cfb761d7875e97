#include "plat/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "plat/host.h"

namespace {

using plat::Handle;
namespace wait = plat::wait;
namespace err = plat::err;

TEST(PlatThread, RunsBodyAndReportsExitCodeAndId) {
    std::atomic<uint32_t> seenId{0};
    uint32_t id = 0;
    Handle thread = plat::StartThread([&] {
        seenId = plat::CurrentThreadId();
        return 42u;
    }, false, &id);
    ASSERT_TRUE(thread);
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, plat::CurrentThreadId());
    EXPECT_EQ(plat::GetThreadId(thread), id);
    EXPECT_EQ(plat::WaitOne(thread, wait::kInfinite), wait::kObject0);
    EXPECT_EQ(seenId, id);
    uint32_t code = 0;
    ASSERT_TRUE(plat::GetThreadExitCode(thread, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_EQ(plat::WaitOne(thread, 0), wait::kObject0);  // stays signalled
}

TEST(PlatThread, HeldThreadRunsOnlyAfterResume) {
    std::atomic<bool> ran{false};
    Handle thread = plat::StartThread([&] {
        ran = true;
        return 0u;
    }, true);
    ASSERT_TRUE(thread);
    EXPECT_TRUE(plat::IsThreadHeld(thread));
    EXPECT_FALSE(plat::JoinThread(thread, 50));
    EXPECT_FALSE(ran);
    uint32_t code = 0;
    plat::GetThreadExitCode(thread, &code);
    EXPECT_EQ(code, plat::kStillActive);
    EXPECT_EQ(plat::ResumeThread(thread), 1);
    EXPECT_TRUE(plat::JoinThread(thread, wait::kInfinite));
    EXPECT_TRUE(ran);
    EXPECT_EQ(plat::ResumeThread(thread), 0);
}

TEST(PlatThread, CancelledHeldThreadEndsWithoutRunning) {
    std::atomic<bool> ran{false};
    Handle thread = plat::StartThread([&] {
        ran = true;
        return 5u;
    }, true);
    ASSERT_TRUE(plat::CancelThread(thread));
    EXPECT_EQ(plat::WaitOne(thread, wait::kInfinite), wait::kObject0);
    EXPECT_FALSE(ran);
    EXPECT_FALSE(plat::CancelThread(thread));
}

TEST(PlatThread, EscapingExceptionEndsTheThreadQuietly) {
    Handle thread = plat::StartThread([]() -> uint32_t { throw std::runtime_error("boom"); }, false);
    EXPECT_EQ(plat::WaitOne(thread, wait::kInfinite), wait::kObject0);
    uint32_t code = 0;
    plat::GetThreadExitCode(thread, &code);
    EXPECT_EQ(code, 0xFFFFFFFFu);
}

TEST(PlatThread, EndSignalsAfterOwnedMutexesAreAbandoned) {
    Handle mutex = plat::CreateMutex(false);
    Handle thread = plat::StartThread([&] {
        plat::WaitOne(mutex, wait::kInfinite);
        return 0u;
    }, false);
    ASSERT_EQ(plat::WaitOne(thread, wait::kInfinite), wait::kObject0);
    EXPECT_EQ(plat::WaitOne(mutex, 0), wait::kAbandoned0);
    EXPECT_TRUE(plat::ReleaseMutex(mutex));
}

TEST(PlatThread, NamesAreCutTo15Bytes) {
    Handle go = plat::CreateEvent(true, false);
    uint32_t id = 0;
    Handle thread = plat::StartThread([&] {
        plat::WaitOne(go, wait::kInfinite);
        return 0u;
    }, false, &id);
    EXPECT_TRUE(plat::SetThreadName(id, "a-rather-long-thread-name"));
    EXPECT_EQ(plat::GetThreadName(id), "a-rather-long-t");
    plat::SetEvent(go);
    plat::WaitOne(thread, wait::kInfinite);

    std::string own;
    Handle self = plat::StartThread([&] {
        plat::SetCurrentThreadName("worker");
        own = plat::GetThreadName(plat::CurrentThreadId());
        return 0u;
    }, false);
    plat::WaitOne(self, wait::kInfinite);
    EXPECT_EQ(own, "worker");

    EXPECT_FALSE(plat::SetThreadName(0, "x"));
    EXPECT_EQ(plat::GetLastError(), err::kInvalidParameter);
}

TEST(PlatThread, PriorityIsRecordedAndValidated) {
    Handle thread = plat::StartThread([] { return 0u; }, true);
    EXPECT_EQ(plat::GetThreadPriority(thread), plat::priority::kNormal);
    EXPECT_TRUE(plat::SetThreadPriority(thread, plat::priority::kBelowNormal));
    EXPECT_EQ(plat::GetThreadPriority(thread), plat::priority::kBelowNormal);
    EXPECT_FALSE(plat::SetThreadPriority(thread, 7));
    EXPECT_EQ(plat::GetLastError(), err::kInvalidParameter);
    EXPECT_EQ(plat::GetThreadPriority(plat::CreateEvent(false, false)), plat::priority::kErrorReturn);
    EXPECT_EQ(plat::GetLastError(), err::kInvalidHandle);
    plat::ResumeThread(thread);
    plat::WaitOne(thread, wait::kInfinite);
}

}  // namespace
