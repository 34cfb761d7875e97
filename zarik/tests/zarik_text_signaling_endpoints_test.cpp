// Two endpoints started with InitEx2 over a host's own messaging (the
// in-process text bus) and a netchecker on 127.0.0.1, with no contact broker
// running: a direct TCP connect between them is negotiated through the host's
// messages and carries data both ways.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TcpTestSupport.h"
#include "TextBusTestSupport.h"
#include "ZarikProcessSupport.h"
#include "ZarikTestSupport.h"
#include "testsupport.h"
#include "zarik/ZarikMain.h"
#include "zarik/ZarikSheaf.h"
#include "zariksignalingnetwork/TextSignalingMessage.h"
#include "zariksignalingnetwork/ZarikSignalingNetworkImpl.h"

namespace {

using tcptest::Monitor;

// A TCP session's events: what arrived, and the connect and close results.
class SessionEvents : public _IZarikTcpSessionEvents {
public:
    explicit SessionEvents(bool echo) : m_echo(echo) {}
    int GetVersion() override { return 1; }
    void ZarikTcpSession_OnConnect(IZarikTcpSession*, int error, const char* text) override {
        monitor.Update([&] {
            connects.push_back(error);
            connectText = text != nullptr ? text : "";
        });
    }
    void ZarikTcpSession_OnRecv(IZarikTcpSession* session) override {
        IZarikStream* stream = session->LockReadStream();
        if (stream == nullptr) return;
        std::string bytes(static_cast<size_t>(stream->GetLength() > 0 ? stream->GetLength() : 0), '\0');
        const int got = bytes.empty() ? 0 : stream->Read(bytes.data(), static_cast<int>(bytes.size()));
        session->UnlockReadStream();
        bytes.resize(static_cast<size_t>(got > 0 ? got : 0));
        if (m_echo && !bytes.empty()) session->Send(bytes.data(), static_cast<int>(bytes.size()));
        monitor.Update([&] { received += bytes; });
    }
    void ZarikTcpSession_OnClose(IZarikTcpSession*, int, const char*) override {
        monitor.Update([&] { ++closes; });
    }
    Monitor monitor;
    std::vector<int> connects;
    std::string connectText;
    std::string received;
    int closes = 0;

private:
    const bool m_echo;
};

class EndpointEvents : public _IZarikNexusEvents {
public:
    int GetVersion() override { return 1; }
    void ZarikNexus_OnInitComplete(IZarikNexus*) override {
        monitor.Update([&] { ++completes; });
    }
    void ZarikNexus_OnInitFail(IZarikNexus*, int code, const char* message) override {
        monitor.Update([&] { fails.push_back(std::to_string(code) + " " + (message != nullptr ? message : "")); });
    }
    void ZarikNexus_OnAcceptedTcpSession(IZarikNexus*, IZarikTcpSession* session, const char* peerId,
                                         const uint8_t* data, uint32_t length) override {
        session->AddRef();
        session->SetEvents(&echo);
        // The bytes that completed the hand-over come with it.
        if (length > 0) session->Send(data, static_cast<int>(length));
        monitor.Update([&] {
            accepted.push_back(session);
            acceptedPeers.push_back(peerId != nullptr ? peerId : "");
        });
    }
    void ZarikNexus_OnAcceptedUdpSession(IZarikNexus*, IZarikUdpSession*, const char*, const uint8_t*,
                                         uint32_t) override {}
    bool WaitStarted() {
        return monitor.WaitFor([&] { return completes + fails.size() > 0; }) && completes == 1;
    }
    Monitor monitor;
    int completes = 0;
    std::vector<std::string> fails;
    std::vector<IZarikTcpSession*> accepted;
    std::vector<std::string> acceptedPeers;
    SessionEvents echo{true};
};

class TextSignalingEndpointsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ZarikSheaf::ResetForTest();
        // The NetChecker names a Crestpeer that nobody runs: endpoints with
        // the host's messaging never contact it.
        netChecker = std::make_unique<zariktest::ToolProcess>(
            (dir.path() / "nc.out").string(), "netchecker",
            std::vector<std::string>{"--port", "0", "--udp1", "0", "--udp2", "0", "--crestpeer", "127.0.0.1:1",
                                     "--sheaf", "127.0.0.1:" + std::to_string(sheaf.port)},
            "udp2");
    }
    void TearDown() override {
        if (session != nullptr) {
            session->Close();
            session->Release();
        }
        for (IZarikTcpSession* accepted : secondEvents.accepted) accepted->Release();
        for (ZarikMain* nexus : {first, second}) {
            if (nexus != nullptr) nexus->SelfDelete();
        }
        ZarikSheaf::ResetForTest();
    }
    ZarikMain* Start(const char* id, EndpointEvents* events) {
        auto* nexus = new ZarikMain();
        nexus->SetEvents(events);
        const std::string address = "127.0.0.1:" + std::to_string(netChecker->Port("port"));
        EXPECT_TRUE(nexus->InitEx2(0, address.c_str(), id, bus.Join(id), 3)) << nexus->GetErrorMsg();
        return nexus;
    }

    pelmora::test::ScopedStateRoot root;
    pelmora::test::TempDir dir;
    zariktest::UdpSink sheaf;
    std::unique_ptr<zariktest::ToolProcess> netChecker;
    zariktest::TextBus bus;
    EndpointEvents firstEvents;
    EndpointEvents secondEvents;
    SessionEvents client{false};
    IZarikTcpSession* session = nullptr;
    ZarikMain* first = nullptr;
    ZarikMain* second = nullptr;
};

