// crestpeer_bench: routed messages per second between 200 bound clients
// through a crestpeer broker, beside the same clients and the same bytes
// through a plain TCP forwarder of this program (one epoll thread that copies
// what connection k sends to connection k+1, no protocol at all).
//
// Each client i sends P2P_Route packets (a 256-byte "Data") to client i+1
// and reads what client i-1 sent it, with at most kWindow packets of its own
// on the way, so that neither server ever holds much for a client. One epoll
// thread drives all clients. Prints each run's rate and
//   ratio=<crestpeer rate / forwarder rate>
// as the median of interleaved rounds.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "BenchChild.h"
#include "VuqBase/QuorReader.h"
#include "VuqBase/QuorWriter.h"
#include "plat/socket.h"
#include "wisp/HessianMessage.h"
#include "wisp/MemoryIO.h"
#include "wisp/VariantList.h"
#include "wisp/VariantMap.h"
#include "toolargs/ToolArgs.h"

namespace {

constexpr int kClients = 200;
constexpr int kMessagesPerClient = 1500;
constexpr int kWindow = 8;
constexpr int kRounds = 3;

plat::SockAddrIn Loopback(uint16_t port) {
    plat::SockAddrIn a;
    a.family = plat::kAfInet;
    a.port = plat::HostToNet16(port);
    a.address = plat::HostToNet32(0x7F000001);
    return a;
}

std::string Packet(uint16_t command, uint32_t trid, const std::string& f6, const std::string& f7,
                   const std::string& body) {
    QuorWriter writer;
    writer.Build(command, f6.c_str(), f7.c_str(), trid, static_cast<uint32_t>(body.size()), false);
    return std::string(writer.GetData(), writer.GetLength()) + body;
}

std::string MapBody(wisp::VariantMap& map) {
    wisp::VariantList values;
    values.Append(wisp::Variant(map));
    wisp::HessianMessage message;
    message.SetKind(wisp::HessianMessage::KIND_MESSAGE);
    wisp::MemoryWriter writer;
    message.Write(writer, values);
    return std::string(writer.GetData(), writer.GetLength());
}

std::string Name(int i) { return "bench-" + std::to_string(i); }

std::string RoutePacket(int from, int to) {
    wisp::VariantMap map;
    map.Insert(wisp::Variant("ChannelKey"), wisp::Variant(("1:" + Name(from)).c_str()));
    wisp::Variant sub;
    sub.SetChar(0x11);
    map.Insert(wisp::Variant("SubCMMD"), sub);
    const std::string data(256, 'd');
    wisp::Variant bytes;
    bytes.SetBytes(data.data(), static_cast<uint32_t>(data.size()), 1);
    map.Insert(wisp::Variant("Data"), bytes);
    return Packet(0x1005, 1, Name(from), Name(to), MapBody(map));
}

// A blocking connect, then the descriptor is made non-blocking.
int Connect(uint16_t port) {
    const int s = plat::SocketOpen(plat::SockType::kStream);
    if (s < 0 || plat::SocketConnect(s, Loopback(port)) != 0) return -1;
    plat::SocketSetOption(s, plat::SockOption::kNoDelay, 1);
    return s;
}

// Reads whole packets from the front of a buffer; returns how many.
int TakePackets(std::string* input) {
    int n = 0;
    size_t used = 0;
    for (;;) {
        QuorReader reader;
        const int header = reader.Parse(input->data() + used, input->size() - used);
        if (header <= 0) break;
        used += static_cast<size_t>(header) + reader.GetPayloadSize();
        ++n;
    }
    input->erase(0, used);
    return n;
}

struct Client {
    int socket = -1;
    std::string packet;  // what it sends, always the same
    std::string output;  // not yet written
    std::string input;
    int sent = 0;
    int inFlight = 0;  // its packets not yet at the receiver
    int received = 0;
};

// Drives the clients until every packet arrived; messages per second.
double Drive(std::vector<Client>& clients) {
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < kClients; ++i) {
        plat::SocketSetBlocking(clients[i].socket, false);
        epoll_event event{};
        event.events = EPOLLIN | EPOLLOUT | EPOLLET;
        event.data.u32 = static_cast<uint32_t>(i);
        epoll_ctl(epoll, EPOLL_CTL_ADD, clients[i].socket, &event);
    }
    const auto start = std::chrono::steady_clock::now();
    int totalReceived = 0;
    const int total = kClients * kMessagesPerClient;
    std::vector<epoll_event> events(256);
    auto fill = [&](Client& c) {
        while (c.sent < kMessagesPerClient && c.inFlight < kWindow) {
            c.output += c.packet;
            ++c.sent;
            ++c.inFlight;
        }
        while (!c.output.empty()) {
            const ssize_t n = send(c.socket, c.output.data(), c.output.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            c.output.erase(0, static_cast<size_t>(n));
        }
    };
    for (Client& c : clients) fill(c);
    char buffer[65536];
    while (totalReceived < total) {
        const int ready = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 10000);
        if (ready <= 0) break;  // stuck: the rate below shows it
        for (int e = 0; e < ready; ++e) {
            const int i = static_cast<int>(events[e].data.u32);
            Client& c = clients[i];
            for (;;) {
                const ssize_t n = recv(c.socket, buffer, sizeof(buffer), 0);
                if (n <= 0) break;
                c.input.append(buffer, static_cast<size_t>(n));
            }
            const int got = TakePackets(&c.input);
            if (got > 0) {
                c.received += got;
                totalReceived += got;
                Client& sender = clients[(i + kClients - 1) % kClients];
                sender.inFlight -= got;
                fill(sender);
            }
            fill(c);
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(epoll);
    for (Client& c : clients) plat::SocketSetBlocking(c.socket, true);
    return totalReceived / seconds;
}

// The plain forwarder: bytes of connection k go to connection k+1.
class Forwarder {
public:
    Forwarder() {
        m_listener = plat::SocketOpen(plat::SockType::kStream);
        plat::SocketBind(m_listener, Loopback(0));
        plat::SocketListen(m_listener);
        plat::SockAddrIn bound;
        plat::SocketLocalName(m_listener, &bound);
        port = plat::NetToHost16(bound.port);
    }
    ~Forwarder() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        for (int s : m_sockets) plat::SocketClose(s);
        plat::SocketClose(m_listener);
    }
    // Takes the clients' connections in order, then forwards until stopped.
    void Accept(int count) {
        for (int i = 0; i < count; ++i) {
            const int s = plat::SocketAccept(m_listener, nullptr);
            plat::SocketSetOption(s, plat::SockOption::kNoDelay, 1);
            plat::SocketSetBlocking(s, false);
            m_sockets.push_back(s);
        }
        m_pending.assign(m_sockets.size(), std::string());
        m_thread = std::thread([this] { Run(); });
    }
    uint16_t port = 0;

private:
    void Run() {
        const int epoll = epoll_create1(EPOLL_CLOEXEC);
        const int n = static_cast<int>(m_sockets.size());
        for (int i = 0; i < n; ++i) {
            epoll_event event{};
            event.events = EPOLLIN | EPOLLOUT | EPOLLET;
            event.data.u32 = static_cast<uint32_t>(i);
            epoll_ctl(epoll, EPOLL_CTL_ADD, m_sockets[i], &event);
        }
        std::vector<epoll_event> events(256);
        char buffer[65536];
        auto flush = [&](int k) {
            std::string& out = m_pending[k];
            while (!out.empty()) {
                const ssize_t sent = send(m_sockets[k], out.data(), out.size(), MSG_NOSIGNAL);
                if (sent <= 0) break;
                out.erase(0, static_cast<size_t>(sent));
            }
        };
        while (!m_stop) {
            const int ready = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 100);
            for (int e = 0; e < ready; ++e) {
                const int i = static_cast<int>(events[e].data.u32);
                const int to = (i + 1) % n;
                for (;;) {
                    const ssize_t got = recv(m_sockets[i], buffer, sizeof(buffer), 0);
                    if (got <= 0) break;
                    m_pending[to].append(buffer, static_cast<size_t>(got));
                }
                flush(to);
                flush(i);
            }
        }
        close(epoll);
    }

