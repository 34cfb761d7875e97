#include "OrbalCore/Timers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "../src/TimerImpl.h"

namespace {

using namespace OrbalCore;

template <class F>
bool WaitUntil(F&& done) {
    for (int i = 0; i < 20000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
}

void Count(void* user) { ++*static_cast<std::atomic<int>*>(user); }

// A queue whose thread is never started: the test ticks it by hand.
class ManualQueue : public ::testing::Test {
protected:
    void SetUp() override { pool_ = ThreadPool::CreateHandle(2); }
    void TearDown() override { ThreadPool::DestroyHandle(pool_); }

    // Ticks `passes` times and waits until the fired callbacks have run.
    static void Pass(TimerImpl::TimerQueue& queue, int passes) {
        for (int i = 0; i < passes; ++i) queue.TickAll();
    }

    ThreadPool::_THandle* pool_ = nullptr;
};

TEST_F(ManualQueue, PeriodSetsTicksPerFiring) {
    const struct {
        uint32_t periodMs;
        int firingsIn20Ticks;
    } cases[] = {{0, 20}, {50, 20}, {199, 20}, {200, 10}, {250, 10}, {299, 10}, {1000, 2}};
    for (const auto& c : cases) {
        std::atomic<int> fired{0};
        {
            TimerImpl::TimerQueue queue(pool_);
            TimerImpl::Timer timer(&queue, c.periodMs, Count, &fired);
            Pass(queue, 20);
        }  // the timer's destruction waits for its queued callbacks
        EXPECT_EQ(c.firingsIn20Ticks, fired.load()) << c.periodMs;
    }
}

TEST_F(ManualQueue, StopAndResumeMoveBetweenStatesOnce) {
    std::atomic<int> fired{0};
    TimerImpl::TimerQueue queue(pool_);
    auto* timer = reinterpret_cast<Timers::Timer::_Handle*>(new TimerImpl::Timer(&queue, 200, Count, &fired));
    EXPECT_FALSE(Timers::Timer::ResumeTimer(timer));  // running
    Pass(queue, 1);                                    // one tick counted
    EXPECT_TRUE(Timers::Timer::StopTimer(timer));
    EXPECT_FALSE(Timers::Timer::StopTimer(timer));
    Pass(queue, 6);
    EXPECT_EQ(0, fired.load());
    EXPECT_TRUE(Timers::Timer::ResumeTimer(timer));
    Pass(queue, 1);  // the kept tick plus this one
    Timers::Timer::DestroyHandle(timer);
    EXPECT_EQ(1, fired.load());
    EXPECT_FALSE(Timers::Timer::StopTimer(nullptr));
    EXPECT_FALSE(Timers::Timer::ResumeTimer(nullptr));
    Timers::Timer::DestroyHandle(nullptr);
    Timers::TimerQueue::DestroyHandle(nullptr);
}

TEST_F(ManualQueue, FiringThatCannotBeQueuedDoesNotBlockDestruction) {
    // A queue on no pool: every post fails. The timer must still be
    // destroyable, and its callback never runs.
    std::atomic<int> fired{0};
    TimerImpl::TimerQueue queue(nullptr);
    auto* timer = new TimerImpl::Timer(&queue, 0, Count, &fired);
    Pass(queue, 3);
    delete timer;  // would wait for ever on a pending count never undone
    EXPECT_EQ(0, fired.load());
}

struct Blocking {
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
};

TEST_F(ManualQueue, DestroyWaitsForRunningCallback) {
    Blocking b;
    TimerImpl::TimerQueue queue(pool_);
    auto* timer = reinterpret_cast<Timers::Timer::_Handle*>(new TimerImpl::Timer(
        &queue, 0,
        [](void* user) {
            auto* b = static_cast<Blocking*>(user);
            b->entered = true;
            WaitUntil([&] { return b->release.load(); });
            b->finished = true;
        },
        &b));
    Pass(queue, 1);
    ASSERT_TRUE(WaitUntil([&] { return b.entered.load(); }));
    std::atomic<bool> destroyed{false};
    bool finishedWhenDestroyed = false;
    std::thread destroyer([&] {
        Timers::Timer::DestroyHandle(timer);
        finishedWhenDestroyed = b.finished;
        destroyed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(destroyed.load());  // the callback is still held
    b.release = true;
    destroyer.join();
    EXPECT_TRUE(finishedWhenDestroyed);
}

TEST(TimerQueueThread, TicksRunCallbacksOnThePool) {
    ThreadPool::_THandle* pool = ThreadPool::CreateHandle(2);
    Timers::TimerQueue::_THandle* queue = Timers::TimerQueue::CreateHandle(pool);
    ASSERT_NE(nullptr, queue);
    std::atomic<int> fired{0};
    Timers::Timer::_Handle* timer = Timers::Timer::CreateHandle(queue, 100, Count, &fired);
    ASSERT_NE(nullptr, timer);
    EXPECT_TRUE(WaitUntil([&] { return fired >= 3; }));
    Timers::Timer::DestroyHandle(timer);
    const int after = fired;
    Timers::TimerQueue::DestroyHandle(queue);  // ends its thread without timers left
    ThreadPool::DestroyHandle(pool);
    EXPECT_EQ(after, fired.load());
}

TEST(TimerQueueThread, NullQueueUsesTheDefaultQueue) {
    std::atomic<int> fired{0};
    Timers::Timer::_Handle* timer = Timers::Timer::CreateHandle(nullptr, 0, Count, &fired);
    ASSERT_NE(nullptr, timer);
    EXPECT_TRUE(WaitUntil([&] { return fired >= 2; }));
    Timers::Timer::DestroyHandle(timer);
    EXPECT_EQ(nullptr, Timers::Timer::CreateHandle(nullptr, 100, nullptr, nullptr));
    Timers::TimerQueue::_THandle* queue = Timers::TimerQueue::CreateHandle(nullptr);
    ASSERT_NE(nullptr, queue);
    Timers::TimerQueue::DestroyHandle(queue);
}

}  // namespace
