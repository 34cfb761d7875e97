// Shared by the UDP connect tests: a reliable-UDP session, a timer service
// and a signaling network that record what they are asked and let the test
// deliver their events.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "OrbalCore/MemoryPool.h"
#include "VuqBase/VuqTimer.h"
#include "VuqBase/Vuq_Error.h"
#include "ZarikFakes.h"
#include "vuqudptransport/IVuptOrbalSession.h"

namespace zariktest {

class FakeVupt : public IVuptOrbalSession2 {
public:
    int GetVersion() override { return 2; }
    void SetEvents(_IVuptOrbalSessionEvents* e) override { events = e; }
    bool Bind(uint16_t port, const char*) override {
        ++bindTries;
        if (failBinds) return false;
        boundPort = port;
        return true;
    }
    bool Connect(const char* host, uint16_t port, bool relay) override {
        connectHost = host;
        connectPort = port;
        fast = relay;
        return true;
    }
    bool Listen() override { return true; }
    bool ActiveListen(const char* host, uint16_t port) override {
        listenHost = host;
        listenPort = port;
        return true;
    }
    void RequestRecv() override { ++credits; }
    bool Send(const void* data, uint32_t length) override { return Record(data, length, true); }
    bool SendUnreliable(const void* data, uint32_t length) override { return Record(data, length, false); }
    bool SendRaw(const void* data, uint32_t length, const char* host, uint16_t port) override {
        raw.emplace_back(static_cast<const char*>(data), length);
        rawHost = host;
        rawPort = port;
        return true;
    }
    void Close() override { ++closes; }
    void SetTmpRelayMode(bool, bool) override {}
    bool SetMaxDataSize(int size) override {
        if (size > 8192) return false;
        maxData = size;
        return true;
    }
    void GetMaxDataSize(int* size) override { *size = maxData; }
    bool GetPerformanceInfo(VuptPerformanceInfo* info) override {
        info->retransmissions = 1;
        info->duplicates = 2;
        info->outOfWindow = 3;
        info->sendBuffered = 4;
        info->outOfOrder = 5;
        info->minRtt = 6;
        info->maxRtt = 7;
        info->avgRtt = 8;
        return true;
    }
    long AddRef() override { return ++refs; }
    long Release() override {
        if (--refs < 0) std::abort();
        return refs;
    }
    uint16_t GetPort() override { return boundPort; }
    void SetUseHeartBeat(bool) override {}
    std::string GetStateLog() override { return ""; }
    bool SetSynData(const void* data, uint32_t length) override {
        synData.assign(static_cast<const char*>(data), length);
        return true;
    }

    // Delivers the close the session owes after Close (once).
    void DeliverClose(int reason = 0) {
        if (closeDelivered || events == nullptr) return;
        closeDelivered = true;
        events->VuptOrbalSession_OnClose(this, reason);
    }
    // The connect's outcome; a failed one is the session's end (no close
    // follows).
    void DeliverConnect(int error) {
        if (error != 0) closeDelivered = true;
        events->VuptOrbalSession_OnConnect(this, error);
    }
    // A raw datagram from host:port.
    void DeliverRaw(const std::string& bytes, const char* host, uint16_t port) {
        OrbalCore::_XMemory* block = OrbalCore::MemoryPool::Alloc(static_cast<uint32_t>(bytes.size()));
        std::memcpy(OrbalCore::MemoryPool::GetData(block), bytes.data(), bytes.size());
        events->VuptOrbalSession_OnReceiveFromRawUdp(this, block, static_cast<uint32_t>(bytes.size()), host, port);
        OrbalCore::MemoryPool::Free(block);
    }

