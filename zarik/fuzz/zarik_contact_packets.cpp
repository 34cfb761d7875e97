// Contact packets as the contact network meets them: a peer's first packet
// on the listen port (a Bind, or anything else), then P2P_ commands with
// routed data on a session bound by a peer, or on a session this endpoint
// bound to a broker. Any bytes must be taken without fault; channels opened
// by routed data are taken, written to and closed; the session's end frees
// everything.
//
// Input: one mode byte (0: peer-opened session through OnAcceptedBind, 1:
// peer-opened session already bound by "peer", 2: broker session), then
// records: command (2 bytes, big-endian), field 6 and field 7 (one length
// byte each and the text), body (two length bytes, big-endian, and the body).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "zarikcontactnetwork/PeerContactSession.h"
#include "zarikcontactnetwork/ZarikContactNetworkMain.h"

namespace {

class FakeSession : public IVuqQuorSession {
public:
    void SetEvents(_IVuqQuorSessionEvents* sink) override { events = sink; }
    bool Connect(const char*, uint16_t, IOrbalConnector*, int, uint16_t, bool, int) override { return false; }
    void Send(uint16_t, uint32_t, const void*, uint32_t length, const char*, const char*) override { sent += length; }
    void Send(uint16_t, uint32_t, const void*, uint32_t length) override { sent += length; }
    void Send(uint16_t, const void*, uint32_t length, const char*, const char*) override { sent += length; }
    void Send(uint16_t, const void*, uint32_t length) override { sent += length; }
    IOrbalSession* GetOrbalSession() override { return nullptr; }
    bool Attach(IOrbalSession*, const void*, uint32_t) override { return false; }
    IOrbalSession* Detach() override { return nullptr; }
    void Close() override { ++closes; }
    bool GetRemoteAddress(uint16_t* port, char* address, uint32_t capacity) override {
        if (capacity < 10) return false;
        *port = 7000;
        std::snprintf(address, capacity, "127.0.0.1");
        return true;
    }
    long AddRef() override { return ++refs; }
    long Release() override {
        if (--refs < 0) std::abort();
        return refs;
    }
    _IVuqQuorSessionEvents* events = nullptr;
    long refs = 1;
    int closes = 0;
    uint64_t sent = 0;
};

// Takes every new channel, answers on it and closes every other one.
class Listener : public _IZarikSignalingNetworkEvents, public _IZarikSignalingChannelEvents {
public:
    int GetVersion() override { return 1; }
    bool OnNewChannel(_IZarikSignalingNetwork*, IZarikSignalingChannel* channel, const uint8_t* data,
                      uint32_t length) override {
        if (length > 0 && (data[0] & 1) != 0) return false;
        channel->SetEvents(this);
        channel->Send(data, length);
        (void)channel->GetPeerId()[0];
        return true;
    }
    void ZarikSignalingChannel_OnReceive(IZarikSignalingChannel* channel, const uint8_t* data,
                                         uint32_t length) override {
        if (length > 0 && data[0] == 'c') {
            channel->Close();
        } else {
            channel->Send(data, length);
        }
    }
    void ZarikSignalingChannel_OnClosed(IZarikSignalingChannel*, int reason, const char* text) override {
        if (reason < 11 || reason > 15 || text == nullptr) std::abort();
    }
};

ZarikContactNetworkMain* Network() {
    static ZarikContactNetworkMain* network = [] {
        auto* n = new ZarikContactNetworkMain();
        n->SetIdentityForTest("me", "TAMVEX");
        static Listener listener;
        n->RegisterListener(&listener);
        return n;
    }();
    return network;
}

struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool Has(size_t n) const { return size - at >= n; }
    std::string Text(size_t n) {
        std::string text(reinterpret_cast<const char*>(data + at), n);
        at += n;
        return text;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    ZarikContactNetworkMain* network = Network();
    const int mode = data[0] % 3;
    Reader reader{data, size, 1};
    FakeSession quor;
    PeerContactSession* session = nullptr;
    std::vector<std::string> packets;
    struct Record {
        uint16_t command;
        std::string field6, field7, body;
    };
    std::vector<Record> records;
    while (reader.Has(2)) {
        Record record;
        record.command = static_cast<uint16_t>(reader.data[reader.at] << 8 | reader.data[reader.at + 1]);
        reader.at += 2;
        if (!reader.Has(1)) break;
        size_t n = reader.data[reader.at++];
        if (!reader.Has(n)) break;
        record.field6 = reader.Text(n);
        if (!reader.Has(1)) break;
        n = reader.data[reader.at++];
        if (!reader.Has(n)) break;
        record.field7 = reader.Text(n);
        if (!reader.Has(2)) break;
        n = static_cast<size_t>(reader.data[reader.at] << 8 | reader.data[reader.at + 1]);
        reader.at += 2;
        if (!reader.Has(n)) break;
        record.body = reader.Text(n);
        records.push_back(std::move(record));
    }
    size_t next = 0;
    if (mode == 0) {
        if (records.empty()) return 0;
        const Record& first = records[next++];
        network->OnAcceptedBind(&quor, first.command, 1, reinterpret_cast<const uint8_t*>(first.body.data()),
                                static_cast<uint32_t>(first.body.size()));
        session = dynamic_cast<PeerContactSession*>(quor.events);
        if (session == nullptr) return 0;
    } else {
        session = new PeerContactSession(network);
        session->Attach(&quor, mode == 1);
        if (mode == 1) session->AcceptBind("peer", 1);
    }
    for (; next < records.size(); ++next) {
        const Record& record = records[next];
        session->HandlePacket(record.command, static_cast<uint32_t>(next), record.field6.c_str(),
                              record.field7.c_str(), reinterpret_cast<const uint8_t*>(record.body.data()),
                              static_cast<uint32_t>(record.body.size()));
    }
    // The connection's end: channels closed, the session freed.
    session->VuqQuorSession_OnClose(&quor, 0);
    if (quor.refs != 1) std::abort();
    return 0;
}
