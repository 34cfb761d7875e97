#include "OrbalCore/XTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "OrbalCore/XSync.h"
#include "plat/host.h"

namespace {

constexpr uint32_t kSafetyMs = 20000;

// Per-test events the callbacks report to.
struct Probe {
    Probe() {
        fired.Create(0, 0, nullptr, nullptr);
        entered.Create(1, 0, nullptr, nullptr);
        release.Create(1, 1, nullptr, nullptr);
    }
    XEventA fired;    // auto-reset: one Lock per firing
    XEventA entered;  // set by the first callback
    XEventA release;  // the callback waits for it (set unless a test holds it)
    std::atomic<int> count{0};
    std::atomic<bool> finished{false};
    std::atomic<uint32_t> intervalSeen{0};
};


void HandleCallback(void* parameter, unsigned char timerFired) {
    auto* probe = static_cast<Probe*>(parameter);
    EXPECT_EQ(timerFired, 1);
    probe->entered.Set();
    probe->release.Lock(kSafetyMs);
    ++probe->count;
    probe->finished = true;
    probe->fired.Set();
}

void ObjectCallback(IXTimer* timer, void* userData) {
    auto* probe = static_cast<Probe*>(userData);
    probe->intervalSeen = timer->GetInterval();  // the object's own lock is free here
    HandleCallback(probe, 1);
}

class XTimerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!XIsWindows2000()) {
            plat::SetLastError(0);
            EXPECT_EQ(XCreateTimerQueueTimer(&HandleCallback, &probe, 10, 0, 0), nullptr);
            EXPECT_EQ(plat::GetLastError(), plat::err::kCallNotImplemented);
            plat::SetLastError(0);
            EXPECT_EQ(XChangeTimerQueueTimer(&probe, 1, 1), 0);
            EXPECT_EQ(plat::GetLastError(), plat::err::kCallNotImplemented);
            EXPECT_EQ(XDestroyTimerQueueTimer(&probe, nullptr), 0);
            EXPECT_EQ(XCreateTimer(), nullptr);
            XDestroyTimer(nullptr);
            GTEST_SKIP() << "the legacy generation has no timer queue";
        }
    }
    Probe probe;
};

TEST_F(XTimerTest, OneShotHandleTimerFiresOnce) {
    void* timer = XCreateTimerQueueTimer(&HandleCallback, &probe, 5, 0, XWT_EXECUTEDEFAULT);
    ASSERT_NE(timer, nullptr);
    ASSERT_EQ(probe.fired.Lock(kSafetyMs), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(probe.count, 1);
    EXPECT_EQ(XDestroyTimerQueueTimer(timer, nullptr), 1);
    EXPECT_EQ(XDestroyTimerQueueTimer(timer, nullptr), 0);  // no longer a timer
    EXPECT_EQ(plat::GetLastError(), plat::err::kInvalidHandle);
}

TEST_F(XTimerTest, PeriodicHandleTimerRepeatsAndCanBeChanged) {
    void* timer = XCreateTimerQueueTimer(&HandleCallback, &probe, 5, 1, 0);
    ASSERT_NE(timer, nullptr);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(probe.fired.Lock(kSafetyMs), 1);
    EXPECT_EQ(XChangeTimerQueueTimer(timer, 100000, 100000), 1);
    EXPECT_EQ(XDestroyTimerQueueTimer(timer, nullptr), 1);
    EXPECT_EQ(XCreateTimerQueueTimer(nullptr, nullptr, 1, 0, 0), nullptr);
}

TEST_F(XTimerTest, DestroyWaitsForARunningCallback) {
    probe.release.Reset();
    void* timer = XCreateTimerQueueTimer(&HandleCallback, &probe, 0, 0, 0);
    ASSERT_NE(timer, nullptr);
    ASSERT_EQ(probe.entered.Lock(kSafetyMs), 1);
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        probe.release.Set();
    });
    EXPECT_EQ(XDestroyTimerQueueTimer(timer, nullptr), 1);
    EXPECT_TRUE(probe.finished);
    releaser.join();
}

TEST_F(XTimerTest, TimerObjectRefusesIntervalZeroAndASecondStart) {
    IXTimer* timer = XCreateTimer();
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(timer->GetInterval(), 0u);
    EXPECT_EQ(timer->GetMode(), 1);
    timer->SetCallback(&ObjectCallback, &probe);
    EXPECT_EQ(timer->Start(), 0);  // interval 0: nothing scheduled
    timer->SetInterval(10);        // stopped: only stored
    EXPECT_EQ(timer->GetInterval(), 10u);
    timer->SetMode(5);
    EXPECT_EQ(timer->GetMode(), 5);
    ASSERT_EQ(timer->Start(), 1);
    EXPECT_EQ(timer->Start(), 0);
    timer->SetMode(7);  // started: kept
    EXPECT_EQ(timer->GetMode(), 5);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(probe.fired.Lock(kSafetyMs), 1);
    EXPECT_EQ(probe.intervalSeen, 10u);
    timer->SetInterval(5);  // reschedules
    ASSERT_EQ(probe.fired.Lock(kSafetyMs), 1);
    EXPECT_EQ(timer->Stop(), 1);
    const int after = probe.count;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(probe.count, after);
    EXPECT_EQ(timer->Start(), 1);  // a stopped timer starts again
    XDestroyTimer(timer);
}

TEST_F(XTimerTest, StopWaitsForTheRunningCallback) {
    probe.release.Reset();
    IXTimer* timer = XCreateTimer();
    ASSERT_NE(timer, nullptr);
    timer->SetCallback(&ObjectCallback, &probe);
    timer->SetInterval(1);
    ASSERT_EQ(timer->Start(), 1);
    ASSERT_EQ(probe.entered.Lock(kSafetyMs), 1);
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        probe.release.Set();
    });
    EXPECT_EQ(timer->Stop(), 1);
    EXPECT_TRUE(probe.finished);
    releaser.join();
    XDestroyTimer(timer);
    XDestroyTimer(nullptr);
}

}  // namespace
