// Hole punching of the direct connect item over real connections on
// 127.0.0.1: a netchecker process tells the item its connection's port, and
// the item's punched connection must leave from that same local port. The
// peer's side of the simultaneous open is played by a listener that accepts.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TcpTestSupport.h"
#include "ZarikFakes.h"
#include "ZarikProcessSupport.h"
#include "plat/paths.h"
#include "plat/process.h"
#include "testsupport.h"
#include "zarikconnectorcore/TcpDirectItems.h"
#include "zarikconnectorcore/ZarikConnectorMain.h"

namespace {

using namespace ZarikSignaling;
using tcptest::Monitor;

class NetCheckerProcess {
public:
    explicit NetCheckerProcess(const pelmora::test::TempDir& dir) {
        m_output = (dir.path() / "nc.out").string();
        std::vector<std::string> args = {(plat::ProgramDir() / "netchecker").string(), "--port", "0", "--udp1", "0",
                                         "--udp2", "0"};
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
                std::sscanf(line.c_str(), "port=%hu", &port);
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
    uint16_t port = 0;

private:
    std::string m_output;
    std::unique_ptr<plat::Process> m_process;
};

// A channel whose sends may come from pool workers.
class Channel : public IZarikSignalingChannel {
public:
    int GetVersion() override { return 1; }
    void SetEvents(_IZarikSignalingChannelEvents* e) override { events = e; }
    bool Send(const void* data, uint32_t length) override {
        monitor.Update([&] { sent.emplace_back(static_cast<const char*>(data), length); });
        return true;
    }
    void Close() override {
        monitor.Update([&] { ++closes; });
    }
    const char* GetPeerId() override { return "peer"; }
    Monitor monitor;
    _IZarikSignalingChannelEvents* events = nullptr;
    std::vector<std::string> sent;
    int closes = 0;
};

class Network : public _IZarikSignalingNetwork {
public:
    int GetVersion() override { return 1; }
    bool RegisterListener(_IZarikSignalingNetworkEvents*) override { return true; }
    bool UnregisterListener(_IZarikSignalingNetworkEvents*) override { return true; }
    IZarikSignalingChannel* CreateChannel(const char*) override { return &channel; }
    const char* GetMyServiceId() override { return "me"; }
    const char* GetMyContactAddress() override { return "127.0.0.1:1 TAMVEX me"; }
    int GetLastErrorCode() override { return 0; }
    const char* GetErrorMsg() override { return ""; }
    Channel channel;
};

// Timers that fire only when the test says; kills are reported at once
// from the test thread.
class Timer : public IVuqTimer {
public:
    int GetVersion() override { return 1; }
    VUQ_TIMER_HANDLE SetTimer(uint32_t ms, _IVuqTimerHandler* handler) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto handle = reinterpret_cast<VUQ_TIMER_HANDLE>(static_cast<uintptr_t>(++m_next * 16));
        m_entries.push_back(Entry{handle, ms, handler, true});
        return handle;
    }
    void KillTimer(VUQ_TIMER_HANDLE handle) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (Entry& e : m_entries) {
            if (e.handle == handle && e.alive) {
                e.alive = false;
                m_killed.push_back(e);
            }
        }
    }
    bool ResetTimer(VUQ_TIMER_HANDLE handle, uint32_t ms) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (Entry& e : m_entries) {
            if (e.handle == handle && e.alive) {
                e.interval = ms;
                return true;
            }
        }
        return false;
    }
    void Release() override {}
    bool Fire(uint32_t ms) {
        Entry found{};
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (Entry& e : m_entries) {
                if (e.alive && e.interval == ms) found = e;
            }
        }
        if (found.handler == nullptr) return false;
        found.handler->VuqTimer_OnTimeout(found.handle);
        return true;
    }
    void DrainKills() {
        std::vector<Entry> now;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            now.swap(m_killed);
        }
        for (Entry& e : now) e.handler->VuqTimer_OnKilled(e.handle);
    }

private:
    struct Entry {
        VUQ_TIMER_HANDLE handle;
        uint32_t interval;
        _IVuqTimerHandler* handler;
        bool alive;
    };
    std::mutex m_mutex;
    std::vector<Entry> m_entries;
    std::vector<Entry> m_killed;
    uintptr_t m_next = 0;
};

class TransportSink : public _IOrbalSessionEvents {
public:
    int OrbalSession_OnRecv(IOrbalSession*) override { return 0; }
    void OrbalSession_OnClose(IOrbalSession*, int) override {
        monitor.Update([&] { closed = true; });
    }
    void OrbalSession_OnSent(IOrbalSession*) override {}
    Monitor monitor;
    bool closed = false;
};

class Handler : public _IZarikTcpConnectResultHandler {
public:
    void OnDirectConnectResult(IZarikConnector*, void*, int error, IOrbalSession* s, const char*,
                               const char* text) override {
        // The transport's events are taken over at once, as a session does.
        if (s != nullptr) s->SetEvents(&sink);
        monitor.Update([&] {
            code = error;
            session = s;
            result = text;
            done = true;
        });
    }
    void OnRecvREQC_RES(IZarikConnector*, void*, bool, uint32_t) override {}
    void OnRelayConnectResult(IZarikConnector*, void*, int, IOrbalSession*, const char*, const char*) override {}
    TransportSink sink;
    Monitor monitor;
    bool done = false;
    int code = -1;
    IOrbalSession* session = nullptr;
    std::string result;
};


