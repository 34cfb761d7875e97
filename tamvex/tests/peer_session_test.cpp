#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "FakeZarikSession.h"
#include "MetaInfoBuilder.h"
#include "tamvexcore/PeerSessionHandler.h"
#include "tamvexcore/TamvexConfig.h"
#include "tamvexcore/TamvexMetaFile.h"

namespace {
using namespace metatest;

// 2.5 pieces of 1000 bytes: pieces 0 and 1 are 1000 bytes, piece 2 is 500.
std::string MetaBytes(const std::string& digests) {
    MetaInfo m;
    m.top = Fields{
        {"spec ver", Int(5)},
        {"service name", Str("svc")},
        {"load balancer", Str("lb.example:7000")},
        {"cdn url", Str("http://cdn0/base")},
        {"cdn list", List({Str("http://cdn1/base")})},
        {"announce", Str("tracker0:6000")},
        {"announce list", List({Str("tracker1:6000")})},
        {"save path", Str("Games\\Demo")},
        {"creation date", Long(0x123456789ALL)},
    };
    m.info = Fields{
        {"piece length", Int(1000)}, {"name", Str("demo.bin")},          {"pieces", Bin(digests)},
        {"pieces bytes", Bin(Edges(3))}, {"is package", Bool(false)}, {"length", Long(2500)},
    };
    return m.Bytes();
}

std::string Content() {
    std::string s(2500, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 7 + 3);
    return s;
}

class Selector : public IPieceSliceSelector {
public:
    bool RequirePieceSliceForPeer(PeerSessionHandler*, uint32_t most, uint32_t* index, uint32_t* begin,
                                  uint32_t* length) override {
        if (wanted.empty()) return false;
        const PeerSessionHandler::SliceKey k = wanted.front();
        wanted.pop_front();
        EXPECT_LE(k.length, most);
        *index = k.index;
        *begin = k.begin;
        *length = k.length;
        return true;
    }
    void CancelPieceSliceForPeer(PeerSessionHandler*, uint32_t index, uint32_t begin, uint32_t length) override {
        cancelled.push_back({index, begin, length});
    }
    bool IsDownloadComplete() override { return complete; }
    int ReadPieceSliceForPeer(PeerSessionHandler*, uint32_t index, uint32_t begin, uint32_t length,
                              uint8_t* buffer) override {
        if (readResult <= 0) return readResult;
        const std::string content = Content();
        std::memcpy(buffer, content.data() + index * 1000 + begin, length);
        return static_cast<int>(length);
    }
    std::deque<PeerSessionHandler::SliceKey> wanted;
    std::vector<PeerSessionHandler::SliceKey> cancelled;
    bool complete = false;
    int readResult = 1;
};

class Events : public _IPeerSessionEvents {
public:
    void PeerSessionEvent_OnConnectFail(PeerSessionHandler*, int error) override { connectFails.push_back(error); }
    void PeerSessionEvent_OnClose(PeerSessionHandler*, int error) override { closes.push_back(error); }
    void PeerSessionEvent_OnAuthComplete(PeerSessionHandler*) override { ++auths; }
    void PeerSessionEvent_OnBitField(PeerSessionHandler*, BitField* pieces) override {
        bitfields.push_back(pieces->GetNumFalse());
    }
    void PeerSessionEvent_OnHave(PeerSessionHandler*, uint32_t index) override { haves.push_back(index); }
    void PeerSessionEvent_OnPiece(PeerSessionHandler*, uint32_t index, uint32_t begin, uint32_t length,
                                  const uint8_t* data) override {
        pieces.push_back({index, begin, std::string(reinterpret_cast<const char*>(data), length)});
    }
    struct Piece {
        uint32_t index, begin;
        std::string data;
    };
    std::vector<int> connectFails, closes;
    int auths = 0;
    std::vector<uint32_t> bitfields, haves;
    std::vector<Piece> pieces;
};

const char kIdA[] = "AAAAAAAAAAAAAAAAAAAA";
const char kIdB[] = "BBBBBBBBBBBBBBBBBBBB";

// Two handlers, A connecting to B, over an in-memory session pair.
struct Pair {
    explicit Pair(const std::string& digestsB = Digests(3)) {
        EXPECT_TRUE(metaA.Load(bytesA.data(), bytesA.size()));
        const std::string bytesB = MetaBytes(digestsB);
        EXPECT_TRUE(metaB.Load(bytesB.data(), bytesB.size()));
        Link(sa, sb);
    }
    // Connect, then the router's part: it reads 48 handshake bytes and hands
    // B the session with `handed` of the bytes after them.
    void Handshake(size_t handed = 20) {
        PeerRecord peer;
        std::memcpy(peer.m_peerId, kIdB, 20);
        std::snprintf(peer.m_address, sizeof peer.m_address, "10.0.0.2");
        peer.m_port = 7001;
        ASSERT_TRUE(a.Connect(peer, &sa));
        EXPECT_EQ(sa.target, "10.0.0.2:7001 TAMVEX " + std::string(kIdB));
        EXPECT_EQ(sa.connectMode, 1);
        a.ZarikTcpSession_OnConnect(&sa, 0, "");
        ASSERT_EQ(sb.inbox.size(), 68u);
        const std::string first = sb.inbox;
        sb.inbox = first.substr(48 + handed);
        const std::string rest = first.substr(48, handed);
        b.AttachAcceptedSession(&sb, reinterpret_cast<const uint8_t*>(rest.data()), static_cast<int>(rest.size()));
        PumpAll(sa, sb);
    }
    const std::string bytesA = MetaBytes(Digests(3));
    TamvexMetaFile metaA, metaB;
    TamvexConfig settings;
    Selector selA, selB;
    Events evA, evB;
    FakeZarikSession sa, sb;
    PeerSessionHandler a{&evA, &metaA, &settings, &selA, kIdA};
    PeerSessionHandler b{&evB, &metaB, &settings, &selB, kIdB};
};

std::string Message(uint8_t id, std::vector<uint32_t> numbers, const std::string& data = "") {
    std::string out;
    auto put = [&](uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
    };
    put(static_cast<uint32_t>(1 + numbers.size() * 4 + data.size()));
    out.push_back(static_cast<char>(id));
    for (uint32_t n : numbers) put(n);
    return out + data;
}

}  // namespace

