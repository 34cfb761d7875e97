// The reliable-UDP session over an in-memory network with a test clock:
// handshakes, peer checks, data transfer rules, timers and closing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "FakeUdpNet.h"
#include "OrbalCore/ThreadPool.h"
#include "VuptTestSupport.h"
#include "VuqBase/Vuq_Error.h"
#include "vuqudptransport/VuptOrbalSession.h"

namespace {

constexpr const char* kIpA = "10.0.0.1";
constexpr const char* kIpB = "10.0.0.2";
constexpr const char* kIpOther = "10.0.0.3";
constexpr uint16_t kPortA = 5000;
constexpr uint16_t kPortB = 6000;

VuptHeader HeaderOf(const FakeUdpNet::Datagram& d) {
    VuptHeader header;
    header.Read(d.bytes.data(), static_cast<uint32_t>(d.bytes.size()));
    return header;
}

// A peer that speaks raw datagrams: the test writes its segments by hand.
class RawPeer : public _IOrbalUdpSessionEvents {
public:
    RawPeer(FakeUdpNet& net, const char* ip, uint16_t port) : m_endpoint(net.Make(ip)) {
        m_endpoint->SetEvents(this);
        m_endpoint->SetRecvSize(70000);
        m_endpoint->Bind(port, nullptr, false);
    }
    ~RawPeer() override { m_endpoint->Release(); }

    void Send(const char* ip, uint16_t port, uint8_t flags, uint32_t seq, uint32_t ack, const std::string& data = "",
              uint16_t window = 16384) {
        VuptHeader header;
        header.flags = flags;
        header.seq = seq;
        header.ack = ack;
        header.window = window;
        std::vector<uint8_t> bytes(12);
        header.Write(bytes.data());
        bytes.insert(bytes.end(), data.begin(), data.end());
        m_endpoint->SendTo(bytes.data(), static_cast<uint32_t>(bytes.size()), ip, port);
    }
    void OrbalUdpSession_OnRecvFrom(IOrbalUdpSession*, OrbalCore::_XMemory* block, uint32_t bytes, const char*,
                                    uint16_t) override {
        const auto* data = static_cast<const uint8_t*>(OrbalCore::MemoryPool::GetData(block));
        got.emplace_back(data, data + bytes);
    }
    std::vector<std::vector<uint8_t>> got;

private:
    FakeUdpNet::Endpoint* m_endpoint;
};

class VuptSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        VuptOrbalSession::SetClockForTest(&FakeNow);
        m_pool = OrbalCore::ThreadPool::CreateHandle(2);
        m_start = g_fakeNowMs.load();
    }

    void TearDown() override {
        for (VuptOrbalSession* session : m_sessions) session->Close();
        for (int i = 0; i < 40; ++i) {
            net.Pump();
            Tick(1000);
        }
        for (VuptOrbalSession* session : m_sessions) {
            EXPECT_EQ(session->GetState(), VuptOrbalSession::CLOSED);
            session->Release();
        }
        OrbalCore::ThreadPool::DestroyHandle(m_pool);
        VuptOrbalSession::SetClockForTest(nullptr);
    }

    VuptOrbalSession* Make(const char* ip, uint16_t port, RecordingEvents* events) {
        VuptOrbalSession* session = VuptOrbalSession::Create(m_pool, net.Make(ip));
        session->SetEvents(events);
        EXPECT_TRUE(session->SetMaxDataSize(8192));
        EXPECT_TRUE(session->Bind(port, nullptr));
        m_sessions.push_back(session);
        return session;
    }

    // A listens (passively), B connects; both established.
    void Establish() {
        a = Make(kIpA, kPortA, &evA);
        b = Make(kIpB, kPortB, &evB);
        ASSERT_TRUE(a->Listen());
        ASSERT_TRUE(b->Connect(kIpA, kPortA, false));
        net.Pump();
        ASSERT_EQ(a->GetState(), VuptOrbalSession::ESTABLISHED);
        ASSERT_EQ(b->GetState(), VuptOrbalSession::ESTABLISHED);
        a->RequestRecv();
        b->RequestRecv();
        net.sent.clear();
    }

    void Tick(uint64_t ms) {
        g_fakeNowMs += ms;
        VuptOrbalSession::RunTimerPassForTest();
    }

    uint64_t Elapsed() const { return g_fakeNowMs.load() - m_start; }

    std::vector<FakeUdpNet::Datagram> SentBy(const char* ip) {
        std::vector<FakeUdpNet::Datagram> out;
        for (const auto& d : net.sent)
            if (d.fromIp == ip) out.push_back(d);
        return out;
    }

    FakeUdpNet net;
    RecordingEvents evA, evB;
    VuptOrbalSession* a = nullptr;
    VuptOrbalSession* b = nullptr;
    OrbalCore::ThreadPool::_THandle* m_pool = nullptr;
    std::vector<VuptOrbalSession*> m_sessions;
    uint64_t m_start = 0;
};

