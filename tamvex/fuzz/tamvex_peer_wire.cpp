// Bytes from a remote peer, fed to the peer wire receive parser in pieces
// after the router's 48 handshake bytes (accepting side): it must never
// fault, and must never deliver a slice that was not asked for.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../tests/FakeZarikSession.h"
#include "../tests/MetaInfoBuilder.h"
#include "tamvexcore/PeerSessionHandler.h"
#include "tamvexcore/TamvexMetaFile.h"

namespace {

class Selector : public IPieceSliceSelector {
public:
    bool RequirePieceSliceForPeer(PeerSessionHandler*, uint32_t, uint32_t* index, uint32_t* begin,
                                  uint32_t* length) override {
        if (given >= 2) return false;
        ++given;
        *index = 0;
        *begin = 0;
        *length = 16;
        return true;
    }
    void CancelPieceSliceForPeer(PeerSessionHandler*, uint32_t, uint32_t, uint32_t) override {}
    bool IsDownloadComplete() override { return false; }
    int ReadPieceSliceForPeer(PeerSessionHandler*, uint32_t, uint32_t, uint32_t length, uint8_t* buffer) override {
        std::memset(buffer, 0x5a, length);
        return static_cast<int>(length);
    }
    int given = 0;
};

class Events : public _IPeerSessionEvents {
public:
    void PeerSessionEvent_OnConnectFail(PeerSessionHandler*, int) override {}
    void PeerSessionEvent_OnClose(PeerSessionHandler*, int) override {}
    void PeerSessionEvent_OnAuthComplete(PeerSessionHandler*) override {}
    void PeerSessionEvent_OnBitField(PeerSessionHandler*, BitField*) override {}
    void PeerSessionEvent_OnHave(PeerSessionHandler*, uint32_t) override {}
    void PeerSessionEvent_OnPiece(PeerSessionHandler*, uint32_t index, uint32_t begin, uint32_t length,
                                  const uint8_t*) override {
        if (index != 0 || begin != 0 || length != 16) std::abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 << 18) return 0;
    const size_t step = 1 + data[0] % 97;
    ++data;
    --size;
    // Three pieces of 1000, 1000 and 500 bytes.
    static TamvexMetaFile* meta = [] {
        using namespace metatest;
        MetaInfo m;
        m.top = Fields{{"spec ver", Int(5)}, {"service name", Str("svc")}, {"load balancer", Str("lb:1")},
                       {"cdn url", Str("http://cdn0/b")}, {"cdn list", List({Str("http://cdn1/b")})},
                       {"announce", Str("t:1")}, {"announce list", List({Str("t:2")})},
                       {"save path", Str("G")}, {"creation date", Long(1)}};
        m.info = Fields{{"piece length", Int(1000)}, {"name", Str("f.bin")}, {"pieces", Bin(Digests(3))},
                        {"pieces bytes", Bin(Edges(3))}, {"is package", Bool(false)}, {"length", Long(2500)}};
        auto* record = new TamvexMetaFile;
        const std::string bytes = m.Bytes();
        if (!record->Load(bytes.data(), bytes.size())) std::abort();
        return record;
    }();
    FakeZarikSession session, remote;
    Link(session, remote);
    Selector selector;
    Events events;
    PeerSessionHandler handler(&events, meta, nullptr, &selector, "FUZZFUZZFUZZFUZZFUZZ");
    handler.AttachAcceptedSession(&session, nullptr, 0);
    bool unchoked = false;
    for (size_t at = 0; at < size; at += step) {
        const size_t n = size - at < step ? size - at : step;
        if (!handler.ReceiveBytes(data + at, n)) break;
        if (handler.GetPeerState() == PeerSessionHandler::AUTH_COMPLETE && !unchoked) {
            handler.SendUnchoke();
            unchoked = true;
        }
    }
    handler.SetDetached(true);
    return 0;
}
