// The cipher library and its binding: loading (counted, from a file or a
// folder, failures and their codes), the key pair and the session cipher,
// and the negotiation messages and tunnel records as bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testsupport.h"
#include "zarik/ZarikError.h"
#include "zarik/ZarikSecureKeyManager.h"
#include "zarik/ZarikSecureProtocol.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string ProgramLibrary(const char* file) { return (pelmora::test::ProgramDir() / file).string(); }

TEST(ZarikSecureKeyManagerTest, LoadsBesideTheModuleAndCountsLoads) {
    ZarikSecureKeyManager manager;
    EXPECT_FALSE(manager.IsSecureLibLoaded());
    ASSERT_TRUE(manager.Load(nullptr, nullptr)) << Zarik::GetErrorMessage();
    EXPECT_TRUE(manager.IsSecureLibLoaded());
    EXPECT_STREQ(manager.GetCryptLibraryDesc(), "ZarikCrypt 2.1 RSA2048-OAEP-SHA256 AES256-GCM-DIR-SEQ-CNONCE");
    ASSERT_NE(manager.GetKeyExchangeObject(), nullptr);
    EXPECT_GT(manager.GetKeyExchangeObject()->GetPublicKeyLength(), 0u);

    // Two loads and one release: still loaded; the second release unloads.
    ASSERT_TRUE(manager.Load(nullptr, nullptr));
    manager.Release();
    EXPECT_TRUE(manager.IsSecureLibLoaded());
    manager.Release();
    EXPECT_FALSE(manager.IsSecureLibLoaded());
    EXPECT_EQ(manager.GetKeyExchangeObject(), nullptr);
    EXPECT_EQ(manager.GetLoadCount(), 0);
}

TEST(ZarikSecureKeyManagerTest, LoadsFromAFolderOrAFile) {
    for (const std::string& path :
         {pelmora::test::ProgramDir().string(), ProgramLibrary("libZarikCryptOther.so")}) {
        SCOPED_TRACE(path);
        ZarikSecureKeyManager manager;
        ASSERT_TRUE(manager.Load(nullptr, path.c_str())) << Zarik::GetErrorMessage();
        EXPECT_TRUE(manager.IsSecureLibLoaded());
        manager.Release();
    }
}

TEST(ZarikSecureKeyManagerTest, FailuresLeaveNothingLoaded) {
    struct Case {
        std::string path;
        int code;
        const char* text;
    };
    pelmora::test::TempDir empty;
    const Case cases[] = {
        {(empty.path() / "libZarikCrypt.so").string(), 200, "Fail to load Crypt Library, winerror="},
        {empty.path().string(), 200, "Fail to load Crypt Library, winerror="},
        // Not a cipher library: its entry points are missing.
        {ProgramLibrary("libOrbalFlow.so"), 201, "Invalid crypt library proc address, winerror="},
        {ProgramLibrary("libZarikCryptSetup7.so"), 209, "crypt library init fail, error=7"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.path);
        ZarikSecureKeyManager manager;
        EXPECT_FALSE(manager.Load(nullptr, test.path.c_str()));
        EXPECT_EQ(Zarik::GetErrorCode(), test.code);
        EXPECT_EQ(std::string(Zarik::GetErrorMessage()).rfind(test.text, 0), 0u) << Zarik::GetErrorMessage();
        EXPECT_FALSE(manager.IsSecureLibLoaded());
        EXPECT_EQ(manager.GetLoadCount(), 0);
        EXPECT_EQ(manager.CreateStreamCryptObject(), nullptr);
        // A later load tries again.
        ASSERT_TRUE(manager.Load(nullptr, nullptr));
        manager.Release();
    }
}

class ZarikCryptObjectsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(manager.Load(nullptr, nullptr)); }
    void TearDown() override { manager.Release(); }
    ZarikSecureKeyManager manager;
};

