// Shared by the connector, acceptor and filter tests: a pool, held loopback
// ports, an echoing acceptor and a counter to wait on.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "OrbalCore/ThreadPool.h"
#include "OrbalFlow/OrbalFlow.h"
#include "OrbalHost.h"
#include "OrbalWire/Acceptor.h"
#include "OrbalWire/Connector.h"
#include "OrbalWire/Link.h"
#include "heldport.h"
#include "plat/sockext.h"
#include "plat/socket.h"

namespace wiretest {

inline constexpr auto kPatience = std::chrono::seconds(30);  // safety net only

struct Pool {
    explicit Pool(uint32_t workers = 4) : handle(OrbalCore::ThreadPool::CreateHandle(workers)) {}
    ~Pool() { OrbalCore::ThreadPool::DestroyHandle(handle); }
    OrbalCore::ThreadPool::_THandle* handle;
};

inline plat::SockAddrIn Loopback(uint16_t port) {
    plat::SockAddrIn a;
    a.family = plat::kAfInet;
    a.port = plat::HostToNet16(port);
    a.address = plat::HostToNet32(0x7F000001);
    return a;
}

// A socket bound to a fresh loopback port (stream or datagram); the port
// stays taken while the socket lives. A bound stream socket that does not
// listen refuses connects.
struct BoundSocket {
    explicit BoundSocket(plat::SockType type = plat::SockType::kStream) : fd(plat::SocketOpen(type)) {
        EXPECT_EQ(plat::SocketBind(fd, Loopback(0)), 0);
        plat::SockAddrIn bound;
        plat::SocketLocalName(fd, &bound);
        port = plat::NetToHost16(bound.port);
    }
    ~BoundSocket() { Close(); }
    void Close() {
        if (fd != -1) plat::SocketClose(fd);
        fd = -1;
    }
    int fd;
    uint16_t port = 0;
};

// Counts events and lets a test wait for a number of them.
struct Counter {
    std::mutex m;
    std::condition_variable cv;
    int value = 0;
    void Add(int n = 1) {
        std::lock_guard<std::mutex> lock(m);
        value += n;
        cv.notify_all();
    }
    bool WaitFor(int n) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, kPatience, [&] { return value >= n; });
    }
    int Get() {
        std::lock_guard<std::mutex> lock(m);
        return value;
    }
};

// Holds one pool worker (all of a one-worker pool) until Release, so that
// what is queued behind it waits.
struct WorkerGate {
    explicit WorkerGate(OrbalCore::ThreadPool::_THandle* pool) : pool_(pool) {}
    ~WorkerGate() { Release(); }
    void Hold() {
        gate_.lock();
        held_ = true;
        OrbalCore::ThreadPool::QueueWorkItem(
            pool_,
            [](void* g) -> unsigned {
                static_cast<std::mutex*>(g)->lock();
                static_cast<std::mutex*>(g)->unlock();
                return 0;
            },
            &gate_);
    }
    void Release() {
        if (held_) gate_.unlock();
        held_ = false;
    }

private:
    OrbalCore::ThreadPool::_THandle* pool_;
    std::mutex gate_;
    bool held_ = false;
};

// Runs `work` in a thread of its own and waits for it. A hang is a failure
// that no later step could clean up after: the test program ends there.
template <class F>
void FinishesOrExit(F&& work, const char* what) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread runner([&] {
        work();
        std::lock_guard<std::mutex> lock(m);
        done = true;
        cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(m);
    if (!cv.wait_for(lock, kPatience, [&] { return done; })) {
        ADD_FAILURE() << what << " did not finish";
        std::fflush(stdout);
        std::_Exit(1);
    }
    lock.unlock();
    runner.join();
}

// Everything in the read stream, removed.
inline std::string TakeStream(OrbalWire::Link::_THandle* link) {
    OrbalFlow::_THandle* stream = OrbalWire::Link::LockReadStream(link);
    std::string out(static_cast<size_t>(OrbalFlow::GetLength(stream)), '\0');
    if (!out.empty()) OrbalFlow::Read(stream, out.data(), static_cast<int>(out.size()));
    OrbalWire::Link::UnlockReadStream(link);
    return out;
}

// A loopback port kept for a server of the test, which binds it with address
// reuse (the acceptor's default).
using ServerPort = pelmora::test::HeldPort;
inline constexpr auto kForOurServer = pelmora::test::HeldPort::Use::kOurServer;

// An acceptor on 127.0.0.1 that echoes whatever its links receive.
struct EchoServer {
    explicit EchoServer(OrbalCore::ThreadPool::_THandle* pool) : acceptor(OrbalWire::Acceptor::CreateHandle(pool)) {
        namespace A = OrbalWire::Acceptor;
        A::SetOnAccepted(acceptor, OnAccepted, this);
        A::SetOnReceived(acceptor, OnReceived, this);
        A::SetOnClosed(acceptor, OnClosed, this);
        port = held.port();
        started = port != 0 && A::AddBinding(acceptor, "127.0.0.1", port) && A::Start(acceptor);
        EXPECT_TRUE(started);
    }
    ~EchoServer() { OrbalWire::Acceptor::DestroyHandle(acceptor); }

    static void OnAccepted(OrbalWire::Acceptor::_THandle*, OrbalWire::Link::_THandle* link, void* self) {
        static_cast<EchoServer*>(self)->accepted.Add();
        OrbalWire::Link::Recv(link, 4096);
    }
    static void OnReceived(OrbalWire::Acceptor::_THandle*, OrbalWire::Link::_THandle* link, void*) {
        const std::string bytes = TakeStream(link);
        OrbalWire::Link::Send(link, bytes.data(), static_cast<int>(bytes.size()));
        OrbalWire::Link::Recv(link, 4096);
    }
    static void OnClosed(OrbalWire::Acceptor::_THandle*, OrbalWire::Link::_THandle*, void* self) {
        static_cast<EchoServer*>(self)->closed.Add();
    }

    ServerPort held{kForOurServer};
    OrbalWire::Acceptor::_THandle* acceptor;
    uint16_t port = 0;
    bool started = false;
    Counter accepted, closed;
};

}  // namespace wiretest
