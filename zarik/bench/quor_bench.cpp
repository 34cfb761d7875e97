// quor_bench: request/answer round trips with 64 KiB bodies over loopback,
// through VuqQuorSession (connect queue, acceptor adapter, OrbalWire links)
// and through a plain blocking-socket loop in the same run.
// Prints round trips per second and MB/s (both directions) of each and
// ratio=<Quor / plain>: medians of interleaved rounds (the ratio is the
// median of the rounds' ratios).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OrbalCore/ThreadPool.h"
#include "VuqBase/VuqQuorSession.h"
#include "heldport.h"
#include "plat/socket.h"
#include "vuqorbaladapter/OrbalAcceptor.h"
#include "vuqorbaladapter/OrbalConnector.h"
#include "toolargs/ToolArgs.h"

namespace {

constexpr uint32_t kBody = 64 * 1024;
constexpr uint32_t kTrips = 3000;
constexpr int kRounds = 5;
// Receive size of both sessions: a 64 KiB body in one or two receives.
constexpr int kRecvSize = 65536;

using Clock = std::chrono::steady_clock;

plat::SockAddrIn Loopback(uint16_t port) {
    plat::SockAddrIn a;
    a.family = plat::kAfInet;
    a.port = plat::HostToNet16(port);
    a.address = plat::HostToNet32(0x7F000001);
    return a;
}

// ---- Quor ----

class Echo : public _IOrbalAcceptorEvents, public _IVuqQuorSessionEvents {
public:
    void OrbalAcceptor_OnAccepted(IOrbalSession* session) override {
        session->SetAutoRecv(true, kRecvSize);
        VuqQuorSession* quor = VuqQuorSession::Create();
        quor->SetEvents(this);
        quor->Attach(session, nullptr, 0);
    }
    void VuqQuorSession_OnConnected(IVuqQuorSession*, int) override {}
    uint32_t VuqQuorSession_OnRecvRawData(IVuqQuorSession*, const uint8_t*, uint32_t) override { return 0; }
    void VuqQuorSession_OnRecvPacket(IVuqQuorSession* s, _IQuorPacket* p) override {
        s->Send(0x9001, p->GetTrID(), p->GetBody(), p->GetBodyDataLen());
    }
    void VuqQuorSession_OnClose(IVuqQuorSession* s, int) override { s->Release(); }
};

class Client : public _IVuqQuorSessionEvents {
public:
    void VuqQuorSession_OnConnected(IVuqQuorSession* s, int error) override {
        if (error != 0) return Done();
        // Called before the session's first receives are posted.
        s->GetOrbalSession()->SetAutoRecv(true, kRecvSize);
        m_start = Clock::now();
        s->Send(0x1001, 1, m_body.data(), kBody);
    }
    uint32_t VuqQuorSession_OnRecvRawData(IVuqQuorSession*, const uint8_t*, uint32_t) override { return 0; }
    void VuqQuorSession_OnRecvPacket(IVuqQuorSession* s, _IQuorPacket* p) override {
        if (p->GetBodyDataLen() != kBody) return Done();
        if (++m_trips == kTrips) {
            m_seconds = std::chrono::duration<double>(Clock::now() - m_start).count();
            return Done();
        }
        s->Send(0x1001, m_trips + 1, m_body.data(), kBody);
    }
    void VuqQuorSession_OnClose(IVuqQuorSession*, int) override { Done(); }
    void Wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [&] { return m_done; });
    }
    double Seconds() const { return m_trips == kTrips ? m_seconds : 0; }

private:
    void Done() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_done = true;
        m_cv.notify_all();
    }
    std::string m_body = std::string(kBody, 'q');
    uint32_t m_trips = 0;
    Clock::time_point m_start;
    double m_seconds = 0;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
};