TEST_F(VuptSessionTest, HandshakeSegmentsAndEvents) {
    a = Make(kIpA, kPortA, &evA);
    b = Make(kIpB, kPortB, &evB);
    ASSERT_TRUE(a->Listen());
    ASSERT_TRUE(b->Connect(kIpA, kPortA, false));
    net.Pump();
    ASSERT_EQ(net.sent.size(), 3u);
    VuptHeader syn = HeaderOf(net.sent[0]);
    VuptHeader answer = HeaderOf(net.sent[1]);
    VuptHeader ack = HeaderOf(net.sent[2]);
    EXPECT_EQ(syn.flags, 0x20);
    EXPECT_EQ(syn.window, 16384);
    EXPECT_EQ(net.sent[0].bytes.size(), 12u);
    EXPECT_EQ(answer.flags, 0x24);
    EXPECT_EQ(answer.ack, syn.seq + 1);
    EXPECT_EQ(ack.flags, 0x04);
    EXPECT_EQ(ack.seq, syn.seq + 1) << "a pure ACK takes no sequence number";
    EXPECT_EQ(ack.ack, answer.seq + 1);
    EXPECT_EQ(evA.Events(), std::vector<std::string>{"accept:0"});
    EXPECT_EQ(evB.Events(), std::vector<std::string>{"connect:0"});
    EXPECT_EQ(evA.synVerifies, 1) << "the listener asks its user about every SYN";
    EXPECT_EQ(a->GetCongestionWindow(), 2048u);
    EXPECT_EQ(b->GetCongestionWindow(), 2048u);
    EXPECT_NE(b->GetStateLog().find("[Connect]State(1-3)|"), std::string::npos);
}

TEST_F(VuptSessionTest, WrongStateAndSizeErrors) {
    a = Make(kIpA, kPortA, &evA);
    EXPECT_FALSE(a->Bind(kPortA + 1, nullptr));
    EXPECT_EQ(Vuq::GetLastError(), 20001);
    EXPECT_FALSE(a->Send("x", 1));
    EXPECT_EQ(Vuq::GetLastError(), 10057);
    ASSERT_TRUE(a->Listen());
    EXPECT_FALSE(a->Connect(kIpB, kPortB, false));
    EXPECT_EQ(Vuq::GetLastError(), 20002);
    EXPECT_FALSE(a->SetMaxDataSize(8193));
    EXPECT_EQ(Vuq::GetLastError(), 10040);

    VuptOrbalSession* c = Make(kIpOther, kPortA, &evB);
    VuptOrbalSession* d = VuptOrbalSession::Create(m_pool, net.Make(kIpOther));
    EXPECT_FALSE(d->Bind(kPortA, nullptr)) << "port taken";
    EXPECT_EQ(Vuq::GetLastError(), 20003);
    d->Release();
    (void)c;
}

TEST_F(VuptSessionTest, SendSizeLimits) {
    Establish();
    std::string big(8193, 'x');
    EXPECT_FALSE(b->Send(big.data(), 8193));
    EXPECT_EQ(Vuq::GetLastError(), 10040);
    ASSERT_TRUE(b->SetMaxDataSize(4096));
    int max = 0;
    b->GetMaxDataSize(&max);
    EXPECT_EQ(max, 4096);
    EXPECT_FALSE(b->Send(big.data(), 8192));
    EXPECT_EQ(Vuq::GetLastError(), 10040);
    EXPECT_FALSE(b->SendUnreliable(big.data(), 4097));
    EXPECT_EQ(Vuq::GetLastError(), 10040);
    EXPECT_TRUE(b->Send(big.data(), 4096));
}

TEST_F(VuptSessionTest, FirstLargeMessageIsNotStalled) {
    Establish();
    std::string message(8192, 'q');
    ASSERT_TRUE(b->Send(message.data(), 8192));
    net.Pump();
    ASSERT_EQ(evA.messages.size(), 1u);
    EXPECT_EQ(evA.messages[0], message);
}

TEST_F(VuptSessionTest, InitialSequenceNumbersAreUnpredictable) {
    std::vector<uint32_t> seqs;
    for (int i = 0; i < 6; ++i) {
        VuptOrbalSession* s = Make(kIpB, static_cast<uint16_t>(7000 + i), &evB);
        ASSERT_TRUE(s->Connect(kIpOther, 1, false));
        seqs.push_back(HeaderOf(net.sent.back()).seq);
    }
    std::sort(seqs.begin(), seqs.end());
    EXPECT_EQ(std::unique(seqs.begin(), seqs.end()), seqs.end()) << "six random draws, all different";
}

TEST_F(VuptSessionTest, SynVerifyRefusalDropsTheSyn) {
    a = Make(kIpA, kPortA, &evA);
    b = Make(kIpB, kPortB, &evB);
    evA.acceptSyn = false;
    ASSERT_TRUE(a->Listen());
    ASSERT_TRUE(b->Connect(kIpA, kPortA, false));
    net.Pump();
    EXPECT_EQ(evA.synVerifies, 1);
    EXPECT_EQ(a->GetState(), VuptOrbalSession::LISTEN);
    EXPECT_EQ(SentBy(kIpA).size(), 0u) << "no SYN answer";

    RawPeer peer(net, kIpOther, 9000);
    peer.Send(kIpA, kPortA, VuptFlag::kSyn, 77, 0, "ticket-1");
    net.Pump();
    EXPECT_EQ(evA.synData, "ticket-1") << "the SYN's bytes reach the check";

    evA.acceptSyn = true;
    Tick(400);  // B repeats its SYN
    net.Pump();
    EXPECT_EQ(a->GetState(), VuptOrbalSession::ESTABLISHED);
    EXPECT_EQ(evB.Events(), std::vector<std::string>{"connect:0"});
}

