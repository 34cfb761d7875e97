// UDP listeners: echoes, argument checks, ICMP port-unreachable reports, the
// synchronous model, and waiting for outstanding records.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ConnectorFixture.h"
#include "OrbalWire/UDPListener.h"
#include "plat/host.h"
#include "plat/ioport.h"

namespace {

using namespace wiretest;
namespace U = OrbalWire::UDPListener;
namespace UX = OrbalWire::UDPListenerEx;
namespace Addr = OrbalWire::Address;
namespace E = OrbalWire::ErrorCode;
namespace MP = OrbalCore::MemoryPool;

constexpr OrbalWire::Address::Family::Type kIPv4 = OrbalWire::Address::Family::kIPv4;

struct AddressHandle {
    AddressHandle(const char* host, uint16_t port) : h(Addr::CreateHandle(host, port, kIPv4)) {}
    ~AddressHandle() { Addr::DestroyHandle(h); }
    Addr::_THandle* h;
};

// A started basic listener on a fresh port (when `bind`).
struct Listener {
    Listener(OrbalCore::ThreadPool::_THandle* pool, bool bind, U::ReceivedFromCallback callback, void* user,
             OrbalWire::IOModel::Type model = OrbalWire::IOModel::kOverlapped)
        : h(U::CreateHandle(pool, model)) {
        U::SetOnReceivedFrom(h, callback, user);
        for (int attempt = 0; attempt < 20; ++attempt) {
            if (bind) {
                port = BoundSocket(plat::SockType::kDatagram).port;
                U::SetDefaultPort(h, port);
            }
            if (U::Start(h, false)) return;
        }
        ADD_FAILURE() << "no listener";
    }
    ~Listener() { Destroy(); }
    void Destroy() {
        if (h != nullptr) U::DestroyHandle(h);
        h = nullptr;
    }
    U::_THandle* h;
    uint16_t port = 0;
};

void Ignore(U::_THandle*, Addr::_THandle*, OrbalCore::_XMemory*, uint32_t, void*) {}

// Echoes each datagram to its sender and receives on.
void Echo(U::_THandle* listener, Addr::_THandle* sender, OrbalCore::_XMemory* block, uint32_t bytes, void*) {
    U::Send(listener, sender, block, static_cast<int>(bytes));
    U::Recv(listener, 2048);
}

struct Seen {
    std::mutex m;
    std::multiset<std::string> texts;
    int cut = 0;  // datagrams that came with the thread's last error "more data"
    Counter count;
    bool receiveOn = true;  // post the next receive from the callback
    static void OnReceived(U::_THandle* listener, Addr::_THandle*, OrbalCore::_XMemory* block, uint32_t bytes,
                           void* user) {
        auto* self = static_cast<Seen*>(user);
        const bool wasCut = plat::GetLastError() == plat::ioerr::kMoreData;
        {
            std::lock_guard<std::mutex> lock(self->m);
            if (wasCut) ++self->cut;
            self->texts.emplace(static_cast<const char*>(MP::GetData(block)), bytes);
        }
        if (self->receiveOn) U::Recv(listener, 2048);
        self->count.Add();
    }
};

TEST(UDPListener, EchoesAThousandDatagrams) {
    Pool pool;
    Listener server(pool.handle, true, Echo, nullptr);
    Seen seen;
    Listener client(pool.handle, false, Seen::OnReceived, &seen);
    AddressHandle to("127.0.0.1", server.port);
    // The legacy engine carries at most 62 operations per listener, and a
    // datagram socket drops what its buffer cannot hold: a window of
    // datagrams in flight keeps both in bounds.
    constexpr int kReceives = 4, kWindow = 16, kTotal = 1000;
    for (int i = 0; i < kReceives; ++i) ASSERT_EQ(U::Recv(server.h, 2048), 0);
    for (int i = 0; i < kTotal; ++i) {
        if (i == 1) {
            for (int r = 0; r < kReceives; ++r) ASSERT_EQ(U::Recv(client.h, 2048), 0);
        }
        ASSERT_TRUE(seen.count.WaitFor(i - kWindow));
        const std::string text = "datagram " + std::to_string(i);
        ASSERT_EQ(U::Send(client.h, to.h, text.data(), static_cast<int>(text.size())), 0);
    }
    ASSERT_TRUE(seen.count.WaitFor(kTotal));
    std::lock_guard<std::mutex> lock(seen.m);
    EXPECT_EQ(seen.texts.size(), static_cast<size_t>(kTotal));
    EXPECT_EQ(seen.texts.count("datagram 999"), 1u);
    EXPECT_EQ(std::set<std::string>(seen.texts.begin(), seen.texts.end()).size(), static_cast<size_t>(kTotal));
}

TEST(UDPListener, ArgumentsAndStates) {
    Pool pool;
    U::_THandle* listener = U::CreateHandle(pool.handle);
    EXPECT_FALSE(U::Start(listener));  // no callback
    EXPECT_EQ(OrbalHost::GetLastError(), E::kInvalidState);
    U::SetOnReceivedFrom(listener, Ignore, nullptr);
    EXPECT_EQ(U::Recv(listener, 16), -1);  // not started
    EXPECT_EQ(OrbalHost::GetLastError(), E::kClosed);
    EXPECT_FALSE(U::WaitForStopComplete(listener, 0xFFFFFFFFu));  // nothing to wait for
    EXPECT_EQ(OrbalHost::GetLastError(), E::kSocketCall);
    EXPECT_TRUE(U::Start(listener));  // no default port: the system picks one later
    EXPECT_FALSE(U::Start(listener));
    EXPECT_EQ(OrbalHost::GetLastError(), E::kSocketCreate);

    AddressHandle to("127.0.0.1", 9);
    OrbalCore::_XMemory* block = MP::Alloc(10);
    EXPECT_EQ(U::Send(listener, to.h, block, 11), -1);  // over the block's size
    EXPECT_EQ(OrbalHost::GetLastError(), E::kInvalidArgument);
    EXPECT_EQ(U::Send(listener, nullptr, block, 10), -1);
    EXPECT_EQ(U::Send(listener, to.h, block, 0), -1);
    EXPECT_EQ(U::Send(listener, to.h, static_cast<const void*>(nullptr), 4), -1);
    EXPECT_EQ(U::Recv(listener, 0), -1);
    EXPECT_EQ(OrbalHost::GetLastError(), E::kInvalidArgument);
    MP::Free(block);

    EXPECT_TRUE(U::SetRecvBufferSize(listener, 65536));
    EXPECT_GT(U::GetRecvBufferSize(listener), 0);
    EXPECT_TRUE(U::SetBroadCast(listener, true));
    EXPECT_TRUE(U::Stop(listener));
    EXPECT_FALSE(U::Stop(listener));
    EXPECT_EQ(OrbalHost::GetLastError(), E::kSocketCall);
    EXPECT_EQ(U::GetSendBufferSize(listener), -1);
    EXPECT_TRUE(U::Start(listener));  // again after Stop
    U::DestroyHandle(listener);
    EXPECT_FALSE(U::Stop(nullptr));
    EXPECT_EQ(OrbalHost::GetLastError(), E::kNullHandle);
}

TEST(UDPListener, PortUnreachableNeverStopsTheBasicListener) {
    Pool pool;
    Seen seen;
    Listener listener(pool.handle, true, Seen::OnReceived, &seen);
    BoundSocket closed(plat::SockType::kDatagram);
    closed.Close();
    AddressHandle nobody("127.0.0.1", closed.port);
    ASSERT_EQ(U::Recv(listener.h, 2048), 0);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(U::Send(listener.h, nobody.h, "x", 1), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Listener peer(pool.handle, false, Ignore, nullptr);
    AddressHandle to("127.0.0.1", listener.port);
    ASSERT_EQ(U::Send(peer.h, to.h, "still here", 10), 0);
    ASSERT_TRUE(seen.count.WaitFor(1));
    EXPECT_EQ(seen.texts.count("still here"), 1u);
}

// Waiting in the socket or arriving later, a datagram longer than the
// receive comes cut to its length, and the receive is not lost.
TEST(UDPListener, LongDatagramsArriveCut) {
    Pool pool;
    Seen seen;
    seen.receiveOn = false;
    Listener listener(pool.handle, true, Seen::OnReceived, &seen);
    Listener peer(pool.handle, false, Ignore, nullptr);
    AddressHandle to("127.0.0.1", listener.port);
    const std::string longText(100, 'L');
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(U::Send(peer.h, to.h, longText.data(), static_cast<int>(longText.size())), 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // both wait in the socket
    ASSERT_EQ(U::Recv(listener.h, 10), 0);
    ASSERT_EQ(U::Recv(listener.h, 10), 0);
    ASSERT_TRUE(seen.count.WaitFor(2));
    ASSERT_EQ(U::Recv(listener.h, 10), 0);
    ASSERT_EQ(U::Send(peer.h, to.h, longText.data(), static_cast<int>(longText.size())), 0);
    ASSERT_TRUE(seen.count.WaitFor(3));
    {
        std::lock_guard<std::mutex> lock(seen.m);
        const std::string cut(10, 'L');
        EXPECT_EQ(seen.texts, (std::multiset<std::string>{cut, cut, cut}));
        // Each one tells the receiver it was cut, through the thread's last
        // error; one that fits does not.
        EXPECT_EQ(seen.cut, 3);
    }
    ASSERT_EQ(U::Recv(listener.h, 10), 0);
    ASSERT_EQ(U::Send(peer.h, to.h, "0123456789", 10), 0);
    ASSERT_TRUE(seen.count.WaitFor(4));
    std::lock_guard<std::mutex> lock(seen.m);
    EXPECT_EQ(seen.cut, 3);
    EXPECT_EQ(seen.texts.count("0123456789"), 1u);
}

struct Reports {
    std::mutex m;
    std::vector<std::pair<uint16_t, int32_t>> unreachable;  // port, error
    Counter count, received;
    static void OnUnreachable(UX::_THandle*, Addr::_THandle* address, int32_t error, void* user) {
        auto* self = static_cast<Reports*>(user);
        unsigned short port = 0;
        Addr::GetPort(address, &port);
        {
            std::lock_guard<std::mutex> lock(self->m);
            self->unreachable.emplace_back(port, error);
        }
        self->count.Add();
    }
    static void OnReceived(UX::_THandle*, Addr::_THandle*, void* user) { static_cast<Reports*>(user)->received.Add(); }
};

TEST(UDPListenerEx, ReportsPortUnreachable) {
    Pool pool;
    Reports reports;
    UX::_THandle* listener = UX::CreateHandle(pool.handle);
    UX::SetOnReceivedFrom(listener, Reports::OnReceived, &reports);
    UX::SetOnICMPPortUnreachable(listener, Reports::OnUnreachable, &reports);
    ASSERT_TRUE(UX::Start(listener));
    BoundSocket closed(plat::SockType::kDatagram);
    closed.Close();
    AddressHandle nobody("127.0.0.1", closed.port);

    // Unconnected: a receive waits while the datagram is refused.
    AddressHandle from("0.0.0.0", 0);
    ASSERT_EQ(UX::RecvFrom(listener, from.h, 2048), 0);
    ASSERT_EQ(UX::SendTo(listener, nobody.h, "anyone?", 7), 0);
    ASSERT_TRUE(reports.count.WaitFor(1));
    {
        std::lock_guard<std::mutex> lock(reports.m);
        EXPECT_EQ(reports.unreachable[0].first, closed.port);
        EXPECT_TRUE(reports.unreachable[0].second == 1234 || reports.unreachable[0].second == 10054);
    }

    // Connected to the closed port: the same report.
    ASSERT_TRUE(UX::Connect(listener, "127.0.0.1", closed.port));
    ASSERT_EQ(UX::Recv(listener, 2048), 0);
    ASSERT_EQ(UX::Send(listener, "anyone?", 7), 0);
    ASSERT_TRUE(reports.count.WaitFor(2));
    EXPECT_EQ(reports.received.Get(), 0);
    UX::DestroyHandle(listener);
}

TEST(UDPListenerEx, ReadStreamAndConnectedPeer) {
    Pool pool;
    Reports reports;
    UX::_THandle* a = UX::CreateHandle(pool.handle);
    UX::_THandle* b = UX::CreateHandle(pool.handle);
    UX::SetOnReceivedFrom(a, Reports::OnReceived, &reports);
    UX::SetOnReceivedFrom(b, Reports::OnReceived, &reports);
    const uint16_t portA = BoundSocket(plat::SockType::kDatagram).port;
    UX::SetDefaultPort(a, portA);
    ASSERT_TRUE(UX::Start(a));
    ASSERT_TRUE(UX::Start(b));
    ASSERT_TRUE(UX::Connect(b, "127.0.0.1", portA));
    AddressHandle from("0.0.0.0", 0);
    ASSERT_EQ(UX::RecvFrom(a, from.h, 2048), 0);
    ASSERT_EQ(UX::Send(b, "to a", 4), 0);
    ASSERT_TRUE(reports.received.WaitFor(1));
    OrbalFlow::_THandle* stream = UX::LockReadStream(a);
    char text[8] = {};
    EXPECT_EQ(OrbalFlow::Read(stream, text, 8), 4);
    UX::UnlockReadStream(a);
    EXPECT_STREQ(text, "to a");
    char ip[16];
    EXPECT_TRUE(Addr::GetIPAddress(from.h, ip, sizeof(ip)));
    EXPECT_STREQ(ip, "127.0.0.1");
    UX::DestroyHandle(b);
    UX::DestroyHandle(a);
}

TEST(UDPListener, SynchronousReceiveReportsItsFailure) {
    Pool pool;
    Seen seen;
    seen.receiveOn = false;
    Listener listener(pool.handle, true, Seen::OnReceived, &seen, OrbalWire::IOModel::kSynchronous);
    BoundSocket closed(plat::SockType::kDatagram);
    closed.Close();
    AddressHandle nobody("127.0.0.1", closed.port);
    ASSERT_EQ(U::Send(listener.h, nobody.h, "x", 1), 0);
    EXPECT_EQ(U::Recv(listener.h, 2048), -1);  // the refusal, not a success
    EXPECT_EQ(OrbalHost::GetLastError(), E::kPortUnreachable);
    EXPECT_EQ(seen.count.Get(), 0);

    // A datagram is received in the calling thread.
    Listener peer(pool.handle, false, Ignore, nullptr);
    AddressHandle to("127.0.0.1", listener.port);
    ASSERT_EQ(U::Send(peer.h, to.h, "sync", 4), 0);
    EXPECT_EQ(U::Recv(listener.h, 2048), 0);
    EXPECT_EQ(seen.texts.count("sync"), 1u);
}

// Sends run their system call without the listener's lock, so Stop must
// still wait for those under way: a datagram sent after Stop returned would
// go out of whatever socket took the descriptor number next.
TEST(UDPListener, SendsRacingStopNeverGoOutOfAnotherSocket) {
    Pool pool;
    BoundSocket target(plat::SockType::kDatagram);
    std::vector<uint16_t> reusedPorts;
    for (int round = 0; round < 20; ++round) {
        Listener listener(pool.handle, true, Ignore, nullptr);
        AddressHandle to("127.0.0.1", target.port);
        constexpr int kSenders = 3;
        std::atomic<int> sent{0};
        std::vector<std::thread> senders;
        for (int i = 0; i < kSenders; ++i) {
            // On until the listener is closed (a full queue refuses some
            // sends before that).
            senders.emplace_back([&] {
                for (;;) {
                    if (U::Send(listener.h, to.h, "x", 1) == 0) {
                        ++sent;
                    } else if (OrbalHost::GetLastError() == E::kClosed) {
                        return;
                    }
                }
            });
        }
        while (sent.load() < 50) std::this_thread::yield();
        ASSERT_TRUE(U::Stop(listener.h));
        // The freed descriptor number goes to the next socket made.
        BoundSocket reused(plat::SockType::kDatagram);
        reusedPorts.push_back(reused.port);
        for (std::thread& t : senders) t.join();
        // Whatever reached the target came from the listener's own port.
        char byte;
        plat::SockAddrIn from;
        while (plat::SocketRecvFrom(target.fd, &byte, 1, &from, false) == 1)
            EXPECT_EQ(plat::NetToHost16(from.port), listener.port) << "round " << round;
        reused.Close();
    }
}

TEST(UDPListener, StopAndDestroyWaitForOutstandingRecords) {
    Pool pool(1);
    WorkerGate gate(pool.handle);
    Seen seen;
    {
        Listener first(pool.handle, true, Seen::OnReceived, &seen);
        ASSERT_EQ(U::Recv(first.h, 2048), 0);
        EXPECT_FALSE(U::WaitForStopComplete(first.h, 50));  // its time-out counts
        EXPECT_EQ(OrbalHost::GetLastError(), E::kSocketCall);
        gate.Hold();
        ASSERT_TRUE(U::Stop(first.h));
        // Stopped: nothing to wait for, false at once.
        EXPECT_FALSE(U::WaitForStopComplete(first.h, 0xFFFFFFFFu));
        EXPECT_EQ(OrbalHost::GetLastError(), E::kSocketCall);
        gate.Release();
    }

    Listener listener(pool.handle, true, Seen::OnReceived, &seen);
    ASSERT_EQ(U::Recv(listener.h, 2048), 0);
    ASSERT_EQ(U::Recv(listener.h, 2048), 0);
    gate.Hold();
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        listener.Destroy();
        destroyed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(destroyed.load());
    gate.Release();
    destroyer.join();
    EXPECT_EQ(seen.count.Get(), 0);
}

}  // namespace
