// Moves 64 MB through a reliable-UDP session pair on loopback, without loss
// and with 1% of datagrams lost, and the same volume one way through a pair
// of OrbalWire TCP links in the same run (the baseline), and prints MB/s for
// each and ratio = Vupt MB/s / TCP MB/s (without loss: the median of
// interleaved rounds). The Vupt sender goes on from each
// VuptOrbalSession_OnSendable, as the library's users do. The links are made
// over a socket
// pair by hand (the network library's inner classes) until connectors and
// acceptors exist.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LinkOwner.h"
#include "OrbalCore/ThreadPool.h"
#include "OrbalFlow/OrbalFlow.h"
#include "OrbalWire/Link.h"
#include "TCPLink.h"
#include "TcpPair.h"
#include "VuqBase/Vuq_Error.h"
#include "vuqorbaladapter/OrbalUdpSession.h"
#include "vuqudptransport/VuptOrbalSession.h"
#include "toolargs/ToolArgs.h"

namespace {

constexpr uint64_t kVolume = 64ull * 1024 * 1024;
constexpr uint32_t kMessage = 8192;

using Clock = std::chrono::steady_clock;

struct Loss {
    std::mutex mutex;
    uint32_t state = 987654321;
    uint32_t perMille = 0;
    static bool Hook(uint16_t, const void*, uint32_t, void* context) {
        auto* loss = static_cast<Loss*>(context);
        std::lock_guard<std::mutex> lock(loss->mutex);
        loss->state = loss->state * 1103515245u + 12345u;
        return (loss->state >> 16) % 1000 < loss->perMille;
    }
};

// Sends the volume in 8 KB messages the way the library's users do: as much
// as the session takes, and on after each VuptOrbalSession_OnSendable, from
// the thread that reports it (no hand-off to a waiting thread per message).
class Sender {
public:
    explicit Sender(IVuptOrbalSession* session) : m_session(session), m_message(kMessage, 'v') {}
    // False when a send failed for another reason than a full buffer.
    bool Pump() {
        std::lock_guard<std::mutex> lock(m_mutex);
        while (m_sent < kVolume) {
            if (m_session->Send(m_message.data(), kMessage)) {
                m_sent += kMessage;
            } else {
                return Vuq::GetLastError() == 10035;
            }
        }
        return true;
    }

private:
    IVuptOrbalSession* m_session;
    std::string m_message;
    std::mutex m_mutex;
    uint64_t m_sent = 0;
};

class Events : public _IVuptOrbalSessionEvents {
public:
    int GetVersion() override { return 2; }
    void VuptOrbalSession_OnConnect(IVuptOrbalSession*, int error) override { Signal(connected, error == 0); }
    bool VuptOrbalSession_OnSynVerify(IVuptOrbalSession*, const void*, uint32_t) override { return true; }
    void VuptOrbalSession_OnAccept(IVuptOrbalSession*, int) override { Signal(connected, true); }
    void VuptOrbalSession_OnClose(IVuptOrbalSession*, int) override { Signal(closed, true); }
    void VuptOrbalSession_OnRecv(IVuptOrbalSession* session, const void*, uint32_t length) override {
        received += length;
        if (received >= kVolume) Signal(done, true);
        session->RequestRecv();
    }
    void VuptOrbalSession_OnRecvUnreliable(IVuptOrbalSession*, const void*, uint32_t) override {}
    void VuptOrbalSession_OnReceiveFromRawUdp(IVuptOrbalSession*, OrbalCore::_XMemory*, uint32_t, const char*,
                                              uint16_t) override {}
    void VuptOrbalSession_OnSendable(IVuptOrbalSession*) override {
        Sender* s = sender.load();
        // A send that failed for good ends the run short (waited for as done).
        if (s != nullptr && !s->Pump() && receiver != nullptr) receiver->Signal(receiver->done, true);
    }

