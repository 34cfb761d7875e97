// zarik_tcp_bench: MB/s of an echo through a direct Zarik TCP session between
// two endpoint processes (zarik_peer, with crestpeer and netchecker on
// 127.0.0.1), beside the same echo over a plain TCP link between two
// processes (this program's own echo server, on the network layer's
// adapters). Prints both and ratio=<Zarik / link>.
//
//   zarik_tcp_bench [MEGABYTES]        (default 64)
//   zarik_tcp_bench --link-echo        (internal: the link echo server)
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

namespace {

// Reads the whole of a link's read stream.
std::string TakeAll(IOrbalSession* session) {
    OrbalFlow::_THandle* stream = OrbalWire::Link::LockReadStream(session->GetLink());
    std::string bytes;
    if (stream != nullptr) {
        const int length = OrbalFlow::GetLength(stream);
        if (length > 0) {
            bytes.resize(static_cast<size_t>(length));
            OrbalFlow::Read(stream, bytes.data(), length);
        }
    }
    OrbalWire::Link::UnlockReadStream(session->GetLink());
    return bytes;
}

class EchoServer : public _IOrbalAcceptorEvents, public _IOrbalSessionEvents {
public:
    void OrbalAcceptor_OnAccepted(IOrbalSession* session) override {
        session->AddRef();
        session->SetEvents(this);
    }
    int OrbalSession_OnRecv(IOrbalSession* session) override {
        const std::string bytes = TakeAll(session);
        if (!bytes.empty()) session->Send(bytes.data(), static_cast<int>(bytes.size()));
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

class EchoClient : public _IOrbalConnectResultHandler, public _IOrbalSessionEvents {
public:
    explicit EchoClient(size_t total) : m_total(total) {}
    void OrbalConnector_OnConnectResult(IOrbalConnector*, OrbalConnectItem*, IOrbalSession* session, int code) override {
        if (code != 0 || session == nullptr) {
            Finish();
            return;
        }
        session->SetEvents(this);
        m_start = std::chrono::steady_clock::now();
        std::string chunk(65536, 'z');
        for (size_t sent = 0; sent < m_total; sent += chunk.size()) {
            session->Send(chunk.data(), static_cast<int>(std::min(chunk.size(), m_total - sent)));
        }
        m_session = session;
    }
    int OrbalSession_OnRecv(IOrbalSession* session) override {
        m_received += TakeAll(session).size();
        if (m_received >= m_total) {
            m_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - m_start).count();
            Finish();
        }
        return 0;
    }
    void OrbalSession_OnClose(IOrbalSession*, int) override { Finish(); }
    void OrbalSession_OnSent(IOrbalSession*) override {}
    double Wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [&] { return m_done; });
        return m_ms;
    }
    IOrbalSession* m_session = nullptr;

private:
    void Finish() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_changed.notify_all();
    }
    const size_t m_total;
    size_t m_received = 0;
    double m_ms = -1;
    std::chrono::steady_clock::time_point m_start;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_done = false;
};

using benchchild::Child;
using benchchild::FirstValue;

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--link-echo") == 0) return RunLinkEcho();
    const size_t megabytes = argc == 2 ? std::strtoul(argv[1], nullptr, 10) : 64;
    const size_t total = megabytes << 20;
    const std::string dir = std::filesystem::temp_directory_path() / ("zarik_tcp_bench." + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(dir);
    setenv("PELMORA_ROOT", dir.c_str(), 1);

    // Baseline: the same echo over a plain link between two processes.
    double linkMs = -1;
    {
        Child echo(dir + "/link.out", {"zarik_tcp_bench", "--link-echo"});
        const uint16_t port = static_cast<uint16_t>(std::atoi(echo.Wait("port=").c_str()));
        OrbalCore::ThreadPool::_THandle* pool = OrbalCore::ThreadPool::CreateHandle(4);
        auto* connector = new OrbalConnector();
        connector->Start(pool);
        EchoClient client(total);
        connector->Connect("127.0.0.1", port, &client, NORMAL_SERVER);
        linkMs = client.Wait();
        if (client.m_session != nullptr) client.m_session->Close();
        connector->Release();
        OrbalCore::ThreadPool::DestroyHandle(pool);
    }

    // Zarik: two endpoint processes through a direct session.
    double zarikMs = -1;
    {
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
        if (echoed.find(" ok") != std::string::npos && !ms.empty()) zarikMs = std::atof(ms.c_str());
    }
    std::filesystem::remove_all(dir);
    if (linkMs <= 0 || zarikMs <= 0) {
        std::printf("zarik_tcp_bench: a run failed (link %.1f ms, zarik %.1f ms)\n", linkMs, zarikMs);
        return 1;
    }
    const double linkRate = static_cast<double>(megabytes) / (linkMs / 1000.0);
    const double zarikRate = static_cast<double>(megabytes) / (zarikMs / 1000.0);
    std::printf("echo of %zu MB: link %.1f MB/s, zarik %.1f MB/s\n", megabytes, linkRate, zarikRate);
    std::printf("ratio=%.3f\n", zarikRate / linkRate);
    return 0;
}
