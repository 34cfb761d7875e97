// zarik_tcp_bench: MB/s of an echo through a direct Zarik TCP session between
// two endpoint processes (zarik_peer, with crestpeer and netchecker on
// 127.0.0.1), beside the same echo over plain blocking TCP sockets between
// two processes (the physical baseline) and over a plain OrbalWire link
// between two processes. Rounds are interleaved; the medians are printed and
// ratio=<Zarik / plain sockets> (link_ratio=<link / plain sockets> beside it).
//
//   zarik_tcp_bench [MEGABYTES [ROUNDS [plain|link|zarik]]]   (default 256 each way, 3 rounds)
//   zarik_tcp_bench --link-echo            (internal: the link echo server)
//   zarik_tcp_bench --plain-echo           (internal: the socket echo server)
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>


#include "OrbalCore/ThreadPool.h"
#include "OrbalFlow/OrbalFlow.h"
#include "OrbalWire/Link.h"
#include "BenchChild.h"
#include "plat/paths.h"
#include "plat/process.h"
#include "plat/errors.h"
#include "plat/socket.h"
#include "vuqorbaladapter/OrbalAcceptor.h"
#include "vuqorbaladapter/OrbalConnector.h"
#include "toolargs/ToolArgs.h"

namespace {

// Reads the whole of a link's read stream into this thread's buffer (reused:
// the echo's own costs stay out of the figures); the bytes read.
size_t TakeAll(IOrbalSession* session, const char** data) {
    thread_local std::vector<char> buffer;
    OrbalFlow::_THandle* stream = OrbalWire::Link::LockReadStream(session->GetLink());
    size_t taken = 0;
    if (stream != nullptr) {
        const int length = OrbalFlow::GetLength(stream);
        if (length > 0) {
            if (buffer.size() < static_cast<size_t>(length)) buffer.resize(static_cast<size_t>(length));
            taken = static_cast<size_t>(OrbalFlow::Read(stream, buffer.data(), length));
        }
    }
    OrbalWire::Link::UnlockReadStream(session->GetLink());
    *data = buffer.data();
    return taken;
}

class EchoServer : public _IOrbalAcceptorEvents, public _IOrbalSessionEvents {
public:
    void OrbalAcceptor_OnAccepted(IOrbalSession* session) override {
        session->AddRef();
        session->SetEvents(this);
    }
    int OrbalSession_OnRecv(IOrbalSession* session) override {
        const char* bytes = nullptr;
        const size_t length = TakeAll(session, &bytes);
        if (length > 0) session->Send(bytes, static_cast<int>(length));
        return 0;
    }
    void OrbalSession_OnClose(IOrbalSession* session, int) override { session->Release(); }
    void OrbalSession_OnSent(IOrbalSession*) override {}
};

int RunLinkEcho() {
    OrbalCore::ThreadPool::_THandle* pool = OrbalCore::ThreadPool::CreateHandle(4);
    EchoServer server;
    auto* acceptor = new OrbalAcceptor;
    acceptor->SetEvents(&server);
    // A port that was free a moment ago.
    const int probe = plat::SocketOpen(plat::SockType::kStream);
    plat::SockAddrIn address;
    address.family = plat::kAfInet;
    address.address = plat::HostToNet32(0x7F000001);
    plat::SocketBind(probe, address);
    plat::SockAddrIn bound;
    plat::SocketLocalName(probe, &bound);
    plat::SocketClose(probe);
    uint16_t port = plat::NetToHost16(bound.port);
    if (!acceptor->StartListen(port, pool, false)) return 1;
    std::printf("port=%u\n", port);
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// A listening socket on 127.0.0.1 at a port the system chose; -1 on failure.
int ListenLoopback(uint16_t* port) {
    const int listener = plat::SocketOpen(plat::SockType::kStream);
    plat::SockAddrIn address;
    address.family = plat::kAfInet;
    address.address = plat::HostToNet32(0x7F000001);
    plat::SockAddrIn bound;
    if (listener < 0 || plat::SocketBind(listener, address) != 0 || plat::SocketListen(listener) != 0 ||
        plat::SocketLocalName(listener, &bound) != 0) {
        return -1;
    }
    *port = plat::NetToHost16(bound.port);
    return listener;
}

// Echoes one connection with blocking calls, then ends.
int RunPlainEcho() {
    uint16_t port = 0;
    const int listener = ListenLoopback(&port);
    if (listener < 0) return 1;
    std::printf("port=%u\n", port);
    std::fflush(stdout);
    const int peer = plat::SocketAccept(listener, nullptr);
    if (peer < 0) return 1;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const int got = plat::SocketRecv(peer, buffer.data(), static_cast<uint32_t>(buffer.size()));
        if (got <= 0) break;
        for (int done = 0; done < got;) {
            const int sent = plat::SocketSend(peer, buffer.data() + done, static_cast<uint32_t>(got - done));
            if (sent <= 0) return 1;
            done += sent;
        }
    }
    plat::SocketClose(peer);
    plat::SocketClose(listener);
    return 0;
}

// The plain-socket echo of total bytes: one thread sends, this one receives.
double PlainEchoMs(uint16_t port, size_t total) {
    const int socket = plat::SocketOpen(plat::SockType::kStream);
    plat::SockAddrIn address;
    address.family = plat::kAfInet;
    address.address = plat::HostToNet32(0x7F000001);
    address.port = plat::HostToNet16(port);
    if (socket < 0 || plat::SocketConnect(socket, address) != 0) return -1;
    const auto start = std::chrono::steady_clock::now();
    std::thread sender([socket, total] {
        const std::string chunk(65536, 'z');
        for (size_t sent = 0; sent < total;) {
            const int n = plat::SocketSend(socket, chunk.data(),
                                           static_cast<uint32_t>(std::min(chunk.size(), total - sent)));
            if (n <= 0) return;
            sent += static_cast<size_t>(n);
        }
    });
    std::vector<char> buffer(1 << 16);
    size_t received = 0;
    while (received < total) {
        const int got = plat::SocketRecv(socket, buffer.data(), static_cast<uint32_t>(buffer.size()));
        if (got <= 0) break;
        received += static_cast<size_t>(got);
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    sender.join();
    plat::SocketClose(socket);
    return received >= total ? ms : -1;
}

// Sends total bytes and counts the echo. At most kWindow bytes are queued on
// the link at a time (more go as the queued ones leave), as a blocking sender
// is held by its socket's buffer.
class EchoClient : public _IOrbalConnectResultHandler, public _IOrbalSessionEvents {
public:
    static constexpr size_t kChunk = 65536;
    static constexpr size_t kWindow = 4u << 20;

    explicit EchoClient(size_t total) : m_total(total), m_chunk(kChunk, 'z') {}
    void OrbalConnector_OnConnectResult(IOrbalConnector*, OrbalConnectItem*, IOrbalSession* session, int code) override {
        if (code != 0 || session == nullptr) {
            Finish();
            return;
        }
        session->SetEvents(this);
        m_start = std::chrono::steady_clock::now();
        {
            std::lock_guard<std::recursive_mutex> hold(m_sendLock);
            m_session = session;
        }
        Pump();
    }
    int OrbalSession_OnRecv(IOrbalSession* session) override {
        const char* bytes = nullptr;
        m_received += TakeAll(session, &bytes);
        if (m_received >= m_total) {
            m_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - m_start).count();
            Finish();
        }
        return 0;
    }
    void OrbalSession_OnClose(IOrbalSession*, int) override { Finish(); }
    void OrbalSession_OnSent(IOrbalSession*) override {
        {
            std::lock_guard<std::recursive_mutex> hold(m_sendLock);
            m_queued -= std::min(m_queued, kChunk);
        }
        Pump();
    }
    double Wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [&] { return m_done; });
        return m_ms;
    }
    IOrbalSession* Session() {
        std::lock_guard<std::recursive_mutex> hold(m_sendLock);
        return m_session;
    }

