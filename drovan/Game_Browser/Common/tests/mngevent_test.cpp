#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "MngEvent.h"
#include "SolvaneCommon/SolvaneCommon.h"
#include "plat/dialogs.h"
#include "testsupport.h"

namespace {

// Spins until `done` holds; false after a generous bound, so a pool that
// serialises its waiters fails instead of hanging.
bool Eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 20000; ++i) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

class MngEventTest : public ::testing::Test {
protected:
    void SetUp() override {
        plat::DialogRecorder::ForceHeadless(true);
        plat::DialogRecorder::Reset();
    }
    void TearDown() override { plat::DialogRecorder::ForceHeadless(false); }
    pelmora::test::ScopedStateRoot root_;
    CMngEvent pool_;
};

TEST_F(MngEventTest, PoolGrowsByOneWhenARoundFindsNoneFree) {
    ASSERT_EQ(pool_.Initialize(2), SOLVANE_RETURN_OK);
    EXPECT_EQ(pool_.GetEventPoolSize(), 2u);
    EXPECT_EQ(pool_.MakeEvent(1), SOLVANE_RETURN_OK);
    EXPECT_EQ(pool_.MakeEvent(2), SOLVANE_RETURN_OK);
    EXPECT_EQ(pool_.GetEventPoolSize(), 2u);
    EXPECT_EQ(pool_.MakeEvent(3), SOLVANE_RETURN_OK);
    EXPECT_EQ(pool_.GetEventPoolSize(), 3u);
    CMngEvent::CProxyEvent* third = pool_.GetEventObject(3);
    ASSERT_NE(third, nullptr);
    EXPECT_NE(third, pool_.GetEventObject(1));
    EXPECT_NE(third, pool_.GetEventObject(2));

    // A released event is reused before the pool grows again.
    EXPECT_EQ(pool_.ReleaseEvent(2), SOLVANE_RETURN_OK);
    EXPECT_EQ(pool_.MakeEvent(4), SOLVANE_RETURN_OK);
    EXPECT_EQ(pool_.GetEventPoolSize(), 3u);
    EXPECT_EQ(pool_.GetUsingCount(), 3u);
}

TEST_F(MngEventTest, LabelResults) {
    ASSERT_EQ(pool_.Initialize(2), SOLVANE_RETURN_OK);
    struct Step {
        const char* what;
        std::function<SolvaneReturnCode()> call;
        SolvaneReturnCode expected;
    };
    const Step steps[] = {
        {"make 7", [&] { return pool_.MakeEvent(7); }, 4096},
        {"make 7 again", [&] { return pool_.MakeEvent(7); }, 5},
        {"release 7 before the wait", [&] { return pool_.ReleaseEvent(7); }, 4096},
        {"wait 7 after its release", [&] { return pool_.WaitEvent(7); }, 2560},
        {"release 7 again", [&] { return pool_.ReleaseEvent(7); }, 6},
        {"make 7 once more", [&] { return pool_.MakeEvent(7); }, 4096},
        {"wait for an unknown id", [&] { return pool_.WaitEvent(8); }, 2560},
        {"release an unknown id", [&] { return pool_.ReleaseEvent(8); }, 6},
        {"make by name", [&] { return pool_.MakeEvent("solvaneui"); }, 4096},
        {"same name again", [&] { return pool_.MakeEvent("solvaneui"); }, 5},
        {"wait for an unknown name", [&] { return pool_.WaitEvent("other", 10); }, 2560},
        {"release by name", [&] { return pool_.ReleaseEvent("solvaneui"); }, 4096},
        {"release it again", [&] { return pool_.ReleaseEvent("solvaneui"); }, 6},
        {"id 0 is no label", [&] { return pool_.MakeEvent(0); }, 2560},
        {"empty name is no label", [&] { return pool_.MakeEvent(""); }, 2560},
    };
    for (const Step& step : steps) {
        EXPECT_EQ(step.call(), step.expected) << step.what;
    }
    EXPECT_TRUE(plat::DialogRecorder::Records().empty());
}

TEST_F(MngEventTest, ReleasedWaitSucceeds) {
    ASSERT_EQ(pool_.Initialize(5), SOLVANE_RETURN_OK);
    ASSERT_EQ(pool_.MakeEvent(21), SOLVANE_RETURN_OK);
    auto waiter = std::async(std::launch::async, [&] { return pool_.WaitEvent(21); });
    ASSERT_TRUE(Eventually([&] { return pool_.GetWaitingCount() == 1; }));
    EXPECT_EQ(pool_.ReleaseEvent(21), SOLVANE_RETURN_OK);
    EXPECT_EQ(waiter.get(), SOLVANE_RETURN_OK);
    EXPECT_EQ(pool_.GetUsingCount(), 0u);
}

