// The netchecker and crestpeer servers under abuse on 127.0.0.1: clients
// that never read, a thousand idle connections, a descriptor limit of 200,
// a header announcing 4 GB, and one address that asks for every relay.
// Throughout, well-behaved endpoints (zarik_peer) still log in, bind, route
// and make relayed TCP and UDP sessions, and a server holding idle
// connections stays nearly idle itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ZarikProcessSupport.h"
#include "testsupport.h"
#include "zarik/NetCheckerCmd.h"
#include "zarikcontactnetwork/ContactProtocol.h"

namespace {

using zariktest::CrestpeerProcess;
using zariktest::RawQuorPeer;
using zariktest::RawSocket;
using zariktest::ResultCode;
using zariktest::ToolProcess;

constexpr uint16_t kTcpRelayBind = 0x1009;
constexpr uint16_t kTcpRelayBindAck = 0x9009;
constexpr uint16_t kTcpRelayJoin = 0x100A;
constexpr uint16_t kTcpRelayJoinAck = 0x900A;
constexpr uint16_t kTcpRelayInitComplete = 0x100B;
constexpr uint16_t kUdpRelayRequest = 0x100C;

// This process holds a thousand connections and more.
void RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? 8192 : std::min<rlim_t>(limit.rlim_max, 8192);
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = wanted;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// A connection to a port from another loopback address (127.0.0.2: another
// client address for the server's quotas); with `receiveBuffer`, one that
// takes in at most about that much unread.
RawSocket ConnectFrom(const char* source, uint16_t port, int receiveBuffer = 0) {
    RawSocket s(plat::SocketOpen(plat::SockType::kStream));
    if (receiveBuffer > 0) setsockopt(s.Descriptor(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    plat::SockAddrIn local = zariktest::LoopbackAddress(0);
    local.address = plat::ParseIPv4(source);
    if (plat::SocketBind(s.Descriptor(), local) != 0 ||
        plat::SocketConnect(s.Descriptor(), zariktest::LoopbackAddress(port)) != 0)
        s.Close();
    return s;
}

std::vector<RawSocket> HoldIdle(uint16_t port, int count) {
    std::vector<RawSocket> held;
    for (int i = 0; i < count; ++i) {
        RawSocket s = RawSocket::Connect(port);
        if (s.IsOpen()) held.push_back(std::move(s));
    }
    return held;
}

// User and system time of a process, in clock ticks.
uint64_t CpuTicks(uint32_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    uint64_t utime = 0;
    uint64_t stime = 0;
    // Fields after the name start with the state (field 3); utime is 14.
    for (int n = 3; n <= 15 && fields >> field; ++n) {
        if (n == 14) utime = std::stoull(field);
        if (n == 15) stime = std::stoull(field);
    }
    return utime + stime;
}

// The share of one processor a process used over a window of wall time.
double CpuShare(uint32_t pid, int windowMs) {
    const uint64_t before = CpuTicks(pid);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(windowMs));
    const uint64_t after = CpuTicks(pid);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return static_cast<double>(after - before) / static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds;
}

// The state letter of a process ('T': stopped), '?' when unknown.
char ProcessState(uint32_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
}

// Holds a process stopped for its own life: connects meanwhile wait in the
// listener's queue, and all come to the process at once when it goes on.
class StoppedProcess {
public:
    explicit StoppedProcess(uint32_t pid) : m_pid(pid) {
        ::kill(static_cast<pid_t>(pid), SIGSTOP);
        for (int i = 0; i < 500 && ProcessState(pid) != 'T'; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~StoppedProcess() { ::kill(static_cast<pid_t>(m_pid), SIGCONT); }
    StoppedProcess(const StoppedProcess&) = delete;
    StoppedProcess& operator=(const StoppedProcess&) = delete;
    bool Stopped() const { return ProcessState(m_pid) == 'T'; }

private:
    uint32_t m_pid;
};

// A value of the broker's line on the caps it fitted to its descriptors
// ("descriptors=N room=N ..."); 0 when it printed none.
size_t FittedValue(const std::string& output, const std::string& key) {
    const size_t line = output.find("\ndescriptors=");
    if (line == std::string::npos) return 0;
    const size_t end = output.find('\n', line + 1);
    const std::string text = " " + output.substr(line + 1, end == std::string::npos ? std::string::npos : end - line - 1);
    const size_t at = text.find(" " + key + "=");
    return at == std::string::npos ? 0 : std::stoul(text.substr(at + key.size() + 2));
}

bool BindContact(RawQuorPeer& peer, const std::string& id) {
    wisp::VariantMap map;
    map.Insert(wisp::Variant("GlobalPeerId"), wisp::Variant(id.c_str()));
    if (!peer.Send(ContactProtocol::P2P_Bind, 1, id, "", zariktest::MapBody(map))) return false;
    auto ack = peer.ReadCommand(ContactProtocol::P2P_BindAck);
    return ack.has_value() && ResultCode(ack->body) == 0;
}

// The answer's result code to a relay request (-1: no answer).
int AskRelay(RawQuorPeer& peer, uint16_t command, const std::string& account) {
    wisp::VariantMap map;
    map.Insert(wisp::Variant("Account"), wisp::Variant(account.c_str()));
    map.Insert(wisp::Variant("AuthKey"), wisp::Variant(""));
    map.Insert(wisp::Variant("QoS"), wisp::Variant(0));
    if (!peer.Send(command, 2, account, "RELAY", zariktest::MapBody(map))) return -1;
    auto ack = peer.ReadCommand(static_cast<uint16_t>(command | 0x8000));
    return ack ? ResultCode(ack->body) : -1;
}

// A TCP relay bound in the name of an account: its ticket (empty when
// refused or not answered).
std::string RelayTicket(RawQuorPeer& peer, const std::string& account) {
    wisp::VariantMap map;
    map.Insert(wisp::Variant("Account"), wisp::Variant(account.c_str()));
    map.Insert(wisp::Variant("AuthKey"), wisp::Variant(""));
    map.Insert(wisp::Variant("QoS"), wisp::Variant(0));
    if (!peer.Send(kTcpRelayBind, 2, account, "RELAY", zariktest::MapBody(map))) return std::string();
    auto ack = peer.ReadCommand(kTcpRelayBindAck);
    if (!ack || ResultCode(ack->body) != 0) return std::string();
    return zariktest::MapText(zariktest::ReadMap(ack->body), "RelaySessionTicket");
}

// The join answer's result code (-1: no answer), the join as an endpoint
// sends it (its own id in field 6).
int JoinRelay(RawQuorPeer& peer, const std::string& ticket, const std::string& ownId) {
    wisp::VariantMap map;
    map.Insert(wisp::Variant("RelaySessionTicket"), wisp::Variant(ticket.c_str()));
    if (!peer.Send(kTcpRelayJoin, 3, ownId, "RELAY", zariktest::MapBody(map))) return -1;
    auto ack = peer.ReadCommand(kTcpRelayJoinAck);
    return ack ? ResultCode(ack->body) : -1;
}

// A crowd binding ids "crowd-<a>-<k>" from `addresses` addresses (127.0.0.10
// on), up to `idsEach` from each and as many as the broker grants: an
// address's run ends at its first refusal. The bound connections go to
// `held`; the count of them is returned.
size_t BindCrowd(uint16_t port, int addresses, int idsEach, std::vector<RawQuorPeer>& held) {
    size_t bound = 0;
    for (int a = 0; a < addresses; ++a) {
        const std::string address = "127.0.0." + std::to_string(10 + a);
        for (int k = 0; k < idsEach; ++k) {
            RawQuorPeer peer(ConnectFrom(address.c_str(), port));
            if (!BindContact(peer, "crowd-" + std::to_string(a) + "-" + std::to_string(k))) break;
            held.push_back(std::move(peer));
            ++bound;
        }
    }
    return bound;
}

// A crowd of idle relays: from 8 addresses (127.0.0.10 on), 4 binders each
// ask a relay for "crowd-<a>-<k>", and a joiner from 127.0.0.99 takes each
// ticket granted; binders and joiners go to `held`.
void HoldIdleRelays(uint16_t port, std::vector<RawQuorPeer>& held) {
    for (int a = 0; a < 8; ++a) {
        const std::string address = "127.0.0." + std::to_string(10 + a);
        for (int k = 0; k < 4; ++k) {
            RawQuorPeer binder(ConnectFrom(address.c_str(), port));
            const std::string ticket = RelayTicket(binder, "crowd-" + std::to_string(a) + "-" + std::to_string(k));
            held.push_back(std::move(binder));
            if (ticket.empty()) continue;
            RawQuorPeer joiner(ConnectFrom("127.0.0.99", port));
            JoinRelay(joiner, ticket, "joiner");
            held.push_back(std::move(joiner));
        }
    }
}

// The count of a reason in a "status" answer (0 when absent).
size_t Refusals(const std::string& status, const std::string& reason) {
    const size_t at = status.find(" " + reason + "=");
    return at == std::string::npos ? 0 : std::stoul(status.substr(at + reason.size() + 2));
}

class ServerAbuseTest : public ::testing::Test {
protected:
    void SetUp() override { RaiseDescriptorLimit(); }

    void StartBroker(std::vector<std::string> options, std::vector<std::string> wrapper = {}) {
        broker = std::make_unique<CrestpeerProcess>(dir, "cp", 0, std::move(options), std::move(wrapper));
        ASSERT_NE(broker->port, 0) << broker->Output();
    }
    void StartNetChecker(std::vector<std::string> extra = {}, std::vector<std::string> wrapper = {}) {
        std::vector<std::string> args = {"--port", "0", "--udp1", "0", "--udp2", "0", "--crestpeer",
                                         broker->Address(), "--no-connect-back"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::string program = "netchecker";
        if (!wrapper.empty()) {
            std::vector<std::string> wrapped(wrapper.begin() + 1, wrapper.end());
            wrapped.push_back((plat::ProgramDir() / "netchecker").string());
            wrapped.insert(wrapped.end(), args.begin(), args.end());
            args = wrapped;
            program = wrapper.front();
        }
        netChecker = std::make_unique<ToolProcess>(Path("nc.out"), program, args, "udp2");
        ASSERT_NE(netChecker->Port("port"), 0) << netChecker->Output();
    }
    std::string Path(const std::string& name) const { return (dir.path() / name).string(); }
    // A launcher in the test's folder that runs its arguments with at most
    // `descriptors` descriptors, soft and hard (prlimit replaces itself with
    // the program: same pid).
    std::vector<std::string> LimitOf(int descriptors) {
        const std::string limit = std::to_string(descriptors);
        const std::string script = Path("limit" + limit + ".sh");
        std::ofstream(script) << "#!/bin/sh\nexec prlimit --nofile=" << limit << ":" << limit << " \"$@\"\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        return {script};
    }
    std::vector<std::string> LimitOf200() { return LimitOf(200); }
    std::unique_ptr<ToolProcess> StartPeer(const std::string& id, std::vector<std::string> extra = {},
                                           const std::string& output = "") {
        std::vector<std::string> options = {"--netchecker", "127.0.0.1:" + std::to_string(netChecker->Port("port")),
                                            "--id", id};
        options.insert(options.end(), extra.begin(), extra.end());
        return std::make_unique<ToolProcess>(Path((output.empty() ? id : output) + ".out"), "zarik_peer", options,
                                             nullptr);
    }

    // Two endpoints log in and bind; one routes messages to the other and
    // makes a relayed TCP and a relayed UDP session with it.
    void ExpectWellBehavedEndpoints(const std::string& round) {
        SCOPED_TRACE(round);
        auto b = StartPeer("good-b-" + round);
        ASSERT_TRUE(b->WaitOutput("contact ")) << b->Output();
        const std::string contact = b->LineAfter("contact ");
        EXPECT_EQ(contact, broker->Address() + " TAMVEX good-b-" + round);
        auto a = StartPeer("good-a-" + round, {"--send-to", contact, "--messages", "one,two", "--tcp-to", contact,
                                               "--bytes", "262144", "--tcp-mode", "2", "--udp-to", contact,
                                               "--datagrams", "50", "--qos", "2", "--udp-mode", "2"});
        ASSERT_TRUE(a->WaitOutput("recv echo:two")) << a->Output() << b->Output();
        ASSERT_TRUE(a->WaitOutput("\nechoed ")) << a->Output() << b->Output() << broker->Output();
        EXPECT_EQ(a->LineAfter("echoed "), "262144 ok");
        EXPECT_EQ(a->LineAfter("tcpconnected "), "peer=good-b-" + round + " secure=0 relay=1");
        ASSERT_TRUE(a->WaitOutput("udpechoed ")) << a->Output() << b->Output() << broker->Output();
        EXPECT_EQ(a->LineAfter("udpconnected peer=good-b-" + round + " "), "qos=2 secure=0 relay=1");
        EXPECT_EQ(a->LineAfter("udpechoed ").rfind("50 inorder", 0), 0u) << a->Output();
    }

    // The two endpoints a crowd must not lock out: "relayer" bound from
    // 127.0.0.100 (it asks for relays) and "reclaimer" from 127.0.0.101 (a
    // session that then goes silent: ExpectTheIdReclaimed).
    void BindTheEndpoints() {
        relayer_ = RawQuorPeer(ConnectFrom("127.0.0.100", broker->port));
        silent_ = RawQuorPeer(ConnectFrom("127.0.0.101", broker->port));
        ASSERT_TRUE(BindContact(relayer_, "relayer"));
        ASSERT_TRUE(BindContact(silent_, "reclaimer"));
    }
    // The silent session does not answer the broker's ping: a new one from
    // its address gets the id. The new one goes to `held`.
    void ExpectTheIdReclaimed(std::vector<RawQuorPeer>& held) {
        RawQuorPeer reclaim(ConnectFrom("127.0.0.101", broker->port));
        EXPECT_TRUE(BindContact(reclaim, "reclaimer")) << broker->Output();
        EXPECT_NE(broker->Output().find("rebound reclaimer 127.0.0.101 127.0.0.101"), std::string::npos)
            << broker->Output();
        held.push_back(std::move(reclaim));
    }

    // Waits until the broker has taken in `expected` connections in all:
    // live, or ended to make room, or refused at its accept.
    void AwaitConnectionsTakenIn(size_t expected) {
        const auto takenIn = [&] {
            const std::string status = " " + broker->Control("status");
            size_t count = 0;
            for (const char* reason :
                 {"connections", "evicted", "address-evicted", "address-connections", "connection-cap"})
                count += Refusals(status, reason);
            return count;
        };
        for (int i = 0; i < 300 && takenIn() < expected; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_GE(takenIn(), expected) << broker->Control("status");
    }

    // Waits until the broker counts at least `expected` live connections.
    void AwaitLiveConnections(size_t expected) {
        const auto live = [&] { return Refusals(" " + broker->Control("status"), "connections"); };
        for (int i = 0; i < 300 && live() < expected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_GE(live(), expected) << broker->Control("status");
    }

    // The endpoint bound as "relayer" (from 127.0.0.100) gets, on new
    // connections, a UDP relay and a TCP relay that its peer joins from
    // 127.0.0.102; bytes go both ways. The relay's connections go to `held`,
    // so that they stay open as long as the caller's crowd.
    void ExpectTheRelayerRelays(std::vector<RawQuorPeer>& held) {
        RawQuorPeer udpAsk(ConnectFrom("127.0.0.100", broker->port));
        EXPECT_EQ(AskRelay(udpAsk, kUdpRelayRequest, "relayer"), 0) << broker->Output();
        RawQuorPeer tcpAsk(ConnectFrom("127.0.0.100", broker->port));
        const std::string ticket = RelayTicket(tcpAsk, "relayer");
        ASSERT_FALSE(ticket.empty()) << broker->Output();
        RawQuorPeer tcpJoin(ConnectFrom("127.0.0.102", broker->port));
        ASSERT_EQ(JoinRelay(tcpJoin, ticket, "relayer-peer"), 0) << broker->Output();
        ASSERT_TRUE(tcpAsk.ReadCommand(kTcpRelayInitComplete).has_value());
        ASSERT_TRUE(tcpJoin.Socket().Write("to the relayer"));
        EXPECT_EQ(tcpAsk.ReadRaw(14), "to the relayer");
        ASSERT_TRUE(tcpAsk.Socket().Write("and back"));
        EXPECT_EQ(tcpJoin.ReadRaw(8), "and back");
        for (RawQuorPeer* peer : {&udpAsk, &tcpAsk, &tcpJoin}) held.push_back(std::move(*peer));
    }

    // Two newcomers (127.0.0.200 and .201) bind "new-1" and "new-2", and the
    // first routes `text` to the second. Both go to `held`.
    void ExpectNewcomersRoute(const std::string& text, std::vector<RawQuorPeer>& held) {
        RawQuorPeer first(ConnectFrom("127.0.0.200", broker->port));
        RawQuorPeer second(ConnectFrom("127.0.0.201", broker->port));
        ASSERT_TRUE(BindContact(first, "new-1")) << broker->Control("status");
        ASSERT_TRUE(BindContact(second, "new-2")) << broker->Control("status");
        wisp::VariantMap route;
        route.Insert(wisp::Variant("ChannelKey"), wisp::Variant("1:new-1"));
        route.Insert(wisp::Variant("SubCMMD"), zariktest::CharValue(0x11));
        route.Insert(wisp::Variant("Data"), zariktest::BinaryValue(text));
        ASSERT_TRUE(first.Send(ContactProtocol::P2P_Route, 3, "new-1", "new-2", zariktest::MapBody(route)));
        auto routed = second.ReadCommand(ContactProtocol::P2P_Route);
        ASSERT_TRUE(routed.has_value());
        EXPECT_EQ(routed->field6, "new-1");
        EXPECT_EQ(zariktest::MapText(zariktest::ReadMap(routed->body), "Data"), text);
        held.push_back(std::move(first));
        held.push_back(std::move(second));
    }

    void ExpectIdleWhileHolding(uint32_t pid, const char* what) {
        ASSERT_NE(pid, 0u);
        // A generous bound: a server that spins on a readable listener or
        // scans its connections without need uses a whole processor.
        const double share = CpuShare(pid, 3000);
        EXPECT_LT(share, 0.20) << what;
    }

    pelmora::test::ScopedStateRoot root;
    pelmora::test::TempDir dir;
    std::unique_ptr<CrestpeerProcess> broker;
    std::unique_ptr<ToolProcess> netChecker;
    RawQuorPeer relayer_;
    RawQuorPeer silent_;
};

TEST_F(ServerAbuseTest, CrestpeerKeepsServingNonReadersIdleFloodsBigHeadersAndRelayHogs) {
    StartBroker({"--idle-ms", "120000", "--relays-per-address", "6", "--relays-per-id", "4"});
    StartNetChecker();

    // A thousand connections that say nothing are held, at almost no cost.
    std::vector<RawSocket> idle = HoldIdle(broker->port, 1000);
    ASSERT_EQ(idle.size(), 1000u);
    std::string status;
    for (int i = 0; i < 600 && status.find("connections=100") == std::string::npos; ++i) {
        status = broker->Control("status");
        if (status.find("connections=100") == std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(status.find("connections=100"), std::string::npos) << status;
    ExpectIdleWhileHolding(broker->Pid(), "crestpeer with 1000 idle connections");

    // A bound client that reads nothing while another routes to it is
    // dropped once its unread output passes the cap.
    RawQuorPeer sink = RawQuorPeer::Connect(broker->port);
    RawQuorPeer source = RawQuorPeer::Connect(broker->port);
    ASSERT_TRUE(BindContact(sink, "sink"));
    ASSERT_TRUE(BindContact(source, "source"));
    wisp::VariantMap route;
    route.Insert(wisp::Variant("ChannelKey"), wisp::Variant("1:source"));
    route.Insert(wisp::Variant("SubCMMD"), zariktest::CharValue(0x11));
    route.Insert(wisp::Variant("Data"), zariktest::BinaryValue(std::string(60000, 'r')));
    const std::string body = zariktest::MapBody(route);
    bool dropped = false;
    for (int i = 0; i < 2000 && !dropped; ++i) {
        ASSERT_TRUE(source.Send(ContactProtocol::P2P_Route, 1, "source", "sink", body));
        if (i % 10 == 9) dropped = broker->Output().find("refused output-cap 127.0.0.1 sink") != std::string::npos;
    }
    EXPECT_TRUE(dropped) << broker->Output().substr(0, 2000);
    source.Close();

    // A header announcing 4 GB is refused before any of its body comes.
    RawQuorPeer big = RawQuorPeer::Connect(broker->port);
    {
        QuorWriter writer;
        writer.Build(ContactProtocol::P2P_Route, "a", "b", 1, 0xFFFFFFFFu, false);
        ASSERT_TRUE(big.SendRaw(std::string(writer.GetData(), writer.GetLength())));
    }
    EXPECT_TRUE(big.WaitClosed(10000));

    // One address asks for every relay it can: its ids and its address run
    // into their quotas, relays for ids it did not bind are refused, and the
    // relays of others are untouched.
    std::vector<RawQuorPeer> hogs;
    for (const char* id : {"hog-1", "hog-2"}) {
        RawQuorPeer contact(ConnectFrom("127.0.0.2", broker->port));
        ASSERT_TRUE(contact.IsOpen());
        ASSERT_TRUE(BindContact(contact, id));
        hogs.push_back(std::move(contact));
    }
    int granted = 0;
    for (int i = 0; i < 40; ++i) {
        RawQuorPeer asker(ConnectFrom("127.0.0.2", broker->port));
        const int code = AskRelay(asker, i % 2 == 0 ? kTcpRelayBind : kUdpRelayRequest, i < 20 ? "hog-1" : "hog-2");
        ASSERT_NE(code, -1) << i;
        if (code == 0) ++granted;
        hogs.push_back(std::move(asker));
    }
    // Four for hog-1 (its id's quota), then two for hog-2 (the address's).
    EXPECT_EQ(granted, 6);
    {
        RawQuorPeer asker(ConnectFrom("127.0.0.2", broker->port));
        EXPECT_EQ(AskRelay(asker, kTcpRelayBind, "sink-never-bound"), 1);
        EXPECT_EQ(AskRelay(asker, kUdpRelayRequest, "source"), 1);
    }
    status = broker->Control("status");
    EXPECT_GE(Refusals(status, "relay-id-quota"), 1u) << status;
    EXPECT_GE(Refusals(status, "relay-address-quota"), 1u) << status;
    EXPECT_GE(Refusals(status, "relay-unbound"), 2u) << status;
    EXPECT_EQ(Refusals(status, "output-cap"), 1u) << status;
    EXPECT_EQ(Refusals(status, "too-long"), 1u) << status;

    ExpectWellBehavedEndpoints("1");
    EXPECT_EQ(idle.size(), 1000u);
}

TEST_F(ServerAbuseTest, CrestpeerAtADescriptorLimitOf200) {
    // At a cap fitted to its descriptors the broker makes room from
    // connections that proved nothing before it runs out of them, and never
    // spins on its listener.
    StartBroker({"--idle-ms", "5000"}, LimitOf200());
    StartNetChecker();
    std::vector<RawSocket> idle = HoldIdle(broker->port, 1000);
    ASSERT_EQ(idle.size(), 1000u);
    std::string status;
    const auto evicted = [&] { return Refusals(status, "evicted") + Refusals(status, "address-evicted"); };
    for (int i = 0; i < 600 && evicted() < 800; ++i) {
        status = broker->Control("status");
        if (evicted() < 800) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_GE(evicted(), 800u) << status;
    EXPECT_EQ(Refusals(status, "no-descriptor"), 0u) << status;
    ExpectIdleWhileHolding(broker->Pid(), "crestpeer at its descriptor limit");
    ExpectWellBehavedEndpoints("2");
    // The idle ones that stayed are ended by their time-out.
    for (int i = 0; i < 600 && Refusals(status, "idle") == 0; ++i) {
        status = broker->Control("status");
        if (Refusals(status, "idle") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_GE(Refusals(status, "idle"), 1u) << status;
}

// With fewer descriptors than its caps need, bindings (which never make
// room) would run the broker out of them before its reserve began: thirty
// addresses binding eight ids each would lock everyone out. The room kept
// is a share of what the descriptors hold instead: at a limit of 200 the
// crowd stops at the reserve, and then a newcomer binds, a bound endpoint
// gets a UDP relay and a TCP relay that carries bytes, and an endpoint
// whose old session went silent takes its id back.
TEST_F(ServerAbuseTest, AtADescriptorLimitTheRoomKeptFitsTheDescriptors) {
    StartBroker({"--bind-probe-ms", "300", "--idle-ms", "300000"}, LimitOf200());
    EXPECT_NE(broker->Output().find("\ndescriptors=200 room="), std::string::npos) << broker->Output();
    ASSERT_NO_FATAL_FAILURE(BindTheEndpoints());
    std::vector<RawQuorPeer> held;
    EXPECT_GE(BindCrowd(broker->port, 30, 8, held), 50u);

    RawQuorPeer newcomer(ConnectFrom("127.0.0.200", broker->port));
    EXPECT_TRUE(BindContact(newcomer, "newcomer")) << broker->Output();
    ASSERT_NO_FATAL_FAILURE(ExpectTheRelayerRelays(held));
    ExpectTheIdReclaimed(held);
    EXPECT_EQ(Refusals(broker->Control("status"), "no-descriptor"), 0u) << broker->Output();
}

// Services are often started with a hard limit of 1,024 descriptors, or
// 2,048. Every cap of the broker is fitted to them, not only the room kept:
// with the connection cap and an address's share left at their defaults
// (4,096 and 1,024), plain connections from two addresses ran the broker
// out of descriptors, and then no UDP relay pair could open its sockets. In
// the crowds that bring a broker to its reserve (plain connections past
// 1,500 from two addresses; addresses binding ids until refused; those ids
// and the plain connections beside; those ids and then idle TCP relays
// joined from one more address), a bound endpoint gets a UDP relay and a
// TCP relay that carries bytes, an endpoint whose old session went silent
// takes its id back, and two newcomers bind and route.
class LowDescriptorLimitTest : public ServerAbuseTest {
protected:
    void ExpectEveryCrowdLeavesTheKeptRoom(int limit);
};

void LowDescriptorLimitTest::ExpectEveryCrowdLeavesTheKeptRoom(int limit) {
    enum class Crowd { kNone, kPlain, kBound, kBoundAndPlain, kIdleRelays };
    const struct {
        const char* name;
        Crowd crowd;
    } crowds[] = {{"no crowd", Crowd::kNone},
                  {"2 addresses x 750 plain connections", Crowd::kPlain},
                  {"16 addresses binding ids until refused", Crowd::kBound},
                  {"ids until refused and 2 x 750 plain connections", Crowd::kBoundAndPlain},
                  {"ids until refused, then 8 x 4 idle relay pairs", Crowd::kIdleRelays}};
    for (const auto& c : crowds) {
        SCOPED_TRACE(std::to_string(limit) + " descriptors, " + c.name);
        // The crowds outlive the test without a word; the silent
        // session's probe is short.
        StartBroker({"--bind-probe-ms", "300", "--idle-ms", "300000", "--relay-wait-ms", "300000"},
                    LimitOf(limit));
        EXPECT_NE(broker->Output().find("\ndescriptors=" + std::to_string(limit) + " room="), std::string::npos)
            << broker->Output();
        ASSERT_NO_FATAL_FAILURE(BindTheEndpoints());
        std::vector<RawSocket> plain;
        std::vector<RawQuorPeer> held;
        if (c.crowd == Crowd::kBound || c.crowd == Crowd::kBoundAndPlain || c.crowd == Crowd::kIdleRelays) {
            // Each address stops at its quota or at the reserve.
            EXPECT_GE(BindCrowd(broker->port, 16, 128, held), static_cast<size_t>(limit / 2)) << broker->Output();
        }
        if (c.crowd == Crowd::kPlain || c.crowd == Crowd::kBoundAndPlain) {
            for (const char* address : {"127.0.0.30", "127.0.0.31"}) {
                for (int k = 0; k < 750; ++k) plain.push_back(ConnectFrom(address, broker->port));
            }
        }
        if (c.crowd == Crowd::kIdleRelays) HoldIdleRelays(broker->port, held);
        // The whole crowd is in, or made room, before the endpoints ask
        // (the count includes the control connection that asks).
        ASSERT_NO_FATAL_FAILURE(AwaitConnectionsTakenIn(2 + plain.size() + held.size() + 1));

        ASSERT_NO_FATAL_FAILURE(ExpectTheRelayerRelays(held));
        ExpectTheIdReclaimed(held);
        ASSERT_NO_FATAL_FAILURE(ExpectNewcomersRoute("past the crowd", held));
        const std::string status = broker->Control("status");
        EXPECT_EQ(Refusals(status, "connection-cap"), 0u) << status;
        EXPECT_EQ(Refusals(status, "no-descriptor"), 0u) << status;
        EXPECT_EQ(Refusals(status, "udp-relay-full"), 0u) << status;
        broker.reset();
    }
}

TEST_F(LowDescriptorLimitTest, AtALimitOf1024EveryCrowdLeavesTheKeptRoom) { ExpectEveryCrowdLeavesTheKeptRoom(1024); }

TEST_F(LowDescriptorLimitTest, AtALimitOf2048EveryCrowdLeavesTheKeptRoom) { ExpectEveryCrowdLeavesTheKeptRoom(2048); }

// A share of an address the user gave shrinks with the descriptors, but
// never below what one endpoint needs from its address (its bound session,
// a TCP relay it holds, and one more connection that asks or takes its id
// back), nor above what was given.
TEST_F(LowDescriptorLimitTest, AGivenShareOfAnAddressShrinksNoFurtherThanOneEndpointNeeds) {
    const struct {
        const char* given;
        size_t fitted;
    } cases[] = {{"1000", 181}, {"4", 3}, {"3", 3}, {"2", 2}, {"1", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        StartBroker({"--connections-per-address", c.given}, LimitOf(1024));
        EXPECT_EQ(FittedValue(broker->Output(), "room"), 738u) << broker->Output();
        EXPECT_EQ(FittedValue(broker->Output(), "connections-per-address"), c.fitted) << broker->Output();
        broker.reset();
    }
}

// At 1,024 descriptors a share of 4 connections an address, given, once
// shrank to one: the bound endpoint's own connection has proven itself, so
// nothing of its address made room, and its TCP relay and the session that
// takes its id back were refused. Now the endpoint gets a UDP relay (asked
// on its bound connection) and a TCP relay that carries bytes, and then,
// its session gone silent, takes its id back from a new connection while
// the relay is held; so does an endpoint of another address.
TEST_F(LowDescriptorLimitTest, UnderASmallGivenShareABoundEndpointRelaysAndTakesItsIdBack) {
    StartBroker({"--connections-per-address", "4", "--bind-probe-ms", "300"}, LimitOf(1024));
    ASSERT_NO_FATAL_FAILURE(BindTheEndpoints());
    std::vector<RawQuorPeer> held;
    EXPECT_EQ(AskRelay(relayer_, kUdpRelayRequest, "relayer"), 0) << broker->Output();
    RawQuorPeer tcpAsk(ConnectFrom("127.0.0.100", broker->port));
    const std::string ticket = RelayTicket(tcpAsk, "relayer");
    ASSERT_FALSE(ticket.empty()) << broker->Output();
    RawQuorPeer tcpJoin(ConnectFrom("127.0.0.102", broker->port));
    ASSERT_EQ(JoinRelay(tcpJoin, ticket, "relayer-peer"), 0) << broker->Output();
    ASSERT_TRUE(tcpAsk.ReadCommand(kTcpRelayInitComplete).has_value());
    ASSERT_TRUE(tcpJoin.Socket().Write("to the relayer"));
    EXPECT_EQ(tcpAsk.ReadRaw(14), "to the relayer");

    RawQuorPeer reclaim(ConnectFrom("127.0.0.100", broker->port));
    EXPECT_TRUE(BindContact(reclaim, "relayer")) << broker->Output();
    EXPECT_NE(broker->Output().find("rebound relayer 127.0.0.100 127.0.0.100"), std::string::npos)
        << broker->Output();
    ASSERT_TRUE(tcpAsk.Socket().Write("and back"));
    EXPECT_EQ(tcpJoin.ReadRaw(8), "and back");
    ExpectTheIdReclaimed(held);
    const std::string status = broker->Control("status");
    EXPECT_EQ(Refusals(status, "address-connections"), 0u) << status;
}

// An eviction frees its descriptor at once: at the cap, a batch of
// accepts needs no descriptor beyond it. At a limit of 200, with the UDP
// relay pool's sockets all taken and the connection cap filled by
// connections that proved nothing, 64 connects (more than the descriptors
// to spare) come to the broker at once (it is stopped meanwhile): each
// makes room, and none meets the descriptor limit.
TEST_F(ServerAbuseTest, ABurstOfConnectsAtTheCapNeedsNoDescriptorBeyondIt) {
    StartBroker({"--idle-ms", "300000", "--udp-relay-wait-ms", "300000"}, LimitOf200());
    const size_t room = FittedValue(broker->Output(), "room");
    const size_t pairs = FittedValue(broker->Output(), "udp-relay-pairs");
    const size_t share = FittedValue(broker->Output(), "connections-per-address");
    ASSERT_GT(room, pairs) << broker->Output();
    ASSERT_GT(share, 0u) << broker->Output();
    // Every pair of the pool, one for each of as many addresses.
    std::vector<RawQuorPeer> held;
    for (size_t a = 0; a < pairs; ++a) {
        const std::string id = "pool-" + std::to_string(a);
        RawQuorPeer peer(ConnectFrom(("127.0.0." + std::to_string(10 + a)).c_str(), broker->port));
        ASSERT_TRUE(BindContact(peer, id)) << broker->Output();
        ASSERT_EQ(AskRelay(peer, kUdpRelayRequest, id), 0) << broker->Output();
        held.push_back(std::move(peer));
    }
    // The rest of the cap, and one more, from addresses within their share.
    std::vector<RawSocket> crowd;
    for (size_t k = 0; k < room - pairs + 1; ++k)
        crowd.push_back(ConnectFrom(("127.0.0." + std::to_string(100 + k / share)).c_str(), broker->port));
    ASSERT_NO_FATAL_FAILURE(AwaitConnectionsTakenIn(pairs + crowd.size() + 1));

    const size_t burst = 64;
    {
        StoppedProcess stopped(broker->Pid());
        ASSERT_TRUE(stopped.Stopped());
        for (size_t k = 0; k < burst; ++k)
            crowd.push_back(ConnectFrom(("127.0.0." + std::to_string(200 + k / share)).c_str(), broker->port));
    }
    // The count includes the control connection that asks.
    ASSERT_NO_FATAL_FAILURE(AwaitConnectionsTakenIn(pairs + crowd.size() + 1));
    const std::string status = broker->Control("status");
    EXPECT_GE(Refusals(status, "evicted"), burst) << status;
    EXPECT_EQ(Refusals(status, "no-descriptor"), 0u) << status;
    EXPECT_EQ(Refusals(status, "connection-cap"), 0u) << status;
}

// The control port is never behind the crowd's cap. A small broker (16
// connections) is filled with bound ids to its last place, by connections
// that never make room, and a crowd of control connections without the
// token comes on top: the server's user still reads "status" and kicks an
// id, and the room of the control connections beside the cap is small.
TEST_F(ServerAbuseTest, TheControlPortIsReachedPastAFullCap) {
    StartBroker({"--max-connections", "16", "--connection-reserve", "4", "--ids-per-address", "8"});
    std::vector<RawQuorPeer> held;
    ASSERT_EQ(BindCrowd(broker->port, 8, 8, held), 16u);
    RawQuorPeer late(ConnectFrom("127.0.0.40", broker->port));
    EXPECT_FALSE(BindContact(late, "late"));
    std::vector<RawSocket> tokenless;
    for (int k = 0; k < 20; ++k) tokenless.push_back(ConnectFrom("127.0.0.41", broker->control));

    const std::string status = broker->Control("status");
    ASSERT_NE(status.find(" bound=16 "), std::string::npos) << status << broker->Output();
    EXPECT_LE(Refusals(" " + status, "connections"), 16u + 8u) << status;
    EXPECT_EQ(broker->Control("kick crowd-0-0"), "ok\n") << broker->Output();
    EXPECT_FALSE(broker->IsBound("crowd-0-0"));
    EXPECT_TRUE(broker->IsBound("crowd-0-1"));
}

TEST_F(ServerAbuseTest, NetCheckerKeepsServingNonReadersIdleFloodsAndBigHeadersAtADescriptorLimitOf200) {
    StartBroker({});
    StartNetChecker({"--idle-ms", "5000"}, LimitOf200());
    const uint16_t port = netChecker->Port("port");
    std::vector<RawSocket> idle = HoldIdle(port, 1000);
    ASSERT_EQ(idle.size(), 1000u);
    ASSERT_TRUE(netChecker->WaitOutput("refused evicted"));
    ExpectIdleWhileHolding(netChecker->Pid(), "netchecker with 1000 idle connections");

    // A client that asks and asks and never reads its answers is dropped.
    RawSocket greedy = RawSocket::Connect(port);
    ASSERT_TRUE(greedy.IsOpen());
    wisp::VariantList args;
    args.Append(wisp::Variant("127.0.0.1"));
    args.Append(wisp::Variant(1234));
    const std::string request =
        NetCheckerCmd::BuildPacket(0, NetCheckerCmd::kTrLogin2, NetCheckerCmd::BuildCall("CL2NCLogin2", args));
    std::string batch;
    while (batch.size() < (1u << 20)) batch += request;
    bool refused = false;
    for (int i = 0; i < 200 && !refused; ++i) {
        if (!greedy.Write(batch)) break;
        refused = netChecker->Output().find("refused output-cap") != std::string::npos;
    }
    EXPECT_TRUE(netChecker->WaitOutput("refused output-cap")) << netChecker->Output().substr(0, 2000);

    // A header announcing 4 GB ends its connection at once.
    RawQuorPeer big = RawQuorPeer::Connect(port);
    QuorWriter writer;
    writer.Build(0, "", "", NetCheckerCmd::kTrLogin2, 0xFFFFFFFFu, false);
    ASSERT_TRUE(big.SendRaw(std::string(writer.GetData(), writer.GetLength())));
    EXPECT_TRUE(big.WaitClosed(10000));
    EXPECT_TRUE(netChecker->WaitOutput("refused too-long"));

    ExpectWellBehavedEndpoints("3");
    EXPECT_TRUE(netChecker->WaitOutput("refused idle"));
}

// A second binder of a live endpoint's id is refused (the endpoint answers
// the broker's keep-alive), and the endpoint stays reachable under its id.
TEST_F(ServerAbuseTest, LiveEndpointKeepsItsIdAgainstASecondBinder) {
    StartBroker({});
    StartNetChecker();
    auto b = StartPeer("peer-b");
    ASSERT_TRUE(b->WaitOutput("contact ")) << b->Output();
    const std::string contact = b->LineAfter("contact ");
    for (int i = 0; i < 2; ++i) {
        RawQuorPeer stranger = RawQuorPeer::Connect(broker->port);
        EXPECT_FALSE(BindContact(stranger, "peer-b")) << i;
    }
    EXPECT_EQ(Refusals(broker->Control("status"), "bind-taken"), 2u) << broker->Output();
    EXPECT_EQ(broker->Output().find("rebound peer-b"), std::string::npos) << broker->Output();
    EXPECT_TRUE(broker->IsBound("peer-b"));
    auto a = StartPeer("peer-a", {"--send-to", contact, "--messages", "one,two"});
    ASSERT_TRUE(a->WaitOutput("recv echo:two")) << a->Output() << b->Output() << broker->Output();
    EXPECT_EQ(b->Output().find("kicked"), std::string::npos) << b->Output();
}

// One address binds as many ids as the connection cap would hold: it gets
// its quota, and another address still binds.
TEST_F(ServerAbuseTest, OneAddressCannotFillTheConnectionCap) {
    StartBroker({"--max-connections", "40", "--connections-per-address", "16", "--ids-per-address", "8"});
    std::vector<RawQuorPeer> hog;
    int bound = 0;
    for (int i = 0; i < 40; ++i) {
        RawQuorPeer peer(ConnectFrom("127.0.0.2", broker->port));
        if (peer.IsOpen() && BindContact(peer, "hog-" + std::to_string(i))) ++bound;
        hog.push_back(std::move(peer));
    }
    EXPECT_EQ(bound, 8);
    RawQuorPeer other(ConnectFrom("127.0.0.3", broker->port));
    ASSERT_TRUE(other.IsOpen());
    EXPECT_TRUE(BindContact(other, "other"));
    const std::string status = broker->Control("status");
    EXPECT_TRUE(broker->IsBound("other"));
    EXPECT_EQ(Refusals(status, "bind-address-quota"), 32u) << status;
    EXPECT_GE(Refusals(status, "address-evicted") + Refusals(status, "address-connections"), 24u) << status;
    EXPECT_EQ(Refusals(status, "connection-cap"), 0u) << status;
}

// Addresses that bind every id their quota allows (256 each with the
// defaults: a sixteenth of the 4,096 connections) cannot fill the broker:
// the last quarter of the cap is kept for addresses that hold no binding,
// so a new address still binds and exchanges messages.
TEST_F(ServerAbuseTest, AddressesFillingTheirQuotasLeaveRoomForANewAddress) {
    struct Case {
        int addresses;
        int bound;  // ids the broker grants them in all
    };
    // Twelve addresses fill the cap less its reserve (3,072 ids); each later
    // one gets a single id of the reserve.
    const Case cases[] = {{16, 12 * 256 + 4}, {64, 12 * 256 + 52}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.addresses);
        StartBroker({});
        std::vector<RawQuorPeer> held;
        int bound = 0;
        for (int a = 0; a < c.addresses; ++a) {
            const std::string address = "127.0.0." + std::to_string(2 + a);
            for (int k = 0; k <= 256; ++k) {
                RawQuorPeer peer(ConnectFrom(address.c_str(), broker->port));
                ASSERT_TRUE(peer.IsOpen()) << address << " " << k;
                if (!BindContact(peer, "hog-" + std::to_string(a) + "-" + std::to_string(k))) break;
                ++bound;
                held.push_back(std::move(peer));
            }
        }
        EXPECT_EQ(bound, c.bound);
        // New addresses (each gets a place of the reserve): two clients
        // bind, and one routes to the other.
        ASSERT_NO_FATAL_FAILURE(ExpectNewcomersRoute("hello past the hogs", held));
        const std::string status = broker->Control("status");
        EXPECT_EQ(Refusals(status, "connection-cap"), 0u) << status;
        // One refusal ended each address's run: its quota, or the reserve.
        EXPECT_EQ(Refusals(status, "bind-address-quota") + Refusals(status, "bind-reserved"),
                  static_cast<size_t>(c.addresses))
            << status;
        broker.reset();
    }
}

// The reserve keeps ids for newcomers; it must not keep out endpoints that
// already hold one. After two crowds that bring the broker to its reserve
// (plain connections that never bind; addresses binding every id their
// quota allows), a bound endpoint still gets a UDP and a TCP relay on new
// connections, an endpoint whose old session went silent takes its own id
// back, and a newcomer binds.
TEST_F(ServerAbuseTest, BoundEndpointsRelayAndReclaimTheirIdsPastTheCrowds) {
    enum class Crowd { kPlainConnections, kBoundIds };
    const struct {
        const char* name;
        Crowd crowd;
    } cases[] = {{"3 addresses x 1024 plain connections", Crowd::kPlainConnections},
                 {"12 addresses x 256 bound ids", Crowd::kBoundIds}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The silent session's probe is short; the plain crowd outlives the
        // test without its pings.
        StartBroker({"--bind-probe-ms", "300", "--idle-ms", "300000"});
        ASSERT_NO_FATAL_FAILURE(BindTheEndpoints());
        std::vector<RawSocket> plain;
        std::vector<RawQuorPeer> bound;
        if (c.crowd == Crowd::kPlainConnections) {
            for (int a = 0; a < 3; ++a) {
                const std::string address = "127.0.0." + std::to_string(10 + a);
                for (int k = 0; k < 1024; ++k) plain.push_back(ConnectFrom(address.c_str(), broker->port));
            }
        } else {
            // The last address stops at the reserve (the endpoints' two ids
            // count too).
            ASSERT_EQ(BindCrowd(broker->port, 12, 256, bound), 3072u - 2u);
        }
        // Every connection of the crowd is in before the endpoints ask (the
        // count includes the control connection that asks).
        ASSERT_NO_FATAL_FAILURE(AwaitLiveConnections(2 + plain.size() + bound.size() + 1));

        RawQuorPeer udpAsk(ConnectFrom("127.0.0.100", broker->port));
        EXPECT_EQ(AskRelay(udpAsk, kUdpRelayRequest, "relayer"), 0) << broker->Output();
        RawQuorPeer tcpAsk(ConnectFrom("127.0.0.100", broker->port));
        EXPECT_EQ(AskRelay(tcpAsk, kTcpRelayBind, "relayer"), 0) << broker->Output();
        ExpectTheIdReclaimed(bound);
        RawQuorPeer newcomer(ConnectFrom("127.0.0.200", broker->port));
        EXPECT_TRUE(BindContact(newcomer, "newcomer")) << broker->Output();
        const std::string status = broker->Control("status");
        EXPECT_EQ(Refusals(status, "connection-reserved"), 0u) << status;
        // Only the crowd's last address met the reserve.
        EXPECT_EQ(Refusals(status, "bind-reserved"), c.crowd == Crowd::kBoundIds ? 1u : 0u) << status;
        EXPECT_EQ(Refusals(status, "connection-cap"), 0u) << status;
        broker.reset();
    }
}

// No crowd of a few addresses takes the room kept for newcomers, relays of
// bound endpoints and reclaims, whatever road it takes. A small broker (128
// connections, the last 32 places kept; 8 ids and 4 relays an address)
// against six crowds: none; plain connections that never bind; control
// connections that never show the token; twelve addresses binding ids up
// to the reserve; those ids and plain connections beside; those ids and
// then, from eight of the addresses, a TCP relay on a new connection for
// every id they may have, each joined from one further address (pipes that
// never carry a byte). Past each crowd a bound endpoint gets a UDP relay
// and a TCP relay that carries bytes both ways, an endpoint whose old
// session went silent takes its id back, and two newcomers bind and route.
TEST_F(ServerAbuseTest, NoCrowdTakesTheRoomKeptForNewcomersRelaysAndReclaims) {
    enum class Crowd { kNone, kPlain, kControl, kBound, kBoundAndPlain, kIdleRelays };
    const struct {
        const char* name;
        Crowd crowd;
    } cases[] = {{"no crowd", Crowd::kNone},
                 {"4 addresses x 32 plain connections", Crowd::kPlain},
                 {"5 addresses x 32 control connections without the token", Crowd::kControl},
                 {"12 addresses x 8 bound ids", Crowd::kBound},
                 {"12 addresses x 8 bound ids and 4 x 32 plain connections", Crowd::kBoundAndPlain},
                 {"12 addresses x 8 bound ids, then 8 x 4 idle relay pairs", Crowd::kIdleRelays}};
    constexpr size_t kCap = 128;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The crowds outlive the test without a word (no idle time-outs);
        // the silent session's probe is short.
        StartBroker({"--max-connections", std::to_string(kCap), "--connection-reserve", "32",
                     "--connections-per-address", "32", "--ids-per-address", "8", "--relays-per-address", "4",
                     "--bind-probe-ms", "300", "--idle-ms", "300000", "--relay-wait-ms", "300000"});
        ASSERT_NO_FATAL_FAILURE(BindTheEndpoints());
        std::vector<RawSocket> plain;
        std::vector<RawQuorPeer> held;
        if (c.crowd == Crowd::kBound || c.crowd == Crowd::kBoundAndPlain || c.crowd == Crowd::kIdleRelays) {
            // The last address stops at the reserve (the endpoints' two ids
            // count too).
            ASSERT_EQ(BindCrowd(broker->port, 12, 8, held), 96u - 2u);
        }
        if (c.crowd == Crowd::kPlain || c.crowd == Crowd::kBoundAndPlain || c.crowd == Crowd::kControl) {
            const int addresses = c.crowd == Crowd::kControl ? 5 : 4;
            const uint16_t port = c.crowd == Crowd::kControl ? broker->control : broker->port;
            for (int a = 0; a < addresses; ++a) {
                const std::string address = "127.0.0." + std::to_string(30 + a);
                for (int k = 0; k < 32; ++k) plain.push_back(ConnectFrom(address.c_str(), port));
            }
        }
        if (c.crowd == Crowd::kIdleRelays) HoldIdleRelays(broker->port, held);
        // Every connection of the crowd is in (or made room) before the
        // endpoints ask; the count includes the control connection that asks
        // (at the cap, less the one before it, which may have made room for
        // it and closed since).
        ASSERT_NO_FATAL_FAILURE(AwaitLiveConnections(std::min(kCap - 1, 2 + plain.size() + held.size() + 1)));

        ASSERT_NO_FATAL_FAILURE(ExpectTheRelayerRelays(held));
        ExpectTheIdReclaimed(held);
        ASSERT_NO_FATAL_FAILURE(ExpectNewcomersRoute("past the crowd", held));
        const std::string status = broker->Control("status");
        EXPECT_EQ(Refusals(status, "connection-cap"), 0u) << status;
        if (c.crowd == Crowd::kIdleRelays) {
            // Past the cap less its reserve each address of the crowd had
            // one relay, and no more.
            EXPECT_EQ(Refusals(status, "relay-reserved"), 8u * 3u) << status;
        }
        broker.reset();
    }
}

// An endpoint taking back its own id waits for the broker's probe of its
// old session (5 s by default); a flood of new connections meanwhile makes
// room from connections that proved nothing, never from that claim.
TEST_F(ServerAbuseTest, ReclaimOutlastsAFloodOfConnectionsDuringItsProbe) {
    StartBroker({"--max-connections", "64", "--connection-reserve", "16", "--connections-per-address", "16"});
    RawQuorPeer silent(ConnectFrom("127.0.0.101", broker->port));
    ASSERT_TRUE(BindContact(silent, "reclaimer"));
    RawQuorPeer reclaim(ConnectFrom("127.0.0.101", broker->port));
    wisp::VariantMap map;
    map.Insert(wisp::Variant("GlobalPeerId"), wisp::Variant("reclaimer"));
    ASSERT_TRUE(reclaim.Send(ContactProtocol::P2P_Bind, 1, "reclaimer", "", zariktest::MapBody(map)));
    // The broker asks the old session (which never answers): the claim waits.
    ASSERT_TRUE(silent.ReadCommand(ContactProtocol::P2P_Ping).has_value());
    // Twice the cap, from eight addresses within their quotas.
    std::vector<RawSocket> flood;
    for (int a = 0; a < 8; ++a) {
        const std::string address = "127.0.0." + std::to_string(20 + a);
        for (int k = 0; k < 16; ++k) flood.push_back(ConnectFrom(address.c_str(), broker->port));
    }
    auto ack = reclaim.ReadCommand(ContactProtocol::P2P_BindAck, 30000);
    ASSERT_TRUE(ack.has_value()) << broker->Output();
    EXPECT_EQ(ResultCode(ack->body), 0);
    EXPECT_NE(broker->Output().find("rebound reclaimer 127.0.0.101 127.0.0.101"), std::string::npos)
        << broker->Output();
    // The flood did push: it made room from itself.
    EXPECT_GE(Refusals(broker->Control("status"), "evicted"), 60u) << broker->Output();
}

// A relay whose binder ends while its joiner still has bytes to take leaves
// the joiner behind, its pipe over, until those bytes are written: it holds
// no relay (its two places went with the binder) and makes room like any
// connection that proves nothing. Against a small broker (16 connections,
// 4 kept) one address makes relays one after another, each joined by a
// connection that takes in almost nothing from one of four further
// addresses, and ends each binder at once (a reset) after sending all the
// pipe would take; two more addresses bind an id each. The joiners left
// behind fill the cap (the limits that would end them are far off here: an
// attacker reads a little now and then). Still a bound endpoint gets a UDP
// and a TCP relay that carries bytes both ways, an endpoint takes its own
// id back, and a newcomer binds.
TEST_F(ServerAbuseTest, JoinersLeftBehindByTheirBindersMakeRoom) {
    StartBroker({"--max-connections", "16", "--connection-reserve", "4", "--bind-probe-ms", "300",
                 "--relay-stall-ms", "600000", "--idle-ms", "600000"});
    ASSERT_NO_FATAL_FAILURE(BindTheEndpoints());
    RawQuorPeer owner(ConnectFrom("127.0.0.10", broker->port));
    ASSERT_TRUE(BindContact(owner, "crowd"));
    std::vector<RawQuorPeer> held;
    const std::string chunk(65536, 'o');
    for (int i = 0; i < 11; ++i) {
        SCOPED_TRACE(i);
        RawQuorPeer binder(ConnectFrom("127.0.0.10", broker->port));
        const std::string ticket = RelayTicket(binder, "crowd");
        ASSERT_FALSE(ticket.empty()) << broker->Output();
        RawQuorPeer joiner(ConnectFrom(("127.0.0." + std::to_string(50 + i / 4)).c_str(), broker->port, 4096));
        ASSERT_EQ(JoinRelay(joiner, ticket, "joiner"), 0) << broker->Output();
        ASSERT_TRUE(binder.ReadCommand(kTcpRelayInitComplete).has_value());
        // As much as the pipe takes: the broker's buffer for the joiner
        // fills and it stops reading the binder, whose socket then stays
        // full.
        const int socket = binder.Socket().Descriptor();
        plat::SocketSetBlocking(socket, false);
        for (;;) {
            plat::PollItem item;
            item.descriptor = socket;
            item.want = plat::kPollOut;
            if (plat::SocketPoll(&item, 1, 500) <= 0) break;
            plat::SocketSend(socket, chunk.data(), static_cast<uint32_t>(chunk.size()), false);
        }
        const linger reset{1, 0};
        setsockopt(socket, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        binder.Close();
        held.push_back(std::move(joiner));
    }
    for (int a = 0; a < 2; ++a) {
        RawQuorPeer more(ConnectFrom(("127.0.0." + std::to_string(20 + a)).c_str(), broker->port));
        EXPECT_TRUE(BindContact(more, "more-" + std::to_string(a))) << broker->Output();
        held.push_back(std::move(more));
    }

    ASSERT_NO_FATAL_FAILURE(ExpectTheRelayerRelays(held));
    ExpectTheIdReclaimed(held);
    RawQuorPeer newcomer(ConnectFrom("127.0.0.200", broker->port));
    EXPECT_TRUE(BindContact(newcomer, "newcomer")) << broker->Output();
    EXPECT_EQ(broker->Output().find("refused connection-cap"), std::string::npos) << broker->Output();
}

// The UDP relay pool of a broker with its defaults (256 pairs) against four
// addresses that ask for every pair their ids and addresses may have: each
// gets a share, and a fifth bound client still gets a relay.
TEST_F(ServerAbuseTest, FourAddressesCannotTakeTheUdpRelayPool) {
    StartBroker({});
    std::vector<RawQuorPeer> held;
    int granted = 0;
    for (int a = 2; a <= 5; ++a) {
        const std::string address = "127.0.0." + std::to_string(a);
        for (int k = 0; k < 4; ++k) {
            RawQuorPeer peer(ConnectFrom(address.c_str(), broker->port));
            const std::string id = "hog-" + std::to_string(a) + "-" + std::to_string(k);
            ASSERT_TRUE(BindContact(peer, id)) << id;
            for (int r = 0; r < 16; ++r) granted += AskRelay(peer, kUdpRelayRequest, id) == 0 ? 1 : 0;
            held.push_back(std::move(peer));
        }
    }
    // A sixteenth of the pool for each address.
    EXPECT_EQ(granted, 4 * 16);
    RawQuorPeer fifth(ConnectFrom("127.0.0.6", broker->port));
    ASSERT_TRUE(BindContact(fifth, "fifth"));
    EXPECT_EQ(AskRelay(fifth, kUdpRelayRequest, "fifth"), 0);
    const std::string status = broker->Control("status");
    EXPECT_EQ(Refusals(status, "udp-relay-address-quota"), 4u * 48u) << status;
    EXPECT_EQ(Refusals(status, "udp-relay-full"), 0u) << status;
}

// The last pairs of the UDP pool go only to addresses that hold none.
TEST_F(ServerAbuseTest, PartOfTheUdpRelayPoolStaysForAddressesWithoutOne) {
    StartBroker({"--udp-relay-pairs", "16", "--udp-relays-per-address", "6", "--udp-relay-reserve", "4"});
    std::vector<RawQuorPeer> held;
    // Asked for from each address in turn, as many as it may have: two
    // addresses fill the pool less its reserve, a third has one pair of the
    // reserve and no more, a fourth (and a fifth) with none still get one.
    const struct {
        const char* address;
        int asked;
        int granted;
    } cases[] = {{"127.0.0.2", 8, 6}, {"127.0.0.3", 8, 6}, {"127.0.0.4", 3, 1}, {"127.0.0.5", 2, 1},
                 {"127.0.0.6", 1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        RawQuorPeer peer(ConnectFrom(c.address, broker->port));
        const std::string id = std::string("id-") + c.address;
        ASSERT_TRUE(BindContact(peer, id));
        int granted = 0;
        for (int r = 0; r < c.asked; ++r) granted += AskRelay(peer, kUdpRelayRequest, id) == 0 ? 1 : 0;
        EXPECT_EQ(granted, c.granted);
        held.push_back(std::move(peer));
    }
    const std::string status = broker->Control("status");
    EXPECT_EQ(Refusals(status, "udp-relay-address-quota"), 4u) << status;
    EXPECT_EQ(Refusals(status, "udp-relay-reserved"), 3u) << status;
    EXPECT_EQ(broker->Control("udprelays"), "udprelays 0 15 0\n");
}

// The endpoint's key setting reaches a broker that checks keys: with the
// key it binds and relays; without, its binding is refused.
TEST_F(ServerAbuseTest, EndpointShowsItsKeyToABrokerThatChecksKeys) {
    const std::string keyFile = Path("key");
    std::ofstream(keyFile) << "k3y\n";
    StartBroker({"--auth-key-file", keyFile});
    StartNetChecker();
    auto b = StartPeer("keyed-b", {"--auth-key", "k3y"});
    ASSERT_TRUE(b->WaitOutput("contact ")) << b->Output() << broker->Output();
    const std::string contact = b->LineAfter("contact ");
    auto a = StartPeer("keyed-a", {"--auth-key", "k3y", "--tcp-to", contact, "--bytes", "65536", "--tcp-mode", "2"});
    ASSERT_TRUE(a->WaitOutput("\nechoed ")) << a->Output() << broker->Output();
    EXPECT_EQ(a->LineAfter("echoed "), "65536 ok");
    auto stranger = StartPeer("keyed-b", {"--auth-key", "guess"}, "stranger");
    ASSERT_TRUE(stranger->WaitOutput("initfail ")) << stranger->Output();
    EXPECT_NE(broker->Output().find("refused bind-auth-key 127.0.0.1 keyed-b"), std::string::npos);
    // The stranger took nothing over.
    EXPECT_EQ(broker->Output().find("rebound keyed-b"), std::string::npos);
    EXPECT_TRUE(broker->IsBound("keyed-b"));
}



}  // namespace