TEST_F(TextSignalingEndpointsTest, DirectTcpConnectNegotiatedThroughTheHostsMessages) {
    first = Start("peer-a", &firstEvents);
    second = Start("peer-b", &secondEvents);
    ASSERT_TRUE(firstEvents.WaitStarted()) << (firstEvents.fails.empty() ? "" : firstEvents.fails[0]);
    ASSERT_TRUE(secondEvents.WaitStarted()) << (secondEvents.fails.empty() ? "" : secondEvents.fails[0]);
    EXPECT_STREQ(first->GetContactAddress(), "peer-a");
    EXPECT_EQ(first->GetContactNetwork(), nullptr);
    EXPECT_EQ(first->Get_IZarikSignalingNetwork(), first->GetSignalingAdapter());

    session = first->CreateZarikTcpSession();
    ASSERT_NE(session, nullptr) << first->GetErrorMsg();
    session->AddRef();
    session->SetEvents(&client);
    ASSERT_TRUE(session->ConnectEx("peer-b", 1, 0)) << session->GetErrorMsg();
    ASSERT_TRUE(client.monitor.WaitFor([&] { return !client.connects.empty(); }));
    ASSERT_EQ(client.connects[0], 0) << client.connectText;
    EXPECT_FALSE(session->IsRelay());
    EXPECT_STREQ(session->GetHisServiceId(), "peer-b");

    // The accepting side hands its session over with the first bytes.
    const std::string hello = "hello over a direct connection";
    ASSERT_TRUE(session->Send(hello.data(), static_cast<int>(hello.size())));
    ASSERT_TRUE(client.monitor.WaitFor([&] { return client.received.size() >= hello.size(); }));
    EXPECT_EQ(client.received, hello);
    ASSERT_TRUE(secondEvents.monitor.WaitFor([&] { return !secondEvents.accepted.empty(); }));
    EXPECT_EQ(secondEvents.acceptedPeers[0], "peer-a");

    // Every message went through the host, between the two ids, as the
    // adapter's data and close messages.
    const auto log = bus.Log();
    ASSERT_FALSE(log.empty());
    bool sawRequest = false;
    for (const auto& message : log) {
        EXPECT_TRUE((message.from == "peer-a" && message.to == "peer-b") ||
                    (message.from == "peer-b" && message.to == "peer-a"));
        ZarikTextSignaling::Message parsed;
        ASSERT_TRUE(ZarikTextSignaling::Parse(reinterpret_cast<const uint8_t*>(message.bytes.data()),
                                              static_cast<uint32_t>(message.bytes.size()), &parsed));
        ASSERT_GE(parsed.tokens.size(), 2u);
        EXPECT_TRUE(parsed.tokens[0] == "ROUTE" || parsed.tokens[0] == "CLOSE") << parsed.tokens[0];
        // The first data of peer-a's channel is the direct-connect request.
        if (!sawRequest && message.from == "peer-a" && parsed.routeChecked) {
            sawRequest = true;
            EXPECT_EQ(parsed.tokens[1], "0:peer-a");
            ASSERT_GE(parsed.payloadLength, 2);
            EXPECT_EQ(parsed.payload[0] << 8 | parsed.payload[1], 0x0101);
        }
    }
    EXPECT_TRUE(sawRequest);

    session->Close();
    EXPECT_TRUE(secondEvents.echo.monitor.WaitFor([&] { return secondEvents.echo.closes > 0; }));
}

}  // namespace