TEST_F(MngEventTest, WaitsRunSideBySide) {
    ASSERT_EQ(pool_.Initialize(5), SOLVANE_RETURN_OK);
    pool_.SetReplyWaitMs(60000);  // only a release ends these waits
    ASSERT_EQ(pool_.MakeEvent(7), SOLVANE_RETURN_OK);
    ASSERT_EQ(pool_.MakeEvent(8), SOLVANE_RETURN_OK);
    auto slow = std::async(std::launch::async, [&] { return pool_.WaitEvent(7); });
    ASSERT_TRUE(Eventually([&] { return pool_.GetWaitingCount() == 1; }));
    auto fast = std::async(std::launch::async, [&] { return pool_.WaitEvent(8); });
    // The second waiter gets into its wait while the first still waits...
    ASSERT_TRUE(Eventually([&] { return pool_.GetWaitingCount() == 2; }));
    // ...and its release ends it at once, the first one waiting on.
    EXPECT_EQ(pool_.ReleaseEvent(8), SOLVANE_RETURN_OK);
    EXPECT_EQ(fast.get(), SOLVANE_RETURN_OK);
    EXPECT_EQ(pool_.GetWaitingCount(), 1u);
    // Makes and releases are not held up by the wait either.
    EXPECT_EQ(pool_.MakeEvent(9), SOLVANE_RETURN_OK);
    EXPECT_EQ(pool_.ReleaseEvent(9), SOLVANE_RETURN_OK);
    EXPECT_EQ(pool_.ReleaseEvent(7), SOLVANE_RETURN_OK);
    EXPECT_EQ(slow.get(), SOLVANE_RETURN_OK);
}

TEST_F(MngEventTest, TimedOutIdWaitsLeakNoEvent) {
    ASSERT_EQ(pool_.Initialize(2), SOLVANE_RETURN_OK);
    pool_.SetReplyWaitMs(1);
    for (int32_t id = 100; id < 150; ++id) {
        ASSERT_EQ(pool_.MakeEvent(id), SOLVANE_RETURN_OK);
        ASSERT_EQ(pool_.WaitEvent(id), SOLVANE_RETURN_TIMEOUT);
    }
    EXPECT_EQ(pool_.GetUsingCount(), 0u);
    EXPECT_EQ(pool_.GetEventPoolSize(), 2u);
    // A reply that comes after its wait ended finds nothing to release.
    EXPECT_EQ(pool_.ReleaseEvent(149), SOLVANE_RETURN_IDNOTFOUND);
    // An id wait time-out is not shown to the user.
    EXPECT_TRUE(plat::DialogRecorder::Records().empty());
}

TEST_F(MngEventTest, NameWaitTimeOutIsShownAndKeepsTheLabel) {
    ASSERT_EQ(pool_.Initialize(2), SOLVANE_RETURN_OK);
    ASSERT_EQ(pool_.MakeEvent("solvaneexlauncher"), SOLVANE_RETURN_OK);
    EXPECT_EQ(pool_.WaitEvent("solvaneexlauncher", 1), SOLVANE_RETURN_TIMEOUT);

    char text[256];
    ReturnErrorString(text, sizeof text, SOLVANE_RETURN_TIMEOUT, LANG_ENGLISH);
    std::vector<plat::DialogRecorder::Record> records = plat::DialogRecorder::Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].caption, "ozzo DIVUVEZ");
    EXPECT_EQ(records[0].text, text);

    // The event still waits for the service: a later waiter shares it and
    // the service's arrival releases it.
    EXPECT_EQ(pool_.MakeEvent("solvaneexlauncher"), SOLVANE_RETURN_DUPLICATEID);
    auto waiter = std::async(std::launch::async, [&] { return pool_.WaitEvent("solvaneexlauncher", 60000); });
    ASSERT_TRUE(Eventually([&] { return pool_.GetWaitingCount() == 1; }));
    EXPECT_EQ(pool_.ReleaseEvent("solvaneexlauncher"), SOLVANE_RETURN_OK);
    EXPECT_EQ(waiter.get(), SOLVANE_RETURN_OK);
}

TEST_F(MngEventTest, OneReleaseWakesEveryWaiterOfAName) {
    ASSERT_EQ(pool_.Initialize(2), SOLVANE_RETURN_OK);
    ASSERT_EQ(pool_.MakeEvent("systeminfo"), SOLVANE_RETURN_OK);
    std::vector<std::future<SolvaneReturnCode>> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.push_back(std::async(std::launch::async, [&] { return pool_.WaitEvent("systeminfo", 60000); }));
    }
    ASSERT_TRUE(Eventually([&] { return pool_.GetWaitingCount() == 3; }));
    EXPECT_EQ(pool_.ReleaseEvent("systeminfo"), SOLVANE_RETURN_OK);
    for (auto& waiter : waiters) {
        EXPECT_EQ(waiter.get(), SOLVANE_RETURN_OK);
    }
}

TEST_F(MngEventTest, ReusedEventDoesNotWakeAnOldWait) {
    ASSERT_EQ(pool_.Initialize(1), SOLVANE_RETURN_OK);
    pool_.SetReplyWaitMs(60000);
    ASSERT_EQ(pool_.MakeEvent(1), SOLVANE_RETURN_OK);
    ASSERT_EQ(pool_.ReleaseEvent(1), SOLVANE_RETURN_OK);
    // The same event, made again, is not signalled for its new label.
    ASSERT_EQ(pool_.MakeEvent(2), SOLVANE_RETURN_OK);
    auto waiter = std::async(std::launch::async, [&] { return pool_.WaitEvent(2); });
    ASSERT_TRUE(Eventually([&] { return pool_.GetWaitingCount() == 1; }));
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    EXPECT_EQ(pool_.ReleaseEvent(2), SOLVANE_RETURN_OK);
    EXPECT_EQ(waiter.get(), SOLVANE_RETURN_OK);
}

}  // namespace
