// The first message of a signaling channel a peer opened, as the connector
// reads it, and the first packet of a TCP session a peer opened to the listen
// port (direct-session authentication). Any bytes must be refused or taken
// without fault; a refusal sends at most one FAIL frame or one answer.
//
// Input: one byte chooses the path (even: channel, odd: authentication; bit 1
// the listen type TCP only or UDP only), then the message.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "zarikconnectorcore/TcpRelayItems.h"
#include "zarikconnectorcore/ZarikConnectorMain.h"

namespace {

class Channel : public IZarikSignalingChannel {
public:
    int GetVersion() override { return 1; }
    void SetEvents(_IZarikSignalingChannelEvents* sink) override { events = sink; }
    bool Send(const void*, uint32_t length) override {
        if (length != 6) std::abort();  // FAIL frames only
        ++sends;
        return true;
    }
    // An item that took the channel learns of its close at once.
    void Close() override {
        _IZarikSignalingChannelEvents* sink = events;
        events = nullptr;
        if (sink != nullptr) sink->ZarikSignalingChannel_OnClosed(this, 11, "closed");
    }
    _IZarikSignalingChannelEvents* events = nullptr;
    const char* GetPeerId() override { return "peer"; }
    int sends = 0;
};

class Session : public IVuqQuorSession {
public:
    void SetEvents(_IVuqQuorSessionEvents* sink) override { events = sink; }
    bool Connect(const char*, uint16_t, IOrbalConnector*, int, uint16_t, bool, int) override { return false; }
    void Send(uint16_t, uint32_t, const void*, uint32_t, const char*, const char*) override { ++sends; }
    void Send(uint16_t, uint32_t, const void*, uint32_t) override { ++sends; }
    void Send(uint16_t, const void*, uint32_t, const char*, const char*) override { ++sends; }
    void Send(uint16_t, const void*, uint32_t) override { ++sends; }
    IOrbalSession* GetOrbalSession() override { return nullptr; }
    bool Attach(IOrbalSession*, const void*, uint32_t) override { return false; }
    IOrbalSession* Detach() override { return nullptr; }
    void Close() override {}
    bool GetRemoteAddress(uint16_t*, char*, uint32_t) override { return false; }
    long AddRef() override { return ++refs; }
    long Release() override {
        if (--refs < 0) std::abort();
        return refs;
    }
    _IVuqQuorSessionEvents* events = nullptr;
    long refs = 1;
    int sends = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    ZarikConnectorMain connector;
    ZarikConnectorMain::Settings settings;
    settings.listenType = (data[0] & 2) != 0 ? ZarikConnectorMain::kAcceptTcp : ZarikConnectorMain::kAcceptUdp;
    // This endpoint has no relay servers: a relayed request is refused with
    // one FAIL frame whatever relay it names.
    settings.isKnownRelay = [](const std::string&, uint16_t) { return false; };
    settings.isKnownRelayHost = [](const std::string&) { return false; };
    connector.Init(settings);
    connector.SetTcpDirectAcceptStarter([](IZarikSignalingChannel*, const ZarikSignaling::TcpDirectRequest& request) {
        if (request.qos > 1 || request.netType > ZarikSignaling::kNetTypeUnknown) std::abort();
        return true;
    });
    connector.SetTcpRelayAcceptStarter([](IZarikSignalingChannel*, const ZarikSignaling::TcpRelayRequest& request) {
        if (request.qos > 1) std::abort();
        return true;
    });
    const uint8_t* message = data + 1;
    const uint32_t length = static_cast<uint32_t>(size - 1);
    if ((data[0] & 1) == 0) {
        Channel channel;
        connector.OnNewChannel(nullptr, &channel, message, length);
        if (channel.sends > 1) std::abort();
        // A UDP accept item that could not bind refused and closed.
        if (connector.GetItemsAlive() != 0) std::abort();
    } else {
        Session session;
        const uint16_t command = length >= 2 ? static_cast<uint16_t>(message[0] << 8 | message[1]) : 0;
        connector.OnAuthPacket(&session, command, length >= 2 ? message + 2 : message, length >= 2 ? length - 2 : 0);
        if (session.sends > 1) std::abort();
        if (session.events != nullptr) session.events->VuqQuorSession_OnClose(&session, 0);
        if (session.refs != 1) std::abort();
    }
    connector.Uninit();
    return 0;
}
