// An in-memory UDP network for tests of the reliable-UDP session: endpoints
// implement IOrbalUdpSession, datagrams wait in one queue until the test
// pumps them (so no call re-enters a session), and every datagram sent is
// also kept in a log.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "OrbalCore/MemoryPool.h"
#include "plat/host.h"
#include "plat/ioport.h"
#include "vuqorbaladapter/IOrbalUdpSession.h"

class FakeUdpNet {
public:
    struct Datagram {
        std::string fromIp;
        uint16_t fromPort = 0;
        std::string toIp;
        uint16_t toPort = 0;
        std::vector<uint8_t> bytes;
    };

    class Endpoint final : public IOrbalUdpSession {
    public:
        Endpoint(FakeUdpNet* net, std::string ip) : m_net(net), m_ip(std::move(ip)) {}

        void SetEvents(_IOrbalUdpSessionEvents* events) override { m_events = events; }
        bool BindAnyPort() override {
            for (uint16_t port = 20000; port < 21024; ++port)
                if (Bind(port, nullptr, false)) return true;
            return false;
        }
        bool Bind(uint16_t port, const char*, bool) override {
            if (m_bound || m_net->Find(m_ip, port) != nullptr) return false;
            m_port = port;
            m_bound = true;
            m_net->m_endpoints[{m_ip, port}] = this;
            return true;
        }
        bool SetConnectAddress(const char* host, uint16_t port) override {
            m_connectIp = host;
            m_connectPort = port;
            return true;
        }
        bool Stop() override {
            bool was = m_bound;
            Unbind();
            return was;
        }
        bool Send(OrbalCore::_XMemory* block) override {
            return Send(OrbalCore::MemoryPool::GetData(block), OrbalCore::MemoryPool::GetSize(block));
        }
        bool Send(const void* data, uint32_t length) override {
            if (m_connectIp.empty()) return false;
            return SendTo(data, length, m_connectIp.c_str(), m_connectPort);
        }
        bool SendTo(OrbalCore::_XMemory* block, const char* host, uint16_t port) override {
            return SendTo(OrbalCore::MemoryPool::GetData(block), OrbalCore::MemoryPool::GetSize(block), host, port);
        }
        bool SendTo(const void* data, uint32_t length, const char* host, uint16_t port) override {
            if (!m_bound) return false;
            Datagram d{m_ip, m_port, host, port, {}};
            d.bytes.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
            m_net->Post(std::move(d));
            return true;
        }
        OrbalWire::UDPListener::_THandle* GetListener() override { return nullptr; }
        bool SetSendBufferSize(int) override { return true; }
        int GetSendBufferSize() override { return 65536; }
        bool SetRecvBufferSize(int) override { return true; }
        int GetRecvBufferSize() override { return 65536; }
        void StopAndWait() override { Stop(); }
        void Release() override {
            Unbind();
            delete this;
        }
        void SetRecvSize(int size) override { m_recvSize = size; }
        void GetRecvSize(int* size) override { *size = m_recvSize; }
        int Recv(int) override { return 0; }
        uint16_t GetPort() override { return m_port; }

        void Deliver(const Datagram& d) {
            if (!m_connectIp.empty() && (m_connectIp != d.fromIp || m_connectPort != d.fromPort)) return;
            if (m_events == nullptr) return;
            uint32_t length = static_cast<uint32_t>(std::min<size_t>(d.bytes.size(), static_cast<size_t>(m_recvSize)));
            // As the real adapter does: a cut datagram comes with "more data"
            // in the thread's last error.
            plat::SetLastError(d.bytes.size() > length ? plat::ioerr::kMoreData : 0);
            OrbalCore::_XMemory* block = OrbalCore::MemoryPool::Alloc(length == 0 ? 1 : length);
            if (length > 0) std::memcpy(OrbalCore::MemoryPool::GetData(block), d.bytes.data(), length);
            m_events->OrbalUdpSession_OnRecvFrom(this, block, length, d.fromIp.c_str(), d.fromPort);
            OrbalCore::MemoryPool::Free(block);
        }

        const std::string& Ip() const { return m_ip; }

    private:
        void Unbind() {
            if (m_bound) m_net->m_endpoints.erase({m_ip, m_port});
            m_bound = false;
        }

        FakeUdpNet* m_net;
        std::string m_ip;
        uint16_t m_port = 0;
        bool m_bound = false;
        std::string m_connectIp;
        uint16_t m_connectPort = 0;
        int m_recvSize = 2048;
        _IOrbalUdpSessionEvents* m_events = nullptr;
    };

    // A new endpoint on host `ip`; the session it is given to releases it.
    Endpoint* Make(const std::string& ip) { return new Endpoint(this, ip); }

    Endpoint* Find(const std::string& ip, uint16_t port) {
        auto it = m_endpoints.find({ip, port});
        return it == m_endpoints.end() ? nullptr : it->second;
    }

    void Post(Datagram d) {
        sent.push_back(d);
        if (drop && drop(d)) return;
        queue.push_back(std::move(d));
    }

    // Delivers queued datagrams (also those sent meanwhile) up to `max`.
    size_t Pump(size_t max = SIZE_MAX) {
        size_t delivered = 0;
        while (!queue.empty() && delivered < max) {
            Datagram d = std::move(queue.front());
            queue.pop_front();
            if (Endpoint* to = Find(d.toIp, d.toPort)) to->Deliver(d);
            ++delivered;
        }
        return delivered;
    }

    std::deque<Datagram> queue;
    std::vector<Datagram> sent;
    std::function<bool(const Datagram&)> drop;

private:
    std::map<std::pair<std::string, uint16_t>, Endpoint*> m_endpoints;
};
