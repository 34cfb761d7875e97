// Two endpoint processes (zarik_peer) against a netchecker and a crestpeer
// broker on 127.0.0.1: contact addresses, a channel from A to B with its
// messages in order, a kick, the reconnect after a broker restart, plain TCP
// sessions between the two and relayed ones through the broker (also while
// it goes away), and UDP sessions (the secure TCP ones have tests of their
// own).
#include <gtest/gtest.h>

#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "TwoProcessFixture.h"
#include "ZarikProcessSupport.h"
#include "ZarikTestSupport.h"
#include "testsupport.h"

namespace {

using zariktest::TwoProcessTest;

// The lines of `output` that start with one of `prefixes`, in their order:
// an endpoint may print other lines between them ("sent 3" can come after
// the first echo is back).
std::string LinesStartingWith(const std::string& output, std::initializer_list<const char*> prefixes) {
    std::string kept;
    size_t at = 0;
    while (at < output.size()) {
        size_t end = output.find('\n', at);
        if (end == std::string::npos) end = output.size();
        const std::string line = output.substr(at, end - at);
        for (const char* prefix : prefixes) {
            if (line.rfind(prefix, 0) == 0) {
                kept += line + "\n";
                break;
            }
        }
        at = end + 1;
    }
    return kept;
}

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
    EXPECT_NE(LinesStartingWith(outB, {"channel ", "recv "}).find("channel peer-a\nrecv one\nrecv two\nrecv three\n"),
              std::string::npos)
        << outB;
    ASSERT_TRUE(a->WaitOutput("recv echo:three")) << a->Output();
    const std::string outA = a->Output();
    EXPECT_NE(LinesStartingWith(outA, {"recv "}).find("recv echo:one\nrecv echo:two\nrecv echo:three\n"), std::string::npos)
        << outA;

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

