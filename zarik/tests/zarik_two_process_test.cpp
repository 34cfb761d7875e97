// Two endpoint processes (zarik_peer) against a netchecker and a crestpeer
// broker on 127.0.0.1: contact addresses, a channel from A to B with its
// messages in order, a kick, and the reconnect after a broker restart.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZarikProcessSupport.h"
#include "ZarikTestSupport.h"
#include "testsupport.h"

namespace {

using zariktest::CrestpeerProcess;
using zariktest::ToolProcess;

class TwoProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        broker = std::make_unique<CrestpeerProcess>(dir, "cp");
        // Without the connection back the endpoints are not reachable and
        // bind to the broker.
        netChecker = std::make_unique<ToolProcess>(
            Path("nc.out"), "netchecker",
            std::vector<std::string>{"--port", "0", "--udp1", "0", "--udp2", "0", "--crestpeer", broker->Address(),
                                     "--no-connect-back", "--sheaf", "127.0.0.1:" + std::to_string(sheaf.port)},
            "udp2");
    }
    std::string Path(const std::string& name) const { return (dir.path() / name).string(); }
    std::unique_ptr<ToolProcess> StartPeer(const std::string& id, std::vector<std::string> extra = {}) {
        std::vector<std::string> options = {"--netchecker", "127.0.0.1:" + std::to_string(netChecker->Port("port")),
                                            "--id", id};
        options.insert(options.end(), extra.begin(), extra.end());
        return std::make_unique<ToolProcess>(Path(id + ".out"), "zarik_peer", options, nullptr);
    }

    pelmora::test::ScopedStateRoot root;
    pelmora::test::TempDir dir;
    zariktest::UdpSink sheaf;
    std::unique_ptr<CrestpeerProcess> broker;
    std::unique_ptr<ToolProcess> netChecker;
};