TEST(PeerSession, HandshakeThenBitfieldUnchokeRequestPiece) {
    Pair p;
    p.Handshake(10);  // the peer id reaches B in two receives
    ASSERT_EQ(p.a.GetPeerState(), PeerSessionHandler::AUTH_COMPLETE);
    ASSERT_EQ(p.b.GetPeerState(), PeerSessionHandler::AUTH_COMPLETE);
    EXPECT_EQ(p.evA.auths, 1);
    EXPECT_EQ(p.evB.auths, 1);
    EXPECT_EQ(std::string(p.b.GetRemotePeer().m_peerId), kIdA);
    // Each side sent a 68-byte handshake: protocol name, reserved, hash, id.
    EXPECT_EQ(p.sa.sent.substr(0, 20), std::string("\x13Tamvex     protocol"));
    EXPECT_EQ(p.sa.sent.substr(20, 8), std::string("\0\0\0\0\0\0\0\x01", 8));
    EXPECT_EQ(p.sa.sent.substr(28, 20), std::string(reinterpret_cast<const char*>(p.metaA.GetInfoHash()), 20));
    EXPECT_EQ(p.sa.sent.substr(48, 20), kIdA);

    BitField all;
    all.Assign(3, nullptr);
    for (uint32_t i = 0; i < 3; ++i) all.SetBit(i, true);
    p.b.SendBitField(all);
    p.selA.wanted = {{0, 0, 1000}, {2, 100, 400}, {1, 0, 1000}};
    p.b.SendUnchoke();
    PumpAll(p.sa, p.sb);
    EXPECT_EQ(p.evA.bitfields, std::vector<uint32_t>{0});
    // Two requests on UNCHOKE, one more as each slice arrives.
    ASSERT_EQ(p.evA.pieces.size(), 3u);
    const std::string content = Content();
    EXPECT_EQ(p.evA.pieces[0].index, 0u);
    EXPECT_EQ(p.evA.pieces[0].data, content.substr(0, 1000));
    EXPECT_EQ(p.evA.pieces[1].index, 2u);
    EXPECT_EQ(p.evA.pieces[1].begin, 100u);
    EXPECT_EQ(p.evA.pieces[1].data, content.substr(2100, 400));
    EXPECT_EQ(p.evA.pieces[2].data, content.substr(1000, 1000));
    EXPECT_EQ(p.a.GetSentRequestCount(), 0u);
    EXPECT_TRUE(p.evA.closes.empty());
    EXPECT_TRUE(p.evB.closes.empty());
}

