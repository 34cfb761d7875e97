// Secure TCP and UDP sessions over a pair of in-process plain sessions: the
// negotiation between two endpoints with their own key pairs, 10 MB each
// way, what goes over the wire, and every way a negotiation or a record can
// fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "SecureFakeSessions.h"
#include "testsupport.h"
#include "VuqBase/QuorWriter.h"
#include "zarik/ZarikError.h"
#include "zarik/ZarikSecureProtocol.h"
#include "zarik/ZarikTcpSecureSession.h"
#include "zarik/ZarikUdpSecureSession.h"

namespace {

using namespace securetest;
using ZarikSecure::ReadTunnelRecord;
using ZarikSecure::RecordResult;

constexpr size_t kTenMegabytes = 10 * 1024 * 1024;
constexpr const char kMarker[] = "PLAINTEXT-MARKER";

// 10 MB with a marker every 4 KB, so that plain text on the wire shows.
Bytes Payload(size_t size) {
    Bytes data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>((i * 31 + 7) % 251);
    for (size_t at = 0; at + sizeof(kMarker) < size; at += 4096) std::memcpy(&data[at], kMarker, sizeof(kMarker) - 1);
    return data;
}

bool ContainsMarker(const Bytes& chunk) {
    return std::search(chunk.begin(), chunk.end(), kMarker, kMarker + sizeof(kMarker) - 1) != chunk.end();
}

bool IsQuorPacket(const Bytes& chunk, uint16_t command) {
    ZarikSecure::Packet packet;
    int error = 0;
    return ZarikSecure::ParsePacket(chunk.data(), chunk.size(), &packet, &error) == ZarikSecure::ParseResult::kPacket &&
           packet.command == command && packet.size == chunk.size();
}

// Each chunk after the negotiation is exactly one tunnel record.
void ExpectOnlyRecords(const std::vector<Bytes>& chunks, size_t from, bool tcp) {
    for (size_t i = from; i < chunks.size(); ++i) {
        uint32_t n = 0;
        uint32_t plain = 0;
        ASSERT_EQ(ReadTunnelRecord(chunks[i].data(), chunks[i].size(), tcp, &n, &plain), RecordResult::kRecord) << i;
        EXPECT_EQ(chunks[i][0], 0xC0);
        EXPECT_EQ(n + (tcp ? 6u : 4u), chunks[i].size()) << i;
        EXPECT_FALSE(ContainsMarker(chunks[i])) << "plain text on the wire in chunk " << i;
    }
}

std::string ProgramLibrary(const char* file) { return (pelmora::test::ProgramDir() / file).string(); }

// Keeps the first `keep` chunks, then changes one byte of the next ones.
SendFilter AlterFrom(size_t index, size_t offset) {
    auto count = std::make_shared<size_t>(0);
    return [count, index, offset](const Bytes& chunk) {
        Bytes out = chunk;
        if ((*count)++ >= index && out.size() > offset) out[offset] ^= 0x40;
        return std::vector<Bytes>{out};
    };
}

SendFilter DropAll() {
    return [](const Bytes&) { return std::vector<Bytes>{}; };
}

// A header that announces a 1 MB NEGOTIATION, and 300 KB of it.
Bytes HugeNegotiation() {
    QuorWriter writer;
    writer.Build(ZarikSecure::kCmdNegotiation, nullptr, nullptr, 0, 1 << 20, false);
    Bytes bytes(writer.GetData(), writer.GetData() + writer.GetLength());
    bytes.resize(bytes.size() + 300 * 1024, 'z');
    return bytes;
}

// A record of an open session that is misused on the way.
enum class Misuse { kReplayed, kReordered, kReflected };

// The shared set-up of both transports: two endpoints with their own key
// pairs ("alice" connects to "bob") and a pair of plain sessions.
template <class Fake, class Secure, class Events, class Public>
class SecurePairTest : public ::testing::Test {
protected:
    void SetUp() override {
        timer = new VuqTimer();
        alice = std::make_unique<FakeEndpoint>(timer, "alice");
        bob = std::make_unique<FakeEndpoint>(timer, "bob");
        a.SetPeer(&b);
        b.SetPeer(&a);
        a.m_hisServiceId = "bob";
        b.m_hisServiceId = "alice";
        b.SetAcceptHook([this](const Bytes& first) {
            Secure* session = Secure::Create(0, &b, first.data(), static_cast<uint32_t>(first.size()), bob.get());
            session->AddRef();  // the test's own
            acceptor = session;
        });
    }

