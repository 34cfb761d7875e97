// Echo throughput of two OrbalWire links over loopback against plain blocking
// sockets (an echo thread and a client thread doing send/recv), same volume
// of 64 KiB messages in interleaved rounds of the same run. Prints the
// medians of each and ratio = the median of the rounds' OrbalWire MB/s /
// plain MB/s.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#include "plat/socket.h"
#include "toolargs/ToolArgs.h"

namespace {

constexpr uint32_t kMessage = 64 * 1024;
using Clock = std::chrono::steady_clock;

// Both runs use the same socket setup: no Nagle delay, and buffers large
// enough that a window of messages never blocks either side.
std::pair<int, int> BenchPair() {
    auto pair = wiretest::TcpPair();
    for (int s : {pair.first, pair.second}) {
        plat::SocketSetOption(s, plat::SockOption::kNoDelay, 1);
        plat::SocketSetOption(s, plat::SockOption::kSendBuffer, 4 << 20);
        plat::SocketSetOption(s, plat::SockOption::kRecvBuffer, 4 << 20);
    }
    return pair;
}

bool RecvAll(int s, char* buffer, uint32_t n) {
    for (uint32_t got = 0; got < n;) {
        const int r = plat::SocketRecv(s, buffer + got, n - got);
        if (r <= 0) return false;
        got += static_cast<uint32_t>(r);
    }
    return true;
}

bool SendAll(int s, const char* bytes, uint32_t n) {
    for (uint32_t sent = 0; sent < n;) {
        const int r = plat::SocketSend(s, bytes + sent, n - sent);
        if (r <= 0) return false;
        sent += static_cast<uint32_t>(r);
    }
    return true;
}

// The client keeps `window` messages in flight: it sends message i, then
// takes back the echo of message i - window. The echo thread sends back what
// it receives.
double PlainMBps(uint64_t messages, uint32_t window) {
    auto [client, server] = BenchPair();
    std::thread echo([server = server, messages] {
        std::vector<char> buffer(kMessage);
        for (uint64_t i = 0; i < messages; ++i) {
            if (!RecvAll(server, buffer.data(), kMessage) || !SendAll(server, buffer.data(), kMessage)) return;
        }
    });
    std::vector<char> message(kMessage, 'p'), back(kMessage);
    const auto start = Clock::now();
    for (uint64_t i = 0; i < messages + window; ++i) {
        if (i < messages && !SendAll(client, message.data(), kMessage)) std::abort();
        if (i >= window && !RecvAll(client, back.data(), kMessage)) std::abort();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    echo.join();
    plat::SocketClose(client);
    plat::SocketClose(server);
    return static_cast<double>(messages * kMessage) / seconds / 1e6;
}

// The client link keeps `window` messages in flight and sends the next one
// each time a whole message has come back; the server link echoes every
// receive by handing the read stream's block straight to Send.
struct Echo {
    OrbalWire::Link::_THandle* client = nullptr;
    OrbalCore::_XMemory* message = nullptr;
    uint64_t messages = 0;
    uint64_t sentMessages = 0;
    uint64_t echoed = 0;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
};

void OnReceived(OrbalWire::Link::_THandle* link, void* context) {
    auto* echo = static_cast<Echo*>(context);
    OrbalFlow::_THandle* stream = OrbalWire::Link::LockReadStream(link);
    OrbalCore::_XMemory* block = OrbalFlow::Detach(stream);
    OrbalWire::Link::UnlockReadStream(link);
    const uint32_t n = OrbalCore::MemoryPool::GetSize(block);
    if (link != echo->client) {
        OrbalWire::Link::Recv(link, kMessage);
        OrbalWire::Link::Send(link, block);
        OrbalCore::MemoryPool::Free(block);
        return;
    }
    OrbalCore::MemoryPool::Free(block);
    OrbalWire::Link::Recv(link, kMessage);
    const uint64_t before = echo->echoed / kMessage;
    echo->echoed += n;
    for (uint64_t back = echo->echoed / kMessage - before; back > 0 && echo->sentMessages < echo->messages; --back) {
        ++echo->sentMessages;
        OrbalWire::Link::Send(link, echo->message);
    }
    if (echo->echoed == echo->messages * kMessage) {
        std::lock_guard<std::mutex> lock(echo->m);
        echo->done = true;
        echo->cv.notify_all();
    }
}

double WireMBps(uint64_t messages, uint32_t window, uint32_t workers) {
    OrbalCore::ThreadPool::_THandle* pool = OrbalCore::ThreadPool::CreateHandle(workers);
    auto* owner = new OrbalWire::Impl::LinkOwner(pool, OrbalWire::IOModel::kOverlapped);
    Echo echo;
    echo.messages = messages;
    echo.message = OrbalCore::MemoryPool::Alloc(kMessage);
    std::memset(OrbalCore::MemoryPool::GetData(echo.message), 'w', kMessage);
    owner->onReceived = {&OnReceived, &echo};
    auto [a, b] = BenchPair();
    auto* client = OrbalWire::Impl::TCPLink::Create(owner, a)->Handle();
    auto* server = OrbalWire::Impl::TCPLink::Create(owner, b)->Handle();
    OrbalWire::Link::AddRef(client);
    OrbalWire::Link::AddRef(server);
    echo.client = client;
    OrbalWire::Link::Recv(server, kMessage);
    OrbalWire::Link::Recv(client, kMessage);
    const auto start = Clock::now();
    // The first window goes out from here (OnReceived may already add more).
    const uint64_t first = std::min<uint64_t>(window, messages);
    echo.sentMessages = first;
    for (uint64_t i = 0; i < first; ++i) OrbalWire::Link::Send(client, echo.message);
    {
        std::unique_lock<std::mutex> lock(echo.m);
        echo.cv.wait(lock, [&] { return echo.done; });
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    OrbalWire::Link::Close(client);
    OrbalWire::Link::Close(server);
    OrbalWire::Link::Release(client);
    OrbalWire::Link::Release(server);
    OrbalCore::ThreadPool::DestroyHandle(pool);  // runs the last records first
    delete owner;
    OrbalCore::MemoryPool::Free(echo.message);
    return static_cast<double>(messages * kMessage) / seconds / 1e6;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

const toolargs::Tool kTool{
    "link_bench",
    "usage: link_bench [MiB] [WINDOW] [WORKERS] [ROUNDS]\n"
    "Echo throughput of two OrbalWire links over loopback against plain blocking\n"
    "sockets: MiB in all (default 1024) in 64 KiB messages, WINDOW messages on the\n"
    "way (4), WORKERS pool threads (4), ROUNDS interleaved rounds (5).\n"
    "Prints the medians and ratio=<OrbalWire MB/s / plain MB/s>.\n"};

int main(int argc, char** argv) {
    const toolargs::Operands args(kTool, argc, argv, 4);
    const uint64_t megabytes = args.Number(0, 1024);
    const uint32_t window = static_cast<uint32_t>(args.Number(1, 4));
    const uint32_t workers = static_cast<uint32_t>(args.Number(2, 4));
    const int rounds = static_cast<int>(args.Number(3, 5));
    const uint64_t messages = megabytes * 1024 * 1024 / kMessage / static_cast<uint64_t>(rounds);
    PlainMBps(messages / 16 + 1, window);  // warm-up
    // Interleaved rounds, so that the load of a shared machine falls on both
    // alike; medians, so that one disturbed round does not decide.
    std::vector<double> plain, wire, ratio;
    for (int round = 0; round < rounds; ++round) {
        plain.push_back(PlainMBps(messages, window));
        wire.push_back(WireMBps(messages, window, workers));
        ratio.push_back(wire.back() / plain.back());
    }
    std::printf("volume=%lluMiB message=64KiB window=%u workers=%u rounds=%d plain=%.1fMB/s orbalwire=%.1fMB/s "
                "ratio=%.2f\n",
                static_cast<unsigned long long>(megabytes), window, workers, rounds, Median(plain), Median(wire),
                Median(ratio));
    return 0;
}