TEST_F(VuptSessionTest, ActiveListenAcceptsOnlyItsTarget) {
    a = Make(kIpA, kPortA, &evA);
    b = Make(kIpB, kPortB, &evB);
    ASSERT_TRUE(a->ActiveListen(kIpB, kPortB));
    ASSERT_EQ(net.sent.size(), 1u);
    EXPECT_EQ(HeaderOf(net.sent[0]).flags, 0x80) << "a punch probe at once";
    net.Pump();  // the probe reaches B, which is only bound: ignored

    RawPeer stranger(net, kIpOther, kPortB);
    RawPeer samehostOtherPort(net, kIpB, kPortB + 1);
    stranger.Send(kIpA, kPortA, VuptFlag::kSyn, 5, 0);
    samehostOtherPort.Send(kIpA, kPortA, VuptFlag::kSyn, 5, 0);
    net.Pump();
    EXPECT_EQ(a->GetState(), VuptOrbalSession::LISTEN);
    EXPECT_TRUE(stranger.got.empty());
    EXPECT_TRUE(samehostOtherPort.got.empty());
    EXPECT_EQ(evA.synVerifies, 0);

    ASSERT_TRUE(b->Connect(kIpA, kPortA, false));
    net.Pump();
    EXPECT_EQ(evA.Events(), std::vector<std::string>{"accept:0"});
    EXPECT_EQ(evB.Events(), std::vector<std::string>{"connect:0"});
}

TEST_F(VuptSessionTest, PunchProbeSchedule) {
    a = Make(kIpA, kPortA, &evA);
    ASSERT_TRUE(a->ActiveListen(kIpB, kPortB));
    std::vector<uint64_t> at;
    size_t seen = net.sent.size();
    for (int i = 0; i < 83; ++i) {
        Tick(100);
        if (net.sent.size() != seen) at.push_back(Elapsed());
        seen = net.sent.size();
    }
    // 90 ms twice, then 490 ms up to the tenth probe, then 990 ms (100 ms ticks).
    std::vector<uint64_t> expected = {100, 200, 700, 1200, 1700, 2200, 2700, 3200, 3700, 4200, 5200, 6200, 7200, 8200};
    EXPECT_EQ(at, expected);
}

TEST_F(VuptSessionTest, SynReceivedAcceptsTheAckOfItsPeerOnly) {
    a = Make(kIpA, kPortA, &evA);
    ASSERT_TRUE(a->Listen());
    RawPeer peer(net, kIpB, kPortB);
    RawPeer other(net, kIpOther, kPortB);
    peer.Send(kIpA, kPortA, VuptFlag::kSyn, 100, 0);
    net.Pump();
    ASSERT_EQ(a->GetState(), VuptOrbalSession::SYN_RCVD);
    ASSERT_EQ(peer.got.size(), 1u);
    VuptHeader answer;
    answer.Read(peer.got[0].data(), 12);
    EXPECT_EQ(answer.flags, 0x24);
    EXPECT_EQ(answer.ack, 101u);

    other.Send(kIpA, kPortA, VuptFlag::kAck, 101, answer.seq + 1);
    net.Pump();
    EXPECT_EQ(a->GetState(), VuptOrbalSession::SYN_RCVD) << "an ACK from another sender";
    peer.Send(kIpA, kPortA, VuptFlag::kAck | VuptFlag::kData, 101, answer.seq + 1, "hello");
    a->RequestRecv();
    net.Pump();
    EXPECT_EQ(a->GetState(), VuptOrbalSession::ESTABLISHED);
    ASSERT_EQ(evA.messages.size(), 1u) << "data riding on the handshake's ACK";
    EXPECT_EQ(evA.messages[0], "hello");
}

TEST_F(VuptSessionTest, ProbesInSynSentOnlyFromTheTargetHost) {
    b = Make(kIpB, kPortB, &evB);
    ASSERT_TRUE(b->Connect(kIpA, kPortA, false));
    RawPeer stranger(net, kIpOther, kPortA);
    RawPeer target(net, kIpA, kPortA + 7);
    stranger.Send(kIpB, kPortB, VuptFlag::kDummy, 1, 0);
    net.Pump();
    EXPECT_TRUE(stranger.got.empty()) << "no SYN repeat to a stranger";

    // A probe from the target host moves the port; 2 data bytes name it.
    const char port[2] = {static_cast<char>((kPortA + 9) & 0xFF), static_cast<char>((kPortA + 9) >> 8)};
    RawPeer moved(net, kIpA, kPortA + 9);
    target.Send(kIpB, kPortB, VuptFlag::kDummy, 1, 0, std::string(port, 2));
    net.Pump();
    EXPECT_TRUE(target.got.empty());
    ASSERT_EQ(moved.got.size(), 1u);
    VuptHeader repeat;
    repeat.Read(moved.got[0].data(), 12);
    EXPECT_EQ(repeat.flags, 0x20);
    EXPECT_EQ(repeat.seq, HeaderOf(net.sent[0]).seq) << "a repeat takes no new number";
    EXPECT_NE(b->GetStateLog().find("[Recv]PortChange"), std::string::npos);

    // Any other data length: ignored.
    target.Send(kIpB, kPortB, VuptFlag::kDummy, 1, 0, "abc");
    net.Pump();
    EXPECT_TRUE(target.got.empty());
}

TEST_F(VuptSessionTest, ConnectToSilentAddressGivesUp) {
    b = Make(kIpB, kPortB, &evB);
    ASSERT_TRUE(b->Connect(kIpOther, 1, false));
    std::vector<uint64_t> synAt;
    size_t seen = net.sent.size();
    for (int i = 0; i < 300 && evB.Events().empty(); ++i) {
        Tick(100);
        if (net.sent.size() != seen) synAt.push_back(Elapsed());
        seen = net.sent.size();
    }
    EXPECT_EQ(synAt, (std::vector<uint64_t>{400, 1200, 2800, 6000, 12400}));
    EXPECT_EQ(Elapsed(), 25200u);
    EXPECT_EQ(evB.Events(), std::vector<std::string>{"connect:10060"});
    EXPECT_EQ(b->GetState(), VuptOrbalSession::CLOSED);
}