private:
    void Pump() {
        std::lock_guard<std::recursive_mutex> hold(m_sendLock);
        while (m_session != nullptr && m_sent < m_total && m_queued < kWindow) {
            const size_t n = std::min(kChunk, m_total - m_sent);
            m_queued += kChunk;
            m_sent += n;
            if (!m_session->Send(m_chunk.data(), static_cast<int>(n))) {
                Finish();
                return;
            }
        }
    }
    void Finish() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_changed.notify_all();
    }
    const size_t m_total;
    const std::string m_chunk;
    std::recursive_mutex m_sendLock;  // the session, m_sent and m_queued
    IOrbalSession* m_session = nullptr;
    size_t m_sent = 0;
    size_t m_queued = 0;
    size_t m_received = 0;
    double m_ms = -1;
    std::chrono::steady_clock::time_point m_start;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_done = false;
};

using benchchild::Child;
using benchchild::FirstValue;

double Median(std::vector<double> values) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// One round of each: the plain sockets, the link, the Zarik session.
struct Round {
    double plainMs = -1, linkMs = -1, zarikMs = -1;
};

Round RunRound(const std::string& dir, size_t total, const std::string& only) {
    Round round;
    if (only.empty() || only == "plain") {
        Child echo(dir + "/plain.out", {"zarik_tcp_bench", "--plain-echo"});
        const uint16_t port = static_cast<uint16_t>(std::atoi(echo.Wait("port=").c_str()));
        if (port != 0) round.plainMs = PlainEchoMs(port, total);
    }
    if (only.empty() || only == "link") {
        Child echo(dir + "/link.out", {"zarik_tcp_bench", "--link-echo"});
        const uint16_t port = static_cast<uint16_t>(std::atoi(echo.Wait("port=").c_str()));
        OrbalCore::ThreadPool::_THandle* pool = OrbalCore::ThreadPool::CreateHandle(4);
        auto* connector = new OrbalConnector();
        connector->Start(pool);
        EchoClient client(total);
        connector->Connect("127.0.0.1", port, &client, NORMAL_SERVER);
        round.linkMs = client.Wait();
        if (IOrbalSession* session = client.Session()) session->Close();
        connector->Release();
        OrbalCore::ThreadPool::DestroyHandle(pool);
    }
    if (only.empty() || only == "zarik") {
        Child broker(dir + "/cp.out", {"crestpeer"});
        const std::string cpPort = FirstValue("port=" + broker.Wait("port="), "port");
        Child netChecker(dir + "/nc.out", {"netchecker", "--port", "0", "--udp1", "0", "--udp2", "0", "--crestpeer",
                                           "127.0.0.1:" + cpPort, "--no-connect-back"});
        const std::string ncPort = FirstValue("port=" + netChecker.Wait("port="), "port");
        Child b(dir + "/b.out", {"zarik_peer", "--netchecker", "127.0.0.1:" + ncPort, "--id", "bench-b"});
        const std::string contact = b.Wait("contact ");
        Child a(dir + "/a.out", {"zarik_peer", "--netchecker", "127.0.0.1:" + ncPort, "--id", "bench-a", "--tcp-to",
                                 contact, "--bytes", std::to_string(total)});
        const std::string echoed = a.Wait("echoed ");
        const std::string ms = a.Wait("echotime ");
        if (echoed.find(" ok") != std::string::npos && !ms.empty()) round.zarikMs = std::atof(ms.c_str());
    }
    return round;
}

}  // namespace

