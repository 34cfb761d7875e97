// secure_bench: MB/s through a secure TCP session and through the same
// plain session in one run, two ways.
// First over the in-process session pair of the tests (bytes handed between
// two delivery threads), so the figure is what the secure session adds on
// the CPU: framing, AES-GCM both ways, and the copies into and out of its
// streams; prints inprocess_ratio=<secure / plain>, the best of interleaved
// rounds.
// Then between two endpoint processes (zarik_peer, with crestpeer and
// netchecker on 127.0.0.1): an echo through a direct plain session and
// through a direct secure session; prints ratio=<secure / plain>.
//
//   secure_bench [MEGABYTES]     (the two-process echo, default 64)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SecureFakeSessions.h"
#include "BenchChild.h"
#include "plat/paths.h"
#include "plat/process.h"
#include "zarik/ZarikTcpSecureSession.h"
#include "toolargs/ToolArgs.h"

namespace {

using namespace securetest;
using Clock = std::chrono::steady_clock;

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kTotal = 256u * 1024 * 1024;
constexpr int kRounds = 5;

// Counts what arrives and drops it, as a host that consumes the bytes.
class Drain final : public _IZarikTcpSessionEvents {
public:
    int GetVersion() override { return 1; }
    void ZarikTcpSession_OnConnect(IZarikTcpSession*, int error, const char*) override { connected = error == 0 ? 1 : -1; }
    void ZarikTcpSession_OnRecv(IZarikTcpSession* session) override {
        IZarikStream* stream = session->LockReadStream();
        const int length = stream->GetLength();
        OrbalCore::MemoryPool::Free(stream->Detach());
        session->UnlockReadStream();
        received += static_cast<size_t>(length);
    }
    void ZarikTcpSession_OnClose(IZarikTcpSession*, int, const char*) override {}
    std::atomic<size_t> received{0};
    std::atomic<int> connected{0};
};

double MegabytesPerSecond(Clock::duration elapsed) {
    return static_cast<double>(kTotal) / (1024.0 * 1024.0) / std::chrono::duration<double>(elapsed).count();
}

// The plain pair alone.
double PlainRound(const std::vector<uint8_t>& data) {
    FakeTcpSession a;
    FakeTcpSession b;
    a.SetPeer(&b);
    b.SetPeer(&a);
    a.SetTapping(false);
    Drain sink;
    Drain source;
    b.SetEvents(&sink);
    a.SetEvents(&source);
    a.ConnectSecure(0, "b", 1, 0, 0);
    const auto start = Clock::now();
    for (size_t at = 0; at < kTotal; at += kChunk) a.Send(&data[at % data.size()], static_cast<int>(kChunk));
    while (sink.received < kTotal) std::this_thread::yield();
    const auto elapsed = Clock::now() - start;
    a.SetEvents(nullptr);
    b.SetEvents(nullptr);
    a.StopWorker();
    b.StopWorker();
    return MegabytesPerSecond(elapsed);
}

// The same pair under a negotiated secure session.
double SecureRound(const std::vector<uint8_t>& data, IVuqTimer* timer) {
    FakeEndpoint alice(timer, "alice");
    FakeEndpoint bob(timer, "bob");
    if (!alice.Load() || !bob.Load()) {
        std::fprintf(stderr, "the cipher library did not load\n");
        return 0;
    }
    FakeTcpSession a;
    FakeTcpSession b;
    a.SetPeer(&b);
    b.SetPeer(&a);
    a.SetTapping(false);
    b.SetTapping(false);
    a.m_hisServiceId = "bob";
    b.m_hisServiceId = "alice";
    Drain connectorEvents;
    Drain sink;
    std::atomic<size_t> firstData{0};
    bob.m_onTcp = [&](IZarikTcpSession* session) {
        session->SetEvents(&sink);
        firstData = bob.m_acceptedData.size();
    };
    std::atomic<ZarikTcpSecureSession*> acceptor{nullptr};
    b.SetAcceptHook([&](const Bytes& first) {
        ZarikTcpSecureSession* session =
            ZarikTcpSecureSession::Create(0, &b, first.data(), static_cast<uint32_t>(first.size()), &bob);
        session->AddRef();
        acceptor = session;
    });
    ZarikTcpSecureSession* connector = ZarikTcpSecureSession::Create(1, &a, nullptr, 0, &alice);
    connector->AddRef();
    connector->SetEvents(&connectorEvents);
    connector->Connect("bob", 1);
    while (connectorEvents.connected == 0) std::this_thread::yield();
    double result = 0;
    if (connectorEvents.connected > 0) {
        const auto start = Clock::now();
        for (size_t at = 0; at < kTotal; at += kChunk)
            connector->Send(&data[at % data.size()], static_cast<int>(kChunk));
        while (firstData + sink.received < kTotal) std::this_thread::yield();
        result = MegabytesPerSecond(Clock::now() - start);
    }
    connector->Close();
    a.GetWorker().Drain();
    b.GetWorker().Drain();
    a.GetWorker().Drain();
    b.GetWorker().Drain();
    connector->Release();
    if (ZarikTcpSecureSession* session = acceptor.load()) session->Release();
    while (a.GetRefs() != 0 || b.GetRefs() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    a.StopWorker();
    b.StopWorker();
    return result;
}

}  // namespace

using benchchild::Child;
using benchchild::FirstValue;

// Milliseconds of an echo of `total` bytes from A to B and back through a
// direct session (-1 when it failed).
double ProcessEcho(const std::string& dir, const std::string& netChecker, size_t total, bool secure, int run) {
    const std::string tag = std::string(secure ? "s" : "p") + std::to_string(run);
    std::vector<std::string> common = {"zarik_peer", "--netchecker", netChecker};
    if (secure) common.insert(common.end(), {"--secure", plat::ProgramDir().string()});
    std::vector<std::string> argsB = common;
    argsB.insert(argsB.end(), {"--id", "bench-b" + tag});
    Child b(dir + "/b" + tag + ".out", argsB);
    const std::string contact = b.Wait("contact ");
    if (contact.empty()) return -1;
    std::vector<std::string> argsA = common;
    argsA.insert(argsA.end(), {"--id", "bench-a" + tag, "--tcp-to", contact, "--bytes", std::to_string(total)});
    Child a(dir + "/a" + tag + ".out", argsA);
    const std::string echoed = a.Wait("echoed ");
    const std::string ms = a.Wait("echotime ");
    return echoed.find(" ok") != std::string::npos && !ms.empty() ? std::atof(ms.c_str()) : -1;
}

const toolargs::Tool kTool{
    "secure_bench",
    "usage: secure_bench [MiB]\n"
    "MB/s through a secure TCP session and the same plain session: over the\n"
    "tests' in-process session pair, then as an echo of MiB (default 64) between\n"
    "two endpoint processes. Prints inprocess_ratio= and ratio=<secure / plain>.\n"};

int main(int argc, char** argv) {
    const toolargs::Operands args(kTool, argc, argv, 1);
    const size_t megabytes = args.Number(0, 64);
    std::vector<uint8_t> data(4 * 1024 * 1024);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
    IVuqTimer* timer = new VuqTimer();
    double plain = 0;
    double secure = 0;
    for (int round = 0; round < kRounds; ++round) {
        plain = std::max(plain, PlainRound(data));
        secure = std::max(secure, SecureRound(data, timer));
    }
    timer->Release();
    std::printf("secure_bench: %zu MB in 64 KiB sends over the in-process session pair\n", kTotal >> 20);
    std::printf("plain_MBps=%.1f secure_MBps=%.1f\n", plain, secure);
    std::printf("inprocess_ratio=%.3f\n", plain > 0 ? secure / plain : 0.0);

    // Two processes: the best of interleaved plain and secure echoes.
    const std::string dir = (std::filesystem::temp_directory_path() /
                             ("secure_bench." + std::to_string(Clock::now().time_since_epoch().count())))
                                .string();
    std::filesystem::create_directories(dir);
    setenv("PELMORA_ROOT", dir.c_str(), 1);
    double plainMs = -1;
    double secureMs = -1;
    {
        Child broker(dir + "/cp.out", {"crestpeer"});
        const std::string cpPort = FirstValue("port=" + broker.Wait("port="), "port");
        Child netChecker(dir + "/nc.out", {"netchecker", "--port", "0", "--udp1", "0", "--udp2", "0", "--crestpeer",
                                           "127.0.0.1:" + cpPort, "--no-connect-back"});
        const std::string ncAddress = "127.0.0.1:" + FirstValue("port=" + netChecker.Wait("port="), "port");
        const size_t total = megabytes << 20;
        for (int run = 0; run < 3; ++run) {
            const double p = ProcessEcho(dir, ncAddress, total, false, run);
            const double s = ProcessEcho(dir, ncAddress, total, true, run);
            if (p > 0 && (plainMs < 0 || p < plainMs)) plainMs = p;
            if (s > 0 && (secureMs < 0 || s < secureMs)) secureMs = s;
        }
    }
    std::filesystem::remove_all(dir);
    if (plainMs <= 0 || secureMs <= 0) {
        std::printf("secure_bench: a two-process run failed (plain %.1f ms, secure %.1f ms)\n", plainMs, secureMs);
        return 1;
    }
    const double plainRate = static_cast<double>(megabytes) / (plainMs / 1000.0);
    const double secureRate = static_cast<double>(megabytes) / (secureMs / 1000.0);
    std::printf("echo of %zu MB between two processes: plain %.1f MB/s, secure %.1f MB/s\n", megabytes, plainRate,
                secureRate);
    std::printf("ratio=%.3f\n", secureRate / plainRate);
    return 0;
}
