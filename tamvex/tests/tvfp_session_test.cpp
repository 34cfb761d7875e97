#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OrbalCore/ThreadPool.h"
#include "OrbalWire/OrbalWire.h"
#include "plat/socket.h"
#include "tamvexcore/TvfpSession.h"
#include "vuqorbaladapter/OrbalConnector.h"

namespace {

constexpr auto kPatience = std::chrono::seconds(30);  // safety net only
constexpr int kPatienceMs = 30000;

plat::SockAddrIn Loopback(uint16_t port) {
    plat::SockAddrIn a;
    a.family = plat::kAfInet;
    a.port = plat::HostToNet16(port);
    a.address = plat::HostToNet32(0x7F000001);
    return a;
}

// A tracker stand-in on 127.0.0.1: accepts one connection and moves bytes
// with blocking calls bounded by a poll.
class TrackerPeer {
public:
    TrackerPeer() : m_listener(plat::SocketOpen(plat::SockType::kStream)) {
        EXPECT_EQ(plat::SocketBind(m_listener, Loopback(0)), 0);
        EXPECT_EQ(plat::SocketListen(m_listener), 0);
        plat::SockAddrIn bound;
        plat::SocketLocalName(m_listener, &bound);
        port = plat::NetToHost16(bound.port);
    }
    ~TrackerPeer() {
        Close();
        plat::SocketClose(m_listener);
    }
    bool Accept() {
        if (!WaitReadable(m_listener)) return false;
        m_socket = plat::SocketAccept(m_listener, nullptr);
        return m_socket != -1;
    }
    void Write(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const int n = plat::SocketSend(m_socket, bytes.data() + done, static_cast<uint32_t>(bytes.size() - done));
            if (n <= 0) return;  // the session may have closed on us
            done += static_cast<size_t>(n);
        }
    }
    // Exactly n bytes, fewer when the peer closes or nothing comes.
    std::string Read(size_t n) {
        std::string out;
        char chunk[4096];
        while (out.size() < n && WaitReadable(m_socket)) {
            const uint32_t want = static_cast<uint32_t>(std::min(sizeof chunk, n - out.size()));
            const int got = plat::SocketRecv(m_socket, chunk, want);
            if (got <= 0) break;
            out.append(chunk, static_cast<size_t>(got));
        }
        return out;
    }
    // True once the session has closed the connection; what it sent before
    // is read and dropped.
    bool WaitClosedByPeer() {
        char chunk[4096];
        while (WaitReadable(m_socket)) {
            if (plat::SocketRecv(m_socket, chunk, sizeof chunk) <= 0) return true;
        }
        return false;
    }
    void Close() {
        if (m_socket != -1) plat::SocketClose(m_socket);
        m_socket = -1;
    }
    uint16_t port = 0;

private:
    static bool WaitReadable(int descriptor) {
        plat::PollItem item;
        item.descriptor = descriptor;
        item.want = plat::kPollIn;
        return plat::SocketPoll(&item, 1, kPatienceMs) == 1;
    }
    int m_listener;
    int m_socket = -1;
};

struct Received {
    int32_t command;
    size_t values;
};

// Records the session's events for the test thread to wait on.
class Events : public _ITvfpSessionEvents {
public:
    void TvfpSession_OnConnect(TvfpSession* session, int error) override {
        if (onConnect) onConnect(session, error);
        Update([&] { connects.push_back(error); });
    }
    bool TvfpSession_OnRecvPacket(TvfpSession*, TvfpPacket* packet) override {
        Update([&] { packets.push_back({packet->GetCommandCode(), packet->GetValueCount()}); });
        return answer;
    }
    void TvfpSession_OnClose(TvfpSession*, int) override {
        Update([&] { ++closes; });
    }

    bool WaitFor(const std::function<bool()>& done) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kPatience, done);
    }
    bool WaitConnects(size_t n) {
        return WaitFor([&] { return connects.size() >= n; });
    }
    bool WaitPackets(size_t n) {
        return WaitFor([&] { return packets.size() >= n; });
    }
    bool WaitClosed() {
        return WaitFor([&] { return closes > 0; });
    }
    std::vector<Received> Packets() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return packets;
    }

    std::function<void(TvfpSession*, int)> onConnect;
    bool answer = true;
    std::vector<int> connects;
    std::vector<Received> packets;
    int closes = 0;