TEST(HolepunchLoopbackTest, PunchedConnectionLeavesFromTheNetCheckerPortAndAuthenticates) {
    pelmora::test::ScopedStateRoot root;
    pelmora::test::TempDir dir;
    NetCheckerProcess netChecker(dir);
    ASSERT_NE(netChecker.port, 0);
    tcptest::Pool pool;
    auto* orbal = new OrbalConnector();
    ASSERT_TRUE(orbal->Start(pool.handle));

    // The peer's punched port: a listener standing in for its simultaneous open.
    const int listener = plat::SocketOpen(plat::SockType::kStream);
    ASSERT_EQ(plat::SocketBind(listener, tcptest::Loopback(0)), 0);
    ASSERT_EQ(plat::SocketListen(listener), 0);
    plat::SockAddrIn bound;
    plat::SocketLocalName(listener, &bound);
    const uint16_t peerPort = plat::NetToHost16(bound.port);

    Network network;
    Timer timer;
    Handler handler;
    {
        ZarikConnectorMain connector;
        ZarikConnectorMain::Settings settings;
        settings.network = &network;
        settings.timer = &timer;
        settings.connector = orbal;
        settings.privateIp = "127.0.0.1";
        settings.publicIp = "127.0.0.1";
        settings.listenPort = 1;
        connector.Init(settings);
        connector.SetMyListenAddress("127.0.0.1", netChecker.port, 0);
        TcpDirectConnectItem* item = connector.CreateTcpDirectConnectItem(0, 0, "peer", &handler, 0);
        ASSERT_NE(item, nullptr);
        const std::string ticket = item->GetTicket();
        FrameWriter res;
        res.Text8("127.0.0.2");
        res.Text8("127.0.0.1");
        res.U16(1);
        res.U32(3);
        res.U8(0);
        res.U32(1);
        res.U8(0);
        const std::string answer = res.Frame(ZARIK_REQC_TCP_DIRECT_RES);
        network.channel.events->ZarikSignalingChannel_OnReceive(
            &network.channel, reinterpret_cast<const uint8_t*>(answer.data()), static_cast<uint32_t>(answer.size()));
        // No pong: hole punching through the netchecker.
        ASSERT_TRUE(timer.Fire(200));
        std::string request;
        ASSERT_TRUE(network.channel.monitor.WaitFor([&] { return network.channel.sent.size() >= 2; }));
        {
            std::lock_guard<std::mutex> lock(network.channel.monitor.Mutex());
            request = network.channel.sent[1];
        }
        ASSERT_EQ(request.size(), 10u);
        EXPECT_EQ(request.substr(0, 8), std::string("\x01\x05\x00\x06\x00\x00\x00\x01", 8));
        // On loopback the netchecker sees the connection's own port.
        const uint16_t myPublicPort = static_cast<uint16_t>((static_cast<uint8_t>(request[8]) << 8) |
                                                            static_cast<uint8_t>(request[9]));
        FrameWriter punch;
        punch.U32(1);
        punch.U16(peerPort);
        const std::string punchRes = punch.Frame(ZARIK_REQC_TCP_HOLEPUNCHING_RES);
        network.channel.events->ZarikSignalingChannel_OnReceive(
            &network.channel, reinterpret_cast<const uint8_t*>(punchRes.data()),
            static_cast<uint32_t>(punchRes.size()));

        plat::SockAddrIn from;
        const int accepted = plat::SocketAccept(listener, &from);
        ASSERT_NE(accepted, -1);
        // From the port the netchecker connection holds (address reuse).
        EXPECT_EQ(plat::NetToHost16(from.port), myPublicPort);
        zariktest::RawQuorPeer peer{zariktest::RawSocket(accepted)};
        auto auth = peer.Read();
        ASSERT_TRUE(auth.has_value());
        EXPECT_EQ(auth->command, ZARIK_AUTH_TCP_DIRECT_SESSION);
        FrameWriter expected;
        expected.U8(1);
        expected.Text16(ticket);
        EXPECT_EQ(auth->body, expected.Body());
        ASSERT_TRUE(peer.Send(ZARIK_AUTH_TCP_DIRECT_SESSION_RES, 0, "", "", std::string("\0\0", 2)));
        ASSERT_TRUE(handler.monitor.WaitFor([&] { return handler.done; }));
        EXPECT_EQ(handler.code, 0);
        EXPECT_EQ(handler.result, "connect out success");
        ASSERT_NE(handler.session, nullptr);
        // The transport is the caller's: closing it ends the connection.
        handler.session->Close();
        EXPECT_TRUE(peer.WaitClosed());
        // Its reference goes with the close event.
        EXPECT_TRUE(handler.sink.monitor.WaitFor([&] { return handler.sink.closed; }));
        // The channel's close; the timers' kills; the netchecker connection
        // closes by itself.
        network.channel.events->ZarikSignalingChannel_OnClosed(&network.channel, 11, "closed");
        timer.DrainKills();
        for (int i = 0; i < 1000 && connector.GetItemsAlive() > 0; ++i) OrbalCore::Threading::Sleep(10);
        EXPECT_EQ(connector.GetItemsAlive(), 0);
        connector.Uninit();
    }
    plat::SocketClose(listener);
    orbal->Stop();
    orbal->Release();
}

}  // namespace
