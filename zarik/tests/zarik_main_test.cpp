// The endpoint object: Init's checks, the first start steps, the accepted-
// session receivers, the NetChecker's user data and the Sheaf settings.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "TcpTestSupport.h"
#include "ZarikTestSupport.h"
#include "zarik/ZarikMain.h"
#include "zarik/ZarikSheaf.h"

namespace {

using tcptest::Monitor;

const char kUnusableNetChecker[] = "netchecker-with-a-far-too-long-host-name.example:7000";

class Events : public _IZarikNexusEvents2 {
public:
    int GetVersion() override { return 2; }
    void ZarikNexus_OnInitComplete(IZarikNexus*) override {}
    void ZarikNexus_OnInitFail(IZarikNexus*, int, const char*) override {}
    void ZarikNexus_OnAcceptedTcpSession(IZarikNexus*, IZarikTcpSession* session, const char* peer, const uint8_t*,
                                         uint32_t) override {
        monitor.Update([&] {
            tcpSessions.push_back(session);
            peers.push_back(peer);
        });
    }
    void ZarikNexus_OnAcceptedUdpSession(IZarikNexus*, IZarikUdpSession*, const char* peer, const uint8_t*,
                                         uint32_t) override {
        monitor.Update([&] { peers.push_back(peer); });
    }
    void ZarikNexus_OnNetworkType(IZarikNexus*, int, bool) override {}
    Monitor monitor;
    std::vector<IZarikTcpSession*> tcpSessions;
    std::vector<std::string> peers;
};

class SignalingNetwork : public _IZarikSignalingNetwork {
public:
    int GetVersion() override { return 1; }
    bool RegisterListener(_IZarikSignalingNetworkEvents*) override { return true; }
    bool UnregisterListener(_IZarikSignalingNetworkEvents*) override { return true; }
    IZarikSignalingChannel* CreateChannel(const char*) override { return nullptr; }
    const char* GetMyServiceId() override { return "net-id"; }
    const char* GetMyContactAddress() override { return "127.0.0.1:7882 TAMVEX net-id"; }
    int GetLastErrorCode() override { return 0; }
    const char* GetErrorMsg() override { return nullptr; }
};

class Receiver : public _IZarikAcceptedSessionHandler {
public:
    void OnAcceptedTcpSession(int key, IZarikNexus*, IZarikTcpSession*, const char* peer, const uint8_t*,
                              uint32_t) override {
        monitor.Update([&] {
            inCall = true;
            keys.push_back(key);
            peers.push_back(peer);
        });
        monitor.WaitFor([&] { return !hold; });
        monitor.Update([&] { inCall = false; });
    }
    void OnAcceptedUdpSession(int key, IZarikNexus*, IZarikUdpSession*, const char*, const uint8_t*,
                              uint32_t) override {
        monitor.Update([&] { keys.push_back(key); });
    }
    Monitor monitor;
    bool hold = false;
    bool inCall = false;
    std::vector<int> keys;
    std::vector<std::string> peers;
};

class ZarikNexusTest : public ::testing::Test {
protected:
    void SetUp() override {
        ZarikSheaf::ResetForTest();
        nexus = new ZarikMain();
    }
    void TearDown() override {
        if (nexus != nullptr) nexus->SelfDelete();
        ZarikSheaf::ResetForTest();
    }
    void ExpectError(int code, const char* message) {
        EXPECT_EQ(nexus->GetLastErrorCode(), code);
        EXPECT_STREQ(nexus->GetErrorMsg(), message);
    }