    void TearDown() override {
        if (connector != nullptr) connector->Close();
        if (Secure* session = acceptor.load()) session->Close();
        for (int round = 0; round < 3; ++round) {
            a.GetWorker().Drain();
            b.GetWorker().Drain();
        }
        if (connector != nullptr) connector->Release();
        if (Secure* session = acceptor.load()) session->Release();
        // Every session gone (each held one reference on its plain session).
        EXPECT_TRUE(WaitFor([this] { return a.GetRefs() == 0 && b.GetRefs() == 0; }));
        a.StopWorker();
        b.StopWorker();
        timer->Release();
        ZarikSecureSessionBase::SetNegotiationTimeoutForTest(0);
    }

    void LoadBoth() {
        ASSERT_TRUE(alice->Load()) << Zarik::GetErrorMessage();
        ASSERT_TRUE(bob->Load()) << Zarik::GetErrorMessage();
    }

    // Creates the connector and starts the connect; the acceptor is made
    // when the NEGOTIATION reaches bob.
    void Start() {
        connector = Secure::Create(1, &a, nullptr, 0, alice.get());
        ASSERT_NE(connector, nullptr);
        connector->AddRef();
        connector->SetEvents(&connectorEvents);
        ASSERT_TRUE(connector->Connect("bob", 1));
        EXPECT_EQ(a.m_secureFlag, 1);
    }

    bool WaitConnected() {
        return WaitFor([this] { return connectorEvents.log.ConnectCount() > 0; });
    }

    int ConnectCode() {
        std::lock_guard<std::mutex> guard(connectorEvents.log.lock);
        return connectorEvents.log.connects.empty() ? -1 : connectorEvents.log.connects.front();
    }

    // A record of an open session that comes twice, after a later one, or
    // back to its own sender: the receiving side closes with 203 and takes
    // nothing from it. Run after the first record opened the session.
    void ExpectMisusedRecordCloses(Misuse misuse) {
        auto held = std::make_shared<Bytes>();
        auto holding = std::make_shared<bool>(false);
        Events* closed = &acceptorEvents;
        size_t delivered = 0;
        switch (misuse) {
            case Misuse::kReplayed:
                a.SetFilter([](const Bytes& chunk) { return std::vector<Bytes>{chunk, chunk}; });
                ASSERT_TRUE(connector->Send("world", 5));
                delivered = 5;
                break;
            case Misuse::kReordered:
                // The first record is held back and goes after the second.
                a.SetFilter([held, holding](const Bytes& chunk) {
                    if (!*holding) {
                        *holding = true;
                        *held = chunk;
                        return std::vector<Bytes>{};
                    }
                    return std::vector<Bytes>{chunk, *held};
                });
                ASSERT_TRUE(connector->Send("one", 3));
                ASSERT_TRUE(connector->Send("three", 5));
                delivered = 5;
                break;
            case Misuse::kReflected:
                a.SetFilter([held](const Bytes& chunk) {
                    *held = chunk;
                    return std::vector<Bytes>{chunk};
                });
                ASSERT_TRUE(connector->Send("world", 5));
                ASSERT_TRUE(WaitFor([this] { return acceptorEvents.log.ReceivedSize() == 5; }));
                // The connector's own record, sent back to it.
                b.SendBytes(held->data(), held->size());
                closed = &connectorEvents;
                delivered = 0;
                break;
        }
        ASSERT_TRUE(WaitFor([closed] { return closed->log.CloseCount() > 0; }));
        {
            std::lock_guard<std::mutex> guard(closed->log.lock);
            EXPECT_EQ(closed->log.closes.front(), ZarikSecure::kErrInvalidPacket);
        }
        EXPECT_EQ(closed->log.ReceivedSize(), delivered);
    }

