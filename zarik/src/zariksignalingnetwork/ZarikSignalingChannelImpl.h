// ZarikSignalingChannelImpl: one channel of the text signaling adapter, a
// message pipe to one peer named by its channel key.
//
// Lifetime: the adapter's channel map holds one reference from creation
// until the channel is closed; a delivery holds another while the owner's
// ZarikSignalingChannel_OnReceive runs. When the last one goes, the adapter
// queues the channel; its thread reports ZarikSignalingChannel_OnClosed and
// then deletes it. The owner must not use the channel after that event.
#pragma once

#include <atomic>
#include <string>

#include "Zarik/ZarikSignaling.h"

class ZarikSignalingNetworkImpl;

class ZarikSignalingChannelImpl final : public IZarikSignalingChannel {
public:
    // Close reasons reported with ZarikSignalingChannel_OnClosed.
    enum CloseReason : int {
        kClosedByLocalUser = 11,
        kClosedByRemotePeer = 12,
        kSessionClosed = 14,
        kRouteFail = 15,
    };
    static const char* CloseText(int reason);

    ZarikSignalingChannelImpl(ZarikSignalingNetworkImpl* network, std::string peerId, std::string key);

    // IZarikSignalingChannel
    int GetVersion() override { return 1; }
    void SetEvents(_IZarikSignalingChannelEvents* events) override { m_pEvents = events; }
    // A data message through the host; a host that cannot send closes the
    // channel with reason 15 (no close message). The length is taken modulo
    // 65536.
    bool Send(const void* data, uint32_t length) override;
    // Closes with reason 11 and sends the close message to the peer.
    void Close() override;
    const char* GetPeerId() override { return m_strPeerId.c_str(); }

    const std::string& GetKey() const { return m_strKey; }
    const std::string& GetPeer() const { return m_strPeerId; }
    _IZarikSignalingChannelEvents* GetEvents() const { return m_pEvents; }

    void AddRef() { ++m_lRefCount; }
    // The count left; the adapter queues the channel at 0.
    long DropRef() { return --m_lRefCount; }
    long GetRefCount() const { return m_lRefCount; }

    void SetCloseReason(int reason) { m_nCloseReason = reason; }
    int GetCloseReason() const { return m_nCloseReason; }

    // Only the adapter deletes a channel (after its close event).
    ~ZarikSignalingChannelImpl() override;

private:
    std::atomic<int> m_nCloseReason{0};
    std::atomic<long> m_lRefCount{1};
    const std::string m_strPeerId;
    const std::string m_strKey;
    ZarikSignalingNetworkImpl* const m_pNetwork;
    std::atomic<_IZarikSignalingChannelEvents*> m_pEvents{nullptr};
};