    void Signal(bool& flag, bool value) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            flag = value;
        }
        changed.notify_all();
    }
    bool Wait(bool& flag, int ms) {
        std::unique_lock<std::mutex> lock(mutex);
        bool ok = changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return flag; });
        flag = false;
        return ok;
    }

    std::mutex mutex;
    std::condition_variable changed;
    bool connected = false, closed = false, done = false;
    std::atomic<Sender*> sender{nullptr};
    Events* receiver = nullptr;
    std::atomic<uint64_t> received{0};
};

double VuptRun(OrbalCore::ThreadPool::_THandle* pool, Loss& loss, uint32_t perMille, uint32_t* retransmissions) {
    Events evA, evB;
    VuptOrbalSession* a = VuptOrbalSession::Create(pool);
    VuptOrbalSession* b = VuptOrbalSession::Create(pool);
    a->SetEvents(&evA);
    b->SetEvents(&evB);
    // Lives until the sessions are gone: a late VuptOrbalSession_OnSendable
    // may still reach it.
    Sender sender(b);
    evB.receiver = &evA;
    a->SetMaxDataSize(kMessage);
    b->SetMaxDataSize(kMessage);
    double mbps = 0;
    if (a->Bind(0, nullptr) && b->Bind(0, nullptr) && a->Listen() && b->Connect("127.0.0.1", a->GetPort(), false) &&
        evA.Wait(evA.connected, 10000) && evB.Wait(evB.connected, 10000)) {
        a->RequestRecv();
        {
            std::lock_guard<std::mutex> lock(loss.mutex);
            loss.perMille = perMille;
        }
        evB.sender.store(&sender);
        auto start = Clock::now();
        if (sender.Pump()) evA.Wait(evA.done, 600000);
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        mbps = static_cast<double>(evA.received.load()) / (1024.0 * 1024.0) / seconds;
        std::lock_guard<std::mutex> lock(loss.mutex);
        loss.perMille = 0;
    }
    VuptPerformanceInfo info{};
    b->GetPerformanceInfo(&info);
    *retransmissions = info.retransmissions;
    a->Close();
    b->Close();
    evA.Wait(evA.closed, 10000);
    evB.Wait(evB.closed, 10000);
    a->Release();
    b->Release();
    return mbps;
}

struct Sink {
    OrbalWire::Link::_THandle* server = nullptr;
    uint64_t received = 0;
    std::mutex mutex;
    std::condition_variable changed;
};

void OnLinkReceived(OrbalWire::Link::_THandle* link, void* context) {
    auto* sink = static_cast<Sink*>(context);
    if (link != sink->server) return;
    OrbalFlow::_THandle* stream = OrbalWire::Link::LockReadStream(link);
    OrbalCore::_XMemory* block = OrbalFlow::Detach(stream);
    OrbalWire::Link::UnlockReadStream(link);
    uint32_t bytes = OrbalCore::MemoryPool::GetSize(block);
    OrbalCore::MemoryPool::Free(block);
    OrbalWire::Link::Recv(link, 65536);
    std::lock_guard<std::mutex> lock(sink->mutex);
    sink->received += bytes;
    if (sink->received >= kVolume) sink->changed.notify_all();
}

double TcpLinkRun() {
    OrbalCore::ThreadPool::_THandle* pool = OrbalCore::ThreadPool::CreateHandle(4);
    auto* owner = new OrbalWire::Impl::LinkOwner(pool, OrbalWire::IOModel::kOverlapped);
    Sink sink;
    owner->onReceived = {&OnLinkReceived, &sink};
    auto [a, b] = wiretest::TcpPair();
    auto* client = OrbalWire::Impl::TCPLink::Create(owner, a)->Handle();
    auto* server = OrbalWire::Impl::TCPLink::Create(owner, b)->Handle();
    OrbalWire::Link::AddRef(client);
    OrbalWire::Link::AddRef(server);
    sink.server = server;
    OrbalWire::Link::Recv(server, 65536);
    OrbalCore::_XMemory* message = OrbalCore::MemoryPool::Alloc(kMessage);
    std::memset(OrbalCore::MemoryPool::GetData(message), 't', kMessage);
    auto start = Clock::now();
    for (uint64_t sent = 0; sent < kVolume; sent += kMessage) OrbalWire::Link::Send(client, message);
    {
        std::unique_lock<std::mutex> lock(sink.mutex);
        sink.changed.wait_for(lock, std::chrono::seconds(120), [&] { return sink.received >= kVolume; });
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    double mbps = static_cast<double>(sink.received) / (1024.0 * 1024.0) / seconds;
    OrbalWire::Link::Close(client);
    OrbalWire::Link::Close(server);
    OrbalWire::Link::Release(client);
    OrbalWire::Link::Release(server);
    OrbalCore::ThreadPool::DestroyHandle(pool);  // runs the last records first
    delete owner;
    OrbalCore::MemoryPool::Free(message);
    return mbps;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0.0 : (n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2);
}

}  // namespace