    // The whole answer of a finished negotiation (bob's NEGOTIATION_RES),
    // recorded and played to a later connect of the same alice (same key
    // pair): the new session refuses it (205) instead of taking the old
    // session key, and sends CREATED_SESSION false.
    void ExpectRecordedAnswerRefusedInANewSession() {
        const std::vector<Bytes> fromBob = b.Tapped();
        ASSERT_FALSE(fromBob.empty());
        ASSERT_TRUE(IsQuorPacket(fromBob[0], ZarikSecure::kCmdNegotiationRes));
        const Bytes recorded = fromBob[0];

        Fake later;
        Fake impostor;  // stands where bob was: it only plays the recording
        later.SetPeer(&impostor);
        impostor.SetPeer(&later);
        later.m_hisServiceId = "bob";
        std::atomic<bool> asked{false};
        impostor.SetAcceptHook([&asked](const Bytes&) { asked = true; });
        Events events;
        Secure* session = Secure::Create(1, &later, nullptr, 0, alice.get());
        ASSERT_NE(session, nullptr);
        session->AddRef();
        session->SetEvents(&events);
        ASSERT_TRUE(session->Connect("bob", 1));
        ASSERT_TRUE(WaitFor([&asked] { return asked.load(); }));
        impostor.SendBytes(recorded.data(), recorded.size());
        ASSERT_TRUE(WaitFor([&events] { return events.log.ConnectCount() > 0; }));
        {
            std::lock_guard<std::mutex> guard(events.log.lock);
            EXPECT_EQ(events.log.connects.front(), ZarikSecure::kErrExtractKey) << events.log.connectText;
        }
        EXPECT_FALSE(session->IsNegotiationComplete());
        EXPECT_NE(session->GetDetailLog().find("FAIL by invalid session-key"), std::string::npos)
            << session->GetDetailLog();
        const std::vector<Bytes> fromLater = later.Tapped();
        ASSERT_EQ(fromLater.size(), 2u);
        ZarikSecure::Packet packet;
        int error = 0;
        ASSERT_EQ(ZarikSecure::ParsePacket(fromLater[1].data(), fromLater[1].size(), &packet, &error),
                  ZarikSecure::ParseResult::kPacket);
        ZarikSecure::CreatedSession created;
        const char* badKey = nullptr;
        ASSERT_TRUE(ZarikSecure::ReadCreatedSession(packet.map, &created, &badKey));
        EXPECT_FALSE(created.result);

        session->Close();
        later.GetWorker().Drain();
        impostor.GetWorker().Drain();
        session->Release();
        EXPECT_TRUE(WaitFor([&later] { return later.GetRefs() == 0; }));
        later.StopWorker();
        impostor.StopWorker();
    }