    _IVuptOrbalSessionEvents* events = nullptr;
    bool failBinds = false;
    int bindTries = 0;
    uint16_t boundPort = 0;
    std::string connectHost;
    uint16_t connectPort = 0;
    bool fast = false;
    std::string listenHost;
    uint16_t listenPort = 0;
    int credits = 0;
    std::vector<std::string> reliable;
    std::vector<std::string> plain;
    std::vector<std::string> raw;
    std::string rawHost;
    uint16_t rawPort = 0;
    int closes = 0;
    bool closeDelivered = false;
    int maxData = 8192;
    long refs = 1;
    std::string synData;
    int sendError = 0;  // non-zero: sends fail with this last error

private:
    bool Record(const void* data, uint32_t length, bool isReliable) {
        if (sendError != 0) {
            Vuq::SetLastError(sendError);
            return false;
        }
        (isReliable ? reliable : plain).emplace_back(static_cast<const char*>(data), length);
        return true;
    }
};

class FakeTimer : public IVuqTimer {
public:
    struct Entry {
        uint32_t interval;
        _IVuqTimerHandler* handler;
        bool alive;
    };
    int GetVersion() override { return 1; }
    VUQ_TIMER_HANDLE SetTimer(uint32_t ms, _IVuqTimerHandler* handler) override {
        auto handle = reinterpret_cast<VUQ_TIMER_HANDLE>(static_cast<uintptr_t>(++m_next * 16));
        entries[handle] = Entry{ms, handler, true};
        return handle;
    }
    void KillTimer(VUQ_TIMER_HANDLE handle) override {
        auto it = entries.find(handle);
        if (it == entries.end() || !it->second.alive) return;
        it->second.alive = false;
        killed.push_back(handle);
    }
    bool ResetTimer(VUQ_TIMER_HANDLE handle, uint32_t ms) override {
        auto it = entries.find(handle);
        if (it == entries.end() || !it->second.alive) return false;
        it->second.interval = ms;
        return true;
    }
    void Release() override {}
    std::vector<VUQ_TIMER_HANDLE> Armed(uint32_t ms) {
        std::vector<VUQ_TIMER_HANDLE> out;
        for (auto& [handle, entry] : entries) {
            if (entry.alive && entry.interval == ms) out.push_back(handle);
        }
        return out;
    }
    // Fires the one live timer with that interval; false when none.
    bool FireArmed(uint32_t ms) {
        auto armed = Armed(ms);
        if (armed.empty()) return false;
        Fire(armed.front());
        return true;
    }
    void Fire(VUQ_TIMER_HANDLE handle) { entries[handle].handler->VuqTimer_OnTimeout(handle); }
    // Fires the one live timer with that interval; fails the test unless
    // exactly one is armed.
    void FireOnly(uint32_t ms) {
        auto armed = Armed(ms);
        ASSERT_EQ(armed.size(), 1u) << ms;
        Fire(armed[0]);
    }
    bool DrainKills() {
        if (killed.empty()) return false;
        std::vector<VUQ_TIMER_HANDLE> now;
        now.swap(killed);
        for (VUQ_TIMER_HANDLE handle : now) entries[handle].handler->VuqTimer_OnKilled(handle);
        return true;
    }
    std::map<VUQ_TIMER_HANDLE, Entry> entries;
    std::vector<VUQ_TIMER_HANDLE> killed;

private:
    uintptr_t m_next = 0;
};

class FakeNetwork : public _IZarikSignalingNetwork {
public:
    int GetVersion() override { return 1; }
    bool RegisterListener(_IZarikSignalingNetworkEvents*) override { return true; }
    bool UnregisterListener(_IZarikSignalingNetworkEvents*) override { return true; }
    IZarikSignalingChannel* CreateChannel(const char*) override {
        if (refuseChannels) return nullptr;
        channels.push_back(std::make_unique<FakeChannel>());
        return channels.back().get();
    }
    const char* GetMyServiceId() override { return "me"; }
    const char* GetMyContactAddress() override { return "192.0.2.1:1 TAMVEX me"; }
    int GetLastErrorCode() override { return 77; }
    const char* GetErrorMsg() override { return "no route"; }
    // Delivers the close of every channel that was closed.
    bool DeliverCloses(int code = 11) {
        bool any = false;
        for (auto& channel : channels) {
            if (channel->closes > 0 && channel->events != nullptr) {
                auto* events = channel->events;
                channel->events = nullptr;
                events->ZarikSignalingChannel_OnClosed(channel.get(), code, "closed by user");
                any = true;
            }
        }
        return any;
    }
    std::vector<std::unique_ptr<FakeChannel>> channels;
    bool refuseChannels = false;
};

}  // namespace zariktest