const toolargs::Tool kTool{
    "vupt_bench",
    "usage: vupt_bench [ROUNDS] [profile]\n"
    "Moves 64 MB through a reliable-UDP session pair on loopback, without loss and\n"
    "with 1% loss, beside an OrbalWire TCP link pair, in ROUNDS rounds (default 5);\n"
    "\"profile\" leaves the TCP baseline out. Prints MB/s of each and\n"
    "ratio=<Vupt MB/s / TCP MB/s>.\n"};

// Rounds (default 5, or the first argument) each measure the TCP baseline and
// then Vupt without loss, so that a machine busy with other work weighs on
// both alike; the ratio printed last is the median of the rounds' ratios.
// One run with 1% loss follows. A second argument "profile" runs Vupt alone,
// without loss, for counting its system calls and switches.
int main(int argc, char** argv) {
    const toolargs::Operands args(kTool, argc, argv, 2);
    const int rounds = static_cast<int>(args.Number(0, 5));
    const bool profile = args.Text(1) == "profile";
    if (args.Has(1) && !profile) return toolargs::UsageError(kTool, "unexpected argument " + args.Text(1));
    OrbalCore::ThreadPool::_THandle* pool = OrbalCore::ThreadPool::CreateHandle(4);
    VuptOrbalSession::StartTimerThread();
    Loss loss;
    OrbalUdpSession::SetDropHookForTest(&Loss::Hook, &loss);

    std::vector<double> ratios, tcps, vupts;
    for (int round = 0; round < rounds; ++round) {
        double tcp = profile ? 0.0 : TcpLinkRun();
        uint32_t retransmissions = 0;
        double vupt = VuptRun(pool, loss, 0, &retransmissions);
        std::printf("round %d: baseline OrbalWire TCP link pair, 64 MB in 8 KB sends: %.1f MB/s; vupt loss=0%%: %.2f "
                    "MB/s (retransmissions %u); ratio=%.4f\n",
                    round + 1, tcp, vupt, retransmissions, tcp > 0 ? vupt / tcp : 0.0);
        std::fflush(stdout);
        tcps.push_back(tcp);
        vupts.push_back(vupt);
        ratios.push_back(tcp > 0 ? vupt / tcp : 0.0);
    }
    const double tcp = Median(tcps);
    std::printf("vupt loss=0%%: median of %d rounds: %.2f MB/s, tcp %.1f MB/s, ratio=%.4f\n", rounds, Median(vupts),
                tcp, Median(ratios));
    std::fflush(stdout);
    uint32_t retransmissions = 0;
    double vupt = profile ? 0.0 : VuptRun(pool, loss, 10, &retransmissions);
    if (!profile) std::printf("vupt loss=1%%: %.2f MB/s (retransmissions %u), tcp %.1f MB/s (median), ratio=%.4f\n", vupt,
                retransmissions, tcp, tcp > 0 ? vupt / tcp : 0.0);

    OrbalUdpSession::SetDropHookForTest(nullptr, nullptr);
    VuptOrbalSession::StopTimerThread();
    OrbalCore::ThreadPool::DestroyHandle(pool);
    return 0;
}
