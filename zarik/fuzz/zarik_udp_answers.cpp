// What a direct UDP connect item reads from outside: the peer's frames on
// the signaling channel (its answer, a refusal, anything else) and the
// datagrams that come from the NetChecker's address to its sessions. Any
// bytes must be read or dropped without fault, and the item must still end
// with exactly one result and let go of everything.
//
// Input: one byte chooses the path (even: a channel frame, odd: a datagram
// from the NetChecker), then the bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "OrbalCore/MemoryPool.h"
#include "zarikconnectorcore/UdpDirectItems.h"
#include "zarikconnectorcore/ZarikConnectorMain.h"

namespace {

class Channel : public IZarikSignalingChannel {
public:
    int GetVersion() override { return 1; }
    void SetEvents(_IZarikSignalingChannelEvents* sink) override { events = sink; }
    bool Send(const void*, uint32_t) override { return true; }
    void Close() override { closed = true; }
    const char* GetPeerId() override { return "peer"; }
    _IZarikSignalingChannelEvents* events = nullptr;
    bool closed = false;
};

class Network : public _IZarikSignalingNetwork {
public:
    int GetVersion() override { return 1; }
    bool RegisterListener(_IZarikSignalingNetworkEvents*) override { return true; }
    bool UnregisterListener(_IZarikSignalingNetworkEvents*) override { return true; }
    IZarikSignalingChannel* CreateChannel(const char*) override {
        channels.push_back(std::make_unique<Channel>());
        return channels.back().get();
    }
    const char* GetMyServiceId() override { return "me"; }
    const char* GetMyContactAddress() override { return "me"; }
    int GetLastErrorCode() override { return 0; }
    const char* GetErrorMsg() override { return ""; }
    std::vector<std::unique_ptr<Channel>> channels;
};

class Session : public IVuptOrbalSession2 {
public:
    int GetVersion() override { return 2; }
    void SetEvents(_IVuptOrbalSessionEvents* sink) override { events = sink; }
    bool Bind(uint16_t, const char*) override { return true; }
    bool Connect(const char*, uint16_t, bool) override { return true; }
    bool Listen() override { return true; }
    bool ActiveListen(const char*, uint16_t) override { return true; }
    void RequestRecv() override {}
    bool Send(const void*, uint32_t) override { return true; }
    bool SendUnreliable(const void*, uint32_t) override { return true; }
    bool SendRaw(const void*, uint32_t, const char*, uint16_t) override { return true; }
    void Close() override { closed = true; }
    void SetTmpRelayMode(bool, bool) override {}
    bool SetMaxDataSize(int) override { return true; }
    void GetMaxDataSize(int* size) override { *size = 8192; }
    bool GetPerformanceInfo(VuptPerformanceInfo*) override { return false; }
    long AddRef() override { return ++refs; }
    long Release() override {
        if (--refs < 0) std::abort();
        return refs;
    }
    uint16_t GetPort() override { return 0; }
    void SetUseHeartBeat(bool) override {}
    std::string GetStateLog() override { return ""; }
    bool SetSynData(const void*, uint32_t) override { return true; }
    _IVuptOrbalSessionEvents* events = nullptr;
    bool closed = false;
    bool closeDelivered = false;
    long refs = 1;
};

class Timer : public IVuqTimer {
public:
    int GetVersion() override { return 1; }
    VUQ_TIMER_HANDLE SetTimer(uint32_t, _IVuqTimerHandler* handler) override {
        auto handle = reinterpret_cast<VUQ_TIMER_HANDLE>(static_cast<uintptr_t>(++next * 16));
        live[handle] = handler;
        return handle;
    }
    void KillTimer(VUQ_TIMER_HANDLE handle) override {
        auto it = live.find(handle);
        if (it == live.end()) return;
        killed.emplace_back(handle, it->second);
        live.erase(it);
    }
    bool ResetTimer(VUQ_TIMER_HANDLE handle, uint32_t) override { return live.count(handle) > 0; }
    void Release() override {}
    std::map<VUQ_TIMER_HANDLE, _IVuqTimerHandler*> live;
    std::vector<std::pair<VUQ_TIMER_HANDLE, _IVuqTimerHandler*>> killed;
    uintptr_t next = 0;
};

class Handler : public _IZarikUdpConnectResultHandler {
public:
    void OnDirectConnectResult(IZarikConnector*, void*, int, IVuptOrbalSession* session, const char*, const char*,
                               const char*) override {
        ++results;
        if (session != nullptr) std::abort();  // nothing here can connect
    }
    void OnRecvREQC_RES(IZarikConnector*, void*, uint16_t) override {}
    void OnRelayConnectResult(IZarikConnector*, void*, int, IVuptOrbalSession*, const char*, const char*,
                              const char*) override {}
    int results = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    Network network;
    Timer timer;
    Handler handler;
    std::vector<std::unique_ptr<Session>> sessions;
    ZarikConnectorMain connector;
    ZarikConnectorMain::Settings settings;
    settings.network = &network;
    settings.timer = &timer;
    settings.privateIp = "192.168.1.2";
    settings.publicIp = "198.51.100.1";
    settings.newVuptSession = [&]() -> IVuptOrbalSession2* {
        sessions.push_back(std::make_unique<Session>());
        return sessions.back().get();
    };
    connector.Init(settings);
    connector.SetMyListenAddress("127.0.0.1", 7001, 7002);
    UdpDirectConnectItem* item = connector.CreateUdpDirectConnectItem(0, 0, "peer", &handler, 2);
    if (item == nullptr || sessions.size() != 2) std::abort();
    Channel* channel = network.channels.front().get();
    if ((data[0] & 1) == 0) {
        // The request goes first (no NetChecker answer), then the input.
        timer.live.begin()->second->VuqTimer_OnTimeout(timer.live.begin()->first);
        channel->events->ZarikSignalingChannel_OnReceive(channel, data + 1, static_cast<uint32_t>(size - 1));
    } else {
        OrbalCore::_XMemory* block = OrbalCore::MemoryPool::Alloc(static_cast<uint32_t>(size));
        std::memcpy(OrbalCore::MemoryPool::GetData(block), data + 1, size - 1);
        sessions[0]->events->VuptOrbalSession_OnReceiveFromRawUdp(sessions[0].get(), block,
                                                                   static_cast<uint32_t>(size - 1), "127.0.0.1", 7002);
        OrbalCore::MemoryPool::Free(block);
    }
    connector.CancelUdpDirectConnectItem(item, 4);
    // Deliver every close and kill owed.
    for (int round = 0; round < 20; ++round) {
        bool any = false;
        std::vector<std::pair<VUQ_TIMER_HANDLE, _IVuqTimerHandler*>> kills;
        kills.swap(timer.killed);
        for (auto& [handle, handler] : kills) {
            handler->VuqTimer_OnKilled(handle);
            any = true;
        }
        for (auto& c : network.channels) {
            if (c->closed && c->events != nullptr) {
                auto* events = c->events;
                c->events = nullptr;
                events->ZarikSignalingChannel_OnClosed(c.get(), 11, "closed");
                any = true;
            }
        }
        for (auto& s : sessions) {
            if (s->closed && !s->closeDelivered && s->events != nullptr) {
                s->closeDelivered = true;
                s->events->VuptOrbalSession_OnClose(s.get(), 0);
                any = true;
            }
        }
        if (!any) break;
    }
    if (handler.results != 1 || connector.GetItemsAlive() != 0) std::abort();
    for (auto& s : sessions) {
        if (s->refs != 0) std::abort();
    }
    connector.Uninit();
    return 0;
}
