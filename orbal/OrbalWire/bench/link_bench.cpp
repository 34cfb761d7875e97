// Echo throughput of two OrbalWire links over loopback against plain blocking
// sockets (an echo thread and a client thread doing send/recv), same volume
// of 64 KiB messages in the same run. Prints ratio = OrbalWire MB/s / plain MB/s.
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

namespace {

constexpr uint32_t kMessage = 64 * 1024;
using Clock = std::chrono::steady_clock;

std::pair<int, int> NoDelayPair() {
    auto pair = wiretest::TcpPair();
    for (int s : {pair.first, pair.second}) plat::SocketSetOption(s, plat::SockOption::kNoDelay, 1);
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

double PlainMBps(uint64_t messages) {
    auto [client, server] = NoDelayPair();
    std::thread echo([server = server, messages] {
        std::vector<char> buffer(kMessage);
        for (uint64_t i = 0; i < messages; ++i) {
            if (!RecvAll(server, buffer.data(), kMessage) || !SendAll(server, buffer.data(), kMessage)) return;
        }
    });
    std::vector<char> message(kMessage, 'p'), back(kMessage);
    const auto start = Clock::now();
    for (uint64_t i = 0; i < messages; ++i) {
        if (!SendAll(client, message.data(), kMessage) || !RecvAll(client, back.data(), kMessage)) std::abort();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    echo.join();
    plat::SocketClose(client);
    plat::SocketClose(server);
    return static_cast<double>(messages * kMessage) / seconds / 1e6;
}

// The client link sends a message, counts the echo and sends the next one
// when the whole echo is back; the server link echoes every receive by
// handing the read stream's block straight to Send.
struct Echo {
    OrbalWire::Link::_THandle* client = nullptr;
    uint64_t messages = 0;
    uint64_t sentMessages = 0;
    uint64_t echoed = 0;
    std::vector<char> message = std::vector<char>(kMessage, 'w');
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
        OrbalWire::Link::Send(link, block);
        OrbalCore::MemoryPool::Free(block);
        OrbalWire::Link::Recv(link, kMessage);
        return;
    }
    OrbalCore::MemoryPool::Free(block);
    echo->echoed += n;
    if (echo->echoed == echo->sentMessages * kMessage) {
        if (echo->sentMessages == echo->messages) {
            std::lock_guard<std::mutex> lock(echo->m);
            echo->done = true;
            echo->cv.notify_all();
            return;
        }
        ++echo->sentMessages;
        OrbalWire::Link::Send(link, echo->message.data(), static_cast<int>(kMessage));
    }
    OrbalWire::Link::Recv(link, kMessage);
}

double WireMBps(uint64_t messages) {
    OrbalCore::ThreadPool::_THandle* pool = OrbalCore::ThreadPool::CreateHandle(4);
    auto* owner = new OrbalWire::Impl::LinkOwner(pool, OrbalWire::IOModel::kOverlapped);
    Echo echo;
    echo.messages = messages;
    owner->onReceived = {&OnReceived, &echo};
    auto [a, b] = NoDelayPair();
    auto* client = OrbalWire::Impl::TCPLink::Create(owner, a)->Handle();
    auto* server = OrbalWire::Impl::TCPLink::Create(owner, b)->Handle();
    OrbalWire::Link::AddRef(client);
    OrbalWire::Link::AddRef(server);
    echo.client = client;
    OrbalWire::Link::Recv(server, kMessage);
    OrbalWire::Link::Recv(client, kMessage);
    const auto start = Clock::now();
    echo.sentMessages = 1;
    OrbalWire::Link::Send(client, echo.message.data(), static_cast<int>(kMessage));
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
    return static_cast<double>(messages * kMessage) / seconds / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2048;
    const uint64_t messages = megabytes * 1024 * 1024 / kMessage;
    PlainMBps(messages / 16 + 1);  // warm-up
    const double plain = PlainMBps(messages);
    const double wire = WireMBps(messages);
    std::printf("volume=%lluMiB message=64KiB plain=%.1fMB/s orbalwire=%.1fMB/s ratio=%.2f\n",
                static_cast<unsigned long long>(megabytes), plain, wire, wire / plain);
    return 0;
}
