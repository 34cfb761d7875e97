// Shared by the TCP adapter and Quor session tests: the network layer's
// pool, a blocking loopback peer and a waitable condition.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "ConnectorFixture.h"  // the network layer's test pool and loopback helpers
#include "OrbalCore/Threading.h"
#include "OrbalHost.h"
#include "OrbalWire/OrbalWire.h"
#include "plat/socket.h"
#include "vuqorbaladapter/OrbalConnector.h"

namespace tcptest {

using wiretest::kPatience;
using wiretest::Loopback;
using wiretest::Pool;

// State guarded by one mutex, with waits for a predicate.
class Monitor {
public:
    // Notifies under the lock: a waiter that then finds its predicate true
    // may destroy the monitor at once, which must not meet the notify.
    template <class F>
    void Update(F change) {
        std::lock_guard<std::mutex> lock(m_mutex);
        change();
        m_changed.notify_all();
    }
    bool WaitFor(const std::function<bool()>& done) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kPatience, done);
    }
    std::mutex& Mutex() { return m_mutex; }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
};

// A blocking socket: a listener on 127.0.0.1 (ephemeral port) that accepts
// one peer, or a client connected to a port.
class Peer {
public:
    static Peer Listen() {
        Peer p;
        p.m_listener = plat::SocketOpen(plat::SockType::kStream);
        EXPECT_EQ(plat::SocketBind(p.m_listener, Loopback(0)), 0);
        EXPECT_EQ(plat::SocketListen(p.m_listener), 0);
        plat::SockAddrIn bound;
        plat::SocketLocalName(p.m_listener, &bound);
        p.port = plat::NetToHost16(bound.port);
        return p;
    }
    static Peer ConnectTo(uint16_t port) {
        Peer p;
        p.m_socket = plat::SocketOpen(plat::SockType::kStream);
        EXPECT_EQ(plat::SocketConnect(p.m_socket, Loopback(port)), 0);
        return p;
    }
    Peer() = default;
    Peer(Peer&& o) noexcept { *this = std::move(o); }
    Peer& operator=(Peer&& o) noexcept {
        std::swap(m_listener, o.m_listener);
        std::swap(m_socket, o.m_socket);
        port = o.port;
        return *this;
    }
    ~Peer() {
        Close();
        if (m_listener != -1) plat::SocketClose(m_listener);
    }
    void Accept() {
        plat::SockAddrIn from;
        m_socket = plat::SocketAccept(m_listener, &from);
        ASSERT_NE(m_socket, -1);
    }
    void Write(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const int n = plat::SocketSend(m_socket, bytes.data() + done, static_cast<uint32_t>(bytes.size() - done));
            ASSERT_GT(n, 0);
            done += static_cast<size_t>(n);
        }
    }
    // Exactly n bytes (fewer when the peer closes).
    std::string Read(size_t n) {
        std::string out(n, '\0');
        size_t done = 0;
        while (done < n) {
            const int got = plat::SocketRecv(m_socket, out.data() + done, static_cast<uint32_t>(n - done));
            if (got <= 0) break;
            done += static_cast<size_t>(got);
        }
        out.resize(done);
        return out;
    }
    void Close() {
        if (m_socket != -1) plat::SocketClose(m_socket);
        m_socket = -1;
    }
    uint16_t port = 0;

private:
    int m_listener = -1;
    int m_socket = -1;
};

// Connects nowhere: each request waits until the test lets its host go (or
// it is cancelled), then fails as a refused connect.
class GatedConnector : public OrbalConnector {
public:
    void Let(const std::string& host) {
        monitor.Update([&] { let.push_back(host); });
    }
    bool WaitStarted(size_t n) {
        return monitor.WaitFor([&] { return started.size() >= n; });
    }
    std::vector<std::string> Started() {
        std::lock_guard<std::mutex> lock(monitor.Mutex());
        return started;
    }
    Monitor monitor;
    std::vector<std::string> started;
    std::vector<std::string> let;

protected:
    bool ConnectItem(OrbalConnectItem* item, int*) override {
        const std::string host = GetItemHost(item);
        monitor.Update([&] { started.push_back(host); });
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(monitor.Mutex());
                if (std::find(let.begin(), let.end(), host) != let.end()) break;
            }
            if (IsItemCanceled(item)) break;
            OrbalCore::Threading::Sleep(2);
        }
        OrbalHost::SetLastError(OrbalWire::ErrorCode::kConnectFailed);
        return false;
    }
};

}  // namespace tcptest
