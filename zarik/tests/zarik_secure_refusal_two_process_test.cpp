// Secure sessions between two endpoint processes that do not come about:
// the peer has no cipher library, or another one, or its negotiation answer
// is lost on the way.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TwoProcessFixture.h"
#include "testsupport.h"

namespace {

// Its own name, for filters.
class SecureRefusalTest : public zariktest::TwoProcessTest {};

using zariktest::WireTap;

TEST_F(SecureRefusalTest, PeerWithoutTheCipherLibraryRefusesASecureSession) {
    auto b = StartPeer("peer-b");
    ASSERT_TRUE(b->WaitOutput("contact ")) << b->Output();
    auto a = StartPeer("peer-a", {"--secure", pelmora::test::ProgramDir().string(), "--tcp-to",
                                  b->LineAfter("contact "), "--bytes", "10"});
    // B closes the connection (and goes on running): A's session ends in
    // the negotiation. It never connects.
    ASSERT_TRUE(a->WaitOutput("tcpfail ")) << a->Output() << b->Output();
    EXPECT_EQ(a->LineAfter("tcpfail ").rfind("206 ", 0), 0u) << a->Output() << b->Output();
    EXPECT_EQ(a->Output().find("tcpconnected"), std::string::npos) << a->Output();
    EXPECT_EQ(b->Output().find("tcpaccepted"), std::string::npos) << b->Output();
    // B lives on and takes a plain session after the refused one.
    auto c = StartPeer("peer-c", {"--tcp-to", b->LineAfter("contact "), "--bytes", "10"});
    ASSERT_TRUE(c->WaitOutput("echoed ")) << c->Output() << b->Output();
    EXPECT_EQ(c->LineAfter("echoed "), "10 ok");
}

TEST_F(SecureRefusalTest, PeerWithAnotherCipherLibraryRefusesWith204) {
    // B's library describes itself differently (one character).
    auto b = StartPeer("peer-b", {"--secure", (pelmora::test::ProgramDir() / "libZarikCryptOther.so").string()});
    ASSERT_TRUE(b->WaitOutput("contact ")) << b->Output();
    auto a = StartPeer("peer-a", {"--secure", pelmora::test::ProgramDir().string(), "--tcp-to",
                                  b->LineAfter("contact "), "--bytes", "10"});
    ASSERT_TRUE(a->WaitOutput("tcpfail ")) << a->Output() << b->Output();
    EXPECT_EQ(a->LineAfter("tcpfail "), "204 Different from Target crypt Lib") << a->Output();
    EXPECT_EQ(a->Output().find("tcpconnected"), std::string::npos) << a->Output();
    EXPECT_EQ(b->Output().find("tcpaccepted"), std::string::npos) << b->Output();
}

TEST_F(SecureRefusalTest, LostNegotiationAnswerEndsInTheTimeOut208) {
    const std::vector<std::string> secure = {"--secure", pelmora::test::ProgramDir().string()};
    // B's NEGOTIATION_RES (the only message with an enciphered session key)
    // never reaches A.
    auto b = StartPeer("peer-b", secure, WireTap(Path("b.tap"), "", "EncryptedSessionKey"));
    ASSERT_TRUE(b->WaitOutput("contact ")) << b->Output();
    std::vector<std::string> options = secure;
    options.insert(options.end(), {"--tcp-to", b->LineAfter("contact "), "--bytes", "10"});
    auto a = StartPeer("peer-a", options);
    ASSERT_TRUE(a->WaitOutput("tcpfail ")) << a->Output() << b->Output();
    EXPECT_EQ(a->LineAfter("tcpfail "), "208 SecureConnection Timeout!") << a->Output();
    EXPECT_EQ(a->Output().find("tcpconnected"), std::string::npos) << a->Output();
    EXPECT_EQ(b->Output().find("tcpaccepted"), std::string::npos) << b->Output();
}

}  // namespace