double QuorRound(OrbalCore::ThreadPool::_THandle* pool) {
    Echo echo;
    auto* acceptor = new OrbalAcceptor;
    acceptor->SetEvents(&echo);
    // A port kept for the acceptor, which listens there with address reuse.
    const pelmora::test::HeldPort held(pelmora::test::HeldPort::Use::kOurServer);
    uint16_t port = held.port();
    if (port == 0 || !acceptor->StartListen(port, pool, true)) {
        acceptor->Release();
        return 0;
    }
    auto* connector = new OrbalConnector;
    connector->Start(pool);
    Client client;
    VuqQuorSession* session = VuqQuorSession::Create();
    session->SetEvents(&client);
    if (session->Connect("127.0.0.1", port, connector, NORMAL_SERVER)) client.Wait();
    session->Close();
    connector->Release();
    session->Release();
    acceptor->Release();
    return client.Seconds();
}

// ---- plain blocking sockets: 4-byte length, then the body ----

bool SendAll(int s, const char* p, size_t n) {
    while (n > 0) {
        const int k = plat::SocketSend(s, p, static_cast<uint32_t>(n));
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

bool RecvAll(int s, char* p, size_t n) {
    while (n > 0) {
        const int k = plat::SocketRecv(s, p, static_cast<uint32_t>(n));
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

double PlainRound() {
    const int listener = plat::SocketOpen(plat::SockType::kStream);
    plat::SocketBind(listener, Loopback(0));
    plat::SocketListen(listener);
    plat::SockAddrIn bound;
    plat::SocketLocalName(listener, &bound);
    std::thread server([&] {
        plat::SockAddrIn from;
        const int s = plat::SocketAccept(listener, &from);
        std::string buffer(kBody + 4, '\0');
        for (;;) {
            uint32_t length = 0;
            if (!RecvAll(s, reinterpret_cast<char*>(&length), 4) || length > kBody) break;
            if (!RecvAll(s, buffer.data() + 4, length)) break;
            std::memcpy(buffer.data(), &length, 4);
            if (!SendAll(s, buffer.data(), length + 4)) break;
        }
        plat::SocketClose(s);
    });
    const int c = plat::SocketOpen(plat::SockType::kStream);
    plat::SocketConnect(c, Loopback(plat::NetToHost16(bound.port)));
    std::string request(kBody + 4, 'p');
    std::string answer(kBody + 4, '\0');
    std::memcpy(request.data(), &kBody, 4);
    const auto start = Clock::now();
    uint32_t trips = 0;
    for (; trips < kTrips; ++trips) {
        if (!SendAll(c, request.data(), request.size()) || !RecvAll(c, answer.data(), answer.size())) break;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    plat::SocketClose(c);
    server.join();
    plat::SocketClose(listener);
    return trips == kTrips ? seconds : 0;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

const toolargs::Tool kTool{
    "quor_bench",
    "usage: quor_bench\n"
    "Request/answer round trips with 64 KiB bodies over loopback through\n"
    "VuqQuorSession and through a plain blocking-socket loop. Prints round trips/s\n"
    "and MB/s of each and ratio=<Quor / plain>.\n"};

int main(int argc, char** argv) {
    const toolargs::Operands args(kTool, argc, argv, 0);
    OrbalCore::ThreadPool::_THandle* pool = OrbalCore::ThreadPool::CreateHandle(4);
    std::vector<double> quor, plain, ratio;
    for (int round = 0; round < kRounds; ++round) {
        const double q = QuorRound(pool);
        const double p = PlainRound();
        if (q <= 0 || p <= 0) {
            std::fprintf(stderr, "quor_bench: a round failed\n");
            return 1;
        }
        quor.push_back(q);
        plain.push_back(p);
        ratio.push_back(p / q);
    }
    OrbalCore::ThreadPool::DestroyHandle(pool);
    const double mb = 2.0 * kTrips * kBody / 1e6;
    const double q = Median(quor);
    const double p = Median(plain);
    std::printf("quor:  %.0f round trips/s, %.1f MB/s\n", kTrips / q, mb / q);
    std::printf("plain: %.0f round trips/s, %.1f MB/s\n", kTrips / p, mb / p);
    std::printf("rounds=%d ratio=%.3f\n", kRounds, Median(ratio));
    return 0;
}
