// An established reliable-UDP session whose peer falls silent ends after ten
// seconds of silence (heartbeats on). Slow by nature.
#include <gtest/gtest.h>

#include <mutex>

#include "OrbalCore/ThreadPool.h"
#include "VuptTestSupport.h"
#include "plat/host.h"
#include "vuqorbaladapter/OrbalUdpSession.h"
#include "vuqudptransport/VuptOrbalSession.h"

namespace {

std::atomic<uint16_t> g_silentPort{0};

bool DropFromSilentPeer(uint16_t localPort, const void*, uint32_t, void*) {
    return localPort != 0 && localPort == g_silentPort.load();
}

TEST(VuptSilentPeerTest, EndsWithHeartbeatTimeout) {
    OrbalCore::ThreadPool::_THandle* pool = OrbalCore::ThreadPool::CreateHandle(2);
    VuptOrbalSession::StartTimerThread();
    OrbalUdpSession::SetDropHookForTest(&DropFromSilentPeer, nullptr);
    RecordingEvents evA, evB;
    VuptOrbalSession* a = VuptOrbalSession::Create(pool);
    VuptOrbalSession* b = VuptOrbalSession::Create(pool);
    a->SetEvents(&evA);
    b->SetEvents(&evB);
    ASSERT_TRUE(a->Bind(0, nullptr));
    ASSERT_TRUE(b->Bind(0, nullptr));
    ASSERT_TRUE(a->Listen());
    // A hears nothing before this moment, so its silence cannot end sooner
    // than ten seconds after it.
    uint64_t before = plat::TickCount64();
    ASSERT_TRUE(b->Connect("127.0.0.1", a->GetPort(), false));
    ASSERT_TRUE(evA.WaitFor([&] { return !evA.events.empty(); }, 20000));
    ASSERT_TRUE(evB.WaitFor([&] { return !evB.events.empty(); }, 20000));

    g_silentPort = b->GetPort();
    ASSERT_TRUE(evA.WaitFor([&] { return evA.events.size() == 2; }, 30000));
    uint64_t waited = plat::TickCount64() - before;
    EXPECT_EQ(evA.Events()[1], "close:10061");
    EXPECT_GE(waited, 9990u) << "ten seconds of silence, not less";
    EXPECT_EQ(b->GetState(), VuptOrbalSession::ESTABLISHED) << "B still hears A's heartbeat requests";

    b->Close();
    VuptOrbalSession::StopTimerThread();
    OrbalUdpSession::SetDropHookForTest(nullptr, nullptr);
    a->Release();
    b->Release();
    OrbalCore::ThreadPool::DestroyHandle(pool);
}

}  // namespace
