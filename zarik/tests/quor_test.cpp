#include "VuqBase/QuorReader.h"
#include "VuqBase/QuorTransport.h"
#include "VuqBase/QuorWriter.h"

#include <gtest/gtest.h>

#include <string>

using namespace std::string_literals;

namespace {

// Command 0x1001, transaction id 5, body "abc", no texts.
const std::string kExampleHeader =
    "\xCF\x10\x00\x1F" "\x80\x24\x00\x00" "\x04\x00\x00\x00\x03" "\x04\x00\x00\x00\x05" "\x05zarik"
    "\x80\x00\x00\x00" "\x02\x10\x01"s;

std::string Header(const QuorWriter& writer) { return std::string(writer.GetData(), writer.GetLength()); }

int Parse(QuorReader& reader, const std::string& bytes) { return reader.Parse(bytes.data(), bytes.size()); }

std::string Serialise(const QuorTransport& transport) {
    wisp::MemoryWriter writer;
    EXPECT_TRUE(transport.WriteTransport(writer));
    return std::string(writer.GetData(), writer.GetLength());
}

}  // namespace

TEST(Quor, ExamplePacketIsByteExact) {
    QuorWriter writer;
    EXPECT_EQ(writer.Build(0x1001, nullptr, "", 5, 3, false), 31);
    EXPECT_EQ(Header(writer), kExampleHeader);

    QuorReader reader;
    const std::string packet = kExampleHeader + "abc";
    ASSERT_EQ(Parse(reader, packet), 31);
    EXPECT_EQ(reader.GetCmmd(), 0x1001);
    EXPECT_FALSE(reader.IsReply());
    EXPECT_EQ(reader.GetPayloadSize(), 3u);
    EXPECT_EQ(reader.GetTrID(), 5u);
    EXPECT_EQ(reader.GetMajorVersion(), 1);
    EXPECT_EQ(reader.GetMinorVersion(), 0);
    EXPECT_EQ(reader.GetTransportSize(), 31u);
    EXPECT_EQ(reader.GetField6Text(), nullptr);
    size_t length = 0;
    EXPECT_EQ(std::string(reader.GetField(1, 13, &length)), "zarik");
    // The command is 2 bytes long, not a 32-bit field.
    EXPECT_EQ(reader.GetInt32Field(-1), 0u);
}

TEST(Quor, RepliesAndTexts) {
    QuorWriter writer;
    const std::string longText(300, 't');
    uint16_t size = writer.Build(0x1001, "six", longText.c_str(), 0xA0B0C0D0u, 0, true);
    EXPECT_EQ(size, 4 + 4 + 5 + (1 + 3) + (1 + 255) + 5 + 6 + 4 + 3);
    const std::string header = Header(writer);
    EXPECT_EQ(header.substr(4, 4), "\x83\x24\x00\x00"s);
    EXPECT_EQ(header.substr(header.size() - 3), "\x02\x90\x01"s);

    QuorReader reader;
    ASSERT_EQ(Parse(reader, header), size);
    EXPECT_EQ(reader.GetCmmd(), 0x9001);
    EXPECT_TRUE(reader.IsReply());
    EXPECT_EQ(reader.GetTrID(), 0xA0B0C0D0u);
    EXPECT_EQ(reader.GetPayloadSize(), 0u);
    EXPECT_STREQ(reader.GetField6Text(), "six");
    EXPECT_EQ(std::string(reader.GetField7Text()), longText.substr(0, 255));
}

TEST(Quor, BuiltHeaderSizes) {
    QuorTransport transport;
    EXPECT_EQ(transport.GetTransportSize(), 4u);
    EXPECT_EQ(Serialise(transport), "\xCF\x10\x00\x04"s);

    // Group 2 alone still carries a zero M1.
    transport.SetCMMD(0x12345);
    EXPECT_EQ(transport.GetTransportSize(), 15u);
    EXPECT_EQ(Serialise(transport), "\xCF\x10\x00\x0F" "\x00\x00\x00\x00" "\x80\x00\x00\x00" "\x02\x23\x45"s);

    // A field of more than 255 bytes keeps 255, so the length byte is right.
    QuorTransport wide;
    const std::string text(400, 'w');
    wide.SetField(20, text.c_str(), 400);
    wide.SetField(31, "ignored", -1);
    wide.SetField(3, nullptr, 4);
    EXPECT_EQ(wide.GetMask1(), QuorTransport::MaskBit(20));
    const std::string bytes = Serialise(wide);
    EXPECT_EQ(bytes.size(), 4u + 4 + 1 + 255);
    EXPECT_EQ(static_cast<uint8_t>(bytes[8]), 255);
}