    ZarikMain* nexus = nullptr;
    Events events;
};

TEST_F(ZarikNexusTest, InitChecksInOrderWithTheirCodesAndTexts) {
    struct Case {
        const char* netChecker;
        const char* code;
        const char* id;
        int type;
        int error;
        const char* message;
    };
    const Case cases[] = {
        {"127.0.0.1:7000", nullptr, "me", 3, 4, "szMyServiceCode is empty."},
        {"127.0.0.1:7000", "", "me", 3, 4, "szMyServiceCode is empty."},
        {nullptr, "TAMVEX", "me", 3, 9, "NetChecker Address is not assigned"},
        {"", "TAMVEX", "me", 3, 9, "NetChecker Address is not assigned"},
        {"1.2.3", "TAMVEX", "me", 3, 4, "szNetCheckerAddr is empty."},
        {"1.2.3.4.5:7000", "TAMVEX", "me", 3, 4, "szNetCheckerAddr is empty."},
        {":1.2.3.4", "TAMVEX", "me", 3, 4, "szNetCheckerAddr is empty."},
        {"1.2.3.4", "TAMVEX", nullptr, 3, 4, "szMyServiceId is empty."},
        {"10.0.0.1:7000", "TAMVEX", nullptr, 3, 4, "szMyServiceId is empty."},
        {"nc.example:7000", "TAMVEX", "", 3, 4, "szMyServiceId is empty."},
        {"10.0.0.1:7000", "TAMVEX", "me", 0, 4, "nZarikListenType is zero."},
        // The first failing check wins.
        {nullptr, nullptr, nullptr, 0, 4, "szMyServiceCode is empty."},
    };
    nexus->SetEvents(&events);
    for (const Case& c : cases) {
        EXPECT_FALSE(nexus->Init(0, c.netChecker, c.code, c.id, c.type));
        ExpectError(c.error, c.message);
        // A failed check leaves the object as it was.
        EXPECT_EQ(nexus->GetThreadPool(), nullptr);
        EXPECT_EQ(nexus->GetListenPort(), 0);
    }
}

TEST_F(ZarikNexusTest, InitBeforeSetEventsFailsAndChangesNothing) {
    EXPECT_FALSE(nexus->Init(0, "127.0.0.1:7000", "TAMVEX", "me", 3));
    ExpectError(82, "m_pEvents is NULL. Before call Init(), you must set event receiver by SetEvents().");
    EXPECT_EQ(nexus->GetThreadPool(), nullptr);
    EXPECT_EQ(nexus->GetTimer(), nullptr);
    // The user text was rebuilt all the same.
    EXPECT_EQ(ZarikSheaf::GetUser(), "TAMVEX|me");
}

TEST_F(ZarikNexusTest, StartRunsUpToTheNetCheckerAndReportsTheFailureAsAnEventLine) {
    zariktest::UdpSink sink;
    ASSERT_TRUE(nexus->SetSheafInfo("127.0.0.1", sink.port, 0));
    nexus->SetEvents(&events);
    // A NetChecker host name too long to keep: the session cannot start.
    EXPECT_FALSE(nexus->Init(0, kUnusableNetChecker, "TAMVEX", "me", 3));
    ExpectError(85, "m_pNetChecker.Start() fail");
    EXPECT_NE(nexus->GetThreadPool(), nullptr);
    EXPECT_NE(nexus->GetOrbalConnector(), nullptr);
    EXPECT_NE(nexus->GetTimer(), nullptr);
    EXPECT_TRUE(nexus->GetListener().IsListening());
    ASSERT_NE(nexus->GetAliveChecker(), nullptr);
    EXPECT_STREQ(nexus->GetSheafServiceCode(), "TAMVEX");
    auto line = sink.Receive();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "ZARIK ERROR TAMVEX|me 0 unknown_ver\nm_pNetChecker.Start() fail");
    // Another Init on the same object is refused.
    EXPECT_FALSE(nexus->Init(0, "127.0.0.1:7000", "TAMVEX", "me", 3));
    ExpectError(82, "m_hThreadPool is not null. You cannot call Init() in this state.");
}

TEST_F(ZarikNexusTest, InitWithASignalingNetworkAcceptsAnEmptyServiceCode) {
    SignalingNetwork network;
    nexus->SetEvents(&events);
    EXPECT_FALSE(nexus->InitEx(0, "127.0.0.1:7000", nullptr, 3));
    ExpectError(4, "pSignalingNetwork is NULL.");
    // The checks pass with the network's own id; the start stops at the NetChecker.
    EXPECT_FALSE(nexus->InitEx(0, kUnusableNetChecker, &network, 3));
    ExpectError(85, "m_pNetChecker.Start() fail");
    EXPECT_EQ(ZarikSheaf::GetUser(), "|net-id");
    EXPECT_EQ(nexus->Get_IZarikSignalingNetwork(), nullptr);
}

