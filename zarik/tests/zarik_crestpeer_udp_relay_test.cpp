// The crestpeer's UDP relay in this process, against raw reliable-UDP
// sessions playing the two peers: pairing by ticket, forwarding both ways in
// order, and the limits (wrong ticket, half-bound time-out, pair cap, bytes
// held for a side).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RelayHandshake.h"
#include "UdpRelay.h"
#include "VuptTestSupport.h"
#include "VuqBase/QuorReader.h"
#include "VuqBase/Vuq_Error.h"
#include "vuqudptransport/VuptOrbalSession.h"

namespace {

using crestpeer::UdpRelay;
using crestpeer::UdpRelayOptions;

// One peer: a reliable-UDP session connected to a relay port.
struct Peer {
    RecordingEvents events;
    VuptOrbalSession* session = nullptr;

    bool Connect(OrbalCore::ThreadPool::_THandle* pool, uint16_t port) {
        session = VuptOrbalSession::Create(pool);
        if (session == nullptr) return false;
        session->SetEvents(&events);
        session->SetMaxDataSize(8192);
        if (!session->Bind(0, nullptr) || !session->Connect("127.0.0.1", port, false)) return false;
        if (!events.WaitFor([&] { return !events.events.empty(); }, 10000)) return false;
        if (events.Events().front() != "connect:0") return false;
        session->RequestRecv();
        return true;
    }
    void SendMessage(uint16_t command, const std::string& ticket) {
        const std::string body = ticket.empty() ? std::string() : crestpeer::RelayBindAckBody(0, ticket);
        const std::string packet = crestpeer::UdpRelayPacket(command, body);
        session->Send(packet.data(), static_cast<uint32_t>(packet.size()));
    }
    // A reliable send that waits for room while the window is full.
    bool SendReliably(const std::string& bytes) {
        for (int tries = 0; tries < 200; ++tries) {
            int before = 0;
            {
                std::lock_guard<std::mutex> lock(events.mutex);
                before = events.sendables;
            }
            if (session->Send(bytes.data(), static_cast<uint32_t>(bytes.size()))) return true;
            if (Vuq::GetLastError() != VuptError::kWouldBlock) return false;
            events.WaitFor([&] { return events.sendables != before; }, 100);
        }
        return false;
    }
    // The command of the n-th message received (0 when it is no packet).
    uint16_t CommandOf(size_t n) {
        std::lock_guard<std::mutex> lock(events.mutex);
        if (n >= events.messages.size()) return 0;
        QuorReader reader;
        return reader.Parse(events.messages[n].data(), events.messages[n].size()) > 0 ? reader.GetCmmd() : 0;
    }
    bool WaitMessages(size_t count, int ms = 10000) {
        return events.WaitFor([&] { return events.messages.size() >= count; }, ms);
    }
    bool WaitClosed(int ms = 10000) {
        return events.WaitFor(
            [&] {
                for (const std::string& e : events.events)
                    if (e.rfind("close:", 0) == 0) return true;
                return false;
            },
            ms);
    }
};

class CrestpeerUdpRelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_pool = OrbalCore::ThreadPool::CreateHandle(2);
        ASSERT_TRUE(VuptOrbalSession::StartTimerThread());
    }
    void TearDown() override {
        for (Peer* peer : {&a, &b}) {
            if (peer->session != nullptr) peer->session->Close();
        }
        relay.reset();  // waits until its sessions ended
        VuptOrbalSession::StopTimerThread();
        for (Peer* peer : {&a, &b}) {
            if (peer->session != nullptr) peer->session->Release();
        }
        OrbalCore::ThreadPool::DestroyHandle(m_pool);
    }
    void Make(const UdpRelayOptions& options = UdpRelayOptions()) {
        relay = std::make_unique<UdpRelay>(options);
        ASSERT_TRUE(relay->Start());
        ASSERT_EQ(relay->CreatePair(&ticket, &bindPort, &joinPort), crestpeer::PairResult::kMade);
    }
    // Both peers in: A bound, B joined, A told the pair is complete.
    void Pair() {
        ASSERT_TRUE(a.Connect(m_pool, bindPort));
        a.SendMessage(crestpeer::kUdpRelayBind, ticket);
        ASSERT_TRUE(a.WaitMessages(1));
        EXPECT_EQ(a.CommandOf(0), crestpeer::kUdpRelayBindAck);
        a.session->RequestRecv();
        ASSERT_TRUE(b.Connect(m_pool, joinPort));
        b.SendMessage(crestpeer::kUdpRelayJoin, ticket);
        ASSERT_TRUE(b.WaitMessages(1));
        EXPECT_EQ(b.CommandOf(0), crestpeer::kUdpRelayJoinAck);
        ASSERT_TRUE(a.WaitMessages(2));
        EXPECT_EQ(a.CommandOf(1), crestpeer::kUdpRelayInitComplete);
        a.session->RequestRecv();
        b.session->RequestRecv();
        a.events.regrant = true;
        b.events.regrant = true;
    }

    OrbalCore::ThreadPool::_THandle* m_pool = nullptr;
    std::unique_ptr<UdpRelay> relay;
    std::string ticket;
    uint16_t bindPort = 0;
    uint16_t joinPort = 0;
    Peer a;
    Peer b;
};

