// Secure sessions between two endpoint processes (zarik_peer started with
// --secure) against a netchecker and a crestpeer broker on 127.0.0.1: 10 MB
// each way over TCP, with a capture of the bytes that left each process, and
// over UDP; a damaged record. The refused negotiations have a test of their
// own.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "TwoProcessFixture.h"
#include "VuqBase/QuorReader.h"
#include "testsupport.h"
#include "zarik/ZarikSecureProtocol.h"

namespace {

// Its own name, for filters.
class SecureTwoProcessTest : public zariktest::TwoProcessTest {};

using zariktest::WireTap;

std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The tap's frames put back together: the bytes each connection carried
// out of the process, by (local port, peer port).
std::map<std::pair<uint16_t, uint16_t>, std::string> TapStreams(const std::string& path) {
    const std::string tap = ReadFile(path);
    std::map<std::pair<uint16_t, uint16_t>, std::string> streams;
    const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(tap[i])); };
    for (size_t at = 0; at + 8 <= tap.size();) {
        const auto local = static_cast<uint16_t>(byte(at) << 8 | byte(at + 1));
        const auto peer = static_cast<uint16_t>(byte(at + 2) << 8 | byte(at + 3));
        const uint32_t length = byte(at + 4) << 24 | byte(at + 5) << 16 | byte(at + 6) << 8 | byte(at + 7);
        if (at + 8 + length > tap.size()) break;
        streams[{local, peer}].append(tap, at + 8, length);
        at += 8 + length;
    }
    return streams;
}

// The connection that carried the most bytes out of the process.
std::string LargestStream(const std::string& path) {
    std::string largest;
    for (auto& [ports, bytes] : TapStreams(path)) {
        if (bytes.size() > largest.size()) largest = bytes;
    }
    return largest;
}

// What one connection carried: the Quor packets at its front (their
// commands), then tunnel records (their count and plain bytes); `tail` is
// what is left after the last whole record.
struct SecureStream {
    std::vector<uint16_t> commands;
    size_t records = 0;
    uint64_t plainBytes = 0;
    size_t tail = 0;
};

SecureStream ReadSecureStream(const std::string& bytes) {
    SecureStream out;
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    size_t at = 0;
    for (QuorReader reader; at < bytes.size();) {
        const int header = reader.Parse(data + at, bytes.size() - at);
        if (header <= 0) break;
        out.commands.push_back(reader.GetCmmd());
        at += static_cast<size_t>(header) + reader.GetPayloadSize();
    }
    while (at < bytes.size()) {
        uint32_t cipherLength = 0;
        uint32_t plainLength = 0;
        if (ZarikSecure::ReadTunnelRecord(data + at, bytes.size() - at, true, &cipherLength, &plainLength) !=
            ZarikSecure::RecordResult::kRecord)
            break;
        ++out.records;
        out.plainBytes += plainLength;
        at += ZarikSecure::kTcpHeaderSize + cipherLength;
    }
    out.tail = bytes.size() - at;
    return out;
}

// A run of the bytes zarik_peer sends (byte i is i % 251).
std::string PlainRun(size_t from, size_t length) {
    std::string run;
    for (size_t i = from; i < from + length; ++i) run += static_cast<char>(i % 251);
    return run;
}

