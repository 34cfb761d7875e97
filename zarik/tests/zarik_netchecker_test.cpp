// The endpoint's start-up against two netchecker processes on 127.0.0.1:
// login, public address, TCP inbound, the NAT type test and the report.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TcpTestSupport.h"
#include "VuqBase/VuqTimer.h"
#include "ZarikFakes.h"
#include "ZarikTestSupport.h"
#include "plat/paths.h"
#include "plat/process.h"
#include "testsupport.h"
#include "zarik/NetCheckerGetAddressSession.h"
#include "zarik/NetCheckerSession.h"
#include "zarik/ZarikMain.h"
#include "zarik/ZarikSheaf.h"

namespace {

using tcptest::Monitor;

// One netchecker process; its ports once it listens.
class NetCheckerProcess {
public:
    NetCheckerProcess(const pelmora::test::TempDir& dir, const std::string& name, std::vector<std::string> options) {
        m_output = (dir.path() / (name + ".out")).string();
        std::vector<std::string> args = {(plat::ProgramDir() / "netchecker").string(), "--port", "0", "--udp1", "0",
                                         "--udp2", "0"};
        args.insert(args.end(), options.begin(), options.end());
        plat::StartInfo info;
        info.application = args[0];
        info.commandLine = plat::JoinCommandLine(args);
        info.stdoutFile = m_output;
        info.endWithCaller = true;  // ends with the test, also on a time-out
        m_process = plat::Process::Start(info);
        EXPECT_NE(m_process, nullptr) << "netchecker is expected beside the test program";
        for (int i = 0; i < 1000 && m_process != nullptr && port == 0; ++i) {
            std::ifstream file(m_output);
            std::string line;
            if (std::getline(file, line) && line.find("udp2=") != std::string::npos) {
                std::sscanf(line.c_str(), "port=%hu udp1=%hu udp2=%hu", &port, &udp1, &udp2);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_NE(port, 0);
    }
    ~NetCheckerProcess() {
        if (m_process != nullptr) {
            m_process->Terminate(0);
            m_process->Wait(plat::wait::kInfinite);
        }
    }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port); }

    uint16_t port = 0;
    uint16_t udp1 = 0;
    uint16_t udp2 = 0;

private:
    std::string m_output;
    std::unique_ptr<plat::Process> m_process;
};

class Events : public _IZarikNexusEvents2 {
public:
    int GetVersion() override { return 2; }
    void ZarikNexus_OnInitComplete(IZarikNexus*) override {
        monitor.Update([&] { ++completes; });
    }
    void ZarikNexus_OnInitFail(IZarikNexus*, int code, const char* message) override {
        monitor.Update([&] { fails.emplace_back(code, message); });
    }
    void ZarikNexus_OnAcceptedTcpSession(IZarikNexus*, IZarikTcpSession*, const char*, const uint8_t*,
                                         uint32_t) override {}
    void ZarikNexus_OnAcceptedUdpSession(IZarikNexus*, IZarikUdpSession*, const char*, const uint8_t*,
                                         uint32_t) override {}
    void ZarikNexus_OnNetworkType(IZarikNexus*, int type, bool) override {
        monitor.Update([&] { networkTypes.push_back(type); });
    }
    Monitor monitor;
    int completes = 0;
    std::vector<std::pair<int, std::string>> fails;
    std::vector<int> networkTypes;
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

// Reads one report request from the collector: up to its blank line.
std::string ReadRequest(tcptest::Peer& collector) {
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos) {
        const std::string byte = collector.Read(1);
        if (byte.empty()) break;
        request += byte;
    }
    return request;
}

class NetCheckerStartTest : public ::testing::Test {
protected:
    void SetUp() override {
        ZarikSheaf::ResetForTest();
        collector = tcptest::Peer::Listen();
    }
    void TearDown() override {
        if (nexus != nullptr) nexus->SelfDelete();
        ZarikSheaf::ResetForTest();
    }
    // NC2 with its options, then NC1 naming it, with the report collector.
    void StartPair(std::vector<std::string> nc1Options, std::vector<std::string> nc2Options) {
        nc2 = std::make_unique<NetCheckerProcess>(dir, "nc2", nc2Options);
        nc1Options.insert(nc1Options.end(), {"--other", nc2->Address(), "--logsheaf",
                                             "127.0.0.1:" + std::to_string(collector.port), "--logfile", "nat.html"});
        nc1 = std::make_unique<NetCheckerProcess>(dir, "nc1", nc1Options);
    }
    void Start() {
        nexus = new ZarikMain();
        nexus->SetEvents(&events);
        ASSERT_TRUE(nexus->InitEx(0, nc1->Address().c_str(), &network, 3)) << nexus->GetErrorMsg();
    }
    bool WaitComplete() {
        return events.monitor.WaitFor([&] { return events.completes + static_cast<int>(events.fails.size()) > 0; });
    }
    int WaitNetworkType() {
        if (!events.monitor.WaitFor([&] { return !events.networkTypes.empty(); })) return -1;
        std::lock_guard<std::mutex> lock(events.monitor.Mutex());
        return events.networkTypes.front();
    }

