#include "zariksignalingnetwork/ZarikSignalingNetworkImpl.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "VuqBase/Vuq_Log.h"
#include "wisp/HashBytes.h"
#include "zariksignalingnetwork/TextSignalingMessage.h"

namespace {

// The channel map's buckets and the seed of their hash.
constexpr size_t kChannelBuckets = 101;
constexpr uint32_t kKeyHashSeed = 1009;

std::string Text(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

}  // namespace

size_t ZarikSignalingNetworkImpl::KeyHash::operator()(const std::string& key) const {
    return wisp::HashBytes(key.data(), key.size(), kKeyHashSeed) % kChannelBuckets;
}

ZarikSignalingNetworkImpl::ZarikSignalingNetworkImpl(const char* ownId, IZarikSignalingNetworkSimple* host)
    : m_strOwnId(Text(ownId)), m_pHost(host), m_mapChannel(kChannelBuckets) {
    if (m_pHost != nullptr) m_pHost->SetEvents(&m_hostEvents);
    m_thread = std::thread([this] { Run(); });
}

ZarikSignalingNetworkImpl::~ZarikSignalingNetworkImpl() { Shutdown(); }

void ZarikSignalingNetworkImpl::Shutdown() {
    if (m_bShutDown.exchange(true)) return;
    if (m_pHost != nullptr) m_pHost->SetEvents(nullptr);
    // A host event that began before the detach still reaches the channels.
    while (m_nHostCalls.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
        Vuq_AutoLock lock(m_channelLock);
        for (auto& [key, channel] : m_mapChannel) {
            channel->SetCloseReason(ZarikSignalingChannelImpl::kSessionClosed);
            if (channel->DropRef() == 0) m_closeQueue.push_back(channel);
        }
        m_mapChannel.clear();
    }
    Wake(true);
    if (m_thread.joinable()) m_thread.join();
    // What a close event's owner opened meanwhile never reaches a peer.
    Vuq_AutoLock lock(m_channelLock);
    for (auto& [key, channel] : m_mapChannel) {
        channel->DropRef();
        delete channel;
    }
    m_mapChannel.clear();
    for (ZarikSignalingChannelImpl* channel : m_closeQueue) delete channel;
    m_closeQueue.clear();
}

// ---------------------------------------------------------------------------
// The signaling network

bool ZarikSignalingNetworkImpl::RegisterListener(_IZarikSignalingNetworkEvents* listener) {
    if (listener == nullptr) return false;
    Vuq_AutoLock lock(m_listenerLock);
    if (std::find(m_listeners.begin(), m_listeners.end(), listener) != m_listeners.end()) return false;
    m_listeners.push_back(listener);
    return true;
}

bool ZarikSignalingNetworkImpl::UnregisterListener(_IZarikSignalingNetworkEvents* listener) {
    Vuq_AutoLock lock(m_listenerLock);
    auto found = std::find(m_listeners.begin(), m_listeners.end(), listener);
    if (found == m_listeners.end()) return false;
    m_listeners.erase(found);
    return true;
}

IZarikSignalingChannel* ZarikSignalingNetworkImpl::CreateChannel(const char* peerId) {
    Vuq_AutoLock lock(m_channelLock);
    char key[48];
    std::snprintf(key, sizeof(key), "%u:", m_uChannelCounter++);
    auto* channel = new ZarikSignalingChannelImpl(this, Text(peerId), key + m_strOwnId);
    m_mapChannel[channel->GetKey()] = channel;
    return channel;
}

size_t ZarikSignalingNetworkImpl::GetChannelCount() {
    Vuq_AutoLock lock(m_channelLock);
    return m_mapChannel.size();
}

// ---------------------------------------------------------------------------
// Channels

bool ZarikSignalingNetworkImpl::SendData(ZarikSignalingChannelImpl* channel, const void* data, uint32_t length) {
    if (m_pHost == nullptr) return false;
    const std::string message =
        ZarikTextSignaling::BuildRoute(channel->GetKey(), data, static_cast<uint16_t>(length & 0xFFFF));
    if (m_pHost->Send(channel->GetPeer().c_str(), reinterpret_cast<const uint8_t*>(message.data()),
                      static_cast<uint32_t>(message.size()))) {
        return true;
    }
    VUQ_LOG(VUQ_LOG_ERROR, "host Send fail, peer=%s, key=%s", channel->GetPeer().c_str(), channel->GetKey().c_str());
    CloseChannel(channel->GetKey(), false, ZarikSignalingChannelImpl::kRouteFail);
    return false;
}

void ZarikSignalingNetworkImpl::CloseChannel(const std::string& key, bool send, int reason,
                                             const std::string* fromPeer) {
    Vuq_AutoLock lock(m_channelLock);
    auto found = m_mapChannel.find(key);
    if (found == m_mapChannel.end()) return;
    ZarikSignalingChannelImpl* channel = found->second;
    if (fromPeer != nullptr && *fromPeer != channel->GetPeer()) {
        VUQ_LOG(VUQ_LOG_ERROR, "close of key=%s from %s ignored: the channel's peer is %s", key.c_str(),
                fromPeer->c_str(), channel->GetPeer().c_str());
        return;
    }
    m_mapChannel.erase(found);
    if (m_pHost != nullptr && send) {
        const std::string message = ZarikTextSignaling::BuildClose(key);
        m_pHost->Send(channel->GetPeer().c_str(), reinterpret_cast<const uint8_t*>(message.data()),
                      static_cast<uint32_t>(message.size()));
    }
    channel->SetCloseReason(reason);
    DropRef(channel);
}

void ZarikSignalingNetworkImpl::DropRef(ZarikSignalingChannelImpl* channel) {
    if (channel->DropRef() != 0) return;
    {
        Vuq_AutoLock lock(m_channelLock);
        m_closeQueue.push_back(channel);
    }
    Wake(false);
}

// ---------------------------------------------------------------------------
// Host events

void ZarikSignalingNetworkImpl::OnRecvMessage(IZarikSignalingNetworkSimple* host, const char* peerId,
                                              const uint8_t* data, uint32_t length) {
    HostCall call(m_nHostCalls);
    if (host == nullptr || host != m_pHost || m_bShutDown) return;
    ZarikTextSignaling::Message message;
    if (!ZarikTextSignaling::Parse(data, length, &message)) {
        VUQ_LOG(VUQ_LOG_ERROR, "OnRecvMessage: malformed message from %s, length=%u", Text(peerId).c_str(), length);
        return;
    }
    if (message.tokens.size() < 2) {
        VUQ_LOG(VUQ_LOG_ERROR, "OnRecvMessage: no channel key, from %s", Text(peerId).c_str());
        return;
    }
    const std::string sender = Text(peerId);
    if (message.tokens[0] == ZarikTextSignaling::kRoute) {
        // Only a head that began "ROUTE|" had its payload bounds checked.
        if (!message.routeChecked) return;
        Deliver(sender, message.tokens[1], message.payload, message.payloadLength);
        return;
    }
    CloseChannel(message.tokens[1], false, ZarikSignalingChannelImpl::kClosedByRemotePeer, &sender);
}

void ZarikSignalingNetworkImpl::OnRouteFail(IZarikSignalingNetworkSimple* host, const char* peerId,
                                            const uint8_t* data, uint32_t length) {
    HostCall call(m_nHostCalls);
    if (host == nullptr || host != m_pHost || m_bShutDown) return;
    ZarikTextSignaling::Message message;
    if (!ZarikTextSignaling::Parse(data, length, &message)) return;
    if (message.tokens[0] != ZarikTextSignaling::kRoute) return;
    if (message.tokens.size() < 2) {
        Vuq_Assert("vecToken.size() > 1", __FILE__, __LINE__);
        return;
    }
    VUQ_LOG(VUQ_LOG_ERROR, "route fail to %s, key=%s", Text(peerId).c_str(), message.tokens[1].c_str());
    CloseChannel(message.tokens[1], false, ZarikSignalingChannelImpl::kRouteFail);
}

void ZarikSignalingNetworkImpl::Deliver(const std::string& sender, const std::string& key, const uint8_t* payload,
                                        uint16_t length) {
    ZarikSignalingChannelImpl* channel = nullptr;
    {
        Vuq_AutoLock lock(m_channelLock);
        auto found = m_mapChannel.find(key);
        if (found != m_mapChannel.end()) {
            channel = found->second;
            if (channel->GetPeer() != sender) {
                VUQ_LOG(VUQ_LOG_ERROR, "data of key=%s from %s ignored: the channel's peer is %s", key.c_str(),
                        sender.c_str(), channel->GetPeer().c_str());
                return;
            }
            channel->AddRef();
        }
    }
    if (channel != nullptr) {
        _IZarikSignalingChannelEvents* events = channel->GetEvents();
        if (events != nullptr) events->ZarikSignalingChannel_OnReceive(channel, payload, length);
        DropRef(channel);
        return;
    }

    // A channel the peer opened: the first listener that takes it keeps it.
    auto* created = new ZarikSignalingChannelImpl(this, sender, key);
    bool taken = false;
    {
        Vuq_AutoLock lock(m_listenerLock);
        for (_IZarikSignalingNetworkEvents* listener : m_listeners) {
            if (listener->OnNewChannel(this, created, payload, length)) {
                taken = true;
                break;
            }
        }
        if (taken) {
            Vuq_AutoLock channelLock(m_channelLock);
            m_mapChannel[key] = created;
        }
    }
    if (!taken) {
        created->DropRef();
        delete created;
    }
}

// ---------------------------------------------------------------------------
// The adapter's thread

void ZarikSignalingNetworkImpl::Wake(bool stop) {
    {
        std::lock_guard<std::mutex> lock(m_wakeLock);
        (stop ? m_bStopSignal : m_bQueueSignal) = true;
    }
    m_wake.notify_one();
}

void ZarikSignalingNetworkImpl::Run() {
    for (;;) {
        bool stop = false;
        {
            std::unique_lock<std::mutex> lock(m_wakeLock);
            m_wake.wait(lock, [this] { return m_bQueueSignal || m_bStopSignal; });
            stop = m_bStopSignal;
            m_bQueueSignal = false;
            m_bStopSignal = false;
        }
        DrainCloseQueue();
        if (stop) return;
    }
}

void ZarikSignalingNetworkImpl::DrainCloseQueue() {
    for (;;) {
        ZarikSignalingChannelImpl* channel = nullptr;
        {
            Vuq_AutoLock lock(m_channelLock);
            if (m_closeQueue.empty()) return;
            channel = m_closeQueue.front();
            m_closeQueue.pop_front();
        }
        _IZarikSignalingChannelEvents* events = channel->GetEvents();
        const int reason = channel->GetCloseReason();
        if (events != nullptr)
            events->ZarikSignalingChannel_OnClosed(channel, reason, ZarikSignalingChannelImpl::CloseText(reason));
        delete channel;
    }
}