TEST_F(SecureTwoProcessTest, SecureTcpSessionEchoesTenMegabytesAsTunnelRecordsOnly) {
    const std::vector<std::string> secure = {"--secure", pelmora::test::ProgramDir().string()};
    auto b = StartPeer("peer-b", secure, WireTap(Path("b.tap")));
    ASSERT_TRUE(b->WaitOutput("contact ")) << b->Output();
    std::vector<std::string> options = secure;
    options.insert(options.end(), {"--tcp-to", b->LineAfter("contact "), "--bytes", "10485760"});
    auto a = StartPeer("peer-a", options, WireTap(Path("a.tap")));
    ASSERT_TRUE(a->WaitOutput("tcpconnected peer=peer-b secure=1")) << a->Output();
    ASSERT_TRUE(a->WaitOutput("echoed ")) << a->Output();
    EXPECT_EQ(a->LineAfter("echoed "), "10485760 ok");
    // B took a secure session (negotiated before the host saw it).
    EXPECT_NE(b->LineAfter("tcpaccepted peer=peer-a first=").find("secure=1"), std::string::npos) << b->Output();

    // Both ways the session's connection carried the negotiation's packets,
    // then tunnel records only, to its last byte, whose plain lengths add up
    // to the whole payload; no run of the plain pattern left either process
    // on any connection.
    const struct {
        const char* tap;
        uint16_t lastNegotiationMessage;
    } sides[] = {{"a.tap", ZarikSecure::kCmdCreatedSession}, {"b.tap", ZarikSecure::kCmdNegotiationRes}};
    for (const auto& side : sides) {
        const SecureStream stream = ReadSecureStream(LargestStream(Path(side.tap)));
        ASSERT_FALSE(stream.commands.empty()) << side.tap;
        EXPECT_EQ(stream.commands.back(), side.lastNegotiationMessage) << side.tap;
        EXPECT_GT(stream.records, 0u) << side.tap;
        EXPECT_EQ(stream.plainBytes, 10485760u) << side.tap;
        EXPECT_EQ(stream.tail, 0u) << side.tap;
        const std::string wire = ReadFile(Path(side.tap));
        for (size_t from : {0u, 100u, 200u}) {
            EXPECT_EQ(wire.find(PlainRun(from, 32)), std::string::npos)
                << side.tap << " holds plain bytes at " << from;
        }
    }
}

TEST_F(SecureTwoProcessTest, DamagedTunnelRecordClosesWithTheDecryptionFailureCode) {
    const std::vector<std::string> secure = {"--secure", pelmora::test::ProgramDir().string()};
    // B's first large send is its first data record, the echo of A's first
    // bytes (its negotiation answer is far shorter).
    auto b = StartPeer("peer-b", secure, WireTap(Path("b.tap"), "8192"));
    ASSERT_TRUE(b->WaitOutput("contact ")) << b->Output();
    std::vector<std::string> options = secure;
    options.insert(options.end(), {"--tcp-to", b->LineAfter("contact "), "--bytes", "1048576"});
    auto a = StartPeer("peer-a", options);
    ASSERT_TRUE(a->WaitOutput("tcpconnected peer=peer-b secure=1")) << a->Output();
    ASSERT_TRUE(a->WaitOutput("tcpclosed ")) << a->Output() << b->Output();
    EXPECT_EQ(a->LineAfter("tcpclosed "), "203") << a->Output();
    EXPECT_EQ(a->Output().find("echoed "), std::string::npos) << a->Output();
    ASSERT_TRUE(b->WaitOutput("tcpclosed")) << b->Output();
}

TEST_F(SecureTwoProcessTest, SecureUdpSessionEchoesTenMegabytesInOrder) {
    const std::vector<std::string> secure = {"--secure", pelmora::test::ProgramDir().string()};
    auto b = StartPeer("peer-b", secure);
    ASSERT_TRUE(b->WaitOutput("contact ")) << b->Output();
    std::vector<std::string> options = secure;
    // 10240 datagrams of 1024 bytes (within the reliable transport's datagram
    // with the record around them): 10 MB, reliably.
    options.insert(options.end(), {"--udp-to", b->LineAfter("contact "), "--datagrams", "10240", "--datagram-size",
                                   "1024", "--qos", "2"});
    auto a = StartPeer("peer-a", options);
    ASSERT_TRUE(a->WaitOutput("udpconnected peer=peer-b")) << a->Output() << b->Output();
    EXPECT_EQ(a->LineAfter("udpconnected peer=peer-b "), "qos=2 secure=1 relay=0") << a->Output();
    ASSERT_TRUE(a->WaitOutput("udpechoed ")) << a->Output() << b->Output();
    EXPECT_EQ(a->LineAfter("udpbytes "), "10485760") << a->Output();
    EXPECT_EQ(a->LineAfter("udpechoed ").rfind("10240 inorder ", 0), 0u) << a->Output();
    // B took a secure session (negotiated before the host saw it) and got
    // every datagram in order.
    EXPECT_NE(b->LineAfter("udpaccepted peer=peer-a first=").find("secure=1"), std::string::npos) << b->Output();
    ASSERT_TRUE(b->WaitOutput("udpreceived ")) << b->Output();
    EXPECT_EQ(b->LineAfter("udpreceived ").rfind("10240 inorder ", 0), 0u) << b->Output();
}

}  // namespace