TEST_F(ZarikCryptObjectsTest, SessionKeyTravelsUnderThePublicKey) {
    IZarikKeyExchangeCrypt* own = manager.GetKeyExchangeObject();
    IZarikKeyExchangeCrypt* peer = manager.CreateKeyExchangeCryptObject();
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(peer->GetEncryptedSize(32), 0u);  // no public key yet
    ASSERT_TRUE(peer->ImportPublicKey(own->GetPublicKey(), own->GetPublicKeyLength()));
    const Bytes key(32, 0xA5);
    const uint32_t size = peer->GetEncryptedSize(32);
    ASSERT_EQ(size, 256u);
    Bytes cipher(size);
    ASSERT_EQ(peer->Encrypt(key.data(), 32, cipher.data()), size);
    Bytes plain(size);
    ASSERT_EQ(own->Decrypt(cipher.data(), size, plain.data()), 32);
    EXPECT_TRUE(std::equal(key.begin(), key.end(), plain.begin()));
    cipher[100] ^= 1;
    EXPECT_EQ(own->Decrypt(cipher.data(), size, plain.data()), 0);
    // Bytes that are not a public key, or a key with bytes after it.
    const Bytes junk(64, 7);
    EXPECT_FALSE(peer->ImportPublicKey(junk.data(), 64));
    Bytes longer(own->GetPublicKey(), own->GetPublicKey() + own->GetPublicKeyLength());
    longer.push_back(0);
    EXPECT_FALSE(peer->ImportPublicKey(longer.data(), static_cast<uint32_t>(longer.size())));
    peer->Release();
}

TEST_F(ZarikCryptObjectsTest, StreamCipherRoundTripsAndRefusesAlteredRecords) {
    IZarikStreamCrypt* sender = manager.CreateStreamCryptObject();
    IZarikStreamCrypt* receiver = manager.CreateStreamCryptObject();
    ASSERT_TRUE(sender->GenerateKey());
    ASSERT_TRUE(receiver->ImportKey(sender->GetKey()));
    for (uint32_t length : {0u, 1u, 100u, 65536u}) {
        SCOPED_TRACE(length);
        Bytes plain(length);
        for (uint32_t i = 0; i < length; ++i) plain[i] = static_cast<uint8_t>(i * 13);
        const uint32_t size = sender->GetEncryptedSize(length);
        // The growth fits the record's one-byte padding count.
        ASSERT_GE(size, length);
        ASSERT_LT(size - length, 256u);
        Bytes cipher(size);
        ASSERT_TRUE(sender->Encrypt(plain.data(), length, cipher.data()));
        Bytes out(size);
        ASSERT_TRUE(receiver->Decrypt(cipher.data(), size, out.data()));
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), out.begin()));
        // Any changed byte, or a cut record, fails.
        for (size_t at : {size_t{0}, size_t{size / 2}, size_t{size - 1}}) {
            Bytes altered = cipher;
            altered[at] ^= 0x01;
            EXPECT_FALSE(receiver->Decrypt(altered.data(), size, out.data())) << at;
        }
        EXPECT_FALSE(receiver->Decrypt(cipher.data(), size - 1, out.data()));
    }
    // The same payload twice gives two different records.
    Bytes first(sender->GetEncryptedSize(5));
    Bytes second(first.size());
    ASSERT_TRUE(sender->Encrypt(reinterpret_cast<const uint8_t*>("hello"), 5, first.data()));
    ASSERT_TRUE(sender->Encrypt(reinterpret_cast<const uint8_t*>("hello"), 5, second.data()));
    EXPECT_NE(first, second);
    // Another key does not open them.
    IZarikStreamCrypt* stranger = manager.CreateStreamCryptObject();
    ASSERT_TRUE(stranger->GenerateKey());
    Bytes out(first.size());
    EXPECT_FALSE(stranger->Decrypt(first.data(), static_cast<uint32_t>(first.size()), out.data()));
    stranger->Release();
    sender->Release();
    receiver->Release();
}

