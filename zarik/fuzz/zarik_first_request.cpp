// The first message of a signaling channel a peer opened, as the connector
// reads it, and the first packet of a TCP session a peer opened to the listen
// port (direct-session authentication). Any bytes must be refused or taken
// without fault; a refusal sends at most one FAIL frame or one answer.
// A TCP relay request reaches the real accept item, which checks the relay
// it names against this endpoint's relay list (one server, 127.0.0.1:7000):
// an unknown relay, or a connect to the known one that is refused at once
// (bit 2 clear) or fails (bit 2 set), ends the item with one FAIL frame.
//
// Input: one byte chooses the path (even: channel, odd: authentication; bit 1
// the listen type TCP only or UDP only), then the message.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "zarik/ZarikConfigMgr.h"
#include "zarikconnectorcore/TcpRelayItems.h"
#include "zarikconnectorcore/ZarikConnectorMain.h"

namespace {

class Channel : public IZarikSignalingChannel {
public:
    int GetVersion() override { return 1; }
    void SetEvents(_IZarikSignalingChannelEvents* sink) override { events = sink; }
    bool Send(const void*, uint32_t length) override {
        // FAIL frames (a u16 code), and the empty answer of a relay accept.
        if (length == 6) {
            ++sends;
        } else if (length == 4) {
            ++answers;
        } else {
            std::abort();
        }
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
    int answers = 0;
};

class Session : public IVuqQuorSession {
public:
    void SetEvents(_IVuqQuorSessionEvents* sink) override { events = sink; }
    bool Connect(const char* host, uint16_t port, IOrbalConnector*, int, uint16_t, bool, int) override {
        // Only a relay of the list is ever connected to.
        if (host == nullptr || std::string(host) != "127.0.0.1" || port != 7000) std::abort();
        ++connects;
        return connectQueued;
    }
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
    int connects = 0;
    bool connectQueued = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    ZarikConnectorMain connector;
    ZarikConnectorMain::Settings settings;
    settings.listenType = (data[0] & 2) != 0 ? ZarikConnectorMain::kAcceptTcp : ZarikConnectorMain::kAcceptUdp;
    // The relay list as the endpoint checks it; the relay's UDP side is
    // not fuzzed here (an accept that could not bind is refused).
    static const bool listed = [] {
        ZarikConfigMgr::GetInstance()->SetCrestpeerList({"127.0.0.1:7000"});
        return true;
    }();
    (void)listed;
    settings.isKnownRelay = [](const std::string& host, uint16_t port) {
        return ZarikConfigMgr::GetInstance()->IsCrestpeer(host.c_str(), port);
    };
    settings.isKnownRelayHost = [](const std::string&) { return false; };
    Session relay;
    relay.connectQueued = (data[0] & 4) != 0;
    settings.newQuorSession = [&relay] {
        relay.AddRef();
        return &relay;
    };
    connector.Init(settings);
    connector.SetTcpDirectAcceptStarter([](IZarikSignalingChannel*, const ZarikSignaling::TcpDirectRequest& request) {
        if (request.qos > 1 || request.netType > ZarikSignaling::kNetTypeUnknown) std::abort();
        return true;
    });
    const uint8_t* message = data + 1;
    const uint32_t length = static_cast<uint32_t>(size - 1);
    if ((data[0] & 1) == 0) {
        Channel channel;
        connector.OnNewChannel(nullptr, &channel, message, length);
        if (channel.sends > 1 || channel.answers > 1) std::abort();
        // A queued connect to the relay that then fails.
        if (relay.connects != 0 && relay.connectQueued && relay.events != nullptr)
            relay.events->VuqQuorSession_OnConnected(&relay, 10061);
        // The accept items that refused ended, their channel closed.
        if (connector.GetItemsAlive() != 0) std::abort();
        if (channel.sends > 1 || channel.events != nullptr) std::abort();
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