TEST_F(VuptSessionTest, RelayConnectStartsWithShortTimeout) {
    b = Make(kIpB, kPortB, &evB);
    ASSERT_TRUE(b->Connect(kIpOther, 1, true));
    EXPECT_EQ(b->GetRTO(), 50u);
    Tick(100);
    EXPECT_EQ(net.sent.size(), 2u);
    EXPECT_EQ(b->GetRTO(), 100u);
}

TEST_F(VuptSessionTest, RoundTripEstimate) {
    a = Make(kIpA, kPortA, &evA);
    b = Make(kIpB, kPortB, &evB);
    ASSERT_TRUE(a->Listen());
    ASSERT_TRUE(b->Connect(kIpA, kPortA, false));
    g_fakeNowMs += 200;
    net.Pump();  // a 200 ms sample keeps SRTT at 200
    a->RequestRecv();
    ASSERT_EQ(b->GetSRTT(), 200u);
    ASSERT_EQ(b->GetRTO(), 400u);

    b->Send("m", 1);
    g_fakeNowMs += 100;
    net.Pump();
    EXPECT_EQ(b->GetSRTT(), 190u);
    EXPECT_EQ(b->GetRTO(), 380u);

    for (int i = 0; i < 40; ++i) {
        b->Send("m", 1);
        g_fakeNowMs += 10;
        net.Pump();
    }
    EXPECT_EQ(b->GetRTO(), 50u) << "floor";
    uint32_t srtt = b->GetSRTT();

    // A retransmitted segment's acknowledgement gives no sample.
    net.drop = [](const FakeUdpNet::Datagram& d) { return d.toIp == kIpA; };
    b->Send("r", 1);
    Tick(100);  // retransmitted, RTO doubled
    Tick(100);
    Tick(200);
    uint32_t before = b->GetRTO();
    ASSERT_EQ(before, 400u);
    net.drop = nullptr;
    net.queue.clear();
    Tick(400);  // the next retransmission gets through
    net.Pump();
    EXPECT_EQ(b->GetSRTT(), srtt);
    EXPECT_EQ(b->GetRTO(), std::min<uint32_t>(800u, 2 * std::max<uint32_t>(2 * srtt, 50)));
    VuptPerformanceInfo info{};
    info.first = 1234;
    ASSERT_TRUE(b->GetPerformanceInfo(&info));
    EXPECT_EQ(info.first, 1234u);
    EXPECT_EQ(info.retransmissions, 4u);
    EXPECT_EQ(info.maxRtt, 200u);
    EXPECT_EQ(info.minRtt, 10u);
}

