// ZarikSignalingNetworkImpl: the text signaling adapter. A host that carries
// messages between peers itself (IZarikSignalingNetworkSimple: send a text
// message to a peer id, report messages from peer ids) gets the signaling
// network the connector uses in place of the contact network. Peer ids are
// the host's; they stand where contact addresses stand elsewhere, and this
// endpoint's own id is both its service id and its contact address.
//
// Messages and keys: zariksignalingnetwork/TextSignalingMessage.h.
//
// Threads: host events arrive on the host's threads; a channel's
// ZarikSignalingChannel_OnReceive runs on that thread with no lock of the
// adapter held, except that a new channel is offered to the listeners under
// the listener lock. ZarikSignalingChannel_OnClosed always runs on the
// adapter's own thread.
//
// Locks: the listener lock may be held while the channel lock is taken,
// never the other way; neither is held while a channel's events run
// (OnNewChannel aside, as above).
//
// A message from the host that names a known channel counts only when it
// comes from that channel's peer: another peer that guesses a key can
// neither inject data into the channel nor close it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "VuqBase/Vuq_Lock.h"
#include "Zarik/ZarikSignaling.h"
#include "zariksignalingnetwork/ZarikSignalingChannelImpl.h"

class ZarikSignalingNetworkImpl final : public _IZarikSignalingNetwork {
public:
    // Attaches to the host (its SetEvents, when a host is given) and starts
    // the adapter's thread.
    ZarikSignalingNetworkImpl(const char* ownId, IZarikSignalingNetworkSimple* host);
    // Shutdown, then the rest is freed.
    ~ZarikSignalingNetworkImpl() override;

    // Detaches from the host, waits for host events in progress, closes every
    // open channel with reason 14 and joins the thread after it delivered
    // every queued ZarikSignalingChannel_OnClosed. Idempotent.
    void Shutdown();

    // _IZarikSignalingNetwork
    int GetVersion() override { return 1; }
    // Ignores null and a listener already registered (false).
    bool RegisterListener(_IZarikSignalingNetworkEvents* listener) override;
    bool UnregisterListener(_IZarikSignalingNetworkEvents* listener) override;
    // A new channel to the peer id, entered in the map.
    IZarikSignalingChannel* CreateChannel(const char* peerId) override;
    const char* GetMyServiceId() override { return m_strOwnId.c_str(); }
    const char* GetMyContactAddress() override { return m_strOwnId.c_str(); }
    int GetLastErrorCode() override { return 0; }
    const char* GetErrorMsg() override { return nullptr; }

    // The host's events, also reachable directly (tests, fuzz target).
    _IZarikSignalingNetworkSimpleEvents2* GetHostEvents() { return &m_hostEvents; }
    void OnRecvMessage(IZarikSignalingNetworkSimple* host, const char* peerId, const uint8_t* data, uint32_t length);
    void OnRouteFail(IZarikSignalingNetworkSimple* host, const char* peerId, const uint8_t* data, uint32_t length);

    // From the channels.
    bool SendData(ZarikSignalingChannelImpl* channel, const void* data, uint32_t length);
    // Removes the channel of that key from the map (nothing when it is not
    // there), sends the close message when asked, sets the reason and drops
    // the map's reference. With a peer given, only that peer's channel closes.
    void CloseChannel(const std::string& key, bool send, int reason, const std::string* fromPeer = nullptr);

    size_t GetChannelCount();

private:
    // Distinct from the network's GetVersion (1): the host sees 2.
    class HostEvents final : public _IZarikSignalingNetworkSimpleEvents2 {
    public:
        explicit HostEvents(ZarikSignalingNetworkImpl* owner) : m_pOwner(owner) {}
        int GetVersion() override { return 2; }
        void OnRecvMessage(IZarikSignalingNetworkSimple* host, const char* peerId, const uint8_t* data,
                           uint32_t length) override {
            m_pOwner->OnRecvMessage(host, peerId, data, length);
        }
        void OnRouteFail(IZarikSignalingNetworkSimple* host, const char* peerId, const uint8_t* data,
                         uint32_t length) override {
            m_pOwner->OnRouteFail(host, peerId, data, length);
        }

    private:
        ZarikSignalingNetworkImpl* m_pOwner;
    };

    // Counts a host event in progress, so that Shutdown can wait for it.
    class HostCall {
    public:
        explicit HostCall(std::atomic<int>& count) : m_count(count) { ++m_count; }
        ~HostCall() { --m_count; }
        HostCall(const HostCall&) = delete;
        HostCall& operator=(const HostCall&) = delete;

    private:
        std::atomic<int>& m_count;
    };

    // Hashes a key as the channel map's buckets do.
    struct KeyHash {
        size_t operator()(const std::string& key) const;
    };

    void Deliver(const std::string& sender, const std::string& key, const uint8_t* payload, uint16_t length);
    // Drops a reference; the last one queues the channel for its close event.
    void DropRef(ZarikSignalingChannelImpl* channel);
    void Run();
    void DrainCloseQueue();
    void Wake(bool stop);

    const std::string m_strOwnId;
    IZarikSignalingNetworkSimple* m_pHost;
    HostEvents m_hostEvents{this};
    std::atomic<int> m_nHostCalls{0};

    // The channel lock: the map, the counter, the close queue.
    Vuq_CriticalSection m_channelLock{2000};
    std::unordered_map<std::string, ZarikSignalingChannelImpl*, KeyHash> m_mapChannel;
    uint32_t m_uChannelCounter = 0;
    std::deque<ZarikSignalingChannelImpl*> m_closeQueue;

    Vuq_CriticalSection m_listenerLock{2000};
    std::vector<_IZarikSignalingNetworkEvents*> m_listeners;

    // The thread's two wake-ups (queue, stop), each reset when taken.
    std::mutex m_wakeLock;
    std::condition_variable m_wake;
    bool m_bQueueSignal = false;
    bool m_bStopSignal = false;
    std::thread m_thread;
    std::atomic<bool> m_bShutDown{false};
};