TEST_F(ZarikNexusTest, SessionsNeedAStartedEndpoint) {
    EXPECT_EQ(nexus->CreateZarikTcpSession(), nullptr);
    ExpectError(82, "ZarikNexus is not initialized.");
    EXPECT_EQ(nexus->CreateZarikUdpSession(), nullptr);
    ExpectError(82, "ZarikNexus is not initialized.");
    EXPECT_EQ(nexus->CreateZarikTcpSecureSession(), nullptr);
    ExpectError(200, "ZarikNexus is not initialized by using Secure-session mode");
    EXPECT_EQ(nexus->CreateZarikUdpSecureSession(), nullptr);
    ExpectError(200, "ZarikNexus is not initialized by using Secure-session mode");
}

TEST_F(ZarikNexusTest, SimpleSettings) {
    EXPECT_EQ(nexus->GetVersion(), 5);
    nexus->SetNetCheckerMaxRetryNumber(25);
    EXPECT_EQ(nexus->GetNetCheckerMaxRetryNumber(), 10u);
    nexus->SetNetCheckerMaxRetryNumber(2);
    EXPECT_EQ(nexus->GetNetCheckerMaxRetryNumber(), 2u);
    EXPECT_EQ(nexus->GetNetCheckerRetriedNumber(), 0);
    EXPECT_STREQ(nexus->GetPublicIP(), "");
    EXPECT_STREQ(nexus->GetPrivateIP(), "");
    EXPECT_STREQ(nexus->GetDefaultGateway(), "");
    EXPECT_FALSE(nexus->GetTCPInboundable());
    EXPECT_FALSE(nexus->IsUPnPEnabled());
    EXPECT_STREQ(nexus->GetContactAddress(), "");
    EXPECT_TRUE(nexus->SetSheafTestId("t1"));
}

TEST_F(ZarikNexusTest, SheafServiceCode) {
    EXPECT_FALSE(nexus->SetSheafServiceCode(""));
    ExpectError(4, "szServiceCode is empty.");
    EXPECT_FALSE(nexus->SetSheafServiceCode(nullptr));
    EXPECT_TRUE(nexus->SetSheafServiceCode("TAMVEX"));
    EXPECT_STREQ(nexus->GetSheafServiceCode(), "TAMVEX");
    EXPECT_EQ(ZarikSheaf::GetUser(), "TAMVEX|");
    EXPECT_FALSE(nexus->SetSheafInfo("collector", 12000, 0));
}

TEST_F(ZarikNexusTest, UserDataFromTheNetChecker) {
    wisp::VariantMap application;
    application.Insert(wisp::Variant("url"), wisp::Variant("abcde"));
    application.Insert(wisp::Variant("count"), wisp::Variant(int32_t{5}));
    wisp::VariantMap data;
    data.Insert(wisp::Variant("game"), wisp::Variant(application));
    data.Insert(wisp::Variant("flat"), wisp::Variant("text"));
    nexus->SetUserData(data);

    struct Case {
        const char* appl;
        const char* key;
        uint32_t size;
        bool ok;
        int error;
        const char* message;
    };
    const Case cases[] = {
        {"", "url", 16, false, 4, "applKey is empty."},
        {"game", nullptr, 16, false, 4, "dataKey is empty."},
        {"none", "url", 16, false, 110, "cannot find data with the application key"},
        {"flat", "url", 16, false, 110, "cannot find data with the application key"},
        {"game", "none", 16, false, 110, "cannot find data with the data key"},
        {"game", "count", 16, false, 110, "cannot find data with the data key"},
        {"game", "url", 5, false, 111, "Destination buffer size is too small"},
        {"game", "url", 6, true, 0, nullptr},
    };
    for (const Case& c : cases) {
        char buffer[16] = "untouched";
        EXPECT_EQ(nexus->GetUserdataFromNC(c.appl, c.key, buffer, c.size), c.ok) << c.appl << "/" << c.size;
        if (c.ok) {
            EXPECT_STREQ(buffer, "abcde");
        } else {
            ExpectError(c.error, c.message);
        }
    }
    EXPECT_FALSE(nexus->GetUserdataFromNC("game", "url", nullptr, 16));
    ExpectError(4, "destination is empty.");
}

