#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "MngEvent.h"
#include "testsupport.h"

namespace {

bool Eventually(const CMngEvent& pool, uint32_t waiting) {
    for (int i = 0; i < 20000; ++i) {
        if (pool.GetWaitingCount() == waiting) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST(MngEventProxyTest, StartsWithTwoEventsAndWaitsById) {
    pelmora::test::ScopedStateRoot root;
    CMngEvent pool;
    ASSERT_EQ(pool.Initialize(), SOLVANE_RETURN_OK);
    EXPECT_EQ(pool.GetEventPoolSize(), 2u);
    EXPECT_EQ(pool.MakeEvent(1), SOLVANE_RETURN_OK);
    EXPECT_EQ(pool.MakeEvent(1), SOLVANE_RETURN_DUPLICATEID);
    EXPECT_EQ(pool.ReleaseEvent(1), SOLVANE_RETURN_OK);
    EXPECT_EQ(pool.WaitEvent(1), SOLVANE_RETURN_NOTEXISTEVENT);

    pool.SetReplyWaitMs(1);
    EXPECT_EQ(pool.MakeEvent(17), SOLVANE_RETURN_OK);
    EXPECT_EQ(pool.WaitEvent(17), SOLVANE_RETURN_TIMEOUT);
    EXPECT_EQ(pool.GetUsingCount(), 0u);
}

TEST(MngEventProxyTest, ReleaseAllWakesEveryWaiterAndEmptiesThePool) {
    pelmora::test::ScopedStateRoot root;
    CMngEvent pool;
    ASSERT_EQ(pool.Initialize(), SOLVANE_RETURN_OK);
    pool.SetReplyWaitMs(60000);
    std::vector<std::future<SolvaneReturnCode>> waiters;
    for (int32_t id = 17; id < 20; ++id) {
        ASSERT_EQ(pool.MakeEvent(id), SOLVANE_RETURN_OK);
        waiters.push_back(std::async(std::launch::async, [&pool, id] { return pool.WaitEvent(id); }));
    }
    ASSERT_TRUE(Eventually(pool, 3));
    pool.ReleaseAllEvent();
    for (auto& waiter : waiters) {
        EXPECT_EQ(waiter.get(), SOLVANE_RETURN_OK);
    }
    EXPECT_EQ(pool.GetEventPoolSize(), 0u);
    EXPECT_EQ(pool.GetEventObject(17), nullptr);
    EXPECT_EQ(pool.WaitEvent(18), SOLVANE_RETURN_NOTEXISTEVENT);
}

}  // namespace
