// Feeds datagrams from the peer's address into a reliable-UDP session brought
// into a chosen state over the in-memory network, interleaved with timer
// passes, credits, sends and a close.
//
// Input: byte 0 picks the state; then records of one op byte each:
//   op % 5 == 0: a datagram: 2 length bytes (little-endian, cut to 9000), bytes
//   op % 5 == 1: a timer pass after (next byte × 10) ms
//   op % 5 == 2: RequestRecv        op % 5 == 3: Send of (next byte × 40) bytes
//   op % 5 == 4: Close
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "../tests/FakeUdpNet.h"
#include "vuqudptransport/VuptOrbalSession.h"

namespace {

constexpr const char* kIpSession = "10.0.0.1";
constexpr const char* kIpPeer = "10.0.0.2";
constexpr uint16_t kPortSession = 5000;
constexpr uint16_t kPortPeer = 6000;

uint64_t g_now = 1000000;
uint64_t Now() { return g_now; }

class Events : public _IVuptOrbalSessionEvents {
public:
    int GetVersion() override { return 2; }
    void VuptOrbalSession_OnConnect(IVuptOrbalSession*, int) override {}
    bool VuptOrbalSession_OnSynVerify(IVuptOrbalSession*, const void*, uint32_t length) override { return length < 100; }
    void VuptOrbalSession_OnAccept(IVuptOrbalSession*, int) override {}
    void VuptOrbalSession_OnClose(IVuptOrbalSession*, int) override {}
    void VuptOrbalSession_OnRecv(IVuptOrbalSession* session, const void*, uint32_t) override { session->RequestRecv(); }
    void VuptOrbalSession_OnRecvUnreliable(IVuptOrbalSession*, const void*, uint32_t) override {}
    void VuptOrbalSession_OnReceiveFromRawUdp(IVuptOrbalSession*, OrbalCore::_XMemory*, uint32_t, const char*,
                                              uint16_t) override {}
    void VuptOrbalSession_OnSendable(IVuptOrbalSession*) override {}
};

// The peer: an endpoint that records what the session sends.
class Peer : public _IOrbalUdpSessionEvents {
public:
    explicit Peer(FakeUdpNet& net) : endpoint(net.Make(kIpPeer)) {
        endpoint->SetEvents(this);
        endpoint->SetRecvSize(70000);
        endpoint->Bind(kPortPeer, nullptr, false);
    }
    ~Peer() override { endpoint->Release(); }
    void Send(uint8_t flags, uint32_t seq, uint32_t ack, const std::string& data = "") {
        VuptHeader header;
        header.flags = flags;
        header.seq = seq;
        header.ack = ack;
        header.window = 16384;
        std::vector<uint8_t> bytes(12);
        header.Write(bytes.data());
        bytes.insert(bytes.end(), data.begin(), data.end());
        SendRaw(bytes.data(), bytes.size());
    }
    void SendRaw(const uint8_t* data, size_t length) {
        endpoint->SendTo(data, static_cast<uint32_t>(length), kIpSession, kPortSession);
    }
    void OrbalUdpSession_OnRecvFrom(IOrbalUdpSession*, OrbalCore::_XMemory* block, uint32_t bytes, const char*,
                                    uint16_t) override {
        VuptHeader header;
        if (header.Read(static_cast<const uint8_t*>(OrbalCore::MemoryPool::GetData(block)), bytes)) last = header;
    }
    FakeUdpNet::Endpoint* endpoint;
    VuptHeader last;
};

void Establish(VuptOrbalSession* session, Peer& peer, FakeUdpNet& net) {
    session->Listen();
    peer.Send(VuptFlag::kSyn, 100, 0);
    net.Pump();
    peer.Send(VuptFlag::kAck, 101, peer.last.seq + 1);
    net.Pump();
}

void Prepare(uint8_t choice, VuptOrbalSession* session, Peer& peer, FakeUdpNet& net) {
    switch (choice % 9) {
    case 0: break;  // BOUND
    case 1: session->Listen(); break;
    case 2: session->ActiveListen(kIpPeer, kPortPeer); break;
    case 3: session->Connect(kIpPeer, kPortPeer, choice & 0x10); break;
    case 4:
        session->Listen();
        peer.Send(VuptFlag::kSyn, 100, 0);
        break;
    case 5: Establish(session, peer, net); break;
    case 6:
        Establish(session, peer, net);
        session->Close();
        break;
    case 7:
        Establish(session, peer, net);
        peer.Send(VuptFlag::kFin | VuptFlag::kAck, 101, peer.last.seq + 1);
        break;
    default:
        session->Listen();
        session->Close();
        break;
    }
    net.Pump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    VuptOrbalSession::SetClockForTest(&Now);
    FakeUdpNet net;
    Events events;
    Peer peer(net);
    VuptOrbalSession* session = VuptOrbalSession::Create(nullptr, net.Make(kIpSession));
    session->SetEvents(&events);
    session->SetMaxDataSize(8192);
    session->Bind(kPortSession, nullptr);
    session->RequestRecv();
    Prepare(data[0], session, peer, net);

    std::string payload(255 * 40, 'p');
    size_t at = 1;
    while (at < size) {
        uint8_t op = data[at++];
        uint8_t arg = at < size ? data[at] : 0;
        switch (op % 5) {
        case 0: {
            if (at + 2 > size) {
                at = size;
                break;
            }
            size_t length = data[at] | (data[at + 1] << 8);
            at += 2;
            if (length > 9000) length = 9000;
            if (length > size - at) length = size - at;
            if (length > 0) peer.SendRaw(data + at, length);
            at += length;
            break;
        }
        case 1:
            g_now += arg * 10u;
            ++at;
            VuptOrbalSession::RunTimerPassForTest();
            break;
        case 2: session->RequestRecv(); break;
        case 3:
            session->Send(payload.data(), arg * 40u);
            ++at;
            break;
        default: session->Close(); break;
        }
        net.Pump();
    }

    session->Close();
    for (int i = 0; i < 60 && session->GetState() != VuptOrbalSession::CLOSED; ++i) {
        g_now += 1000;
        VuptOrbalSession::RunTimerPassForTest();
        net.Pump();
    }
    // One more pass lets a session closed by a segment report its end.
    g_now += 1000;
    VuptOrbalSession::RunTimerPassForTest();
    session->Release();
    return 0;
}
