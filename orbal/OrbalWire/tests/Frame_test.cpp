// The library frame: completion records and the pool callback.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "AsyncResult.h"
#include "LinkOwner.h"
#include "OutcomeCount.h"
#include "SocketCall.h"

namespace {

using namespace OrbalWire::Impl;

struct Counting : AsyncResult {
    explicit Counting(int* completions) : AsyncResult(3), completions_(completions) {}
    void Complete(uint32_t bytes) override { *completions_ += static_cast<int>(bytes); }
    int* completions_;
};

TEST(AsyncResult, NeedsAValidSocket) {
    EXPECT_THROW(
        {
            struct Bad : AsyncResult {
                Bad() : AsyncResult(-1) {}
                void Complete(uint32_t) override {}
            } bad;
        },
        std::invalid_argument);
}

TEST(AsyncResult, PoolCallbackRunsAndFreesTheRecord) {
    int completions = 0;
    CompleteAsyncResult(0, 0, nullptr);  // nothing to run
    auto* record = new Counting(&completions);
    CompleteAsyncResult(5, 7, record->Overlapped());  // the error is not looked at
    EXPECT_EQ(completions, 7);
}

TEST(AsyncResult, OwnerNeedsAPool) { EXPECT_THROW(LinkOwner(nullptr, OrbalWire::IOModel::kOverlapped), std::exception); }

TEST(OutcomeCount, WaitSeesTheCountReturnToZero) {
    OutcomeCount count;
    EXPECT_TRUE(count.WaitIdleFor(0));
    count.Raise();
    count.Raise();
    EXPECT_FALSE(count.WaitIdleFor(10));
    count.Lower();
    count.Lower();
    EXPECT_TRUE(count.WaitIdleFor(0));
    count.WaitIdle();
}

// The owner frees the count as soon as its wait returns, while the thread
// that lowered it may just be leaving: nothing of the count may be touched
// after that (the thread sanitizer watches this one).
TEST(OutcomeCount, WaiterMayFreeTheCountAsSoonAsItReturns) {
    for (int round = 0; round < 200; ++round) {
        auto* count = new OutcomeCount;
        count->Raise();
        std::thread lowerer([count] { count->Lower(); });
        count->WaitIdle();
        delete count;
        lowerer.join();
    }
}

}  // namespace

namespace {

using namespace OrbalWire::Impl;

// A listening loopback socket and its address.
int Listener(plat::SockAddrIn* bound) {
    int s = -1;
    EXPECT_TRUE(SocketCall::Create(s, plat::SockType::kStream));
    EXPECT_FALSE(SocketCall::Create(s, plat::SockType::kStream));  // already holds one
    plat::SockAddrIn loopback;
    loopback.family = plat::kAfInet;
    loopback.address = plat::HostToNet32(0x7F000001);
    EXPECT_EQ(SocketCall::Bind(s, loopback), 0);
    EXPECT_EQ(SocketCall::Listen(s), 0);
    EXPECT_EQ(SocketCall::GetSockName(s, bound), 0);
    return s;
}

TEST(SocketCall, ConnectHelpersReportTheOutcome) {
    plat::SockAddrIn bound;
    int listener = Listener(&bound);
    using Connect = int (*)(int&, const plat::SockAddrIn&, int*);
    const Connect helpers[] = {
        [](int& s, const plat::SockAddrIn& a, int* o) { return SocketCall::ConnectWithWait(s, a, 0, o); },
        [](int& s, const plat::SockAddrIn& a, int* o) { return SocketCall::ConnectWithWait(s, a, 5000, o); },
        [](int& s, const plat::SockAddrIn& a, int* o) { return SocketCall::ConnectWithInterrupter(s, a, 5000, -1, o); },
    };
    for (Connect connect : helpers) {
        int s = -1;
        SocketCall::Create(s, plat::SockType::kStream);
        int outcome = -1;
        EXPECT_EQ(connect(s, bound, &outcome), 0);
        EXPECT_EQ(outcome, SocketCall::kConnected);
        SocketCall::Close(s);
        EXPECT_EQ(s, -1);
    }
    SocketCall::Close(listener);  // nobody listens there now
    for (Connect connect : helpers) {
        int s = -1;
        SocketCall::Create(s, plat::SockType::kStream);
        int outcome = -1;
        EXPECT_EQ(connect(s, bound, &outcome), -1);
        EXPECT_EQ(outcome, SocketCall::kFailed);
        SocketCall::Close(s);
    }
}

}  // namespace
