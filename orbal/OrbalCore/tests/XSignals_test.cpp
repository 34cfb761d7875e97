#include "OrbalCore/XSignals.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "OrbalCore/XSync.h"

namespace {

constexpr uint32_t kShortMs = 50;
constexpr uint32_t kSafetyMs = 20000;

class XSignalsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(signals, nullptr); }
    void TearDown() override { EXPECT_EQ(XDestroySignals(signals), 1); }
    void* signals = XCreateSignals();
    void* value = nullptr;
    int payload[2] = {};
};

TEST_F(XSignalsTest, NullObjectAndUnknownIdsFail) {
    EXPECT_EQ(XDestroySignals(nullptr), 0);
    EXPECT_EQ(XAddSignal(nullptr, 1), 0);
    EXPECT_EQ(XRemoveSignal(nullptr, 1), 0);
    EXPECT_EQ(XSetSignal(nullptr, 1, nullptr), 0);
    EXPECT_EQ(XWaitSignal(nullptr, 1, &value, 0), XWAIT_FAILED);

    EXPECT_EQ(XAddSignal(signals, 0), 0);
    EXPECT_EQ(XSetSignal(signals, 9, &payload[0]), 0);
    EXPECT_EQ(XWaitSignal(signals, 9, &value, kSafetyMs), XWAIT_FAILED);
    EXPECT_EQ(XRemoveSignal(signals, 9), 1);
}

TEST_F(XSignalsTest, AnIdIsRegisteredOnce) {
    EXPECT_EQ(XAddSignal(signals, 5), 1);
    EXPECT_EQ(XAddSignal(signals, 5), 0);
    EXPECT_EQ(XAddSignal(signals, 0xFFFFFFFF), 1);
}

TEST_F(XSignalsTest, SetBeforeWaitIsKeptForOneWait) {
    ASSERT_EQ(XAddSignal(signals, 7), 1);
    EXPECT_EQ(XSetSignal(signals, 7, &payload[0]), 1);
    EXPECT_EQ(XWaitSignal(signals, 7, &value, 0), XWAIT_OBJECT_0);
    EXPECT_EQ(value, &payload[0]);
    value = nullptr;
    EXPECT_EQ(XWaitSignal(signals, 7, &value, kShortMs), XWAIT_TIMEOUT);
    EXPECT_EQ(value, nullptr);  // untouched on a time-out
}

TEST_F(XSignalsTest, TwoSetsBeforeAWaitLeaveTheSecondValueAndOneWakeUp) {
    ASSERT_EQ(XAddSignal(signals, 7), 1);
    XSetSignal(signals, 7, &payload[0]);
    XSetSignal(signals, 7, &payload[1]);
    EXPECT_EQ(XWaitSignal(signals, 7, &value, 0), XWAIT_OBJECT_0);
    EXPECT_EQ(value, &payload[1]);
    EXPECT_EQ(XWaitSignal(signals, 7, nullptr, 0), XWAIT_TIMEOUT);
}

TEST_F(XSignalsTest, SetFromAnotherThreadWakesTheWaiter) {
    ASSERT_EQ(XAddSignal(signals, 3), 1);
    std::thread replier([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(kShortMs));
        XSetSignal(signals, 3, &payload[1]);
    });
    EXPECT_EQ(XWaitSignal(signals, 3, &value, kSafetyMs), XWAIT_OBJECT_0);
    replier.join();
    EXPECT_EQ(value, &payload[1]);
}

TEST_F(XSignalsTest, ReAddedIdStartsUnset) {
    ASSERT_EQ(XAddSignal(signals, 4), 1);
    ASSERT_EQ(XSetSignal(signals, 4, &payload[0]), 1);
    EXPECT_EQ(XRemoveSignal(signals, 4), 1);
    EXPECT_EQ(XWaitSignal(signals, 4, &value, 0), XWAIT_FAILED);
    // The recycled event and item come back clean.
    ASSERT_EQ(XAddSignal(signals, 4), 1);
    EXPECT_EQ(XWaitSignal(signals, 4, &value, 0), XWAIT_TIMEOUT);
    ASSERT_EQ(XAddSignal(signals, 8), 1);
    EXPECT_EQ(XWaitSignal(signals, 8, &value, 0), XWAIT_TIMEOUT);
    EXPECT_EQ(value, nullptr);
}

TEST_F(XSignalsTest, ObjectsAreIndependentAndDestroyReleasesTheirIds) {
    void* other = XCreateSignals();
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(XAddSignal(other, 1), 1);
    ASSERT_EQ(XAddSignal(signals, 1), 1);
    XSetSignal(other, 1, &payload[0]);
    EXPECT_EQ(XWaitSignal(signals, 1, &value, 0), XWAIT_TIMEOUT);
    EXPECT_EQ(XDestroySignals(other), 1);
    EXPECT_EQ(XWaitSignal(signals, 1, &value, 0), XWAIT_TIMEOUT);
}

// Signals objects that outlive the pools' exit-time destruction still give
// their items back (to the heap), and new requests fail instead of crashing.
void* g_lateSignals = nullptr;

void DestroyLateSignals() {
    const int destroyed = XDestroySignals(g_lateSignals);
    void* fresh = XCreateSignals();
    const int added = XAddSignal(fresh, 9);
    XDestroySignals(fresh);
    std::_Exit(destroyed == 1 && added == 0 ? 7 : 1);
}

TEST(XSignalsDeathTest, ObjectsOutlivingThePoolsAreStillDestroyed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit(&DestroyLateSignals);  // runs after the pools' clean-up
            g_lateSignals = XCreateSignals();
            if (XAddSignal(g_lateSignals, 5) != 1) std::exit(2);
            std::exit(0);
        },
        ::testing::ExitedWithCode(7), "");
}

}  // namespace
