#include "VuqBase/VuqQuorSession.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TcpTestSupport.h"
#include "VuqBase/QuorReader.h"
#include "VuqBase/QuorWriter.h"
#include "VuqBase/Vuq_Error.h"
#include "VuqBase/Vuq_Log.h"
#include "VuqBase/Vuq_LogStorage.h"

using tcptest::Monitor;
using tcptest::Peer;

namespace {

std::mutex g_logMutex;
std::string g_log;

void CollectLine(int, const char* text, int length) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_log.append(text, static_cast<size_t>(length));
}

std::string LogText() {
    std::lock_guard<std::mutex> lock(g_logMutex);
    return g_log;
}

struct Packet {
    uint16_t command;
    uint32_t trid;
    std::string body;
};

class QuorSink : public _IVuqQuorSessionEvents2 {
public:
    void VuqQuorSession_OnConnected(IVuqQuorSession*, int error) override {
        monitor.Update([&] { connected.push_back(error); });
    }
    uint32_t VuqQuorSession_OnRecvRawData(IVuqQuorSession*, const uint8_t*, uint32_t length) override {
        monitor.Update([&] { largestRaw = std::max(largestRaw, length); });
        return 0;
    }
    void VuqQuorSession_OnRecvPacket(IVuqQuorSession*, _IQuorPacket* packet) override {
        Packet p{packet->GetCMMD(), packet->GetTrID(),
                 std::string(reinterpret_cast<const char*>(packet->GetBody()), packet->GetBodyDataLen())};
        monitor.Update([&] { packets.push_back(p); });
    }
    void VuqQuorSession_OnClose(IVuqQuorSession*, int error) override {
        monitor.Update([&] { closes.push_back(error); });
    }
    void VuqQuorSession_OnSent(IVuqQuorSession*) override {
        monitor.Update([&] { ++sent; });
    }

    Monitor monitor;
    std::vector<int> connected;
    std::vector<Packet> packets;
    std::vector<int> closes;
    uint32_t largestRaw = 0;
    int sent = 0;
};

std::string Encode(uint16_t command, uint32_t trid, const std::string& body) {
    QuorWriter writer;
    writer.Build(command, nullptr, nullptr, trid, static_cast<uint32_t>(body.size()), false);
    return std::string(writer.GetData(), writer.GetLength()) + body;
}

// Reads one whole packet (header and body) from the peer's socket.
Packet ReadPacket(Peer& peer) {
    std::string bytes;
    QuorReader reader;
    for (;;) {
        const std::string more = peer.Read(1);
        if (more.empty()) return {};
        bytes += more;
        const int header = reader.Parse(bytes.data(), bytes.size());
        if (header < 0) return {};
        if (header > 0) {
            return {reader.GetCmmd(), reader.GetTrID(), bytes.substr(static_cast<size_t>(header))};
        }
    }
}

// A session connected through a started queue to a blocking loopback peer,
// with the log collected in memory.
class QuorSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Vuq::Initialize());
        {
            std::lock_guard<std::mutex> lock(g_logMutex);
            g_log.clear();
        }
        auto* storage = new Vuq_MemoryLogStorage(CollectLine, 8192);
        ASSERT_TRUE(Vuq_Log::Instance()->SetStorage(storage, "", VUQ_LOG_ERROR));
        storage->Release();
        connector_ = new OrbalConnector;
        ASSERT_TRUE(connector_->Start(pool_.handle));
        session_ = VuqQuorSession::Create();
        session_->SetEvents(&sink_);
    }
    void TearDown() override {
        if (session_ != nullptr) session_->Close();
        peer_.Close();
        connector_->Release();
        if (session_ != nullptr) session_->Release();
        Vuq_Log::DestroyInstance();
        Vuq::Uninitialize();
    }
    void ConnectSession() {
        peer_ = Peer::Listen();
        ASSERT_TRUE(session_->Connect("127.0.0.1", peer_.port, connector_, P2P_SERVER));
        peer_.Accept();
        ASSERT_TRUE(sink_.monitor.WaitFor([&] { return !sink_.connected.empty(); }));
        ASSERT_EQ(sink_.connected[0], 0);
    }
    bool WaitClosed() {
        return sink_.monitor.WaitFor([&] { return !sink_.closes.empty(); });
    }

    tcptest::Pool pool_;
    OrbalConnector* connector_ = nullptr;
    QuorSink sink_;
    VuqQuorSession* session_ = nullptr;
    Peer peer_;
};