    pelmora::test::ScopedStateRoot root;
    pelmora::test::TempDir dir;
    tcptest::Peer collector;
    std::unique_ptr<NetCheckerProcess> nc1;
    std::unique_ptr<NetCheckerProcess> nc2;
    SignalingNetwork network;
    Events events;
    ZarikMain* nexus = nullptr;
};

TEST_F(NetCheckerStartTest, LoopbackEndpointIsPublicInboundAndNotBehindANat) {
    StartPair({}, {});
    Start();
    ASSERT_TRUE(WaitComplete());
    EXPECT_EQ(events.completes, 1);
    EXPECT_TRUE(events.fails.empty());
    EXPECT_STREQ(nexus->GetPublicIP(), "127.0.0.1");
    EXPECT_STREQ(nexus->GetPrivateIP(), "127.0.0.1");
    EXPECT_TRUE(nexus->GetTCPInboundable());
    char motd[16] = {};
    EXPECT_TRUE(nexus->GetUserdataFromNC("portal", "motd", motd, sizeof(motd)));
    EXPECT_STREQ(motd, "hello");
    // The message from the second NetChecker passed (10); with the public
    // address the endpoint's own, that is an open network: type 0.
    EXPECT_EQ(WaitNetworkType(), 0);
    collector.Accept();
    const std::string request = ReadRequest(collector);
    EXPECT_EQ(request.rfind("GET /nat.html?", 0), 0u) << request;
    EXPECT_NE(request.find("udpnat=60"), std::string::npos) << request;
    EXPECT_NE(request.find("TCPInbound=1"), std::string::npos) << request;
    EXPECT_NE(request.find("PrivateIP=127.0.0.1"), std::string::npos) << request;
    collector.Close();
}

// Each forced NAT result, as code (before the move for a public endpoint)
// and network type.
TEST_F(NetCheckerStartTest, ForcedAnswersGiveEachNatType) {
    struct Case {
        std::vector<std::string> nc1;
        std::vector<std::string> nc2;
        const char* code;
        int networkType;
    };
    const Case cases[] = {
        {{"--drop-udp"}, {}, "udpnat=50", 9},          // no answer at all: UDP blocked
        {{}, {"--alter-udp-port"}, "udpnat=70", 6},    // 40: the mapping depends on the destination
        {{}, {"--no-udp-message"}, "udpnat=90", 8},    // 20: only NC1's second port got through
        // A second NetChecker with the older reply is asked for the address first.
        {{}, {"--version", "2"}, "udpnat=60", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        collector = tcptest::Peer::Listen();
        events.networkTypes.clear();
        events.completes = 0;
        StartPair(c.nc1, c.nc2);
        Start();
        ASSERT_TRUE(WaitComplete());
        EXPECT_EQ(WaitNetworkType(), c.networkType);
        collector.Accept();
        const std::string request = ReadRequest(collector);
        EXPECT_NE(request.find(c.code), std::string::npos) << request;
        collector.Close();
        nexus->SelfDelete();
        nexus = nullptr;
    }
}

TEST_F(NetCheckerStartTest, NoConnectBackEndsTheJobNotInboundable) {
    StartPair({"--no-connect-back"}, {});
    Start();
    ASSERT_TRUE(WaitComplete());
    EXPECT_EQ(events.completes, 1);
    EXPECT_FALSE(nexus->GetTCPInboundable());
    EXPECT_STREQ(nexus->GetPublicIP(), "127.0.0.1");
}

TEST_F(NetCheckerStartTest, ConnectBackFromAnotherAddressIsNotBelieved) {
    // A connection to the listen port from an address that is not the
    // NetChecker's proves nothing about reachability.
    StartPair({"--connect-back-from", "127.0.0.2"}, {});
    Start();
    ASSERT_TRUE(WaitComplete());
    EXPECT_EQ(events.completes, 1);
    EXPECT_FALSE(nexus->GetTCPInboundable());
}

TEST_F(NetCheckerStartTest, ConnectBackWithTwoValuesIsNotTheMessage) {
    StartPair({"--connect-back-two-values"}, {});
    Start();
    ASSERT_TRUE(WaitComplete());
    EXPECT_EQ(events.completes, 1);
    EXPECT_FALSE(nexus->GetTCPInboundable());
}

TEST_F(NetCheckerStartTest, ServerWithoutTheNewerLoginGetsTheOlderOne) {
    StartPair({"--no-login2"}, {});
    Start();
    ASSERT_TRUE(WaitComplete());
    EXPECT_EQ(events.completes, 1);
    EXPECT_TRUE(events.fails.empty());
    EXPECT_STREQ(nexus->GetPublicIP(), "127.0.0.1");
    EXPECT_TRUE(nexus->GetTCPInboundable());
}

TEST_F(NetCheckerStartTest, OlderLoginUnderAnotherKeyFails) {
    // The key is a setting shared with the NetChecker; the endpoint uses
    // another one than this server here.
    StartPair({"--no-login2"}, {});
    setenv("ZARIK_NETCHECKER_DES_KEY", "otherkey", 1);
    Start();
    ASSERT_TRUE(WaitComplete());
    unsetenv("ZARIK_NETCHECKER_DES_KEY");
    ASSERT_EQ(events.fails.size(), 1u);
    EXPECT_EQ(events.fails[0].first, 8);
    EXPECT_EQ(events.fails[0].second, "NetChecker fail. nError=1");
}

TEST_F(NetCheckerStartTest, NoNetCheckerEndsWithOneFailure) {
    collector = tcptest::Peer::Listen();
    const uint16_t closedPort = collector.port;
    collector = tcptest::Peer();  // nobody listens there any more
    nexus = new ZarikMain();
    nexus->SetEvents(&events);
    nexus->SetNetCheckerMaxRetryNumber(1);
    const std::string address = "127.0.0.1:" + std::to_string(closedPort);
    ASSERT_TRUE(nexus->InitEx(0, address.c_str(), &network, 3));
    ASSERT_TRUE(WaitComplete());
    ASSERT_EQ(events.fails.size(), 1u);
    EXPECT_EQ(events.fails[0].first, 8);
    EXPECT_EQ(nexus->GetNetCheckerRetriedNumber(), 1);
}

TEST_F(NetCheckerStartTest, NoCrestpeerAddressEndsTheStartUp) {
    StartPair({"--crestpeer", ""}, {});
    Start();
    ASSERT_TRUE(WaitComplete());
    ASSERT_EQ(events.fails.size(), 1u);
    EXPECT_EQ(events.fails[0].first, 64);
    EXPECT_EQ(events.fails[0].second, "Cannot get Crestpeer Address from NetChecker");
    EXPECT_EQ(events.completes, 0);
}

TEST_F(NetCheckerStartTest, UPnPWaitIsBounded) {
    nexus = new ZarikMain();
    // A mapping that starts but whose answer never comes.
    int starts = 0;
    nexus->SetUPnPStarterForTest(
        [&starts](ZarikMain*, uint16_t, const char*) {
            ++starts;
            return true;
        },
        50);
    EXPECT_EQ(nexus->NetChecker_OnRequestUPnP(true), 0);
    EXPECT_EQ(starts, 1);
    // Not advised: no mapping; made explicit off: none whatever the advice.
    EXPECT_EQ(nexus->NetChecker_OnRequestUPnP(false), 0);
    nexus->SetUPnP(false);
    EXPECT_EQ(nexus->NetChecker_OnRequestUPnP(true), 0);
    EXPECT_EQ(starts, 1);
    // An answer that does come is taken.
    nexus->SetUPnP(true);
    nexus->SetUPnPStarterForTest(
        [](ZarikMain* main, uint16_t, const char*) {
            std::thread([main] { main->VuqUPnP_OnResult(40001); }).detach();
            return true;
        },
        10000);
    EXPECT_EQ(nexus->NetChecker_OnRequestUPnP(false), 40001);
}

}  // namespace

namespace {

class AddressOwner : public _IZarikNetCheckerAddressSessionEvents {
public:
    void NetCheckerAddressSession_OnJobDone(int error) override {
        monitor.Update([&] { results.push_back(error); });
    }
    void NetCheckerAddressSession_OnClose() override {
        monitor.Update([&] { closed = true; });
    }
    Monitor monitor;
    std::vector<int> results;
    bool closed = false;
};

TEST(NetCheckerAddressSessionTest, LearnsThePublicAddressOfItsConnection) {
    pelmora::test::ScopedStateRoot root;
    pelmora::test::TempDir dir;
    tcptest::Pool pool;
    OrbalConnector* connector = new OrbalConnector();
    ASSERT_TRUE(connector->Start(pool.handle));
    // The newer reply carries the address; the older one needs the check.
    for (const char* version : {"5", "2"}) {
        SCOPED_TRACE(version);
        NetCheckerProcess server(dir, std::string("nc") + version, {"--version", version});
        AddressOwner owner;
        auto* session = new NetCheckerGetAddressSession(&owner);
        ASSERT_TRUE(session->Start("127.0.0.1", server.port, connector));
        ASSERT_TRUE(owner.monitor.WaitFor([&] { return !owner.results.empty(); }));
        EXPECT_EQ(owner.results[0], 0);
        EXPECT_STREQ(session->GetPublicIP(), "127.0.0.1");
        EXPECT_EQ(session->GetPublicPort(), session->GetPrivatePort());
        session->Close();
        ASSERT_TRUE(owner.monitor.WaitFor([&] { return owner.closed; }));
        EXPECT_NE(session->GetLog().find("PublicAddressChecked\n"), std::string::npos) << session->GetLog();
        session->Release();
    }
    connector->Stop();
    connector->Release();
}

}  // namespace

namespace {

// A connection the dispatcher hands over; its close is reported later on
// another thread, as a real connection's is.
class HandedSession : public zariktest::FakeQuorSession {
public:
    explicit HandedSession(std::vector<std::thread>* threads, std::mutex* threadsLock)
        : m_threads(threads), m_threadsLock(threadsLock) {}
    void Close() override {
        if (++closes != 1) return;
        _IVuqQuorSessionEvents* sink = events;
        if (sink == nullptr) return;
        std::lock_guard<std::mutex> hold(*m_threadsLock);
        m_threads->emplace_back([this, sink] { sink->VuqQuorSession_OnClose(this, 0); });
    }

private:
    std::vector<std::thread>* m_threads;
    std::mutex* m_threadsLock;
};

class FirstPacket : public _IQuorPacket {
public:
    explicit FirstPacket(uint16_t command) : m_command(command) {}
    uint16_t GetCMMD() override { return m_command; }
    const uint8_t* GetBody() override { return nullptr; }
    uint32_t GetBodyDataLen() override { return 0; }
    uint32_t GetTrID() override { return 0; }
    const char* GetField6Text() override { return ""; }
    const char* GetField7Text() override { return ""; }
    bool IsReply() override { return false; }
    const uint8_t* GetRawData() override { return nullptr; }
    uint32_t GetRawDataLen() override { return 0; }

private:
    uint16_t m_command;
};

// A dispatcher that, as the endpoint's listener does, hands a connection and
// its first packet to the receiver with its own lock held. Whenever a
// receiver unregisters, a connection for it arrives on another thread at that
// very moment, as one may on the pool at any time. A receiver that held a
// lock of its own while it unregisters would wait for the dispatcher's lock
// while the hand-over waits for the receiver's: here the unregistering
// thread waits for the hand-over only so long, then goes on without the
// dispatcher's lock, so that such a wait is counted instead of never ending.
class HandingOverDispatcher : public _IZarikAcceptedSessionDispatcher {
public:
    ~HandingOverDispatcher() override {
        for (;;) {
            std::vector<std::thread> threads;
            {
                std::lock_guard<std::mutex> hold(m_threadsLock);
                threads.swap(m_threads);
            }
            if (threads.empty()) break;
            for (std::thread& thread : threads) thread.join();
        }
    }
    bool RegisterReceiver(uint16_t command, _IZarikAcceptedSessionReceiver* receiver) override {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        return m_receivers.emplace(command, receiver).second;
    }
    bool UnregisterReceiver(uint16_t command, _IZarikAcceptedSessionReceiver* receiver) override {
        auto handed = std::make_shared<tcptest::Monitor>();
        auto done = std::make_shared<bool>(false);
        {
            std::lock_guard<std::mutex> hold(m_threadsLock);
            m_sessions.push_back(std::make_unique<HandedSession>(&m_threads, &m_threadsLock));
            IVuqQuorSession* session = m_sessions.back().get();
            m_threads.emplace_back([this, command, session, handed, done] {
                {
                    std::lock_guard<std::recursive_mutex> hold(m_lock);
                    auto found = m_receivers.find(command);
                    FirstPacket packet(command);
                    if (found != m_receivers.end()) found->second->OnAcceptedSession(session, &packet);
                }
                handed->Update([&] { *done = true; });
            });
        }
        if (!handed->WaitFor([&] { return *done; })) {
            ++blocked;
            return false;
        }
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        auto found = m_receivers.find(command);
        if (found == m_receivers.end() || found->second != receiver) return false;
        m_receivers.erase(found);
        ++unregistered;
        return true;
    }