TEST_F(ZarikCryptObjectsTest, EachDirectionHasItsKeyAndRecordsComeOnceInOrder) {
    // The acceptor makes the key, the connector takes it.
    IZarikStreamCrypt* acceptor = manager.CreateStreamCryptObject();
    IZarikStreamCrypt* connector = manager.CreateStreamCryptObject();
    ASSERT_TRUE(acceptor->GenerateKey());
    ASSERT_TRUE(connector->ImportKey(acceptor->GetKey()));
    auto seal = [](IZarikStreamCrypt* from, const char* text) {
        const uint32_t length = static_cast<uint32_t>(std::strlen(text));
        Bytes record(from->GetEncryptedSize(length));
        EXPECT_EQ(record.size(), length + 28u);
        EXPECT_TRUE(from->Encrypt(reinterpret_cast<const uint8_t*>(text), length, record.data()));
        return record;
    };
    auto opens = [](IZarikStreamCrypt* to, const Bytes& record) {
        Bytes out(record.size());
        return to->Decrypt(record.data(), static_cast<uint32_t>(record.size()), out.data());
    };
    const Bytes first = seal(connector, "one");
    const Bytes second = seal(connector, "two");
    const Bytes third = seal(connector, "three");
    EXPECT_FALSE(opens(connector, first));  // back to its sender
    EXPECT_TRUE(opens(acceptor, first));
    EXPECT_FALSE(opens(acceptor, first));   // again
    EXPECT_TRUE(opens(acceptor, third));    // a lost one leaves a gap
    EXPECT_FALSE(opens(acceptor, second));  // after a later one
    // The other way has its own key and counter.
    const Bytes answer = seal(acceptor, "four");
    EXPECT_FALSE(opens(acceptor, answer));
    EXPECT_TRUE(opens(connector, answer));
    EXPECT_FALSE(opens(connector, answer));
    acceptor->Release();
    connector->Release();
}

TEST_F(ZarikCryptObjectsTest, TheConnectorsNonceIsInBothDirectionKeys) {
    const Bytes nonce(32, 0x11);
    const Bytes otherNonce(32, 0x22);
    IZarikStreamCrypt* acceptor = manager.CreateStreamCryptObject();
    ASSERT_TRUE(manager.SetStreamCryptSalt(acceptor, nonce.data(), 32));
    ASSERT_TRUE(acceptor->GenerateKey());
    const Bytes key(acceptor->GetKey(), acceptor->GetKey() + acceptor->GetKeyLength());
    auto connectorWith = [&](const Bytes* salt) {
        IZarikStreamCrypt* connector = manager.CreateStreamCryptObject();
        if (salt != nullptr) {
            EXPECT_TRUE(manager.SetStreamCryptSalt(connector, salt->data(), 32));
        }
        EXPECT_TRUE(connector->ImportKey(key.data()));
        return connector;
    };
    auto exchanges = [](IZarikStreamCrypt* from, IZarikStreamCrypt* to) {
        const uint8_t text[] = "session";
        Bytes record(from->GetEncryptedSize(sizeof(text)));
        Bytes out(record.size());
        return from->Encrypt(text, sizeof(text), record.data()) &&
               to->Decrypt(record.data(), static_cast<uint32_t>(record.size()), out.data());
    };
    // The same session key with another nonce, or none, makes other keys.
    struct Case {
        const char* name;
        const Bytes* salt;
        bool fits;
    };
    for (const Case& test : {Case{"same nonce", &nonce, true}, Case{"another nonce", &otherNonce, false},
                             Case{"no nonce", nullptr, false}}) {
        SCOPED_TRACE(test.name);
        IZarikStreamCrypt* fresh = manager.CreateStreamCryptObject();
        ASSERT_TRUE(manager.SetStreamCryptSalt(fresh, nonce.data(), 32));
        ASSERT_TRUE(fresh->GenerateKey());
        IZarikStreamCrypt* connector = connectorWith(test.salt);
        EXPECT_EQ(exchanges(acceptor, connector), test.fits);
        EXPECT_EQ(exchanges(connector, acceptor), test.fits);
        connector->Release();
        fresh->Release();
    }
    const Bytes tooLong(65, 0x33);
    EXPECT_FALSE(manager.SetStreamCryptSalt(acceptor, tooLong.data(), 65));
    acceptor->Release();
}

// ---------------------------------------------------------------------------
// Messages and records as bytes

ZarikSecure::Packet Parse(const Bytes& bytes) {
    ZarikSecure::Packet packet;
    int error = 0;
    EXPECT_EQ(ZarikSecure::ParsePacket(bytes.data(), bytes.size(), &packet, &error), ZarikSecure::ParseResult::kPacket);
    EXPECT_EQ(packet.size, bytes.size());
    return packet;
}