TEST_F(QuorSessionTest, PacketsTravelBothWaysAndHalfPacketsWait) {
    ConnectSession();
    uint16_t port = 0;
    char address[32];
    ASSERT_TRUE(session_->GetRemoteAddress(&port, address, sizeof(address)));
    EXPECT_STREQ(address, "127.0.0.1");
    EXPECT_EQ(port, peer_.port);

    const std::string third = Encode(0x1003, 3, "third body");
    peer_.Write(Encode(0x1001, 1, "one") + Encode(0x9002, 2, "") + third.substr(0, 7));
    ASSERT_TRUE(sink_.monitor.WaitFor([&] { return sink_.packets.size() == 2; }));
    peer_.Write(third.substr(7));
    ASSERT_TRUE(sink_.monitor.WaitFor([&] { return sink_.packets.size() == 3; }));
    EXPECT_EQ(sink_.packets[0].command, 0x1001);
    EXPECT_EQ(sink_.packets[0].body, "one");
    EXPECT_EQ(sink_.packets[1].command, 0x9002);
    EXPECT_EQ(sink_.packets[1].trid, 2u);
    EXPECT_EQ(sink_.packets[1].body, "");
    EXPECT_EQ(sink_.packets[2].body, "third body");

    session_->Send(0x1001, 77, "hello", 5);
    const Packet out = ReadPacket(peer_);
    EXPECT_EQ(out.command, 0x1001);
    EXPECT_EQ(out.trid, 77u);
    EXPECT_EQ(out.body, "hello");
    ASSERT_TRUE(sink_.monitor.WaitFor([&] { return sink_.sent >= 1; }));

    Vuq::SetLastError(0);
    EXPECT_FALSE(session_->Connect("127.0.0.1", peer_.port, connector_, P2P_SERVER));
    EXPECT_EQ(Vuq::GetLastError(), -9);
    EXPECT_EQ(session_->Detach(), nullptr);  // not inside an event
    EXPECT_NE(session_->GetOrbalSession(), nullptr);

    peer_.Close();
    ASSERT_TRUE(WaitClosed());
    EXPECT_EQ(sink_.closes[0], 0);
}

// Packets larger than one receive arrive whole and in order, however the
// bytes are cut, and a large body goes out whole.
TEST_F(QuorSessionTest, PacketsSpanningManyReceivesArriveWhole) {
    ConnectSession();
    std::string big(60000, '\0');  // within the longest packet a session waits for
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26 + (i >> 14) % 7);
    const std::string bytes = Encode(0x1001, 1, big) + Encode(0x1002, 2, "tail") + Encode(0x1003, 3, big.substr(5));
    for (size_t at = 0; at < bytes.size(); at += 7001) peer_.Write(bytes.substr(at, 7001));
    ASSERT_TRUE(sink_.monitor.WaitFor([&] { return sink_.packets.size() == 3; }));
    EXPECT_EQ(sink_.packets[0].trid, 1u);
    EXPECT_TRUE(sink_.packets[0].body == big);
    EXPECT_EQ(sink_.packets[1].body, "tail");
    EXPECT_TRUE(sink_.packets[2].body == big.substr(5));

    const std::string out(60000, 'o');
    session_->Send(0x1004, 4, out.data(), static_cast<uint32_t>(out.size()));
    const Packet back = ReadPacket(peer_);
    EXPECT_EQ(back.trid, 4u);
    EXPECT_TRUE(back.body == out);
}

// Takes the transport out of the session on its first raw bytes and, like
// an endpoint refusing the connection, closes it without ever setting a sink
// of its own; the session's holder lets it go in the same event.
class RefusingSink : public QuorSink {
public:
    uint32_t VuqQuorSession_OnRecvRawData(IVuqQuorSession* session, const uint8_t*, uint32_t length) override {
        IOrbalSession* transport = session->Detach();
        if (transport != nullptr) transport->Close();
        session->Release();  // the holder's reference: the session ends with this event
        monitor.Update([&] { detached = transport != nullptr; });
        return length;
    }
    bool detached = false;
};

TEST_F(QuorSessionTest, TransportDetachedAndClosedWithoutANewSinkNeverCallsTheEndedSession) {
    RefusingSink refusing;
    session_->SetEvents(&refusing);
    peer_ = Peer::Listen();
    ASSERT_TRUE(session_->Connect("127.0.0.1", peer_.port, connector_, P2P_SERVER));
    peer_.Accept();
    ASSERT_TRUE(refusing.monitor.WaitFor([&] { return !refusing.connected.empty(); }));
    VuqQuorSession* held = session_;
    session_ = nullptr;  // the sink releases it
    (void)held;
    peer_.Write("first bytes of another protocol");
    ASSERT_TRUE(refusing.monitor.WaitFor([&] { return refusing.detached; }));
    // The connection goes; its close event finds no sink left to call.
    EXPECT_EQ(peer_.Read(1), "");
    std::lock_guard<std::mutex> lock(refusing.monitor.Mutex());
    EXPECT_TRUE(refusing.closes.empty());
}