TEST(Quor, ParseOutcomes) {
    struct Case {
        const char* what;
        std::string bytes;
        int expected;
    } cases[] = {
        {"three bytes", "\xCF\x10\x00"s, 0},
        {"bad magic", "\xCE\x10\x00\x1F"s, -1},
        {"header longer than the bytes", kExampleHeader.substr(0, 20), 0},
        {"body cut short", kExampleHeader + "ab", 0},
        {"whole packet", kExampleHeader + "abc", 31},
        {"extra bytes after the packet", kExampleHeader + "abcdef", 31},
        {"header length below 4", "\xCF\x10\x00\x03\x00\x00"s, -1},
        {"header length 5 to 7", "\xCF\x10\x00\x06\x00\x00\x00\x00"s, -1},
        {"header length 5 to 7, not all there", "\xCF\x10\x00\x07\x00\x00"s, 0},
        {"bare header, chunked body ended", "\xCF\x10\x00\x04\x00\x00"s, 4},
        {"bare header, chunked body open", "\xCF\x10\x00\x04\x00\x01x"s, 0},
        {"chunked body ab", "\xCF\x10\x00\x04\x00\x02" "ab\x00\x00"s, 4},
        {"chunked body ab, end missing", "\xCF\x10\x00\x04\x00\x02" "ab\x00"s, 0},
        {"field past the header", "\xCF\x10\x00\x0A\x80\x00\x00\x00\x04\x00\x00\x00\x00\x00"s, -1},
        {"stray bytes where M2 starts", "\xCF\x10\x00\x0B\x00\x00\x00\x00\x01\x02\x03\x00\x00"s, -1},
        {"group 2 field past the header", "\xCF\x10\x00\x0E\x00\x00\x00\x00\x80\x00\x00\x00\x02\x10\x00\x00"s, -1},
        {"empty counted body", "\xCF\x10\x00\x0D\x80\x00\x00\x00\x04\x00\x00\x00\x00"s, 13},
        {"field 0 not 4 bytes counts 0", "\xCF\x10\x00\x0A\x80\x00\x00\x00\x01\x07"s, 10},
        {"trailing header bytes ignored", "\xCF\x10\x00\x13\x00\x00\x00\x00\x80\x00\x00\x00\x02\x10\x01\xAA\xBB\xCC\xDD\x00\x00"s, 19},
        {"forged body length", "\xCF\x10\x00\x0D\x80\x00\x00\x00\x04\xFF\xFF\xFF\xFF"s + std::string(64, 'x'), 0},
    };
    for (const Case& test : cases) {
        QuorReader reader;
        EXPECT_EQ(Parse(reader, test.bytes), test.expected) << test.what;
        if (test.expected <= 0) {
            EXPECT_EQ(reader.GetCmmd(), 0) << test.what;
            EXPECT_EQ(reader.GetMask1(), 0u) << test.what;
        }
    }
}

// Every prefix of a packet is incomplete, never malformed.
TEST(Quor, PrefixesAreIncomplete) {
    QuorWriter writer;
    writer.Build(0x2002, "peer", "relay", 77, 10, false);
    const std::string packet = Header(writer) + "0123456789";
    QuorReader reader;
    for (size_t length = 0; length < packet.size(); ++length) {
        EXPECT_EQ(reader.Parse(packet.data(), length), 0) << length;
    }
    EXPECT_EQ(Parse(reader, packet), static_cast<int>(writer.GetLength()));
}

TEST(Quor, TwoPacketsBackToBack) {
    QuorWriter first;
    first.Build(0x1001, nullptr, nullptr, 1, 3, false);
    QuorWriter second;
    second.Build(0x1002, "x", nullptr, 2, 0, true);
    const std::string run = Header(first) + "abc" + Header(second);

    QuorReader reader;
    int h = Parse(reader, run);
    ASSERT_EQ(h, static_cast<int>(first.GetLength()));
    EXPECT_EQ(reader.GetCmmd(), 0x1001);
    size_t next = h + reader.GetPayloadSize();
    EXPECT_EQ(reader.Parse(run.data() + next, run.size() - next), static_cast<int>(second.GetLength()));
    EXPECT_EQ(reader.GetCmmd(), 0x9002);
    EXPECT_EQ(reader.GetTrID(), 2u);
    EXPECT_STREQ(reader.GetField6Text(), "x");
}

TEST(Quor, EmptyTextFieldsReadAsEmptyNotAbsent) {
    const std::string header = "\xCF\x10\x00\x0E\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00"s;
    // M1 = fields 6 and 7, both of length 0; M2 = 0.
    QuorReader reader;
    ASSERT_EQ(Parse(reader, header + "\x00\x00"s), 14);
    ASSERT_NE(reader.GetField6Text(), nullptr);
    ASSERT_NE(reader.GetField7Text(), nullptr);
    EXPECT_STREQ(reader.GetField6Text(), "");
    EXPECT_STREQ(reader.GetField7Text(), "");
}

TEST(Quor, ReadTransportConsumesTheHeader) {
    QuorWriter writer;
    writer.Build(0x3003, "a", "b", 9, 2, false);
    const std::string packet = Header(writer) + "zz";
    wisp::MemoryReader in(packet.data(), packet.size());
    QuorReader reader;
    ASSERT_TRUE(reader.ReadTransport(in));
    EXPECT_EQ(in.GetPosition(), writer.GetLength());
    EXPECT_EQ(reader.GetCmmd(), 0x3003);
    // Written again, the header comes out the same.
    EXPECT_EQ(Serialise(reader), Header(writer));

    const std::string cut = Header(writer).substr(0, 12);
    wisp::MemoryReader shortIn(cut.data(), cut.size());
    EXPECT_FALSE(reader.ReadTransport(shortIn));
    EXPECT_EQ(reader.GetCmmd(), 0);
}