    std::atomic<int> blocked{0};
    std::atomic<int> unregistered{0};

private:
    std::recursive_mutex m_lock;
    std::map<uint16_t, _IZarikAcceptedSessionReceiver*> m_receivers;
    std::mutex m_threadsLock;
    std::vector<std::thread> m_threads;
    std::vector<std::unique_ptr<HandedSession>> m_sessions;
};

class NetCheckerOwner : public _INetCheckerSessionEvents {
public:
    NetCheckerOwner(OrbalCore::ThreadPool::_THandle* pool, bool natTest) : m_pool(pool), m_natTest(natTest) {}
    void NetChecker_OnJobDone(NetCheckerSession* session, int error) override {
        monitor.Update([&] { jobs.push_back(error); });
        if (error == 0 && m_natTest) session->StartNatTypeCheck(m_pool);
    }
    void NetChecker_OnNatTypeResult(int, int, bool, const char*) override {}
    void NetChecker_OnClose(NetCheckerSession*) override {
        monitor.Update([&] { ++closes; });
    }
    uint16_t NetChecker_OnRequestUPnP(bool) override { return 0; }

    Monitor monitor;
    std::vector<int> jobs;
    int closes = 0;

private:
    OrbalCore::ThreadPool::_THandle* m_pool;
    bool m_natTest;
};

// The NetChecker session leaves the dispatcher on each of its ways to the
// end, on whatever thread that comes: the owner's stop, a connect that fails
// for good, a NetChecker that closes the connection, the end of the NAT test
// (on a connect thread). A connect-back handed over by the dispatcher at
// that moment is taken or closed, and the session ends once.
TEST(NetCheckerSessionTest, LeavesTheDispatcherWithoutHoldingItsOwnLockOnEveryWayToItsEnd) {
    pelmora::test::ScopedStateRoot root;
    pelmora::test::TempDir dir;
    tcptest::Pool pool;
    OrbalConnector* connector = new OrbalConnector();
    ASSERT_TRUE(connector->Start(pool.handle));
    VuqTimer* timer = new VuqTimer();

    enum class Way { kOwnerStops, kRefused, kClosedByTheNetChecker, kNatTestEnds };
    const struct {
        const char* name;
        Way way;
    } cases[] = {
        {"the owner stops it", Way::kOwnerStops},
        {"the NetChecker refuses the connection", Way::kRefused},
        {"the NetChecker closes both logins", Way::kClosedByTheNetChecker},
        {"the NAT test ends", Way::kNatTestEnds},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<NetCheckerProcess> nc1, nc2;
        tcptest::Peer silent;
        wiretest::BoundSocket refusing;
        std::string address;
        switch (c.way) {
        case Way::kOwnerStops:
        case Way::kClosedByTheNetChecker:
            silent = tcptest::Peer::Listen();
            address = "127.0.0.1:" + std::to_string(silent.port);
            break;
        case Way::kRefused: address = "127.0.0.1:" + std::to_string(refusing.port); break;
        case Way::kNatTestEnds:
            nc2 = std::make_unique<NetCheckerProcess>(dir, "nc2", std::vector<std::string>{});
            nc1 = std::make_unique<NetCheckerProcess>(
                dir, "nc1", std::vector<std::string>{"--other", nc2->Address(), "--no-connect-back"});
            address = nc1->Address();
            break;
        }
        HandingOverDispatcher dispatcher;
        NetCheckerOwner owner(pool.handle, c.way == Way::kNatTestEnds);
        auto* session = new NetCheckerSession(&owner);
        ASSERT_TRUE(session->Start(&dispatcher, 1, connector, timer, address.c_str(), 0));
        if (c.way == Way::kOwnerStops) {
            silent.Accept();
            // The login is on its way: the session is connected.
            EXPECT_FALSE(silent.Read(1).empty());
            session->Stop();
        } else if (c.way == Way::kClosedByTheNetChecker) {
            // The newer login, then the older one on a new connection.
            for (int login = 0; login < 2; ++login) {
                silent.Accept();
                EXPECT_FALSE(silent.Read(1).empty());
                silent.Close();
            }
        }
        // A hand-over the session kept waiting holds its end up to the
        // dispatcher's patience: the owner waits for that and then some.
        const auto closed = [&] { return owner.closes > 0; };
        EXPECT_TRUE(owner.monitor.WaitFor(closed) || owner.monitor.WaitFor(closed));
        {
            std::lock_guard<std::mutex> hold(owner.monitor.Mutex());
            EXPECT_EQ(owner.closes, 1);
            if (c.way == Way::kRefused) {
                ASSERT_EQ(owner.jobs.size(), 1u);
                EXPECT_NE(owner.jobs[0], 0);
            } else if (c.way == Way::kNatTestEnds) {
                EXPECT_EQ(owner.jobs, std::vector<int>{0});
            }
        }
        EXPECT_EQ(dispatcher.blocked.load(), 0);
        EXPECT_EQ(dispatcher.unregistered.load(), 1);
        session->Release();
    }
    connector->Stop();
    connector->Release();
    timer->Release();
}

}  // namespace