const toolargs::Tool kTool{
    "zarik_tcp_bench",
    "usage: zarik_tcp_bench [MiB [ROUNDS [plain|link|zarik]]]\n"
    "MB/s of an echo through a direct Zarik TCP session between two endpoint\n"
    "processes, beside plain TCP sockets and a plain OrbalWire link: MiB each way\n"
    "(default 256), ROUNDS interleaved rounds (3); a third operand runs that one\n"
    "alone. Prints the medians and ratio=<Zarik / plain sockets>.\n"};

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--link-echo") == 0) return RunLinkEcho();
    if (argc == 2 && std::strcmp(argv[1], "--plain-echo") == 0) return RunPlainEcho();
    const toolargs::Operands args(kTool, argc, argv, 3);
    const size_t megabytes = args.Number(0, 256);
    const int rounds = static_cast<int>(args.Number(1, 3));
    // A third argument (plain, link or zarik) runs that one alone, for profiling.
    const std::string only = args.Text(2);
    if (!only.empty() && only != "plain" && only != "link" && only != "zarik") {
        return toolargs::UsageError(kTool, "unexpected argument " + only);
    }
    const size_t total = megabytes << 20;
    const std::string dir = std::filesystem::temp_directory_path() / ("zarik_tcp_bench." + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(dir);
    setenv("PELMORA_ROOT", dir.c_str(), 1);

    std::vector<double> plain, link, zarik;
    bool failed = false;
    for (int i = 0; i < rounds; ++i) {
        const Round round = RunRound(dir, total, only);
        std::printf("round %d: plain %.1f ms, link %.1f ms, zarik %.1f ms\n", i + 1, round.plainMs, round.linkMs,
                    round.zarikMs);
        std::fflush(stdout);
        if (only.empty() && (round.plainMs <= 0 || round.linkMs <= 0 || round.zarikMs <= 0)) failed = true;
        plain.push_back(round.plainMs);
        link.push_back(round.linkMs);
        zarik.push_back(round.zarikMs);
    }
    std::filesystem::remove_all(dir);
    if (failed) {
        std::printf("zarik_tcp_bench: a run failed\n");
        return 1;
    }
    auto rate = [&](double ms) { return static_cast<double>(megabytes) / (ms / 1000.0); };
    const double plainRate = rate(Median(plain)), linkRate = rate(Median(link)), zarikRate = rate(Median(zarik));
    std::printf("echo of %zu MB each way (medians of %d rounds): plain sockets %.1f MB/s, link %.1f MB/s, zarik %.1f MB/s\n",
                megabytes, rounds, plainRate, linkRate, zarikRate);
    std::printf("ratio=%.3f link_ratio=%.3f\n", zarikRate / plainRate, linkRate / plainRate);
    return 0;
}