TEST_F(CrestpeerUdpRelayTest, PairForwardsBothWaysInOrder) {
    Make();
    EXPECT_EQ(ticket.size(), 32u) << "128 random bits";
    EXPECT_NE(bindPort, joinPort);
    a.events.regrant = false;
    b.events.regrant = false;
    Pair();
    EXPECT_EQ(relay->Counts().pairs, 1u);
    for (int i = 0; i < 50; ++i) {
        const std::string text = "a" + std::to_string(i) + std::string(static_cast<size_t>(i) * 100, 'x');
        ASSERT_TRUE(a.SendReliably(text)) << i;
    }
    ASSERT_TRUE(b.WaitMessages(51));
    for (int i = 0; i < 50; ++i) {
        std::lock_guard<std::mutex> lock(b.events.mutex);
        EXPECT_EQ(b.events.messages[static_cast<size_t>(i) + 1].rfind("a" + std::to_string(i), 0), 0u) << i;
    }
    ASSERT_TRUE(b.session->Send("back", 4));
    ASSERT_TRUE(a.WaitMessages(3));
    {
        std::lock_guard<std::mutex> lock(a.events.mutex);
        EXPECT_EQ(a.events.messages[2], "back");
    }
    ASSERT_TRUE(a.session->SendUnreliable("plain", 5));
    EXPECT_TRUE(b.events.WaitFor([&] { return !b.events.unreliable.empty(); }, 5000));
    // One side gone ends the other.
    a.session->Close();
    EXPECT_TRUE(b.WaitClosed());
    EXPECT_TRUE(relay->Counts().pairs == 0);
}

TEST_F(CrestpeerUdpRelayTest, WrongTicketEndsThePair) {
    Make();
    ASSERT_TRUE(a.Connect(m_pool, bindPort));
    a.SendMessage(crestpeer::kUdpRelayBind, ticket);
    ASSERT_TRUE(a.WaitMessages(1));
    ASSERT_TRUE(b.Connect(m_pool, joinPort));
    std::string wrong = ticket;
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    b.SendMessage(crestpeer::kUdpRelayJoin, wrong);
    EXPECT_TRUE(b.WaitClosed());
    EXPECT_TRUE(a.WaitClosed()) << "the bound side goes with it";
    const auto counts = relay->Counts();
    EXPECT_EQ(counts.pairs + counts.waiting, 0u);
}

TEST_F(CrestpeerUdpRelayTest, HalfBoundPairEndsAfterItsWait) {
    UdpRelayOptions options;
    options.halfBoundMs = 300;
    Make(options);
    ASSERT_TRUE(a.Connect(m_pool, bindPort));
    a.SendMessage(crestpeer::kUdpRelayBind, ticket);
    ASSERT_TRUE(a.WaitMessages(1));
    EXPECT_EQ(relay->Counts().waiting, 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    relay->ExpireWaiting();
    EXPECT_TRUE(a.WaitClosed());
    EXPECT_EQ(relay->Counts().waiting, 0u);
}

TEST_F(CrestpeerUdpRelayTest, PairsAreCapped) {
    UdpRelayOptions options;
    options.maxPairs = 2;
    Make(options);
    std::string second;
    uint16_t p1 = 0;
    uint16_t p2 = 0;
    EXPECT_EQ(relay->CreatePair(&second, &p1, &p2), crestpeer::PairResult::kMade);
    EXPECT_NE(second, ticket);
    EXPECT_EQ(relay->CreatePair(&second, &p1, &p2), crestpeer::PairResult::kFull);
    EXPECT_EQ(relay->Counts().waiting, 2u);
}

TEST_F(CrestpeerUdpRelayTest, BytesHeldForAMissingSideAreCapped) {
    UdpRelayOptions options;
    options.maxBuffered = 10000;
    Make(options);
    ASSERT_TRUE(a.Connect(m_pool, bindPort));
    a.SendMessage(crestpeer::kUdpRelayBind, ticket);
    ASSERT_TRUE(a.WaitMessages(1));
    // The peer has not joined: what A sends is held for it, up to the cap.
    const std::string block(6000, 'z');
    ASSERT_TRUE(a.session->Send(block.data(), static_cast<uint32_t>(block.size())));
    EXPECT_FALSE(a.WaitClosed(500));
    EXPECT_EQ(relay->Counts().buffered, 6000u);
    ASSERT_TRUE(a.session->Send(block.data(), static_cast<uint32_t>(block.size())));
    EXPECT_TRUE(a.WaitClosed());
}

}  // namespace