TEST(PeerSession, WrongInfoHashEndsTheConnection) {
    Pair p(Digests(4).substr(20));  // other content: another info hash
    ASSERT_NE(std::memcmp(p.metaA.GetInfoHash(), p.metaB.GetInfoHash(), 20), 0);
    p.Handshake();
    EXPECT_NE(p.a.GetPeerState(), PeerSessionHandler::AUTH_COMPLETE);
    EXPECT_TRUE(p.sa.closeCalled);
    EXPECT_EQ(p.evA.closes.size(), 1u);
    EXPECT_EQ(p.evA.auths, 0);
}

TEST(PeerSession, RequestsOutsideThePieceOrWhileChokedAndUnaskedPieces) {
    struct Case {
        const char* name;
        std::string message;
        bool closes;
    };
    const Case cases[] = {
        {"inside the last piece", Message(6, {2, 100, 400}), false},
        {"past the end of the last piece", Message(6, {2, 400, 200}), true},
        {"begin beyond the piece", Message(6, {0, 0xFFFFFF00u, 0x200}), true},
        {"zero length", Message(6, {0, 0, 0}), true},
        {"longer than a slice", Message(6, {0, 0, 40000}), true},
        {"index past the pieces", Message(6, {3, 0, 10}), true},
        {"piece never asked for", Message(7, {0, 0}, "xyz"), true},
        {"unknown id", Message(9, {}), true},
        {"keep-alive", std::string(4, '\0'), false},
        {"over-long message", std::string("\x00\x01\x11\x70", 4) + std::string(10, 'x'), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        p.Handshake();
        p.b.SendUnchoke();
        PumpAll(p.sa, p.sb);
        p.sb.inbox += c.message;
        PumpAll(p.sa, p.sb);
        EXPECT_EQ(p.sb.closeCalled, c.closes);
    }
    Pair p;  // choked: answered with REQUEST_CHOKED, and A gives the slice back
    p.Handshake();
    p.sb.inbox += Message(6, {1, 0, 1000});
    PumpAll(p.sa, p.sb);
    EXPECT_FALSE(p.sb.closeCalled);
    ASSERT_EQ(p.selA.cancelled.size(), 1u);
    EXPECT_EQ(p.selA.cancelled[0], (PeerSessionHandler::SliceKey{1, 0, 1000}));
}

TEST(PeerSession, DeferredUploadsWaitForTheTick) {
    Pair p;
    p.Handshake();
    p.b.SendUnchoke();
    p.selB.readResult = 0;  // no upload allowance yet
    p.selA.wanted = {{1, 0, 1000}};
    PumpAll(p.sa, p.sb);
    EXPECT_EQ(p.b.GetPendingUploadCount(), 1u);
    EXPECT_TRUE(p.evA.pieces.empty());
    p.selB.readResult = 1;
    p.b.ProcessRecvRequests();
    PumpAll(p.sa, p.sb);
    EXPECT_EQ(p.b.GetPendingUploadCount(), 0u);
    ASSERT_EQ(p.evA.pieces.size(), 1u);
    EXPECT_EQ(p.evA.pieces[0].data, Content().substr(1000, 1000));
}