    IVuqTimer* timer = nullptr;
    std::unique_ptr<FakeEndpoint> alice;
    std::unique_ptr<FakeEndpoint> bob;
    Fake a;
    Fake b;
    Secure* connector = nullptr;
    std::atomic<Secure*> acceptor{nullptr};
    Events connectorEvents;
    Events acceptorEvents;
};

using SecureTcpTest = SecurePairTest<FakeTcpSession, ZarikTcpSecureSession, TcpEvents, IZarikTcpSession>;
using SecureUdpTest = SecurePairTest<FakeUdpSession, ZarikUdpSecureSession, UdpEvents, IZarikUdpSession>;

// ---------------------------------------------------------------------------
// TCP

class SecureTcpSessionTest : public SecureTcpTest {
protected:
    // The acceptor's host takes the session and echoes its first data.
    void EchoOnAccept() {
        acceptorEvents.echo = true;
        bob->m_onTcp = [this](IZarikTcpSession* session) {
            session->SetEvents(&acceptorEvents);
            session->Send(bob->m_acceptedData.data(), static_cast<int>(bob->m_acceptedData.size()));
        };
    }
    void KeepOnAccept() {
        bob->m_onTcp = [this](IZarikTcpSession* session) { session->SetEvents(&acceptorEvents); };
    }
    void Negotiate() {
        Start();
        ASSERT_TRUE(WaitConnected());
        ASSERT_EQ(ConnectCode(), 0) << connectorEvents.log.connectText;
    }
    // Sends one payload and waits until bob has the session.
    void SendFirst(const std::string& text) {
        ASSERT_TRUE(connector->Send(text.data(), static_cast<int>(text.size())));
        ASSERT_TRUE(WaitFor([this] { return bob->m_accepted.load(); }));
    }
};

TEST_F(SecureTcpSessionTest, TenMegabytesRoundTripAsRecordsOnly) {
    LoadBoth();
    EchoOnAccept();
    Negotiate();
    EXPECT_NE(connectorEvents.log.connectText.find("Secured by ZarikCrypt"), std::string::npos);
    EXPECT_TRUE(connector->IsSecure());
    EXPECT_FALSE(a.IsSecure());

    const Bytes data = Payload(kTenMegabytes);
    constexpr size_t kChunk = 64 * 1024;
    size_t sends = 0;
    for (size_t at = 0; at < data.size(); at += kChunk, ++sends)
        ASSERT_TRUE(connector->Send(&data[at], static_cast<int>(std::min(kChunk, data.size() - at))));
    ASSERT_TRUE(WaitFor([this] { return connectorEvents.log.ReceivedSize() >= kTenMegabytes; }));
    EXPECT_TRUE(connectorEvents.log.received == data);
    EXPECT_EQ(bob->m_acceptedPeerId, "alice");
    EXPECT_EQ(bob->m_acceptedData.size(), kChunk);  // the first record came with the session
    EXPECT_EQ(acceptorEvents.log.ReceivedSize(), kTenMegabytes - kChunk);

    // The completion of CREATED_SESSION stays hidden; each payload's shows.
    a.GetWorker().Drain();
    EXPECT_EQ(connectorEvents.log.sentEvents.load(), static_cast<int>(sends));

    const std::vector<Bytes> fromAlice = a.Tapped();
    const std::vector<Bytes> fromBob = b.Tapped();
    ASSERT_GE(fromAlice.size(), 2u + sends);
    EXPECT_TRUE(IsQuorPacket(fromAlice[0], ZarikSecure::kCmdNegotiation));
    EXPECT_TRUE(IsQuorPacket(fromAlice[1], ZarikSecure::kCmdCreatedSession));
    ExpectOnlyRecords(fromAlice, 2, true);
    ASSERT_GE(fromBob.size(), 2u);
    EXPECT_TRUE(IsQuorPacket(fromBob[0], ZarikSecure::kCmdNegotiationRes));
    ExpectOnlyRecords(fromBob, 1, true);
}

TEST_F(SecureTcpSessionTest, DifferentLibraryDescriptionsGive204) {
    ASSERT_TRUE(alice->Load());
    ASSERT_TRUE(bob->Load(ProgramLibrary("libZarikCryptOther.so").c_str()));
    KeepOnAccept();
    Start();
    ASSERT_TRUE(WaitConnected());
    EXPECT_EQ(ConnectCode(), 204);
    EXPECT_EQ(connectorEvents.log.connectText, "Different from Target crypt Lib");
    a.GetWorker().Drain();
    b.GetWorker().Drain();
    EXPECT_EQ(connectorEvents.log.ConnectCount(), 1u);
    // No CREATED_SESSION after a refusal; bob's host never hears of it.
    EXPECT_EQ(a.Tapped().size(), 1u);
    EXPECT_FALSE(bob->m_accepted);
    ASSERT_NE(acceptor.load(), nullptr);
    EXPECT_NE(acceptor.load()->GetDetailLog().find("FAIL by diff-cryptlib"), std::string::npos);
}

TEST_F(SecureTcpSessionTest, LostNegotiationResGives208) {
    LoadBoth();
    KeepOnAccept();
    ZarikSecureSessionBase::SetNegotiationTimeoutForTest(300);
    b.SetFilter(DropAll());
    Start();
    ASSERT_TRUE(WaitConnected());
    EXPECT_EQ(ConnectCode(), 208);
    EXPECT_EQ(connectorEvents.log.connectText, "SecureConnection Timeout!");
    // The session closes: exactly one connect event, no close event.
    EXPECT_TRUE(WaitFor([this] { return !a.IsConnected(); }));
    a.GetWorker().Drain();
    EXPECT_EQ(connectorEvents.log.ConnectCount(), 1u);
    EXPECT_EQ(connectorEvents.log.CloseCount(), 0u);
}

TEST_F(SecureTcpSessionTest, AlteredRecordClosesWithTheBadRecordCode) {
    LoadBoth();
    KeepOnAccept();
    Negotiate();
    SendFirst("hello");
    EXPECT_EQ(std::string(bob->m_acceptedData.begin(), bob->m_acceptedData.end()), "hello");
    // One ciphertext byte of the next record changed on the way.
    a.SetFilter(AlterFrom(0, 20));
    const std::string text = "world";
    ASSERT_TRUE(connector->Send(text.data(), static_cast<int>(text.size())));
    ASSERT_TRUE(WaitFor([this] { return acceptorEvents.log.CloseCount() > 0; }));
    {
        std::lock_guard<std::mutex> guard(acceptorEvents.log.lock);
        EXPECT_EQ(acceptorEvents.log.closes.front(), ZarikSecure::kErrInvalidPacket);
        EXPECT_EQ(acceptorEvents.log.closeText, "Invalid Negotation Packet in secure session");
    }
    EXPECT_EQ(acceptorEvents.log.ReceivedSize(), 0u);
    // The connector's host sees its session closed too.
    EXPECT_TRUE(WaitFor([this] { return connectorEvents.log.CloseCount() > 0; }));
}

class SecureTcpMisuseTest : public SecureTcpSessionTest, public ::testing::WithParamInterface<Misuse> {};

TEST_P(SecureTcpMisuseTest, ClosesWith203) {
    LoadBoth();
    KeepOnAccept();
    Negotiate();
    SendFirst("hello");
    ExpectMisusedRecordCloses(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Records, SecureTcpMisuseTest,
                         ::testing::Values(Misuse::kReplayed, Misuse::kReordered,
                                           Misuse::kReflected));

TEST_F(SecureTcpSessionTest, RecordAnnouncingMoreThanAnySenderMakesClosesAtOnce) {
    LoadBoth();
    KeepOnAccept();
    Negotiate();
    SendFirst("hello");
    a.SetFilter([](const Bytes& chunk) {
        Bytes out(chunk.begin(), chunk.begin() + 8);
        out[1] = 0x7F;  // about 2 GB announced, 2 bytes of it sent
        return std::vector<Bytes>{out};
    });
    ASSERT_TRUE(connector->Send("world", 5));
    ASSERT_TRUE(WaitFor([this] { return acceptorEvents.log.CloseCount() > 0; }));
    std::lock_guard<std::mutex> guard(acceptorEvents.log.lock);
    EXPECT_EQ(acceptorEvents.log.closes.front(), ZarikSecure::kErrInvalidPacket);
}

TEST_F(SecureTcpSessionTest, RecordRightAfterCreatedSessionInOneBlockOpensTheSession) {
    LoadBoth();
    KeepOnAccept();
    // CREATED_SESSION (alice's second send) is held and goes out joined to
    // the first record.
    auto held = std::make_shared<Bytes>();
    auto count = std::make_shared<int>(0);
    a.SetFilter([held, count](const Bytes& chunk) {
        const int index = (*count)++;
        if (index == 1) {
            *held = chunk;
            return std::vector<Bytes>{};
        }
        if (index == 2) {
            Bytes joined = *held;
            joined.insert(joined.end(), chunk.begin(), chunk.end());
            return std::vector<Bytes>{joined};
        }
        return std::vector<Bytes>{chunk};
    });
    Negotiate();
    SendFirst("first payload");
    EXPECT_EQ(std::string(bob->m_acceptedData.begin(), bob->m_acceptedData.end()), "first payload");
    ASSERT_NE(acceptor.load(), nullptr);
    EXPECT_TRUE(acceptor.load()->IsNegotiationComplete());
    EXPECT_EQ(acceptorEvents.log.CloseCount(), 0u);
}

TEST_F(SecureTcpSessionTest, SplitAndJoinedRecordsAreEachDeliveredOnce) {
    LoadBoth();
    KeepOnAccept();
    Negotiate();
    SendFirst("first");
    // The next record in three pieces: part of the header, then half the
    // ciphertext, then the rest.
    a.SetFilter([](const Bytes& chunk) {
        const size_t half = 6 + (chunk.size() - 6) / 2;
        return std::vector<Bytes>{Bytes(chunk.begin(), chunk.begin() + 3), Bytes(chunk.begin() + 3, chunk.begin() + half),
                                  Bytes(chunk.begin() + half, chunk.end())};
    });
    const std::string split = "split record";
    ASSERT_TRUE(connector->Send(split.data(), static_cast<int>(split.size())));
    ASSERT_TRUE(WaitFor([this] { return acceptorEvents.log.recvEvents.load() == 1; }));
    // Two records in one block: two receive events.
    auto held = std::make_shared<Bytes>();
    a.SetFilter([held](const Bytes& chunk) {
        if (held->empty()) {
            *held = chunk;
            return std::vector<Bytes>{};
        }
        Bytes joined = *held;
        joined.insert(joined.end(), chunk.begin(), chunk.end());
        return std::vector<Bytes>{joined};
    });
    ASSERT_TRUE(connector->Send("one", 3));
    ASSERT_TRUE(connector->Send("two", 3));
    ASSERT_TRUE(WaitFor([this] { return acceptorEvents.log.recvEvents.load() == 3; }));
    b.GetWorker().Drain();
    EXPECT_EQ(acceptorEvents.log.recvEvents.load(), 3);
    std::lock_guard<std::mutex> guard(acceptorEvents.log.lock);
    EXPECT_EQ(std::string(acceptorEvents.log.received.begin(), acceptorEvents.log.received.end()),
              "split recordonetwo");
}

TEST_F(SecureTcpSessionTest, WrongServiceIdGives205AndTheAcceptorCloses) {
    LoadBoth();
    KeepOnAccept();
    b.m_hisServiceId = "mallory";  // bob signs for someone else
    Start();
    ASSERT_TRUE(WaitConnected());
    EXPECT_EQ(ConnectCode(), 205);
    EXPECT_EQ(connectorEvents.log.connectText, "Fail to extract session key");
    const std::vector<Bytes> fromAlice = a.Tapped();
    ASSERT_EQ(fromAlice.size(), 2u);
    ZarikSecure::Packet packet;
    int error = 0;
    ASSERT_EQ(ZarikSecure::ParsePacket(fromAlice[1].data(), fromAlice[1].size(), &packet, &error),
              ZarikSecure::ParseResult::kPacket);
    ZarikSecure::CreatedSession created;
    const char* badKey = nullptr;
    ASSERT_TRUE(ZarikSecure::ReadCreatedSession(packet.map, &created, &badKey));
    EXPECT_FALSE(created.result);
    EXPECT_FALSE(bob->m_accepted);
}

TEST_F(SecureTcpSessionTest, RecordedNegotiationDoesNotFitALaterSession) {
    LoadBoth();
    KeepOnAccept();
    Negotiate();
    SendFirst("hello");
    ExpectRecordedAnswerRefusedInANewSession();
}

TEST_F(SecureTcpSessionTest, AcceptorWithoutTheLibraryAnswers201) {
    ASSERT_TRUE(alice->Load());
    KeepOnAccept();
    Start();
    ASSERT_TRUE(WaitConnected());
    EXPECT_EQ(ConnectCode(), 201);
    EXPECT_EQ(connectorEvents.log.connectText, "Fail to request CryptLib( null object )");
}

TEST_F(SecureTcpSessionTest, SendBeforeTheNegotiationFailsWith102) {
    LoadBoth();
    connector = ZarikTcpSecureSession::Create(1, &a, nullptr, 0, alice.get());
    connector->AddRef();
    EXPECT_FALSE(connector->Send("x", 1));
    EXPECT_EQ(connector->GetLastErrorCode(), 102);
    EXPECT_STREQ(connector->GetErrorMsg(), "ZARIK_ERR_NOTCONNECTED");
    // Without a receiver the connect is refused.
    EXPECT_FALSE(connector->Connect("bob", 1));
    EXPECT_EQ(connector->GetLastErrorCode(), 82);
    // The user data lives in the plain session.
    connector->SetUserData(77);
    EXPECT_EQ(a.GetUserData(), 77u);
}

TEST_F(SecureTcpSessionTest, BadOrIncompleteNegotiationClosesWithoutAnswer) {
    LoadBoth();
    struct Case {
        const char* name;
        Bytes first;
    };
    const std::string desc = "ZarikCrypt 2.1 RSA2048-OAEP-SHA256 AES256-GCM-DIR-SEQ-CNONCE";
    const Case cases[] = {
        {"not a packet", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}},
        {"no public key", ZarikSecure::BuildNegotiation(desc.data(), static_cast<uint16_t>(desc.size()), nullptr, 0)},
        {"CREATED_SESSION first", ZarikSecure::BuildCreatedSession(true)},
        {"NEGOTIATION_RES to an acceptor", ZarikSecure::BuildNegotiationResFailure(204)},
        {"a NEGOTIATION larger than any", HugeNegotiation()},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        FakeTcpSession plainA;
        FakeTcpSession plainB;
        plainA.SetPeer(&plainB);
        plainB.SetPeer(&plainA);
        plainA.ConnectSecure(0, "bob", 1, 0, 0);
        // Made on the plain session's worker, as the accept path does, so
        // that its close event comes after the test took its reference.
        ZarikTcpSecureSession* session = nullptr;
        plainB.GetWorker().Post([&] {
            session = ZarikTcpSecureSession::Create(0, &plainB, test.first.data(),
                                                    static_cast<uint32_t>(test.first.size()), bob.get());
            if (session != nullptr) session->AddRef();
        });
        plainB.GetWorker().Drain();
        ASSERT_NE(session, nullptr);
        EXPECT_TRUE(plainB.Tapped().empty());
        EXPECT_FALSE(plainB.IsConnected());
        EXPECT_NE(session->GetDetailLog().find("FAIL by invalid secure protocol"), std::string::npos)
            << session->GetDetailLog();
        plainB.GetWorker().Drain();
        session->Release();
        EXPECT_TRUE(WaitFor([&] { return plainB.GetRefs() == 0; }));
        plainA.StopWorker();
        plainB.StopWorker();
    }
}

TEST_F(SecureTcpSessionTest, NegotiationWithoutTheConnectorsNonceIsAnswered203) {
    LoadBoth();
    // Same library, but no nonce (a connector that would leave the session
    // key to the acceptor alone): refused before any key is made.
    IZarikKeyExchangeCrypt* pair = alice->m_manager.GetKeyExchangeObject();
    const std::string desc = alice->m_manager.GetCryptLibraryDesc();
    const Bytes first = ZarikSecure::BuildNegotiation(desc.data(), static_cast<uint16_t>(desc.size()),
                                                      pair->GetPublicKey(),
                                                      static_cast<uint16_t>(pair->GetPublicKeyLength()));
    a.ConnectSecure(0, "bob", 1, 0, 1);
    ZarikTcpSecureSession* session = nullptr;
    b.GetWorker().Post([&] {
        session = ZarikTcpSecureSession::Create(0, &b, first.data(), static_cast<uint32_t>(first.size()), bob.get());
        if (session != nullptr) session->AddRef();
    });
    b.GetWorker().Drain();
    ASSERT_NE(session, nullptr);
    acceptor = session;
    const std::vector<Bytes> fromBob = b.Tapped();
    ASSERT_EQ(fromBob.size(), 1u);
    ZarikSecure::Packet packet;
    int error = 0;
    ASSERT_EQ(ZarikSecure::ParsePacket(fromBob[0].data(), fromBob[0].size(), &packet, &error),
              ZarikSecure::ParseResult::kPacket);
    ZarikSecure::NegotiationRes answer;
    const char* badKey = nullptr;
    ASSERT_TRUE(ZarikSecure::ReadNegotiationRes(packet.map, &answer, &badKey));
    EXPECT_EQ(answer.resultCode, ZarikSecure::kErrInvalidPacket);
    EXPECT_FALSE(b.IsConnected());
    EXPECT_NE(session->GetDetailLog().find("FAIL by invalid connector nonce"), std::string::npos)
        << session->GetDetailLog();
}

// ---------------------------------------------------------------------------
// UDP

class SecureUdpSessionTest : public SecureUdpTest {
protected:
    void EchoOnAccept() {
        acceptorEvents.echo = true;
        bob->m_onUdp = [this](IZarikUdpSession* session) {
            session->SetEvents(&acceptorEvents);
            session->Send(bob->m_acceptedData.data(), static_cast<int>(bob->m_acceptedData.size()));
        };
    }
    void KeepOnAccept() {
        bob->m_onUdp = [this](IZarikUdpSession* session) { session->SetEvents(&acceptorEvents); };
    }
    void Negotiate() {
        Start();
        ASSERT_TRUE(WaitConnected());
        ASSERT_EQ(ConnectCode(), 0) << connectorEvents.log.connectText;
    }
    void SendFirst(const std::string& text) {
        ASSERT_TRUE(connector->Send(text.data(), static_cast<int>(text.size())));
        ASSERT_TRUE(WaitFor([this] { return bob->m_accepted.load(); }));
    }
    void ExpectAcceptorClosedWith203() {
        ASSERT_TRUE(WaitFor([this] { return acceptorEvents.log.CloseCount() > 0; }));
        std::lock_guard<std::mutex> guard(acceptorEvents.log.lock);
        EXPECT_EQ(acceptorEvents.log.closes.front(), ZarikSecure::kErrInvalidPacket);
    }
};

TEST_F(SecureUdpSessionTest, TenMegabytesRoundTripAsRecordsOnly) {
    LoadBoth();
    EchoOnAccept();
    a.m_qos = 2;
    Negotiate();
    EXPECT_TRUE(connector->IsSecure());
    const Bytes data = Payload(kTenMegabytes);
    // The largest payload whose record still fits one datagram.
    constexpr size_t kChunk = 8192 - 4 - 28;
    for (size_t at = 0; at < data.size(); at += kChunk)
        ASSERT_TRUE(connector->Send(&data[at], static_cast<int>(std::min(kChunk, data.size() - at))));
    ASSERT_TRUE(WaitFor([this] { return connectorEvents.log.ReceivedSize() >= kTenMegabytes; }));
    EXPECT_TRUE(connectorEvents.log.received == data);

    const std::vector<Bytes> fromAlice = a.Tapped();
    ASSERT_GE(fromAlice.size(), 3u);
    EXPECT_TRUE(IsQuorPacket(fromAlice[0], ZarikSecure::kCmdNegotiation));
    EXPECT_TRUE(IsQuorPacket(fromAlice[1], ZarikSecure::kCmdCreatedSession));
    ExpectOnlyRecords(fromAlice, 2, false);
    const std::vector<Bytes> fromBob = b.Tapped();
    EXPECT_TRUE(IsQuorPacket(fromBob[0], ZarikSecure::kCmdNegotiationRes));
    ExpectOnlyRecords(fromBob, 1, false);
}

TEST_F(SecureUdpSessionTest, OneDatagramPerPayloadWithItsPaddingCount) {
    LoadBoth();
    KeepOnAccept();
    Negotiate();
    EXPECT_EQ(a.m_lastQoS, ZarikUdpSecureSession::kNegotiationQoS);
    const Bytes payload(100, 0x5A);
    ASSERT_TRUE(connector->Send2(payload.data(), 100, 1));
    EXPECT_EQ(a.m_lastQoS, 1);
    const std::vector<Bytes> fromAlice = a.Tapped();
    const Bytes& datagram = fromAlice.back();
    // The cipher grows a payload by 28 bytes: 4 + 128 bytes, padding count 28.
    ASSERT_EQ(datagram.size(), 132u);
    EXPECT_EQ(datagram[0], 0xC0);
    EXPECT_EQ(datagram[1], 0);
    EXPECT_EQ(datagram[2], 128);
    EXPECT_EQ(datagram[3], 28);
    ASSERT_TRUE(WaitFor([this] { return bob->m_accepted.load(); }));
    EXPECT_TRUE(bob->m_acceptedData == payload);
}

TEST_F(SecureUdpSessionTest, RecordedNegotiationDoesNotFitALaterSession) {
    LoadBoth();
    KeepOnAccept();
    Negotiate();
    SendFirst("hello");
    ExpectRecordedAnswerRefusedInANewSession();
}

TEST_F(SecureUdpSessionTest, DifferentLibraryDescriptionsGive204) {
    ASSERT_TRUE(alice->Load());
    ASSERT_TRUE(bob->Load(ProgramLibrary("libZarikCryptOther.so").c_str()));
    KeepOnAccept();
    Start();
    ASSERT_TRUE(WaitConnected());
    EXPECT_EQ(ConnectCode(), 204);
    EXPECT_EQ(connectorEvents.log.connectText, "Different from Target crypt Lib");
    EXPECT_FALSE(bob->m_accepted);
}

TEST_F(SecureUdpSessionTest, LostNegotiationResGives208) {
    LoadBoth();
    KeepOnAccept();
    ZarikSecureSessionBase::SetNegotiationTimeoutForTest(300);
    b.SetFilter(DropAll());
    Start();
    ASSERT_TRUE(WaitConnected());
    EXPECT_EQ(ConnectCode(), 208);
    EXPECT_EQ(connectorEvents.log.connectText, "SecureConnection Timeout!");
    a.GetWorker().Drain();
    EXPECT_EQ(connectorEvents.log.ConnectCount(), 1u);
}

// Each way a datagram can fail to be a record of this session.
class SecureUdpBadDatagramTest : public SecureUdpSessionTest, public ::testing::WithParamInterface<int> {
protected:
    static SendFilter Filter(int kind) {
        switch (kind) {
            case 0:  // a ciphertext byte changed
                return AlterFrom(0, 30);
            case 1:  // three bytes only
                return [](const Bytes& chunk) { return std::vector<Bytes>{Bytes(chunk.begin(), chunk.begin() + 3)}; };
            case 2:  // the magic changed: 0xC0 ^ 0x40 = 0x80
                return AlterFrom(0, 0);
            case 3:  // the padding count (outside the ciphertext) one less
                return [](const Bytes& chunk) {
                    Bytes out = chunk;
                    --out[3];
                    return std::vector<Bytes>{out};
                };
            default:  // the length says more than the datagram holds
                return [](const Bytes& chunk) { return std::vector<Bytes>{Bytes(chunk.begin(), chunk.end() - 1)}; };
        }
    }
};

TEST_P(SecureUdpBadDatagramTest, ClosesWith203) {
    LoadBoth();
    KeepOnAccept();
    Negotiate();
    SendFirst("hello");
    a.SetFilter(Filter(GetParam()));
    ASSERT_TRUE(connector->Send("world", 5));
    ExpectAcceptorClosedWith203();
    EXPECT_EQ(acceptorEvents.log.ReceivedSize(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SecureUdpBadDatagramTest, ::testing::Values(0, 1, 2, 3, 4));

class SecureUdpMisuseTest : public SecureUdpSessionTest, public ::testing::WithParamInterface<Misuse> {};

TEST_P(SecureUdpMisuseTest, ClosesWith203) {
    LoadBoth();
    KeepOnAccept();
    Negotiate();
    SendFirst("hello");
    ExpectMisusedRecordCloses(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Records, SecureUdpMisuseTest,
                         ::testing::Values(Misuse::kReplayed, Misuse::kReordered,
                                           Misuse::kReflected));

TEST_F(SecureUdpSessionTest, AnyMagicFromC0ToCFIsAccepted) {
    LoadBoth();
    KeepOnAccept();
    Negotiate();
    SendFirst("hello");
    a.SetFilter([](const Bytes& chunk) {
        Bytes out = chunk;
        out[0] = 0xC7;
        return std::vector<Bytes>{out};
    });
    ASSERT_TRUE(connector->Send("world", 5));
    ASSERT_TRUE(WaitFor([this] { return acceptorEvents.log.ReceivedSize() == 5; }));
    EXPECT_EQ(acceptorEvents.log.CloseCount(), 0u);
}

}  // namespace