TEST_F(ZarikNexusTest, AcceptedSessionReceiversByServiceKey) {
    Receiver first, second;
    nexus->SetEvents(&events);
    EXPECT_TRUE(nexus->RegisterAcceptedSessionReceiver(7, &first));
    EXPECT_FALSE(nexus->RegisterAcceptedSessionReceiver(7, &second));
    EXPECT_TRUE(nexus->RegisterAcceptedSessionReceiver(0, &second));
    nexus->DeliverAcceptedTcpSession(7, nullptr, "p7", nullptr, 0);
    nexus->DeliverAcceptedTcpSession(0, nullptr, "p0", nullptr, 0);  // key 0 always goes to the host
    nexus->DeliverAcceptedTcpSession(9, nullptr, "p9", nullptr, 0);
    nexus->DeliverAcceptedUdpSession(7, nullptr, "u7", nullptr, 0);
    EXPECT_EQ(first.keys, (std::vector<int>{7, 7}));
    EXPECT_TRUE(second.keys.empty());
    EXPECT_EQ(events.peers, (std::vector<std::string>{"p0", "p9"}));
    EXPECT_TRUE(nexus->UnregisterAcceptedSessionReceiver(7));
    EXPECT_FALSE(nexus->UnregisterAcceptedSessionReceiver(7));
    nexus->DeliverAcceptedTcpSession(7, nullptr, "again", nullptr, 0);
    EXPECT_EQ(events.peers.back(), "again");
}

// Workers read the receivers while the host registers and removes them: the
// map is guarded, and a removal waits for a receiver that is running.
TEST_F(ZarikNexusTest, UnregisterWaitsForARunningReceiver) {
    Receiver receiver;
    nexus->SetEvents(&events);
    ASSERT_TRUE(nexus->RegisterAcceptedSessionReceiver(5, &receiver));
    receiver.hold = true;
    std::thread worker([&] { nexus->DeliverAcceptedTcpSession(5, nullptr, "p", nullptr, 0); });
    ASSERT_TRUE(receiver.monitor.WaitFor([&] { return receiver.inCall; }));
    std::atomic<bool> removed{false};
    std::thread host([&] {
        EXPECT_TRUE(nexus->UnregisterAcceptedSessionReceiver(5));
        removed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(removed.load());
    receiver.monitor.Update([&] { receiver.hold = false; });
    worker.join();
    host.join();
    EXPECT_TRUE(removed.load());
    EXPECT_FALSE(receiver.inCall);
}

TEST_F(ZarikNexusTest, ReceiversMapSurvivesConcurrentUse) {
    Receiver receiver;
    nexus->SetEvents(&events);
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int w = 0; w < 3; ++w) {
        workers.emplace_back([&, w] {
            while (!stop) nexus->DeliverAcceptedUdpSession(100 + w, nullptr, "p", nullptr, 0);
        });
    }
    for (int round = 0; round < 2000; ++round) {
        const int key = 100 + round % 3;
        nexus->RegisterAcceptedSessionReceiver(key, &receiver);
        nexus->RegisterAcceptedSessionReceiver(1000 + round, &receiver);
        nexus->UnregisterAcceptedSessionReceiver(key);
    }
    stop = true;
    for (std::thread& t : workers) t.join();
    for (int round = 0; round < 2000; ++round) EXPECT_TRUE(nexus->UnregisterAcceptedSessionReceiver(1000 + round));
}

}  // namespace
