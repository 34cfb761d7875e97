// The parts every endpoint of a process shares (the reliable-UDP timer
// thread and the Crestpeer list) stay while any endpoint lives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport.h"
#include "vuqudptransport/VuptOrbalSession.h"
#include "zarik/ZarikConfigMgr.h"
#include "zarik/ZarikMain.h"
#include "zarik/ZarikModule.h"

namespace {

TEST(SharedPartsTest, OneEndpointsEndLeavesTheOthersTimerAndCrestpeerList) {
    pelmora::test::ScopedStateRoot root;
    ASSERT_EQ(ZarikModule::GetSharedPartsHolders(), 0);
    ZarikMain* first = new ZarikMain();
    ZarikMain* second = new ZarikMain();
    EXPECT_EQ(ZarikModule::GetSharedPartsHolders(), 2);
    EXPECT_TRUE(VuptOrbalSession::IsTimerThreadRunning());
    ZarikConfigMgr::GetInstance()->SetCrestpeerList({"127.0.0.1:7000", "127.0.0.1:7001"});

    first->SelfDelete();
    EXPECT_EQ(ZarikModule::GetSharedPartsHolders(), 1);
    EXPECT_TRUE(VuptOrbalSession::IsTimerThreadRunning());
    EXPECT_EQ(ZarikConfigMgr::GetInstance()->GetCrestpeerCount(), 2u);
    // Unloading while an endpoint lives keeps its timer too.
    ZarikModule::UninitSharedParts();
    EXPECT_TRUE(VuptOrbalSession::IsTimerThreadRunning());

    second->SelfDelete();
    EXPECT_EQ(ZarikModule::GetSharedPartsHolders(), 0);
    EXPECT_FALSE(VuptOrbalSession::IsTimerThreadRunning());
    // The next endpoint starts with an empty list.
    EXPECT_EQ(ZarikConfigMgr::GetInstance()->GetCrestpeerCount(), 0u);

    // A new endpoint starts the timer again.
    ZarikMain* third = new ZarikMain();
    EXPECT_TRUE(VuptOrbalSession::IsTimerThreadRunning());
    third->SelfDelete();
    EXPECT_FALSE(VuptOrbalSession::IsTimerThreadRunning());
}

}  // namespace