// A burst loss is repaired one head at a time: a lost segment behind a head
// that took long to get through reaches the head long after it was sent. The
// peer is answering, so it is retransmitted, not given up on.
TEST_F(VuptSessionTest, SegmentThatWaitedBehindASlowHeadIsRetransmittedNotGivenUp) {
    Establish();
    bool holdFirst = true;
    // Both are lost, and every retransmission of "one" in the first 9 s.
    net.drop = [&](const FakeUdpNet::Datagram& d) { return d.toIp == kIpA && d.bytes.size() > 12 && holdFirst; };
    const std::vector<std::string> eventsB = evB.Events();
    ASSERT_TRUE(b->Send("one", 3));
    ASSERT_TRUE(b->Send("two", 3));
    for (int i = 0; i < 400 && evA.messages.size() < 2 && evB.Events() == eventsB; ++i) {
        if (Elapsed() >= 9000) holdFirst = false;
        Tick(100);
        net.Pump();
    }
    net.drop = nullptr;
    EXPECT_EQ(evA.messages, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(evB.Events(), eventsB);
    EXPECT_EQ(b->GetState(), VuptOrbalSession::ESTABLISHED);
    EXPECT_GE(Elapsed(), 9000u);
}

// The timer thread comes back when the oldest unacknowledged segment (or the
// own FIN) has waited its time-out, not only every 100 ms: with a 50 ms
// time-out a loss costs 50 ms, not the next 100 ms pass.
TEST_F(VuptSessionTest, TimerPassComesWhenTheOldestSegmentIsDue) {
    Establish();
    g_fakeNowMs += 100;
    EXPECT_EQ(VuptOrbalSession::RunTimerPassForTest(), 100u) << "idle";
    for (int i = 0; i < 40; ++i) {
        b->Send("m", 1);
        g_fakeNowMs += 10;
        net.Pump();
    }
    ASSERT_EQ(b->GetRTO(), 50u);
    EXPECT_EQ(VuptOrbalSession::RunTimerPassForTest(), 50u) << "sending: a next segment may be due within 50 ms";

    net.drop = [](const FakeUdpNet::Datagram& d) { return d.toIp == kIpA; };
    ASSERT_TRUE(b->Send("lost", 4));
    struct Step {
        uint64_t advanceMs;
        uint32_t wait;  // what the pass returns
        uint32_t retransmissions;
    };
    const Step steps[] = {
        {20, 30, 0},  // 20 of 50 ms waited
        {29, 1, 0},   // 1 ms left
        {1, 50, 1},   // due: sent again, the time-out doubled to 100; a
                      // new segment could still get 50
        {50, 50, 1},  // 50 of 100 ms
        {40, 10, 1},  // 90 of 100 ms
        {10, 50, 2},  // due again
    };
    VuptPerformanceInfo info{};
    b->GetPerformanceInfo(&info);
    const uint32_t before = info.retransmissions;
    for (const Step& step : steps) {
        g_fakeNowMs += step.advanceMs;
        EXPECT_EQ(VuptOrbalSession::RunTimerPassForTest(), step.wait) << "after " << Elapsed() << " ms";
        b->GetPerformanceInfo(&info);
        EXPECT_EQ(info.retransmissions - before, step.retransmissions) << "after " << Elapsed() << " ms";
    }
    net.drop = nullptr;
    net.queue.clear();
    g_fakeNowMs += 200;
    VuptOrbalSession::RunTimerPassForTest();
    net.Pump();
    ASSERT_EQ(evA.messages.back(), "lost");
    g_fakeNowMs += 100;
    EXPECT_EQ(VuptOrbalSession::RunTimerPassForTest(), 100u) << "all acknowledged, nothing sent for 100 ms";

    // The own FIN waits its time-out (200 ms once closing) the same way.
    net.drop = [](const FakeUdpNet::Datagram& d) { return d.toIp == kIpA; };
    b->Close();
    g_fakeNowMs += 170;
    EXPECT_EQ(VuptOrbalSession::RunTimerPassForTest(), 30u);
    net.drop = nullptr;
}

TEST_F(VuptSessionTest, CongestionWindowGrowsAndResets) {
    Establish();
    std::string k1(1000, 'a'), k3(3000, 'b');
    ASSERT_TRUE(b->Send(k1.data(), 1000));
    ASSERT_TRUE(b->Send(k3.data(), 3000));
    VuptPerformanceInfo info{};
    b->GetPerformanceInfo(&info);
    EXPECT_EQ(info.sendBuffered, 1u) << "3000 bytes wait while 1000 are in flight under 2048";
    EXPECT_EQ(SentBy(kIpB).size(), 1u);
    net.Pump();
    EXPECT_EQ(b->GetCongestionWindow(), 4096u) << "one acknowledgement per segment, 1024 each";
    ASSERT_EQ(evA.messages.size(), 2u);

    // A loss: the retransmission sets it back.
    net.drop = [](const FakeUdpNet::Datagram& d) { return d.toIp == kIpA; };
    b->Send("x", 1);
    Tick(b->GetRTO());
    EXPECT_EQ(b->GetCongestionWindow(), 1024u);
    net.drop = nullptr;
}

TEST_F(VuptSessionTest, FullSendBufferThenSendable) {
    Establish();
    net.drop = [](const FakeUdpNet::Datagram& d) { return d.toIp == kIpB; };  // no acknowledgement reaches B
    std::string message(8192, 'z');
    int accepted = 0;
    while (b->Send(message.data(), 8192)) ++accepted;
    EXPECT_EQ(Vuq::GetLastError(), 10035);
    // One in flight (admitted into the empty window) and two in the buffer.
    EXPECT_EQ(accepted, 3);
    EXPECT_EQ(evB.sendables, 0);
    net.Pump();
    net.drop = nullptr;
    Tick(b->GetRTO());  // B retransmits; A answers the duplicate
    net.Pump();
    EXPECT_GE(evB.sendables, 1);
    EXPECT_TRUE(b->Send(message.data(), 8192));
}

TEST_F(VuptSessionTest, ReorderedSegmentsAreAcknowledgedCumulatively) {
    Establish();
    b->Send("one", 3);
    b->Send("two", 3);
    b->Send("three", 5);
    ASSERT_EQ(net.queue.size(), 3u);
    uint32_t seq1 = HeaderOf(net.queue[0]).seq;
    std::swap(net.queue[1], net.queue[2]);
    net.Pump(1);
    auto acks = SentBy(kIpA);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(HeaderOf(acks[0]).ack, seq1 + 1);
    net.Pump(1);  // "three" ahead of a gap: kept, no ACK
    EXPECT_EQ(SentBy(kIpA).size(), 1u);
    net.Pump(1);
    acks = SentBy(kIpA);
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(HeaderOf(acks[1]).ack, seq1 + 3);
    EXPECT_EQ(evA.messages, (std::vector<std::string>{"one", "two", "three"}));
    VuptPerformanceInfo info{};
    a->GetPerformanceInfo(&info);
    EXPECT_EQ(info.outOfOrder, 1u);

    // A copy of delivered data is answered with an ACK.
    net.queue.push_back(net.sent[0]);
    size_t before = SentBy(kIpA).size();
    net.Pump();
    EXPECT_EQ(SentBy(kIpA).size(), before + 1);
    a->GetPerformanceInfo(&info);
    EXPECT_EQ(info.duplicates, 1u);
}

TEST_F(VuptSessionTest, CreditsHoldDataUntilRequested) {
    a = Make(kIpA, kPortA, &evA);
    b = Make(kIpB, kPortB, &evB);
    evA.regrant = false;
    ASSERT_TRUE(a->Listen());
    ASSERT_TRUE(b->Connect(kIpA, kPortA, false));
    net.Pump();
    std::string k(1000, 'k');
    b->Send(k.data(), 1000);
    b->Send(k.data(), 1000);
    net.Pump();
    EXPECT_TRUE(evA.messages.empty());
    auto fromA = SentBy(kIpA);
    EXPECT_EQ(HeaderOf(fromA.back()).window, 16384 - 2000) << "the advertised window shrinks";

    a->RequestRecv();  // delivered on a pool worker
    ASSERT_TRUE(evA.WaitFor([&] { return evA.messages.size() == 1; }, 5000));
    a->RequestRecv();
    ASSERT_TRUE(evA.WaitFor([&] { return evA.messages.size() == 2; }, 5000));
    Tick(100);  // the window update follows within a timer pass
    EXPECT_EQ(HeaderOf(SentBy(kIpA).back()).window, 16384);
}

// A credit granted the moment a delivery work item lets go of the session
// (before it has been counted out) must start another delivery.
std::atomic<int> g_grantsOnDeliveryDone{0};

TEST_F(VuptSessionTest, CreditGrantedAsDeliveryEndsStartsAnother) {
    a = Make(kIpA, kPortA, &evA);
    b = Make(kIpB, kPortB, &evB);
    evA.regrant = false;
    ASSERT_TRUE(a->Listen());
    ASSERT_TRUE(b->Connect(kIpA, kPortA, false));
    net.Pump();
    std::string k(1000, 'k');
    b->Send(k.data(), 1000);
    b->Send(k.data(), 1000);
    net.Pump();
    ASSERT_TRUE(evA.messages.empty());

    g_grantsOnDeliveryDone = 1;
    VuptOrbalSession::SetDeliveryDoneHookForTest([](VuptOrbalSession* session) {
        if (g_grantsOnDeliveryDone.fetch_sub(1) > 0) session->RequestRecv();
    });
    a->RequestRecv();  // delivers the first; its work item grants the second as it ends
    const bool both = evA.WaitFor([&] { return evA.messages.size() == 2; }, 5000);
    VuptOrbalSession::SetDeliveryDoneHookForTest(nullptr);
    EXPECT_TRUE(both) << "delivered " << evA.messages.size() << " of 2";
}

TEST_F(VuptSessionTest, UnreliableAndRawDatagrams) {
    Establish();
    ASSERT_TRUE(b->SendUnreliable("fast", 4));
    EXPECT_EQ(HeaderOf(net.queue.back()).flags, 0x0A);
    EXPECT_EQ(HeaderOf(net.queue.back()).window, 0);
    net.Pump();
    EXPECT_EQ(evA.unreliable, std::vector<std::string>{"fast"});

    RawPeer peer(net, kIpB, kPortB + 1);
    VuptOrbalSession* listening = Make(kIpOther, kPortA, &evB);
    ASSERT_TRUE(listening->Listen());
    const char raw[] = "\x01raw";
    OrbalCore::_XMemory* block = OrbalCore::MemoryPool::Alloc(4);
    std::memcpy(OrbalCore::MemoryPool::GetData(block), raw, 4);
    listening->OrbalUdpSession_OnRecvFrom(nullptr, block, 4, kIpB, 1);
    EXPECT_EQ(evB.raw.size(), 1u);
    EXPECT_NE(listening->GetStateLog().find("RecvRaw|"), std::string::npos);
    VuptOrbalSession* unbound = VuptOrbalSession::Create(m_pool, net.Make(kIpOther));
    RecordingEvents silent;
    unbound->SetEvents(&silent);
    unbound->OrbalUdpSession_OnRecvFrom(nullptr, block, 4, kIpB, 1);
    EXPECT_TRUE(silent.raw.empty()) << "a CLOSED session ignores everything";
    unbound->Release();
    OrbalCore::MemoryPool::Free(block);
}

TEST_F(VuptSessionTest, HeartbeatScheduleAndSilentPeer) {
    Establish();
    net.drop = [](const FakeUdpNet::Datagram& d) { return d.toIp == kIpA; };
    m_start = g_fakeNowMs.load();
    std::vector<uint64_t> requests;
    for (int i = 0; i < 200 && evA.Events().size() < 2; ++i) {
        size_t seen = net.sent.size();
        Tick(100);
        for (size_t k = seen; k < net.sent.size(); ++k)
            if (net.sent[k].fromIp == kIpA && HeaderOf(net.sent[k]).flags == 0x82) requests.push_back(Elapsed());
        net.Pump();
        if (Elapsed() == 4500) {
            // One datagram from the peer restarts the count.
            net.drop = nullptr;
            b->SendUnreliable("!", 1);
            net.Pump();
            net.drop = [](const FakeUdpNet::Datagram& d) { return d.toIp == kIpA; };
        }
    }
    EXPECT_EQ(requests, (std::vector<uint64_t>{2000, 4000, 6500, 8500, 10500, 12500}));
    EXPECT_EQ(evA.Events(), (std::vector<std::string>{"accept:0", "close:10061"}));
    EXPECT_EQ(Elapsed(), 14500u);
    // B heard the requests and answered them: still established.
    EXPECT_EQ(b->GetState(), VuptOrbalSession::ESTABLISHED);
    bool answered = false;
    for (const auto& d : net.sent) answered |= d.fromIp == kIpB && HeaderOf(d).flags == 0x86;
    EXPECT_TRUE(answered);
}

TEST_F(VuptSessionTest, CloseHandshakeAndReasons) {
    Establish();
    a->Close();
    EXPECT_EQ(HeaderOf(net.queue.back()).flags, 0x44);
    net.Pump();
    EXPECT_EQ(a->GetState(), VuptOrbalSession::TIME_WAIT);
    EXPECT_EQ(b->GetState(), VuptOrbalSession::CLOSED);
    Tick(100);
    EXPECT_EQ(evA.Events(), (std::vector<std::string>{"accept:0", "close:0"}));
    EXPECT_EQ(evB.Events(), (std::vector<std::string>{"connect:0", "close:10065"}));
}

TEST_F(VuptSessionTest, PeerFinCarriesItsReason) {
    Establish();
    RawPeer impostor(net, kIpB, kPortB + 1);
    const char reason[4] = {static_cast<char>(10052 & 0xFF), static_cast<char>(10052 >> 8), 0, 0};
    impostor.Send(kIpA, kPortA, VuptFlag::kFin | VuptFlag::kAck, 1, 1, std::string(reason, 4));
    net.Pump();
    EXPECT_EQ(a->GetState(), VuptOrbalSession::ESTABLISHED) << "the connect filter keeps others out";

    // The real peer's FIN with a reason, then the exchange completes.
    a->Close();  // FIN_WAIT_1; B answers its FIN
    net.queue.clear();
    b->Close();
    net.Pump();
    for (int i = 0; i < 5; ++i) {
        Tick(200);
        net.Pump();
    }
    EXPECT_EQ(a->GetState(), VuptOrbalSession::CLOSED);
    EXPECT_EQ(b->GetState(), VuptOrbalSession::CLOSED);
    EXPECT_EQ(evA.Events().back(), "close:0");
    EXPECT_EQ(evB.Events().back(), "close:0");
}

TEST_F(VuptSessionTest, FinWithReasonAndLostFin) {
    a = Make(kIpA, kPortA, &evA);
    ASSERT_TRUE(a->Listen());
    RawPeer peer(net, kIpB, kPortB);
    peer.Send(kIpA, kPortA, VuptFlag::kSyn, 100, 0);
    net.Pump();
    VuptHeader answer;
    answer.Read(peer.got[0].data(), 12);
    peer.Send(kIpA, kPortA, VuptFlag::kAck, 101, answer.seq + 1);
    net.Pump();
    ASSERT_EQ(a->GetState(), VuptOrbalSession::ESTABLISHED);
    const char reason[4] = {static_cast<char>(10052 & 0xFF), static_cast<char>(10052 >> 8), 0, 0};
    peer.Send(kIpA, kPortA, VuptFlag::kFin | VuptFlag::kAck, 101, answer.seq + 1, std::string(reason, 4));
    net.Pump();
    EXPECT_EQ(a->GetState(), VuptOrbalSession::LAST_ACK);
    ASSERT_EQ(peer.got.size(), 2u);
    VuptHeader fin;
    fin.Read(peer.got[1].data(), 12);
    EXPECT_EQ(fin.flags, 0x44);
    EXPECT_EQ(fin.ack, 102u) << "the peer's FIN is acknowledged";
    // The peer never acknowledges: one repeat after RTO (200 ms), closed after the second.
    Tick(200);
    net.Pump();
    ASSERT_EQ(peer.got.size(), 3u);
    VuptHeader repeat;
    repeat.Read(peer.got[2].data(), 12);
    EXPECT_EQ(repeat.flags, 0x44);
    EXPECT_EQ(repeat.seq, fin.seq);
    Tick(200);
    EXPECT_EQ(evA.Events(), (std::vector<std::string>{"accept:0", "close:10052"}));
}

TEST_F(VuptSessionTest, CloseWhileListeningEndsAtTheNextPass) {
    a = Make(kIpA, kPortA, &evA);
    ASSERT_TRUE(a->Listen());
    a->Close();
    EXPECT_EQ(a->GetState(), VuptOrbalSession::CLOSE_PENDING);
    Tick(0);
    EXPECT_EQ(evA.Events(), std::vector<std::string>{"close:0"});
    EXPECT_TRUE(a->Bind(kPortA, nullptr)) << "a finished session may be bound again";
}

TEST_F(VuptSessionTest, HeartbeatRequestIsAnswered) {
    Establish();
    RawPeer peer(net, kIpB, kPortB);  // fails to bind: B owns the port
    (void)peer;
    OrbalCore::_XMemory* block = OrbalCore::MemoryPool::Alloc(12);
    VuptHeader request;
    request.flags = VuptFlag::kHeartbeat;
    request.Write(static_cast<uint8_t*>(OrbalCore::MemoryPool::GetData(block)));
    a->OrbalUdpSession_OnRecvFrom(nullptr, block, 12, kIpB, kPortB);
    OrbalCore::MemoryPool::Free(block);
    ASSERT_FALSE(net.queue.empty());
    EXPECT_EQ(HeaderOf(net.queue.back()).flags, 0x86);
    EXPECT_EQ(net.queue.back().toIp, kIpB);
}

TEST_F(VuptSessionTest, StaleZeroWindowIsProbedAway) {
    Establish();
    ASSERT_TRUE(b->Send("first", 5));
    net.Pump();
    ASSERT_EQ(evA.messages.size(), 1u);
    uint32_t lastSeq = 0;
    for (const auto& d : SentBy(kIpB))
        if (HeaderOf(d).flags & VuptFlag::kData) lastSeq = HeaderOf(d).seq;
    // An older acknowledgement that reported no room arrives after the one
    // that reopened the window: nothing is in flight to bring another.
    VuptHeader stale;
    stale.flags = VuptFlag::kAck;
    stale.ack = lastSeq + 1;
    stale.window = 0;
    OrbalCore::_XMemory* block = OrbalCore::MemoryPool::Alloc(12);
    stale.Write(static_cast<uint8_t*>(OrbalCore::MemoryPool::GetData(block)));
    b->OrbalUdpSession_OnRecvFrom(nullptr, block, 12, kIpA, kPortA);
    OrbalCore::MemoryPool::Free(block);
    ASSERT_TRUE(b->Send("second", 6));
    net.Pump();
    EXPECT_EQ(evA.messages.size(), 1u) << "held back by the stale window";
    // B asks with a heartbeat; the answer carries the current window.
    Tick(b->GetRTO());
    net.Pump();
    ASSERT_EQ(evA.messages.size(), 2u);
    EXPECT_EQ(evA.messages[1], "second");
}

// B's data waits on a window that A last reported as 0 while A stays
// silent: B probes after RTO, then backs off (doubling, at most 2 s apart).
TEST_F(VuptSessionTest, ZeroWindowProbesBackOffAgainstASilentPeer) {
    Establish();
    ASSERT_TRUE(b->Send("first", 5));
    net.Pump();
    uint32_t lastSeq = 0;
    for (const auto& d : SentBy(kIpB))
        if (HeaderOf(d).flags & VuptFlag::kData) lastSeq = HeaderOf(d).seq;
    VuptHeader closed;
    closed.flags = VuptFlag::kAck;
    closed.ack = lastSeq + 1;
    closed.window = 0;
    OrbalCore::_XMemory* block = OrbalCore::MemoryPool::Alloc(12);
    closed.Write(static_cast<uint8_t*>(OrbalCore::MemoryPool::GetData(block)));
    b->OrbalUdpSession_OnRecvFrom(nullptr, block, 12, kIpA, kPortA);
    OrbalCore::MemoryPool::Free(block);
    ASSERT_TRUE(b->Send("second", 6));
    net.drop = [](const FakeUdpNet::Datagram& d) { return d.toIp == kIpA || d.toIp == kIpB; };
    net.sent.clear();
    for (int pass = 0; pass < 25; ++pass) Tick(100);  // 2.5 s of silence
    size_t requests = 0;
    for (const auto& d : SentBy(kIpB)) requests += HeaderOf(d).flags == 0x82;
    // Probes after 0.4, 0.8 and 1.6 s (RTO 400 ms) and the heartbeat at 2 s.
    EXPECT_GE(requests, 2u);
    EXPECT_LE(requests, 5u);
    net.drop = nullptr;
    // Any answer, once heard, brings the window back.
    Tick(2000);
    net.Pump();
    ASSERT_EQ(evA.messages.size(), 2u);
    EXPECT_EQ(evA.messages[1], "second");
}

// Heartbeat answers with ack and window both 0 (as peers that leave the
// fields empty send) are no acknowledgement, even when the last sequence
// number sent is 0xFFFFFFFF.
TEST_F(VuptSessionTest, EmptyHeartbeatAnswerIsNoAcknowledgement) {
    // The SYN takes the first number after the start, the first data the next.
    VuptOrbalSession::SetFirstSequenceForTest(true, 0xFFFFFFFDu);
    Establish();
    VuptOrbalSession::SetFirstSequenceForTest(false, 0);
    ASSERT_TRUE(b->Send("first", 5));
    net.Pump();
    uint32_t lastSeq = 0;
    for (const auto& d : SentBy(kIpB))
        if (HeaderOf(d).flags & VuptFlag::kData) lastSeq = HeaderOf(d).seq;
    ASSERT_EQ(lastSeq, 0xFFFFFFFFu);
    ASSERT_EQ(evA.messages.size(), 1u);
    VuptHeader answer;
    answer.flags = VuptFlag::kHeartbeatAnswer;  // ack 0, window 0
    OrbalCore::_XMemory* block = OrbalCore::MemoryPool::Alloc(12);
    answer.Write(static_cast<uint8_t*>(OrbalCore::MemoryPool::GetData(block)));
    b->OrbalUdpSession_OnRecvFrom(nullptr, block, 12, kIpA, kPortA);
    OrbalCore::MemoryPool::Free(block);
    ASSERT_TRUE(b->Send("second", 6));
    net.Pump();
    ASSERT_EQ(evA.messages.size(), 2u) << "the window stayed open";
    EXPECT_EQ(evA.messages[1], "second");
}

// A datagram longer than the receive size is dropped unacknowledged; the
// sender's retransmission brings it once it fits.
TEST_F(VuptSessionTest, TruncatedDatagramIsDroppedUnacknowledged) {
    Establish();
    ASSERT_TRUE(a->SetMaxDataSize(100));
    const std::string big(500, 'x');
    ASSERT_TRUE(b->Send(big.data(), static_cast<uint32_t>(big.size())));
    net.Pump();
    EXPECT_TRUE(evA.messages.empty());
    for (const auto& d : SentBy(kIpA)) EXPECT_FALSE(HeaderOf(d).flags & VuptFlag::kAck) << "nothing acknowledged";
    ASSERT_TRUE(a->SetMaxDataSize(8192));
    Tick(b->GetRTO());
    net.Pump();
    ASSERT_EQ(evA.messages.size(), 1u);
    EXPECT_EQ(evA.messages[0], big);
}

}  // namespace

