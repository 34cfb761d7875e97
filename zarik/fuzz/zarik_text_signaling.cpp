// What the text signaling adapter reads from its host: messages from peers
// (OnRecvMessage) and messages handed back as undeliverable (OnRouteFail).
// Any bytes must be taken or dropped without fault; nothing a peer sends is
// answered through the host, and every channel reports exactly one close by
// the time the adapter is destroyed.
//
// Input: one byte of flags (bit 0: a listener takes new channels), then
// items: a kind byte (kind % 3: 0 from the channel's peer, 1 from another
// peer, 2 handed back as undeliverable), a u16 little-endian length, the
// message (cut at the end of the input).
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "zariksignalingnetwork/ZarikSignalingNetworkImpl.h"

namespace {

class Host : public IZarikSignalingNetworkSimple {
public:
    int GetVersion() override { return 1; }
    void SetEvents(_IZarikSignalingNetworkSimpleEvents*) override {}
    bool Send(const char*, const uint8_t*, uint32_t) override {
        ++sends;
        return true;
    }
    int sends = 0;
};

class Owner : public _IZarikSignalingChannelEvents {
public:
    int GetVersion() override { return 1; }
    void ZarikSignalingChannel_OnReceive(IZarikSignalingChannel*, const uint8_t* data, uint32_t length) override {
        // The payload lies inside the message: touch every byte.
        for (uint32_t i = 0; i < length; ++i) sum += data[i];
    }
    void ZarikSignalingChannel_OnClosed(IZarikSignalingChannel*, int reason, const char*) override {
        if (reason != 12 && reason != 14 && reason != 15) std::abort();
        ++closes;
    }
    unsigned sum = 0;
    int closes = 0;
};

class Listener : public _IZarikSignalingNetworkEvents {
public:
    explicit Listener(bool take) : m_take(take) {}
    int GetVersion() override { return 1; }
    bool OnNewChannel(_IZarikSignalingNetwork*, IZarikSignalingChannel* channel, const uint8_t* data,
                      uint32_t length) override {
        for (uint32_t i = 0; i < length; ++i) m_sum += data[i];
        if (!m_take) return false;
        owners.push_back(std::make_unique<Owner>());
        channel->SetEvents(owners.back().get());
        return true;
    }
    std::vector<std::unique_ptr<Owner>> owners;

private:
    const bool m_take;
    unsigned m_sum = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    Host host;
    Listener listener((data[0] & 1) != 0);
    Owner owner;
    auto* adapter = new ZarikSignalingNetworkImpl("me", &host);
    adapter->RegisterListener(&listener);
    adapter->CreateChannel("peer")->SetEvents(&owner);  // key "0:me"
    const int sendsBefore = host.sends;
    size_t at = 1;
    while (at + 3 <= size) {
        const int kind = data[at] % 3;
        size_t length = static_cast<size_t>(data[at + 1] | data[at + 2] << 8);
        at += 3;
        if (length > size - at) length = size - at;
        // A copy of exactly the message, so that any over-read is caught.
        std::vector<uint8_t> message(data + at, data + at + length);
        const uint8_t* bytes = message.empty() ? nullptr : message.data();
        at += length;
        switch (kind) {
        case 0: adapter->OnRecvMessage(&host, "peer", bytes, static_cast<uint32_t>(length)); break;
        case 1: adapter->OnRecvMessage(&host, "other", bytes, static_cast<uint32_t>(length)); break;
        default: adapter->OnRouteFail(&host, "peer", bytes, static_cast<uint32_t>(length)); break;
        }
    }
    if (host.sends != sendsBefore) std::abort();
    delete adapter;
    if (owner.closes != 1) std::abort();
    for (const auto& taken : listener.owners) {
        if (taken->closes != 1) std::abort();
    }
    return 0;
}