TEST_F(TwoProcessTest, ChannelKickAndReconnect) {
    auto b = StartPeer("peer-b");
    ASSERT_TRUE(b->WaitOutput("contact ")) << b->Output();
    const std::string contactB = b->LineAfter("contact ");
    EXPECT_EQ(contactB, broker->Address() + " TAMVEX peer-b");

    auto a = StartPeer("peer-a", {"--send-to", contactB, "--messages", "one,two,three"});
    ASSERT_TRUE(a->WaitOutput("sent 3")) << a->Output();
    EXPECT_EQ(a->LineAfter("contact "), broker->Address() + " TAMVEX peer-a");
    ASSERT_TRUE(b->WaitOutput("recv three")) << b->Output();
    const std::string outB = b->Output();
    EXPECT_NE(outB.find("channel peer-a\nrecv one\nrecv two\nrecv three\n"), std::string::npos) << outB;
    ASSERT_TRUE(a->WaitOutput("recv echo:three")) << a->Output();
    const std::string outA = a->Output();
    EXPECT_NE(outA.find("recv echo:one\nrecv echo:two\nrecv echo:three\n"), std::string::npos) << outA;

    // A restarted broker sees A bound again (after 3-4 s).
    broker->Restart();
    ASSERT_TRUE(a->WaitOutput("closed 14 Contact Session Closed")) << a->Output();
    bool bound = false;
    for (int i = 0; i < 300 && !bound; ++i) {
        bound = broker->IsBound("peer-a") && broker->IsBound("peer-b");
        if (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(bound);

    // A direct-session authentication with a ticket no item waits for is
    // answered with a refusal and the connection closed.
    const uint16_t listenB = static_cast<uint16_t>(std::stoul(b->LineAfter("listen ")));
    zariktest::RawQuorPeer forger = zariktest::RawQuorPeer::Connect(listenB);
    const std::string ticket = "1:2:peer-a";
    std::string auth("\x01", 1);
    auth += static_cast<char>(ticket.size() >> 8);
    auth += static_cast<char>(ticket.size() & 0xFF);
    auth += ticket;
    ASSERT_TRUE(forger.Send(0x0201, 1, "", "", auth));
    auto refused = forger.Read();
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->command, 0x0202);
    EXPECT_EQ(refused->body, std::string("\x00\x01", 2));
    EXPECT_TRUE(forger.WaitClosed());

    // A kick is reported to the host.
    EXPECT_EQ(broker->Control("kick peer-b"), "ok\n");
    ASSERT_TRUE(b->WaitOutput("kicked")) << b->Output();
}

TEST_F(TwoProcessTest, DirectTcpSessionEchoesAMegabyte) {
    auto b = StartPeer("peer-b");
    ASSERT_TRUE(b->WaitOutput("contact ")) << b->Output();
    const std::string contactB = b->LineAfter("contact ");
    auto a = StartPeer("peer-a", {"--tcp-to", contactB, "--bytes", "1048576"});
    ASSERT_TRUE(a->WaitOutput("tcpconnected peer=peer-b")) << a->Output();
    ASSERT_TRUE(a->WaitOutput("echoed ")) << a->Output();
    EXPECT_EQ(a->LineAfter("echoed "), "1048576 ok");
    // B got the session with the first bytes of A's traffic.
    const std::string first = b->LineAfter("tcpaccepted peer=peer-a first=");
    ASSERT_FALSE(first.empty()) << b->Output();
    EXPECT_GT(std::stoul(first), 0u);
    // Both connecting logs reach the Sheaf collector as event lines.
    bool connectLog = false;
    bool acceptLog = false;
    for (int i = 0; i < 50 && !(connectLog && acceptLog); ++i) {
        auto datagram = sheaf.Receive(10000);
        if (!datagram) break;
        connectLog = connectLog || datagram->find("TCP_DIRECT_CONNECT\n") != std::string::npos;
        acceptLog = acceptLog || datagram->find("TCP_DIRECT_ACCEPT\n") != std::string::npos;
    }
    EXPECT_TRUE(connectLog);
    EXPECT_TRUE(acceptLog);
}

TEST_F(TwoProcessTest, SecureTcpSessionEchoesTenMegabytes) {
    const std::vector<std::string> secure = {"--secure", pelmora::test::ProgramDir().string()};
    auto b = StartPeer("peer-b", secure);
    ASSERT_TRUE(b->WaitOutput("contact ")) << b->Output();
    std::vector<std::string> options = secure;
    options.insert(options.end(), {"--tcp-to", b->LineAfter("contact "), "--bytes", "10485760"});
    auto a = StartPeer("peer-a", options);
    ASSERT_TRUE(a->WaitOutput("tcpconnected peer=peer-b secure=1")) << a->Output();
    ASSERT_TRUE(a->WaitOutput("echoed ")) << a->Output();
    EXPECT_EQ(a->LineAfter("echoed "), "10485760 ok");
    // B took a secure session (negotiated before the host saw it).
    EXPECT_NE(b->Output().find("tcpaccepted peer=peer-a first="), std::string::npos) << b->Output();
    EXPECT_NE(b->LineAfter("tcpaccepted peer=peer-a first=").find("secure=1"), std::string::npos) << b->Output();
}

TEST_F(TwoProcessTest, PeerThatTakesNoTcpSessionsRefusesTheConnect) {
    auto b = StartPeer("peer-b", {"--listen-type", "2"});
    ASSERT_TRUE(b->WaitOutput("contact ")) << b->Output();
    auto a = StartPeer("peer-a", {"--tcp-to", b->LineAfter("contact "), "--bytes", "10"});
    ASSERT_TRUE(a->WaitOutput("tcpfail ")) << a->Output();
    EXPECT_EQ(a->LineAfter("tcpfail ").rfind("3 connecting log : direct connect fail, detail_log=[recv "
                                             "ZARIK_REQC_TCP_DIRECT_FAIL, usResCode=4113]",
                                             0),
              0u)
        << a->Output();
}

TEST_F(TwoProcessTest, EndpointShutsDownCleanly) {
    auto a = StartPeer("peer-a", {"--run-ms", "300"});
    ASSERT_TRUE(a->WaitOutput("stopped")) << a->Output();
    EXPECT_NE(a->Output().find("contact "), std::string::npos) << a->Output();
}

}  // namespace
