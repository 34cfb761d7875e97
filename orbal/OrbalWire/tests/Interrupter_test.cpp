#include <gtest/gtest.h>

#include "Interrupter.h"
#include "OrbalHost.h"
#include "OrbalWire/Interrupter.h"
#include "OrbalWire/OrbalWire.h"
#include "plat/socket.h"

namespace {

namespace Interrupter = OrbalWire::Interrupter;
using OrbalWire::Impl::WSAInterrupter;

bool Readable(int descriptor) {
    plat::PollItem item{descriptor, plat::kPollIn};
    return plat::SocketPoll(&item, 1, 0) == 1 && (item.ready & plat::kPollIn);
}

TEST(Interrupter, SetTwiceThenOneResetClears) {
    Interrupter::_THandle* h = Interrupter::CreateHandle();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(OrbalHost::GetLastError(), 0u);
    const int event = WSAInterrupter::From(h)->GetEvent();
    EXPECT_FALSE(Readable(event));
    EXPECT_TRUE(Interrupter::Set(h));
    EXPECT_TRUE(Interrupter::Set(h));
    EXPECT_TRUE(Readable(event));
    EXPECT_TRUE(Interrupter::Reset(h));
    EXPECT_FALSE(Readable(event));
    Interrupter::DestroyHandle(h);
}

TEST(Interrupter, TargetFollowsTheSignal) {
    WSAInterrupter source, target, late;
    source.SetTarget(&target);
    EXPECT_TRUE(source.Set());
    EXPECT_TRUE(target.IsSet());
    // Registered after the set: set at once.
    source.SetTarget(&late);
    EXPECT_TRUE(late.IsSet());
    source.SetTarget(nullptr);
    EXPECT_EQ(source.GetTarget(), nullptr);
}

TEST(Interrupter, NullHandles) {
    OrbalHost::SetLastError(3);
    Interrupter::DestroyHandle(nullptr);
    EXPECT_EQ(OrbalHost::GetLastError(), 0u);
    EXPECT_FALSE(Interrupter::Set(nullptr));
    EXPECT_EQ(OrbalHost::GetLastError(), OrbalWire::ErrorCode::kNullHandle);
    OrbalHost::SetLastError(0);
    EXPECT_FALSE(Interrupter::Reset(nullptr));
    EXPECT_EQ(OrbalHost::GetLastError(), OrbalWire::ErrorCode::kNullHandle);
}

TEST(LoopbackInterrupter, ResetDrainsEverySet) {
    OrbalWire::Impl::Interrupter pair;
    const int reader = pair.GetSocket();
    EXPECT_FALSE(Readable(reader));
    // Loopback bytes are in the reader's queue when the sends return.
    for (int i = 0; i < 3; ++i) pair.Set();
    plat::PollItem item{reader, plat::kPollIn};
    ASSERT_EQ(plat::SocketPoll(&item, 1, 5000), 1);
    pair.Reset();
    EXPECT_FALSE(Readable(reader));
}

}  // namespace