private:
    template <class F>
    void Update(F change) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            change();
        }
        m_changed.notify_all();
    }
    std::mutex m_mutex;
    std::condition_variable m_changed;
};

// The engine's network: a pool and a started Orbal connector.
struct Network {
    Network() : pool(OrbalCore::ThreadPool::CreateHandle(4)), connector(new OrbalConnector) {
        EXPECT_TRUE(connector->Start(pool));
    }
    ~Network() {
        connector->Release();
        OrbalCore::ThreadPool::DestroyHandle(pool);
    }
    OrbalCore::ThreadPool::_THandle* pool;
    OrbalConnector* connector;
};

// A connector that reports what the test tells it to, from a thread of its
// own, as a real one does.
class ScriptedConnector : public IOrbalConnector {
public:
    ~ScriptedConnector() {
        for (std::thread& t : m_threads) t.join();
    }
    void Release() override {}
    bool Start(OrbalCore::ThreadPool::_THandle*, int) override { return true; }
    void Stop() override {}
    OrbalConnectItem* Connect(const char*, uint16_t, _IOrbalConnectResultHandler* handler, int, uint16_t, bool,
                              int) override {
        m_handler = handler;
        ++connects;
        return Item();
    }
    bool Cancel(OrbalConnectItem* item) override {
        ++cancels;
        Report(item, 2);
        return true;
    }
    OrbalCore::ThreadPool::_THandle* GetThreadPool() override { return nullptr; }
    int GetLastErrorCode() override { return 0; }

    void Report(OrbalConnectItem* item, int code) {
        m_threads.emplace_back([this, item, code] { m_handler->OrbalConnector_OnConnectResult(this, item, nullptr, code); });
    }
    OrbalConnectItem* Item() { return reinterpret_cast<OrbalConnectItem*>(&m_token); }
    int connects = 0;
    int cancels = 0;

private:
    int m_token = 0;
    _IOrbalConnectResultHandler* m_handler = nullptr;
    std::vector<std::thread> m_threads;
};

TvfpPacket* NewReply(int32_t command, int values) {
    auto* packet = new TvfpPacket;
    packet->SetCommandCode(command);
    packet->GetMessage().SetKind(wisp::HessianMessage::KIND_REPLY);
    for (int i = 0; i < values; ++i) packet->GetValues().Append(wisp::Variant(static_cast<int32_t>(i)));
    return packet;
}