TEST(ZarikSecureProtocolTest, MessagesReadBackAsWritten) {
    const std::string desc = "lib";
    const Bytes key = {1, 2, 0, 3};
    const Bytes negotiation = ZarikSecure::BuildNegotiation(desc.data(), 3, key.data(), 4);
    // A Quor packet tagged "zarik" whose body is one message with one map.
    EXPECT_EQ(negotiation[0], 0xCF);
    EXPECT_NE(std::string(negotiation.begin(), negotiation.end()).find("zarik"), std::string::npos);
    ZarikSecure::Packet packet = Parse(negotiation);
    EXPECT_EQ(packet.command, ZarikSecure::kCmdNegotiation);
    ZarikSecure::Negotiation read;
    const char* badKey = nullptr;
    ASSERT_TRUE(ZarikSecure::ReadNegotiation(packet.map, &read, &badKey));
    EXPECT_EQ(read.version, 1);
    EXPECT_EQ(read.libDesc, "lib");
    EXPECT_EQ(read.publicKey, key);
    EXPECT_TRUE(read.connectorNonce.empty());  // as a peer of an earlier build sends it
    const Bytes nonce(ZarikSecure::kConnectorNonceLength, 0xA5);
    ASSERT_TRUE(ZarikSecure::ReadNegotiation(
        Parse(ZarikSecure::BuildNegotiation(desc.data(), 3, key.data(), 4, nonce.data(), 32)).map, &read, &badKey));
    EXPECT_EQ(read.connectorNonce, nonce);

    const Bytes encrypted = {9, 8, 7};
    const Bytes signature = {6, 5};
    packet = Parse(ZarikSecure::BuildNegotiationRes(32, encrypted.data(), 3, signature.data(), 2));
    EXPECT_EQ(packet.command, ZarikSecure::kCmdNegotiationRes);
    ZarikSecure::NegotiationRes res;
    ASSERT_TRUE(ZarikSecure::ReadNegotiationRes(packet.map, &res, &badKey));
    EXPECT_EQ(res.resultCode, 0);
    EXPECT_EQ(res.sessionKeyLength, 32);
    EXPECT_EQ(res.encryptedKey, encrypted);
    EXPECT_EQ(res.signature, signature);

    packet = Parse(ZarikSecure::BuildNegotiationResFailure(204));
    ZarikSecure::NegotiationRes failure;
    ASSERT_TRUE(ZarikSecure::ReadNegotiationRes(packet.map, &failure, &badKey));
    EXPECT_EQ(failure.resultCode, 204);

    packet = Parse(ZarikSecure::BuildCreatedSession(true));
    EXPECT_EQ(packet.command, ZarikSecure::kCmdCreatedSession);
    ZarikSecure::CreatedSession created;
    ASSERT_TRUE(ZarikSecure::ReadCreatedSession(packet.map, &created, &badKey));
    EXPECT_TRUE(created.result);
}

TEST(ZarikSecureProtocolTest, MissingOrMistypedKeysAreNamed) {
    const std::string desc = "lib";
    const char* badKey = nullptr;
    ZarikSecure::Negotiation read;
    // A null public key is not a string.
    EXPECT_FALSE(ZarikSecure::ReadNegotiation(Parse(ZarikSecure::BuildNegotiation(desc.data(), 3, nullptr, 0)).map,
                                              &read, &badKey));
    EXPECT_STREQ(badKey, "PublicKey");
    // A NEGOTIATION_RES read as a NEGOTIATION lacks its keys.
    EXPECT_FALSE(ZarikSecure::ReadNegotiation(Parse(ZarikSecure::BuildNegotiationResFailure(1)).map, &read, &badKey));
    EXPECT_STREQ(badKey, "CryptLibDesc");
    ZarikSecure::CreatedSession created;
    EXPECT_FALSE(ZarikSecure::ReadCreatedSession(Parse(ZarikSecure::BuildNegotiationResFailure(1)).map, &created,
                                                 &badKey));
    EXPECT_STREQ(badKey, "ResultCode");
}

