#include "plat/timequeue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "plat/host.h"
#include "plat/sync.h"

namespace {

constexpr uint32_t kSafetyMs = 20000;

bool WaitSet(const plat::Handle& event) { return plat::WaitOne(event, kSafetyMs) == plat::wait::kObject0; }

TEST(TimeQueueTest, OneShotAndPeriodicTimersFire) {
    plat::TimerQueue queue;
    ASSERT_TRUE(queue.IsValid());
    plat::Handle once = plat::CreateEvent(false, false);
    std::atomic<int> onceCount{0};
    plat::TimerQueue::Timer* single = queue.CreateTimer([&] { ++onceCount; plat::SetEvent(once); }, 10, 0);
    ASSERT_NE(single, nullptr);

    plat::Handle third = plat::CreateEvent(true, false);
    std::atomic<int> ticks{0};
    plat::TimerQueue::Timer* periodic = queue.CreateTimer([&] { if (++ticks == 3) plat::SetEvent(third); }, 5, 5);
    ASSERT_TRUE(WaitSet(once));
    ASSERT_TRUE(WaitSet(third));
    EXPECT_TRUE(queue.DeleteTimer(periodic, true));
    const int after = ticks;
    EXPECT_EQ(onceCount, 1);
    EXPECT_TRUE(queue.DeleteTimer(single, true));
    EXPECT_EQ(queue.TimerCount(), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(ticks, after);  // deleted: no more firings
}

TEST(TimeQueueTest, ExecuteOnlyOnceOverridesThePeriod) {
    plat::TimerQueue queue;
    std::atomic<int> count{0};
    plat::Handle fired = plat::CreateEvent(false, false);
    auto* timer = queue.CreateTimer([&] { ++count; plat::SetEvent(fired); }, 1, 1, plat::timerflag::kExecuteOnlyOnce);
    ASSERT_TRUE(WaitSet(fired));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(count, 1);
    EXPECT_TRUE(queue.ChangeTimer(timer, 0, 0));  // fires once more
    ASSERT_TRUE(WaitSet(fired));
    EXPECT_TRUE(queue.DeleteTimer(timer, true));
}

TEST(TimeQueueTest, DeleteWaitsForTheRunningCallback) {
    plat::TimerQueue queue;
    plat::Handle entered = plat::CreateEvent(true, false);
    plat::Handle release = plat::CreateEvent(true, false);
    std::atomic<bool> finished{false};
    auto* timer = queue.CreateTimer([&] {
        plat::SetEvent(entered);
        plat::WaitOne(release, kSafetyMs);
        finished = true;
    }, 0, 0);
    ASSERT_TRUE(WaitSet(entered));
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        plat::SetEvent(release);
    });
    EXPECT_TRUE(queue.DeleteTimer(timer, true));
    EXPECT_TRUE(finished);
    releaser.join();
}

TEST(TimeQueueTest, DeleteWithoutWaitingOrFromTheOwnCallbackIsPending) {
    plat::TimerQueue queue;
    plat::Handle entered = plat::CreateEvent(true, false);
    plat::Handle release = plat::CreateEvent(true, false);
    auto* timer = queue.CreateTimer([&] {
        plat::SetEvent(entered);
        plat::WaitOne(release, kSafetyMs);
    }, 0, 0);
    ASSERT_TRUE(WaitSet(entered));
    EXPECT_FALSE(queue.DeleteTimer(timer, false));
    EXPECT_EQ(plat::GetLastError(), plat::err::kIoPending);
    EXPECT_FALSE(queue.DeleteTimer(timer, true));  // already gone
    EXPECT_EQ(plat::GetLastError(), plat::err::kInvalidHandle);
    plat::SetEvent(release);

    plat::Handle done = plat::CreateEvent(true, false);
    std::atomic<uint32_t> ownResult{0};
    std::atomic<uint32_t> ownError{0};
    plat::TimerQueue::Timer* self = nullptr;
    std::atomic<bool> ready{false};
    self = queue.CreateTimer([&] {
        while (!ready) std::this_thread::yield();
        ownResult = queue.DeleteTimer(self, true) ? 1 : 0;
        ownError = plat::GetLastError();
        plat::SetEvent(done);
    }, 1, 1);
    ready = true;
    ASSERT_TRUE(WaitSet(done));
    EXPECT_EQ(ownResult, 0u);
    EXPECT_EQ(ownError, plat::err::kIoPending);
    EXPECT_EQ(queue.TimerCount(), 0u);
}

TEST(TimeQueueTest, QueueEndsWithTimersLeftAndRefusesBadCalls) {
    auto queue = std::make_unique<plat::TimerQueue>();
    EXPECT_EQ(queue->CreateTimer(nullptr, 0, 0), nullptr);
    EXPECT_EQ(plat::GetLastError(), plat::err::kInvalidParameter);
    int dummy = 0;
    EXPECT_FALSE(queue->ChangeTimer(reinterpret_cast<plat::TimerQueue::Timer*>(&dummy), 1, 1));
    EXPECT_EQ(plat::GetLastError(), plat::err::kInvalidHandle);
    std::atomic<int> count{0};
    queue->CreateTimer([&] { ++count; }, 1, 1);
    queue->CreateTimer([&] { ++count; }, 100000, 0);
    queue.reset();  // deletes both and ends the thread
    const int after = count;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(count, after);
}

// A callback that blocks holds up only its own timer: the others go on
// firing on other callback threads, and deleting the blocked timer still
// waits for it.
TEST(TimeQueueTest, SlowCallbackDoesNotHoldUpOtherTimers) {
    plat::TimerQueue queue;
    plat::Handle slowEntered = plat::CreateEvent(true, false);
    plat::Handle release = plat::CreateEvent(true, false);
    std::atomic<int> slowRuns{0};
    std::atomic<bool> slowFinished{false};
    auto* slow = queue.CreateTimer([&] {
        ++slowRuns;
        plat::SetEvent(slowEntered);
        plat::WaitOne(release, kSafetyMs);
        slowFinished = true;
    }, 0, 1);
    ASSERT_TRUE(WaitSet(slowEntered));

    plat::Handle third = plat::CreateEvent(true, false);
    std::atomic<int> ticks{0};
    auto* fast = queue.CreateTimer([&] { if (++ticks == 3) plat::SetEvent(third); }, 1, 2);
    EXPECT_TRUE(WaitSet(third));
    EXPECT_EQ(slowRuns, 1);  // its own firings wait: one timer never overlaps itself
    EXPECT_TRUE(queue.DeleteTimer(fast, true));

    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        plat::SetEvent(release);
    });
    EXPECT_TRUE(queue.DeleteTimer(slow, true));
    EXPECT_TRUE(slowFinished);
    releaser.join();
}

}  // namespace
