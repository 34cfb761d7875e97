// Two reliable-UDP sessions on loopback sockets with the shared timer thread.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>

#include "OrbalCore/ThreadPool.h"
#include "VuptTestSupport.h"
#include "VuqBase/Vuq_Error.h"
#include "plat/host.h"
#include "vuqorbaladapter/OrbalUdpSession.h"
#include "vuqudptransport/VuptOrbalSession.h"

namespace {

// Loses a fixed share of every datagram sent, in a repeatable pattern.
struct Loss {
    std::mutex mutex;
    uint32_t state = 12345;
    uint32_t percent = 0;
    uint16_t silentPort = 0;  // everything this port sends is lost
    static bool Hook(uint16_t localPort, const void*, uint32_t, void* context) {
        auto* loss = static_cast<Loss*>(context);
        std::lock_guard<std::mutex> lock(loss->mutex);
        if (loss->silentPort != 0 && localPort == loss->silentPort) return true;
        loss->state = loss->state * 1103515245u + 12345u;
        return (loss->state >> 16) % 100 < loss->percent;
    }
    // The hook reads the share on the senders' threads meanwhile.
    void SetPercent(uint32_t value) {
        std::lock_guard<std::mutex> lock(mutex);
        percent = value;
    }
};

class VuptLoopbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_pool = OrbalCore::ThreadPool::CreateHandle(4);
        VuptOrbalSession::StartTimerThread();
        OrbalUdpSession::SetDropHookForTest(&Loss::Hook, &m_loss);
        a = VuptOrbalSession::Create(m_pool);
        b = VuptOrbalSession::Create(m_pool);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        a->SetEvents(&evA);
        b->SetEvents(&evB);
        ASSERT_TRUE(a->SetMaxDataSize(8192));
        ASSERT_TRUE(b->SetMaxDataSize(8192));
        ASSERT_TRUE(a->Bind(0, nullptr));
        ASSERT_TRUE(b->Bind(0, nullptr));
    }

    void TearDown() override {
        a->Close();
        b->Close();
        VuptOrbalSession::StopTimerThread();  // waits until both ended
        OrbalUdpSession::SetDropHookForTest(nullptr, nullptr);
        a->Release();
        b->Release();
        OrbalCore::ThreadPool::DestroyHandle(m_pool);
    }

    // A listens actively for B, B connects to A.
    void Connect() {
        ASSERT_TRUE(a->ActiveListen("127.0.0.1", b->GetPort()));
        ASSERT_TRUE(b->Connect("127.0.0.1", a->GetPort(), false));
        ASSERT_TRUE(evA.WaitFor([&] { return !evA.events.empty(); }, 20000));
        ASSERT_TRUE(evB.WaitFor([&] { return !evB.events.empty(); }, 20000));
        ASSERT_EQ(evA.Events(), std::vector<std::string>{"accept:0"});
        ASSERT_EQ(evB.Events(), std::vector<std::string>{"connect:0"});
        a->RequestRecv();
    }

    Loss m_loss;
    RecordingEvents evA, evB;
    VuptOrbalSession* a = nullptr;
    VuptOrbalSession* b = nullptr;
    OrbalCore::ThreadPool::_THandle* m_pool = nullptr;
};

TEST_F(VuptLoopbackTest, TwoMegabytesInOrderThroughLoss) {
    Connect();
    m_loss.SetPercent(5);
    constexpr uint32_t kMessage = 8192;
    constexpr uint32_t kCount = 2 * 1024 * 1024 / kMessage;
    std::string message(kMessage, '\0');
    for (uint32_t i = 0; i < kCount; ++i) {
        std::memcpy(message.data(), &i, sizeof(i));
        std::memset(message.data() + sizeof(i), static_cast<int>('a' + i % 26), kMessage - sizeof(i));
        while (!b->Send(message.data(), kMessage)) {
            ASSERT_EQ(Vuq::GetLastError(), 10035);
            int before;
            {
                std::lock_guard<std::mutex> lock(evB.mutex);
                before = evB.sendables;
            }
            // Room comes with the next acknowledgement; the wait is a safety net.
            evB.WaitFor([&] { return evB.sendables != before; }, 2000);
        }
    }
    ASSERT_TRUE(evA.WaitFor([&] { return evA.messages.size() == kCount; }, 60000));
    for (uint32_t i = 0; i < kCount; ++i) {
        uint32_t index;
        std::memcpy(&index, evA.messages[i].data(), sizeof(index));
        ASSERT_EQ(index, i);
        ASSERT_EQ(evA.messages[i].size(), kMessage);
        ASSERT_EQ(evA.messages[i][kMessage - 1], static_cast<char>('a' + i % 26));
    }
    VuptPerformanceInfo info{};
    b->GetPerformanceInfo(&info);
    EXPECT_GT(info.retransmissions, 0u) << "the loss was real";
    m_loss.SetPercent(0);
}

TEST_F(VuptLoopbackTest, OrderlyCloseReportsBothSides) {
    Connect();
    b->Close();
    ASSERT_TRUE(evB.WaitFor([&] { return evB.events.size() == 2; }, 20000));
    ASSERT_TRUE(evA.WaitFor([&] { return evA.events.size() == 2; }, 20000));
    EXPECT_EQ(evB.Events()[1], "close:0");
    EXPECT_EQ(evA.Events()[1], "close:10065");
}

}  // namespace