    int m_listener = -1;
    std::vector<int> m_sockets;
    std::vector<std::string> m_pending;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

std::vector<Client> MakeClients(uint16_t port, bool bind) {
    std::vector<Client> clients(kClients);
    for (int i = 0; i < kClients; ++i) {
        Client& c = clients[i];
        c.socket = Connect(port);
        if (c.socket < 0) {
            std::fprintf(stderr, "connect failed\n");
            std::exit(1);
        }
        c.packet = RoutePacket(i, (i + 1) % kClients);
        if (!bind) continue;
        wisp::VariantMap map;
        map.Insert(wisp::Variant("GlobalPeerId"), wisp::Variant(Name(i).c_str()));
        const std::string request = Packet(0x1001, 1, Name(i), "", MapBody(map));
        plat::SocketSend(c.socket, request.data(), static_cast<uint32_t>(request.size()));
        std::string input;
        char buffer[4096];
        while (TakePackets(&input) == 0) {
            const int got = plat::SocketRecv(c.socket, buffer, sizeof(buffer));
            if (got <= 0) {
                std::fprintf(stderr, "bind failed\n");
                std::exit(1);
            }
            input.append(buffer, static_cast<size_t>(got));
        }
    }
    return clients;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

const toolargs::Tool kTool{
    "crestpeer_bench",
    "usage: crestpeer_bench\n"
    "Routed messages per second between 200 bound clients through a crestpeer\n"
    "broker, beside the same bytes through a plain TCP forwarder. Prints each\n"
    "round's rates and ratio=<crestpeer rate / forwarder rate>.\n"};

int main(int argc, char** argv) {
    const toolargs::Operands args(kTool, argc, argv, 0);
    const std::string output = (plat::TempDir() / "crestpeer_bench.out").string();
    benchchild::Child broker(output, {"crestpeer", "--port", "0", "--control", "0"});
    // "port=P control=C token=F": the rest after "port=" starts with P.
    const uint16_t port = static_cast<uint16_t>(std::atoi(broker.Wait("port=").c_str()));
    if (port == 0) {
        std::fprintf(stderr, "crestpeer did not start\n");
        return 1;
    }
    std::vector<double> ratios;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<Client> viaBroker = MakeClients(port, true);
        const double brokerRate = Drive(viaBroker);
        for (Client& c : viaBroker) plat::SocketClose(c.socket);

        Forwarder forwarder;
        std::vector<Client> viaForwarder;
        std::thread accept([&] { forwarder.Accept(kClients); });
        viaForwarder = MakeClients(forwarder.port, false);
        accept.join();
        const double plainRate = Drive(viaForwarder);
        for (Client& c : viaForwarder) plat::SocketClose(c.socket);

        std::printf("round=%d crestpeer=%.0f/s forwarder=%.0f/s\n", round, brokerRate, plainRate);
        ratios.push_back(brokerRate / plainRate);
    }
    std::printf("clients=%d messages=%d rounds=%d ratio=%.3f\n", kClients, kClients * kMessagesPerClient, kRounds,
                Median(ratios));
    return 0;
}