namespace {

class SynDataTest : public VuptSessionTest {};

TEST_F(SynDataTest, TheConnectSynCarriesItsDataToTheListenersCheck) {
    a = Make(kIpA, kPortA, &evA);
    b = Make(kIpB, kPortB, &evB);
    EXPECT_FALSE(b->SetSynData(std::string(1025, 'x').data(), 1025)) << "longer than a SYN may carry";
    ASSERT_TRUE(b->SetSynData("7:9:peer", 8));
    ASSERT_TRUE(a->Listen());
    // Refused first: the listener stays listening, nothing is established.
    evA.acceptSyn = false;
    ASSERT_TRUE(b->Connect(kIpA, kPortA, false));
    net.Pump();
    EXPECT_EQ(evA.synData, "7:9:peer");
    EXPECT_EQ(a->GetState(), VuptOrbalSession::LISTEN);
    EXPECT_EQ(b->GetState(), VuptOrbalSession::SYN_SENT);
    // The retransmitted SYN carries the same bytes and is taken.
    evA.acceptSyn = true;
    for (int i = 0; i < 10 && a->GetState() != VuptOrbalSession::ESTABLISHED; ++i) {
        Tick(500);
        net.Pump();
    }
    EXPECT_EQ(evA.synData, "7:9:peer");
    EXPECT_EQ(a->GetState(), VuptOrbalSession::ESTABLISHED);
    EXPECT_EQ(b->GetState(), VuptOrbalSession::ESTABLISHED);
}

}  // namespace
