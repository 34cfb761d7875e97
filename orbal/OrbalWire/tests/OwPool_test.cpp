// Object pools, peers and the engine factory of the old classes.
#include <gtest/gtest.h>

#include <stdexcept>

#include "OwCommon.h"
#include "OwPeer.h"
#include "OrbalHost.h"

namespace {

struct Probe {
    explicit Probe(int v = 7) : value(v) {}
    int value;
};

TEST(XObjectPool, ReusesTheLastFreedMemoryAndDiesAtExit) {
    auto& pool = XObjectPool<Probe>::Instance();
    Probe* a = pool.Alloc(1);
    Probe* b = pool.Alloc();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->value, 7);
    pool.Free(a);
    pool.Free(b);
    EXPECT_EQ(pool.Alloc(3), b);  // last in, first out
    Probe* again = pool.Alloc();
    EXPECT_EQ(again, a);
    EXPECT_EQ(again->value, 7);  // built afresh
    pool.Free(b);
    pool.Free(again);
    pool.Free(nullptr);

    XObjectPool<Probe>::DestroyInstance();  // as at process exit
    try {
        XObjectPool<Probe>::Instance();
        ADD_FAILURE() << "a second pool was made";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Dead Reference Detected");
    }
}

TEST(OwPeer, SetsAddressesLikeTheSocketCallsWant) {
    IOwPeer* peer = OwCreatePeer();
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(OwGetLastError(), OwError::kSuccess);
    EXPECT_EQ(peer->GetSockAddr()->address, 0u);  // all zero when new

    EXPECT_EQ(peer->Set("10.1.2.3", 0x1234, plat::kAfInet), 0x3412);
    EXPECT_EQ(peer->GetSockAddr()->address, plat::HostToNet32(0x0A010203));
    EXPECT_EQ(peer->GetSockAddr()->family, plat::kAfInet);
    for (const char* any : {static_cast<const char*>(nullptr), "", "0.0.0.0"}) {
        peer->Set(any, 80, plat::kAfInet);
        EXPECT_EQ(peer->GetSockAddr()->address, 0u);
    }
    peer->SetRaw(0x01020304, 0x5000, 2);
    EXPECT_EQ(peer->GetSockAddr()->address, 0x01020304u);
    EXPECT_EQ(peer->GetSockAddr()->port, 0x5000);

    OwSocketAddress other;
    other.port = 9;
    peer->Assign(nullptr);
    EXPECT_EQ(peer->GetSockAddr()->port, 0x5000);
    peer->Assign(&other);
    EXPECT_EQ(peer->GetSockAddr()->port, 9);
    EXPECT_EQ(static_cast<const IOwPeer*>(peer)->GetSockAddr(), peer->GetSockAddr());
    OwDestroyPeer(peer);
    EXPECT_EQ(OwGetLastError(), OwError::kSuccess);
}

TEST(OwEngine, FactoryKnowsTwoPlatformClasses) {
    void* pool = XCreateThreadPool(1);
    ASSERT_NE(pool, nullptr);
    auto dispatch = [](uint32_t, uint32_t, void*) {};
    EXPECT_EQ(OwCreateAsyncIOEngine(3, pool, dispatch), nullptr);
    EXPECT_EQ(OwGetLastError(), OwError::kInvalid);
    for (int platformClass : {1, 2}) {
        EXPECT_NE(OwCreateAsyncIOEngine(platformClass, pool, dispatch), nullptr);
        EXPECT_EQ(OwGetLastError(), OwError::kSuccess);
    }
    EXPECT_EQ(OwPlatformClass(), OrbalHost::IsWindows2000() ? 1 : 2);
    XDestroyThreadPool(pool);
}

}  // namespace