    // A kick is reported to the host, and the endpoint binds again after
    // its reconnect wait (3-4 s, or 30-31 s when the restart above already
    // took it three reconnects).
    EXPECT_EQ(broker->Control("kick peer-b"), "ok\n");
    ASSERT_TRUE(b->WaitOutput("kicked")) << b->Output();
    bound = false;
    for (int i = 0; i < 900 && !bound; ++i) {
        bound = broker->IsBound("peer-b");
        if (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(bound) << b->Output();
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

TEST_F(TwoProcessTest, RelayedTcpSessionThroughTheCrestpeerEchoesAMegabyte) {
    auto b = StartPeer("peer-b");
    ASSERT_TRUE(b->WaitOutput("contact ")) << b->Output();
    auto a = StartPeer("peer-a", {"--tcp-to", b->LineAfter("contact "), "--bytes", "1048576", "--tcp-mode", "2"});
    ASSERT_TRUE(a->WaitOutput("tcpconnected ")) << a->Output();
    EXPECT_EQ(a->LineAfter("tcpconnected "), "peer=peer-b secure=0 relay=1");
    ASSERT_TRUE(a->WaitOutput("echoed ")) << a->Output();
    EXPECT_EQ(a->LineAfter("echoed "), "1048576 ok");
    // B took a relayed session with the first bytes of A's traffic.
    const std::string accepted = b->LineAfter("tcpaccepted peer=peer-a first=");
    ASSERT_FALSE(accepted.empty()) << b->Output();
    EXPECT_GT(std::stoul(accepted), 0u);
    EXPECT_NE(accepted.find("relay=1"), std::string::npos) << accepted;
    // Both connecting logs reach the Sheaf collector as event lines.
    bool connectLog = false;
    bool acceptLog = false;
    for (int i = 0; i < 50 && !(connectLog && acceptLog); ++i) {
        auto datagram = sheaf.Receive(10000);
        if (!datagram) break;
        connectLog = connectLog || datagram->find("TCP_RELAY_CONNECT\n") != std::string::npos;
        acceptLog = acceptLog || datagram->find("TCP_RELAY_ACCEPT\n") != std::string::npos;
    }
    EXPECT_TRUE(connectLog);
    EXPECT_TRUE(acceptLog);
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Mode 0: the direct try and, once the peer answered, a relayed one run
// side by side; whichever wins, the host sees one connect and the loser is
// closed without a trace.
TEST_F(TwoProcessTest, DirectWithARelayedTryInParallelConnectsOnce) {
    const std::string stopA = Path("stop-a");
    const std::string stopB = Path("stop-b");
    auto b = StartPeer("peer-b", {"--stop-file", stopB});
    ASSERT_TRUE(b->WaitOutput("contact ")) << b->Output();
    auto a = StartPeer("peer-a", {"--tcp-to", b->LineAfter("contact "), "--bytes", "1048576", "--tcp-mode", "0",
                                  "--stop-file", stopA});
    ASSERT_TRUE(a->WaitOutput("echoed ")) << a->Output();
    EXPECT_EQ(a->LineAfter("echoed "), "1048576 ok");
    std::ofstream(stopA).put('\n');
    ASSERT_TRUE(a->WaitOutput("stopped")) << a->Output();
    std::ofstream(stopB).put('\n');
    for (auto* peer : {a.get(), b.get()}) {
        const auto code = peer->WaitExit(30000);
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(*code, 0u) << peer->Output();
    }
    EXPECT_EQ(Count(a->Output(), "tcpconnected "), 1u) << a->Output();
    EXPECT_EQ(Count(a->Output(), "tcpfail"), 0u) << a->Output();
    EXPECT_EQ(Count(b->Output(), "tcpaccepted "), 1u) << b->Output();
}

TEST_F(TwoProcessTest, RelayedSessionThroughAKilledBrokerClosesOnceAndLeavesNothing) {
    const std::string stopA = Path("stop-a");
    const std::string stopB = Path("stop-b");
    auto b = StartPeer("peer-b", {"--stop-file", stopB});
    ASSERT_TRUE(b->WaitOutput("contact ")) << b->Output();
    // Far more than the echo can carry before the broker goes.
    auto a = StartPeer("peer-a", {"--tcp-to", b->LineAfter("contact "), "--bytes", "33554432", "--tcp-mode", "2",
                                  "--stop-file", stopA});
    ASSERT_TRUE(a->WaitOutput("tcpconnected peer=peer-b secure=0 relay=1")) << a->Output();
    ASSERT_TRUE(b->WaitOutput("tcpaccepted peer=peer-a")) << b->Output();
    broker->Stop();
    ASSERT_TRUE(a->WaitOutput("tcpclosed ")) << a->Output();
    ASSERT_TRUE(b->WaitOutput("tcpclosed ")) << b->Output();
    // Both ends shut down cleanly; each reported its close once.
    std::ofstream(stopA).put('\n');
    std::ofstream(stopB).put('\n');
    for (auto* peer : {a.get(), b.get()}) {
        ASSERT_TRUE(peer->WaitOutput("stopped")) << peer->Output();
        const auto code = peer->WaitExit(30000);
        ASSERT_TRUE(code.has_value());
        // Not 0 when the sanitizer found a leak or a fault at exit.
        EXPECT_EQ(*code, 0u) << peer->Output();
        EXPECT_EQ(Count(peer->Output(), "tcpclosed "), 1u) << peer->Output();
        EXPECT_EQ(Count(peer->Output(), "tcpfail"), 0u) << peer->Output();
    }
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

TEST_F(TwoProcessTest, DirectReliableUdpSessionCarriesDatagramsInOrder) {
    auto b = StartPeer("peer-b");
    ASSERT_TRUE(b->WaitOutput("contact ")) << b->Output();
    auto a = StartPeer("peer-a", {"--udp-to", b->LineAfter("contact "), "--datagrams", "100", "--qos", "2"});
    ASSERT_TRUE(a->WaitOutput("udpconnected peer=peer-b")) << a->Output() << b->Output();
    EXPECT_EQ(a->LineAfter("udpconnected peer=peer-b "), "qos=2 secure=0 relay=0");
    // A datagram above the largest size is refused.
    EXPECT_EQ(a->LineAfter("udpbig "), "100") << a->Output();
    ASSERT_TRUE(b->WaitOutput("udpreceived ")) << b->Output() << a->Output();
    // B took the session with "dg 0" as its first datagram; the other 99
    // came through the session, reliably and in order.
    EXPECT_EQ(b->LineAfter("udpaccepted peer=peer-a first="), "4 qos=2 secure=0 relay=0") << b->Output();
    EXPECT_EQ(b->LineAfter("udpreceived "), "100 inorder reliable=100 plain=0") << b->Output();
    ASSERT_TRUE(a->WaitOutput("udpechoed ")) << a->Output();
    EXPECT_EQ(a->LineAfter("udpechoed "), "100 inorder reliable=101 plain=0") << a->Output();
    // Both connecting logs reach the Sheaf collector as event lines.
    bool connectLog = false;
    bool acceptLog = false;
    for (int i = 0; i < 50 && !(connectLog && acceptLog); ++i) {
        auto datagram = sheaf.Receive(10000);
        if (!datagram) break;
        connectLog = connectLog || datagram->find("UDP_DIRECT_CONNECT\n") != std::string::npos;
        acceptLog = acceptLog || datagram->find("UDP_DIRECT_ACCEPT\n") != std::string::npos;
    }
    EXPECT_TRUE(connectLog);
    EXPECT_TRUE(acceptLog);
}

// Mode 2: the session goes through the broker's UDP relay; the datagrams
// come back echoed, whole and in order.
TEST_F(TwoProcessTest, RelayedReliableUdpSessionThroughTheCrestpeerEchoesInOrder) {
    auto b = StartPeer("peer-b");
    ASSERT_TRUE(b->WaitOutput("contact ")) << b->Output();
    auto a = StartPeer("peer-a", {"--udp-to", b->LineAfter("contact "), "--datagrams", "200", "--qos", "2",
                                  "--udp-mode", "2"});
    ASSERT_TRUE(a->WaitOutput("udpconnected peer=peer-b")) << a->Output() << b->Output();
    EXPECT_EQ(a->LineAfter("udpconnected peer=peer-b "), "qos=2 secure=0 relay=1");
    ASSERT_TRUE(b->WaitOutput("udpreceived ")) << b->Output() << a->Output();
    EXPECT_NE(b->LineAfter("udpaccepted peer=peer-a first=").find("qos=2 secure=0 relay=1"), std::string::npos)
        << b->Output();
    EXPECT_EQ(b->LineAfter("udpreceived "), "200 inorder reliable=200 plain=0") << b->Output();
    // On a failure both ends and the relay's "udprelayend" line say which
    // hop gave up first.
    ASSERT_TRUE(a->WaitOutput("udpechoed ")) << a->Output() << "\npeer-b:\n"
                                             << b->Output() << "\nbroker:\n"
                                             << broker->Output();
    EXPECT_EQ(a->LineAfter("udpechoed "), "200 inorder reliable=201 plain=0") << a->Output();
    // The pair is the broker's while the session lasts.
    EXPECT_EQ(broker->Control("udprelays"), "udprelays 1 0 0\n");
    bool connectLog = false;
    bool acceptLog = false;
    for (int i = 0; i < 50 && !(connectLog && acceptLog); ++i) {
        auto datagram = sheaf.Receive(10000);
        if (!datagram) break;
        connectLog = connectLog || datagram->find("UDP_RELAY_CONNECT\n") != std::string::npos;
        acceptLog = acceptLog || datagram->find("UDP_RELAY_ACCEPT\n") != std::string::npos;
    }
    EXPECT_TRUE(connectLog);
    EXPECT_TRUE(acceptLog);
}

TEST_F(TwoProcessTest, SecureDirectUdpSessionOverThePlainOne) {
    const std::vector<std::string> secure = {"--secure", pelmora::test::ProgramDir().string()};
    auto b = StartPeer("peer-b", secure);
    ASSERT_TRUE(b->WaitOutput("contact ")) << b->Output();
    std::vector<std::string> options = secure;
    options.insert(options.end(), {"--udp-to", b->LineAfter("contact "), "--datagrams", "100", "--qos", "2"});
    auto a = StartPeer("peer-a", options);
    ASSERT_TRUE(a->WaitOutput("udpconnected peer=peer-b")) << a->Output() << b->Output();
    EXPECT_EQ(a->LineAfter("udpconnected peer=peer-b "), "qos=2 secure=1 relay=0");
    ASSERT_TRUE(b->WaitOutput("udpreceived ")) << b->Output() << a->Output();
    EXPECT_EQ(b->LineAfter("udpreceived ").rfind("100 inorder", 0), 0u) << b->Output();
    ASSERT_TRUE(a->WaitOutput("udpechoed ")) << a->Output();
    EXPECT_EQ(a->LineAfter("udpechoed ").rfind("100 inorder", 0), 0u) << a->Output();
}

TEST_F(TwoProcessTest, EndpointShutsDownCleanly) {
    auto a = StartPeer("peer-a", {"--run-ms", "300"});
    ASSERT_TRUE(a->WaitOutput("stopped")) << a->Output();
    EXPECT_NE(a->Output().find("contact "), std::string::npos) << a->Output();
}

}  // namespace
