#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "FakeZarikSession.h"
#include "MetaInfoBuilder.h"
#include "VuqBase/Vuq_SHA1.h"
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
        Piece piece;
        piece.index = index;
        piece.begin = begin;
        piece.data.assign(reinterpret_cast<const char*>(data), length);
        pieces.push_back(piece);
    }
    void PeerSessionEvent_OnPieceHashed(PeerSessionHandler* handler, uint32_t index, uint32_t begin, uint32_t length,
                                        const uint8_t* data, uint64_t chain, const Vuq_SHA1::Context* after) override {
        PeerSessionEvent_OnPiece(handler, index, begin, length, data);
        std::string digest;
        if (after != nullptr) {
            Vuq_SHA1::Context copy = *after;  // the session's own state goes on
            unsigned char out[20];
            Vuq_SHA1::End(out, &copy);
            digest.assign(reinterpret_cast<const char*>(out), 20);
        }
        pieces.back().chain = chain;
        pieces.back().digest = digest;
    }
    struct Piece {
        uint32_t index = 0, begin = 0;
        std::string data;
        uint64_t chain = 0;
        std::string digest;  // of the run's bytes so far; empty: no state handed on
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

// A slice asked again after a cancel, while the answer to the first request
// was already on its way, is answered twice: both answers are taken and the
// connection stays; a third answer was never asked for and ends it.
TEST(PeerSession, ASliceAskedAgainAfterACancelMayBeAnsweredTwice) {
    Pair p;
    p.Handshake();
    const PeerSessionHandler::SliceKey key{1, 0, 1000};
    p.selA.wanted = {key};
    p.b.SendUnchoke();
    ASSERT_TRUE(p.sa.Pump());  // A reads the UNCHOKE and asks for the slice
    ASSERT_TRUE(p.sb.Pump());  // B answers; the answer waits in A's inbox
    p.a.SendCancel(key.index, key.begin, key.length);
    p.a.SendRequest(key);
    ASSERT_TRUE(p.sb.Pump());  // nothing left to cancel at B: it answers again
    ASSERT_TRUE(p.sa.Pump());
    ASSERT_EQ(p.evA.pieces.size(), 2u);
    EXPECT_EQ(p.evA.pieces[1].data, Content().substr(1000, 1000));
    EXPECT_FALSE(p.sa.closeCalled);
    EXPECT_EQ(p.a.GetSentRequestCount(), 0u);

    p.sa.inbox += Message(7, {key.index, key.begin}, Content().substr(1000, 1000));
    p.sa.Pump();
    EXPECT_TRUE(p.sa.closeCalled);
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

// A peer that unchokes us gets every request the selector grants at once, in
// one send, and a queue that has room again after a slice is filled again.
TEST(PeerSession, UnchokeSendsEveryGrantedRequestAtOnce) {
    Pair p;
    p.Handshake();
    p.selA.wanted = {{0, 0, 500}, {0, 500, 500}, {2, 0, 500}};
    p.b.SendUnchoke();
    ASSERT_TRUE(p.sa.Pump());  // A reads the UNCHOKE; B has not answered yet
    EXPECT_EQ(p.sb.inbox, Message(6, {0, 0, 500}) + Message(6, {0, 500, 500}) + Message(6, {2, 0, 500}));
    EXPECT_EQ(p.a.GetSentRequestCount(), 3u);
    p.selA.wanted = {{1, 0, 1000}};
    PumpAll(p.sa, p.sb);
    ASSERT_EQ(p.evA.pieces.size(), 4u);
    EXPECT_EQ(p.evA.pieces[3].data, Content().substr(1000, 1000));
    EXPECT_EQ(p.a.GetSentRequestCount(), 0u);
}

// The receiving session hashes each piece's slices as they arrive, as one run
// from the piece's first byte: the state it hands on covers the run's bytes
// so far. A slice that does not continue the run (another piece, a gap, a
// piece not started at its first byte) carries no state, and a piece begun
// again at its first byte starts a new run under a new name.
TEST(PeerSession, ReceivedSlicesCarryTheirRunsDigest) {
    const std::string content = Content();
    auto sha = [](const std::string& bytes) {
        unsigned char out[20];
        Vuq::Sha1Hash(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()), out);
        return std::string(reinterpret_cast<const char*>(out), 20);
    };
    struct Step {
        PeerSessionHandler::SliceKey slice;
        int run;           // 0: no state; else runs with equal numbers share a name
        size_t runBegin;   // the run's first byte in the content
    };
    const std::vector<Step> steps = {
        {{0, 0, 400}, 1, 0},
        {{0, 400, 600}, 1, 0},   // continues piece 0: the whole piece hashed
        {{1, 200, 300}, 0, 0},   // not from the first byte
        {{1, 0, 500}, 2, 1000},
        {{2, 0, 250}, 3, 2000},  // another piece: a new run
        {{1, 500, 500}, 0, 0},   // piece 1's run was left
        {{2, 250, 250}, 0, 0},   // piece 2's run ended with the slice before
        {{2, 0, 200}, 4, 2000},  // begun again: a new name
        {{2, 300, 200}, 0, 0},   // a gap
    };
    Pair p;
    p.Handshake();
    for (const Step& step : steps) p.selA.wanted.push_back(step.slice);
    p.b.SendUnchoke();
    PumpAll(p.sa, p.sb);
    ASSERT_EQ(p.evA.pieces.size(), steps.size());
    std::map<int, uint64_t> names;
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        const Step& step = steps[i];
        const Events::Piece& got = p.evA.pieces[i];
        const size_t at = step.slice.index * 1000 + step.slice.begin;
        EXPECT_EQ(got.data, content.substr(at, step.slice.length));
        if (step.run == 0) {
            EXPECT_EQ(got.chain, 0u);
            EXPECT_TRUE(got.digest.empty());
            continue;
        }
        EXPECT_NE(got.chain, 0u);
        for (const auto& [run, name] : names) {
            if (run == step.run) {
                EXPECT_EQ(got.chain, name);
            } else {
                EXPECT_NE(got.chain, name);
            }
        }
        names[step.run] = got.chain;
        EXPECT_EQ(got.digest, sha(content.substr(step.runBegin, at + step.slice.length - step.runBegin)));
    }
}