TEST(ZarikSecureProtocolTest, PartialAndBrokenPackets) {
    const Bytes whole = ZarikSecure::BuildCreatedSession(false);
    ZarikSecure::Packet packet;
    int error = 0;
    for (size_t cut : {size_t{0}, size_t{3}, whole.size() - 1})
        EXPECT_EQ(ZarikSecure::ParsePacket(whole.data(), cut, &packet, &error), ZarikSecure::ParseResult::kIncomplete);
    Bytes notQuor = whole;
    notQuor[0] = 0x00;
    EXPECT_EQ(ZarikSecure::ParsePacket(notQuor.data(), notQuor.size(), &packet, &error),
              ZarikSecure::ParseResult::kTransportError);
    Bytes badBody = whole;
    badBody.back() = 'X';  // the message's end byte
    EXPECT_NE(ZarikSecure::ParsePacket(badBody.data(), badBody.size(), &packet, &error),
              ZarikSecure::ParseResult::kPacket);
    // Two packets in a row: the first is read, its size says where the next starts.
    Bytes two = whole;
    two.insert(two.end(), whole.begin(), whole.end());
    EXPECT_EQ(ZarikSecure::ParsePacket(two.data(), two.size(), &packet, &error), ZarikSecure::ParseResult::kPacket);
    EXPECT_EQ(packet.size, whole.size());
}

TEST(ZarikSecureProtocolTest, TunnelRecordHeaders) {
    uint8_t udp[4];
    ZarikSecure::WriteTunnelHeader(udp, false, 112, 100);
    EXPECT_EQ(Bytes(udp, udp + 4), (Bytes{0xC0, 0, 112, 12}));
    uint8_t tcp[6];
    ZarikSecure::WriteTunnelHeader(tcp, true, 0x01020304, 0x01020304 - 28);
    EXPECT_EQ(Bytes(tcp, tcp + 6), (Bytes{0xC0, 1, 2, 3, 4, 28}));

    struct Case {
        Bytes bytes;
        bool tcp;
        ZarikSecure::RecordResult result;
        uint32_t plain;
    };
    using R = ZarikSecure::RecordResult;
    const Case cases[] = {
        {{0xC0, 0, 3, 1, 'a', 'b', 'c'}, false, R::kRecord, 2},
        {{0xCF, 0, 3, 0, 'a', 'b', 'c'}, false, R::kRecord, 3},         // low bits ignored
        {{0xC0, 0, 4, 0, 'a', 'b', 'c'}, false, R::kIncomplete, 0},     // one byte short
        {{0xB0, 0, 3, 0, 'a', 'b', 'c'}, false, R::kBadMagic, 0},
        {{0xC0, 0, 3, 4, 'a', 'b', 'c'}, false, R::kBadPadding, 0},     // more padding than bytes
        {{0xC0, 0, 0, 0, 2, 1, 'a', 'b'}, true, R::kRecord, 1},
        {{0xC0, 0, 0, 0, 2, 1}, true, R::kIncomplete, 0},               // the header alone
        {{0xC0, 0, 0}, true, R::kIncomplete, 0},
        {{0x00}, true, R::kBadMagic, 0},
    };
    for (const Case& test : cases) {
        uint32_t n = 0;
        uint32_t plain = 0;
        EXPECT_EQ(ZarikSecure::ReadTunnelRecord(test.bytes.data(), test.bytes.size(), test.tcp, &n, &plain),
                  test.result);
        if (test.result == R::kRecord) {
            EXPECT_EQ(plain, test.plain);
        }
    }
}

TEST(ZarikSecureProtocolTest, FailureTextsStayInTheTable) {
    EXPECT_STREQ(ZarikSecure::ErrorText(201), "Fail to request CryptLib( null object )");
    EXPECT_STREQ(ZarikSecure::ErrorText(208), "SecureConnection Timeout!");
    EXPECT_STREQ(ZarikSecure::ErrorText(209), "Unknown secure session error");
    EXPECT_STREQ(ZarikSecure::ErrorText(-1), "Unknown secure session error");
}

}  // namespace