TEST_F(QuorSessionTest, FirstByteOtherThanMagicClosesTheSession) {
    ConnectSession();
    peer_.Write(std::string("\xAB", 1) + Encode(0x1001, 1, "x"));
    ASSERT_TRUE(WaitClosed());
    EXPECT_NE(LogText().find("packet parse error (this="), std::string::npos) << LogText();
    EXPECT_TRUE(sink_.packets.empty());
}

TEST_F(QuorSessionTest, UnparsedBytesAreCappedAt66558) {
    ConnectSession();
    // A header announcing a body that will never fit under the cap.
    QuorWriter writer;
    writer.Build(0x1001, nullptr, nullptr, 1, 200000, false);
    std::string bytes(writer.GetData(), writer.GetLength());
    bytes.resize(66558, 'b');
    peer_.Write(bytes);
    ASSERT_TRUE(sink_.monitor.WaitFor([&] { return sink_.largestRaw == 66558; }));
    {
        std::lock_guard<std::mutex> lock(sink_.monitor.Mutex());
        EXPECT_TRUE(sink_.closes.empty());
    }
    peer_.Write("b");
    ASSERT_TRUE(WaitClosed());
    EXPECT_NE(LogText().find("packet max size over (this="), std::string::npos) << LogText();
}

TEST(QuorSession, RefusedConnectDropsItsReference) {
    auto* connector = new OrbalConnector;  // never started
    QuorSink sink;
    VuqQuorSession* session = VuqQuorSession::Create();
    session->SetEvents(&sink);
    EXPECT_FALSE(session->Connect("127.0.0.1", 1, connector, P2P_SERVER));
    EXPECT_EQ(connector->GetLastErrorCode(), -2);
    EXPECT_EQ(session->Release(), 0);  // only the creator's reference was left
    connector->Release();
    EXPECT_TRUE(sink.connected.empty());
}

TEST(QuorSession, ConnectFailureReachesTheSinkAndDropsTheConnectionReference) {
    tcptest::Pool pool;
    auto* connector = new OrbalConnector;
    ASSERT_TRUE(connector->Start(pool.handle));
    QuorSink sink;
    VuqQuorSession* session = VuqQuorSession::Create();
    session->SetEvents(&sink);
    uint16_t deadPort;
    {
        Peer gone = Peer::Listen();
        deadPort = gone.port;
    }
    ASSERT_TRUE(session->Connect("127.0.0.1", deadPort, connector, UNKNOWN_PEER));
    ASSERT_TRUE(sink.monitor.WaitFor([&] { return !sink.connected.empty(); }));
    EXPECT_NE(sink.connected[0], 0);
    connector->Release();
    EXPECT_EQ(session->Release(), 0);
}

TEST(QuorSession, CloseDuringAWaitingConnectCancelsIt) {
    tcptest::Pool pool;
    auto* connector = new tcptest::GatedConnector;
    ASSERT_TRUE(connector->Start(pool.handle));
    connector->SetConcurrentConnectLimits(1, 1, 1);
    QuorSink first;
    QuorSink second;
    VuqQuorSession* running = VuqQuorSession::Create();
    VuqQuorSession* waiting = VuqQuorSession::Create();
    running->SetEvents(&first);
    waiting->SetEvents(&second);
    ASSERT_TRUE(running->Connect("x", 7, connector, UNKNOWN_PEER));
    ASSERT_TRUE(connector->WaitStarted(1));
    ASSERT_TRUE(waiting->Connect("y", 7, connector, UNKNOWN_PEER));
    Vuq::SetLastError(0);
    EXPECT_FALSE(waiting->Connect("y", 7, connector, UNKNOWN_PEER));
    EXPECT_EQ(Vuq::GetLastError(), -10);

    waiting->Close();
    ASSERT_TRUE(second.monitor.WaitFor([&] { return !second.connected.empty(); }));
    EXPECT_EQ(second.connected[0], 2);
    running->Close();  // running: cancelled too, reported when its connect ends
    ASSERT_TRUE(first.monitor.WaitFor([&] { return !first.connected.empty(); }));
    EXPECT_EQ(first.connected[0], 2);
    connector->Release();
    EXPECT_TRUE(first.closes.empty());
    EXPECT_TRUE(second.closes.empty());
    EXPECT_EQ(running->Release(), 0);
    EXPECT_EQ(waiting->Release(), 0);
}

}  // namespace