std::string BytesOf(const TvfpPacket& packet) {
    std::string out(8192, '\0');
    const int n = packet.Build(out.data(), static_cast<int>(out.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

std::string ReplyBytes(int32_t command, int values) {
    std::unique_ptr<TvfpPacket> packet(NewReply(command, values));
    return BytesOf(*packet);
}

// Waits until the owner's reference is the only one left: the session
// drops the connection's or the connect's reference right after the event
// that the test waited for has returned.
bool OwnerOnly(TvfpSession* session) {
    for (int i = 0; i < 3000; ++i) {
        const long count = session->AddRef();
        session->Release();
        if (count == 2) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A session connected to the peer, its owner's reference held by the test.
struct Connected {
    Connected(Network& net, TrackerPeer& peer, Events& events) : session(new TvfpSession) {
        session->SetConnector(net.connector);
        session->SetEvents(&events);
        ok = session->Connect("127.0.0.1", peer.port) && events.WaitConnects(1) && events.connects[0] == 0 &&
             peer.Accept();
    }
    // Closes (when still open) and waits for the close event before the
    // network goes.
    void Finish(Events& events) {
        session->Close();
        EXPECT_TRUE(events.WaitClosed());
        EXPECT_TRUE(OwnerOnly(session));
        EXPECT_EQ(session->Release(), 0);
    }
    TvfpSession* session;
    bool ok = false;
};

}  // namespace

TEST(TvfpSession, SendsPacketsAndDeliversThemInOrder) {
    TrackerPeer peer;
    Events events;
    Network net;
    Connected c(net, peer, events);
    ASSERT_TRUE(c.ok);
    EXPECT_STREQ(c.session->GetHostText(), "127.0.0.1");

    TvfpPacket call;
    call.SetCommandCode(1003);
    call.GetMessage().SetKind(wisp::HessianMessage::KIND_CALL);
    call.GetMessage().SetMethod("CL2TRReportPeerStatus");
    call.GetValues().Append(wisp::Variant(static_cast<int32_t>(7)));
    const std::string sent = BytesOf(call);
    EXPECT_TRUE(c.session->Send(call));
    EXPECT_EQ(peer.Read(sent.size()), sent);

    // Two packets and half a third in one write; the rest later.
    const std::string third = ReplyBytes(1002, 3);
    peer.Write(ReplyBytes(1000, 1) + ReplyBytes(1001, 2) + third.substr(0, third.size() / 2));
    ASSERT_TRUE(events.WaitPackets(2));
    peer.Write(third.substr(third.size() / 2));
    ASSERT_TRUE(events.WaitPackets(3));
    const std::vector<Received> got = events.Packets();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].command, 1000);
    EXPECT_EQ(got[0].values, 1u);
    EXPECT_EQ(got[1].command, 1001);
    EXPECT_EQ(got[2].command, 1002);
    EXPECT_EQ(got[2].values, 3u);

    c.Finish(events);
    EXPECT_TRUE(peer.WaitClosedByPeer());
}

TEST(TvfpSession, MalformedPacketClosesTheConnection) {
    TrackerPeer peer;
    Events events;
    Network net;
    Connected c(net, peer, events);
    ASSERT_TRUE(c.ok);
    // A good packet, then bytes that no further byte can make a packet.
    peer.Write(ReplyBytes(1000, 1) + "TVFQ and more");
    ASSERT_TRUE(events.WaitClosed());
    EXPECT_EQ(events.Packets().size(), 1u);
    EXPECT_TRUE(peer.WaitClosedByPeer());
    c.Finish(events);
}

TEST(TvfpSession, CompleteBodyThatDoesNotReadClosesTheConnection) {
    TrackerPeer peer;
    Events events;
    Network net;
    Connected c(net, peer, events);
    ASSERT_TRUE(c.ok);
    const std::string badBody("TVFP\x01\x00\x20\x00\x00\x00\x00\x04q\x01\x00z", 16);
    peer.Write(badBody + ReplyBytes(1000, 1));
    ASSERT_TRUE(events.WaitClosed());
    EXPECT_TRUE(events.Packets().empty());
    c.Finish(events);
}

TEST(TvfpSession, EndlessPacketClosesBeyondTheBound) {
    TrackerPeer peer;
    Events events;
    Network net;
    Connected c(net, peer, events);
    ASSERT_TRUE(c.ok);
    // A body length far beyond any tracker answer, and bytes to match.
    peer.Write(std::string("TVFP\x01\x00\x20\x00\x7F\xFF\xFF\xFF", 12));
    const std::string chunk(64 * 1024, 'N');
    for (uint32_t sent = 0; sent <= TvfpSession::kMaxPendingBytes; sent += static_cast<uint32_t>(chunk.size())) {
        peer.Write(chunk);
    }
    ASSERT_TRUE(events.WaitClosed());
    EXPECT_TRUE(events.Packets().empty());
    c.Finish(events);
}

TEST(TvfpSession, FalseAnswerClosesAndStopsDelivery) {
    TrackerPeer peer;
    Events events;
    events.answer = false;
    Network net;
    Connected c(net, peer, events);
    ASSERT_TRUE(c.ok);
    peer.Write(ReplyBytes(1000, 0) + ReplyBytes(1001, 0));
    ASSERT_TRUE(events.WaitClosed());
    EXPECT_EQ(events.Packets().size(), 1u);
    c.Finish(events);
}

TEST(TvfpSession, SendReportsWhatHappened) {
    TrackerPeer peer;
    Events events;
    Network net;
    auto* idle = new TvfpSession;
    TvfpPacket small;
    small.SetCommandCode(1000);
    EXPECT_FALSE(idle->Send(small));  // no connection
    EXPECT_EQ(idle->Release(), 0);

    Connected c(net, peer, events);
    ASSERT_TRUE(c.ok);
    TvfpPacket big;
    big.GetValues().Append(wisp::Variant(std::string(4100, 'x').c_str()));
    EXPECT_FALSE(c.session->Send(big));  // over the send buffer: nothing goes
    EXPECT_TRUE(c.session->Send(small));
    const std::string smallBytes = BytesOf(small);
    EXPECT_EQ(peer.Read(smallBytes.size()), smallBytes);

    // Once the connection is gone the send fails, and says so.
    peer.Close();
    ASSERT_TRUE(events.WaitClosed());
    EXPECT_FALSE(c.session->Send(small));
    EXPECT_TRUE(OwnerOnly(c.session));
    EXPECT_EQ(c.session->Release(), 0);
}

TEST(TvfpSession, ConnectFailuresReachTheOwner) {
    Events events;
    Network net;

    auto* unset = new TvfpSession;
    EXPECT_FALSE(unset->Connect("127.0.0.1", 1));  // no connector
    EXPECT_EQ(unset->Release(), 0);

    // A connector that refuses: its error code is this thread's last error.
    auto* stopped = new OrbalConnector;
    auto* refused = new TvfpSession;
    refused->SetConnector(stopped);
    EXPECT_FALSE(refused->Connect("127.0.0.1", 1));
    EXPECT_EQ(TvfpSession::GetLastError(), -2);
    EXPECT_EQ(refused->Release(), 0);
    stopped->Release();

    // Nobody listens: the connector's code arrives and the connect's
    // reference goes, so the owner's is the last.
    int deadPort = 0;
    {
        TrackerPeer closed;
        deadPort = closed.port;
    }
    auto* session = new TvfpSession;
    session->SetConnector(net.connector);
    session->SetEvents(&events);
    ASSERT_TRUE(session->Connect("127.0.0.1", static_cast<uint16_t>(deadPort)));
    ASSERT_TRUE(events.WaitConnects(1));
    EXPECT_EQ(static_cast<uint32_t>(events.connects[0]), OrbalWire::ErrorCode::kConnectFailed);
    EXPECT_TRUE(OwnerOnly(session));
    EXPECT_EQ(session->Release(), 0);
    EXPECT_EQ(events.closes, 0);
}

TEST(TvfpSession, ConnectWithoutErrorCodeReportsMinusOne) {
    Events events;
    ScriptedConnector connector;
    auto* session = new TvfpSession;
    session->SetConnector(&connector);
    session->SetEvents(&events);
    ASSERT_TRUE(session->Connect("tracker", 6000));
    EXPECT_FALSE(session->Connect("tracker", 6000));  // one connect at a time
    EXPECT_EQ(connector.connects, 1);
    connector.Report(connector.Item(), 0);
    ASSERT_TRUE(events.WaitConnects(1));
    EXPECT_EQ(events.connects[0], -1);
    EXPECT_STREQ(session->GetHostText(), "tracker");
    EXPECT_TRUE(OwnerOnly(session));
    EXPECT_EQ(session->Release(), 0);
}

TEST(TvfpSession, CloseWhileConnectingCancels) {
    Events events;
    ScriptedConnector connector;
    auto* session = new TvfpSession;
    session->SetConnector(&connector);
    session->SetEvents(&events);
    ASSERT_TRUE(session->Connect(std::string(300, 'h').c_str(), 6000));
    EXPECT_EQ(std::string(session->GetHostText()), std::string(255, 'h'));
    session->Close();
    EXPECT_EQ(connector.cancels, 1);
    ASSERT_TRUE(events.WaitConnects(1));
    EXPECT_EQ(events.connects[0], 2);
    EXPECT_TRUE(OwnerOnly(session));
    EXPECT_EQ(session->Release(), 0);
}

TEST(TvfpSession, CloseFromInsideTheConnectEvent) {
    TrackerPeer peer;
    Events events;
    events.onConnect = [](TvfpSession* session, int error) {
        if (error == 0) session->Close();
    };
    Network net;
    auto* session = new TvfpSession;
    session->SetConnector(net.connector);
    session->SetEvents(&events);
    ASSERT_TRUE(session->Connect("127.0.0.1", peer.port));
    ASSERT_TRUE(events.WaitConnects(1));
    EXPECT_EQ(events.connects[0], 0);
    ASSERT_TRUE(events.WaitClosed());
    ASSERT_TRUE(peer.Accept());
    EXPECT_TRUE(peer.WaitClosedByPeer());
    EXPECT_TRUE(OwnerOnly(session));
    EXPECT_EQ(session->Release(), 0);
}
