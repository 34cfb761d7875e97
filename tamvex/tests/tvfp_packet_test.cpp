#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MetaInfoBuilder.h"
#include "plat/host.h"
#include "tamvexcore/TvfpPacket.h"
#include "wisp/Table.h"

using metatest::Bin;
using metatest::Int;
using metatest::List;
using metatest::Long;
using metatest::Str;
using wisp::HessianMessage;
using Failure = TvfpPacket::ParseFailure;

namespace {

std::string BuildBytes(const TvfpPacket& packet, int capacity = 4096) {
    std::string out(static_cast<size_t>(capacity), '\0');
    const int n = packet.Build(out.data(), capacity);
    if (n < 0) return std::string();
    out.resize(static_cast<size_t>(n));
    return out;
}

int ParseBytes(TvfpPacket& packet, const std::string& bytes, Failure* failure = nullptr) {
    return packet.Parse(bytes.data(), static_cast<int>(bytes.size()), failure);
}

std::string Be32(uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
}

// A call as the tracker client sends it.
void MakeCall(TvfpPacket& packet, const char* method, int32_t command) {
    packet.SetCommandCode(command);
    packet.GetMessage().SetKind(HessianMessage::KIND_CALL);
    packet.GetMessage().SetMethod(method);
}

const std::string kReportCallBody = std::string("c\x01\x00m\x00\x15", 6) + "CL2TRReportPeerStatus" +
                                    std::string("I\x00\x00\x00\x07z", 6);

}  // namespace

TEST(TvfpPacket, TrackerCallHasASixteenByteHeader) {
    TvfpPacket packet;
    MakeCall(packet, "CL2TRReportPeerStatus", 1003);
    packet.GetValues().Append(Int(7));
    const std::string bytes = BuildBytes(packet);
    const std::string header = std::string("TVFP\x01\x00\x28\x00", 8) + Be32(33) + std::string("\x00\x00\x03\xEB", 4);
    EXPECT_EQ(bytes, header + kReportCallBody);

    TvfpPacket back;
    Failure failure = Failure::kMalformed;
    ASSERT_EQ(ParseBytes(back, bytes, &failure), static_cast<int>(bytes.size()));
    EXPECT_EQ(failure, Failure::kNone);
    EXPECT_EQ(back.GetCommandCode(), 1003);
    EXPECT_EQ(back.GetMessage().GetKind(), HessianMessage::KIND_CALL);
    EXPECT_STREQ(back.GetMessage().GetMethod(), "CL2TRReportPeerStatus");
    ASSERT_EQ(back.GetValueCount(), 1u);
    EXPECT_EQ(back.GetValues()[0].GetInt(), 7);
    EXPECT_TRUE(back.GetName().empty());
    EXPECT_EQ(back.GetShortValue(), 0);
}

TEST(TvfpPacket, HeaderFieldsFollowTheirFlags) {
    struct Case {
        const char* name;
        std::string packetName;
        int16_t shortValue;
        int32_t command;
        std::string header;  // up to and without the body length
        std::string trailer; // after the body length
    };
    const Case cases[] = {
        {"nothing set", "", 0, 0, std::string("TVFP\x01\x00\x20\x00", 8), ""},
        {"command only", "", 0, 1000, std::string("TVFP\x01\x00\x28\x00", 8), std::string("\x00\x00\x03\xE8", 4)},
        {"every field", "ab", 0x1234, -2, std::string("TVFP\x01\x00\xE8\x00\x02" "ab\x12\x34", 13),
         std::string("\xFF\xFF\xFF\xFE", 4)},
        {"short value only", "", -1, 0, std::string("TVFP\x01\x00\x60\x00\xFF\xFF", 10), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TvfpPacket packet;
        packet.SetName(c.packetName);
        packet.SetShortValue(c.shortValue);
        packet.SetCommandCode(c.command);
        const std::string body("m\x01\x00z", 4);
        EXPECT_EQ(BuildBytes(packet), c.header + Be32(4) + c.trailer + body);

        TvfpPacket back;
        const std::string bytes = BuildBytes(packet);
        ASSERT_EQ(ParseBytes(back, bytes), static_cast<int>(bytes.size()));
        EXPECT_EQ(back.GetName(), c.packetName);
        EXPECT_EQ(back.GetShortValue(), c.shortValue);
        EXPECT_EQ(back.GetCommandCode(), c.command);
        EXPECT_EQ(back.GetMessage().GetKind(), HessianMessage::KIND_MESSAGE);
    }
}

TEST(TvfpPacket, BuildAndParseRoundTrip) {
    std::vector<TvfpPacket*> packets;
    auto* call = new TvfpPacket;
    MakeCall(*call, "CL2TRGetActivePeerList", 1001);
    call->GetValues().Append(Str("peer-id"));
    call->GetValues().Append(Long(-5));
    call->GetValues().Append(Bin(std::string("\x00\x01\x02", 3)));
    call->GetValues().Append(List({Int(1), Str("two"), wisp::Variant()}));
    wisp::Variant map;
    map.SetMap().Insert(Str("RequestInterval"), Int(30));
    call->GetValues().Append(map);
    wisp::Variant table;
    wisp::Table& t = table.SetTable();
    t.AddColumn("GlobalPeerId", wisp::Variant::TYPE_STRING);
    t.AddColumn("PeerAccessPort", wisp::Variant::TYPE_INT);
    wisp::Table::Row& row = t.AddRow(false);
    row.GetCells().Append(Str("p1"));
    row.GetCells().Append(Int(6881));
    call->GetValues().Append(table);
    call->GetValues().Append(wisp::Variant(true));
    packets.push_back(call);

    auto* reply = new TvfpPacket;
    reply->SetCommandCode(1001);
    reply->GetMessage().SetKind(HessianMessage::KIND_REPLY);
    reply->GetValues().Append(Int(0));
    packets.push_back(reply);

    auto* fault = new TvfpPacket;
    fault->SetCommandCode(1002);
    fault->GetMessage().SetFault(17, "no such peer");
    fault->GetValues().Append(Int(99));  // a fault carries no values
    packets.push_back(fault);

    auto* named = new TvfpPacket;
    named->SetName(std::string(255, 'n'));
    named->SetShortValue(9);
    packets.push_back(named);

    for (TvfpPacket* packet : packets) {
        const std::string bytes = BuildBytes(*packet);
        ASSERT_FALSE(bytes.empty());
        TvfpPacket back;
        ASSERT_EQ(ParseBytes(back, bytes), static_cast<int>(bytes.size()));
        EXPECT_EQ(back.GetName(), packet->GetName());
        EXPECT_EQ(back.GetCommandCode(), packet->GetCommandCode());
        EXPECT_EQ(back.GetMessage().GetKind(), packet->GetMessage().GetKind());
        EXPECT_EQ(back.GetMessage().IsFault(), packet->GetMessage().IsFault());
        EXPECT_EQ(BuildBytes(back), bytes);
        delete packet;
    }
}

TEST(TvfpPacket, FaultReplyParsesWithoutValues) {
    const std::string body = std::string("r\x01\x00" "f", 4) + std::string("S\x00\x04" "code", 7) +
                             std::string("I\x00\x00\x00\x05", 5) + std::string("S\x00\x07" "message", 10) +
                             std::string("S\x00\x04" "gone", 7) + "z";
    const std::string bytes = std::string("TVFP\x01\x00\x20\x00", 8) + Be32(static_cast<uint32_t>(body.size())) + body;
    TvfpPacket packet;
    ASSERT_EQ(ParseBytes(packet, bytes), static_cast<int>(bytes.size()));
    EXPECT_TRUE(packet.GetMessage().IsFault());
    EXPECT_EQ(packet.GetMessage().GetFaultCode(), 5);
    EXPECT_STREQ(packet.GetMessage().GetFaultMessage(), "gone");
    EXPECT_EQ(packet.GetValueCount(), 0u);
}

TEST(TvfpPacket, ParseTellsIncompleteFromMalformed) {
    TvfpPacket call;
    MakeCall(call, "CL2TRReportPeerStatus", 1003);
    call.GetValues().Append(Int(7));
    const std::string good = BuildBytes(call);
    const std::string unbounded = std::string("TVFP\x01\x00\x08\x00\x00\x00\x03\xEB", 12) + kReportCallBody;

    struct Case {
        const char* name;
        std::string bytes;
        int result;  // -1 or the bytes used
        Failure failure;
    };
    const Case cases[] = {
        {"nothing", "", -1, Failure::kIncomplete},
        {"seven bytes", good.substr(0, 7), -1, Failure::kIncomplete},
        {"a start of the magic", "TV", -1, Failure::kIncomplete},
        {"not TVFP", "XVFP" + good.substr(4), -1, Failure::kMalformed},
        {"a wrong first byte alone", "Q", -1, Failure::kMalformed},
        {"header without its body", good.substr(0, 16), -1, Failure::kIncomplete},
        {"body one byte short", good.substr(0, good.size() - 1), -1, Failure::kIncomplete},
        {"a packet and more", good + "TVFP", static_cast<int>(good.size()), Failure::kNone},
        {"another version", good.substr(0, 4) + std::string("\x02\x07", 2) + good.substr(6),
         static_cast<int>(good.size()), Failure::kNone},
        {"unknown value letter", good.substr(0, good.size() - 6) + std::string("X\x00\x00\x00\x07z", 6), -1,
         Failure::kMalformed},
        {"body shorter than its message",
         std::string("TVFP\x01\x00\x20\x00", 8) + Be32(5) + std::string("c\x01\x00m\x00", 5) + "extra bytes", -1,
         Failure::kMalformed},
        {"body bad version", std::string("TVFP\x01\x00\x20\x00", 8) + Be32(4) + std::string("m\x02\x00z", 4), -1,
         Failure::kMalformed},
        {"unknown message kind", std::string("TVFP\x01\x00\x20\x00", 8) + Be32(4) + std::string("q\x01\x00z", 4), -1,
         Failure::kMalformed},
        {"no body length: body is what is there", unbounded + "TVFP", static_cast<int>(unbounded.size()),
         Failure::kNone},
        {"no body length, message cut", unbounded.substr(0, unbounded.size() - 3), -1, Failure::kIncomplete},
        {"no body length, bad letter", unbounded.substr(0, unbounded.size() - 6) + "X", -1, Failure::kMalformed},
        {"name longer than the bytes", std::string("TVFP\x01\x00\x80\x00\x05" "ab", 11), -1, Failure::kIncomplete},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TvfpPacket packet;
        Failure failure = Failure::kNone;
        EXPECT_EQ(ParseBytes(packet, c.bytes, &failure), c.result);
        EXPECT_EQ(failure, c.failure);
    }
}

TEST(TvfpPacket, DeclaredBodyIsUsedWhole) {
    // Bytes after the message inside the declared body belong to this packet.
    const std::string body = std::string("m\x01\x00z", 4) + "pad";
    const std::string bytes = std::string("TVFP\x01\x00\x20\x00", 8) + Be32(7) + body + "next";
    TvfpPacket packet;
    EXPECT_EQ(ParseBytes(packet, bytes), 19);

    // A zero body length counts as none: the body is everything at hand.
    const std::string zero = std::string("TVFP\x01\x00\x20\x00", 8) + Be32(0) + std::string("m\x01\x00z", 4);
    EXPECT_EQ(ParseBytes(packet, zero + "tail"), static_cast<int>(zero.size()));
}

TEST(TvfpPacket, ChecksumIsSkippedUnchecked) {
    const std::string bytes = std::string("TVFP\x01\x00\x38\x00", 8) + Be32(4) + std::string(20, '\x55') +
                              std::string("\x00\x00\x03\xE9", 4) + std::string("m\x01\x00z", 4);
    TvfpPacket packet;
    ASSERT_EQ(ParseBytes(packet, bytes), static_cast<int>(bytes.size()));
    EXPECT_EQ(packet.GetCommandCode(), 1001);
    Failure failure = Failure::kNone;
    EXPECT_EQ(ParseBytes(packet, bytes.substr(0, 20), &failure), -1);
    EXPECT_EQ(failure, Failure::kIncomplete);
}

TEST(TvfpPacket, BuildFailsWhenTheBufferIsTooSmall) {
    TvfpPacket packet;
    MakeCall(packet, "CL2TRReportPeerStatus", 1003);
    packet.GetValues().Append(Int(7));
    const std::string whole = BuildBytes(packet);
    ASSERT_EQ(whole.size(), 49u);

    for (int capacity : {0, 7, 8, 15, 16, 48}) {
        SCOPED_TRACE(capacity);
        std::string buffer(64, '\0');
        plat::SetLastError(0);
        EXPECT_EQ(packet.Build(buffer.data(), capacity), -1);
        EXPECT_EQ(plat::GetLastError(), plat::err::kBrokenPipe);
    }
    std::string exact(49, '\0');
    EXPECT_EQ(packet.Build(exact.data(), 49), 49);
    EXPECT_EQ(exact, whole);

    // A name's length travels in one byte.
    TvfpPacket longName;
    longName.SetName(std::string(256, 'n'));
    EXPECT_TRUE(BuildBytes(longName).empty());
}

TEST(TvfpPacket, ParseStartsFromAnEmptyRecord) {
    TvfpPacket packet;
    packet.SetName("old");
    packet.SetCommandCode(5);
    packet.GetValues().Append(Int(1));
    const std::string bytes = std::string("TVFP\x01\x00\x20\x00", 8) + Be32(4) + std::string("r\x01\x00z", 4);
    ASSERT_EQ(ParseBytes(packet, bytes), 16);
    EXPECT_TRUE(packet.GetName().empty());
    EXPECT_EQ(packet.GetCommandCode(), 0);
    EXPECT_EQ(packet.GetValueCount(), 0u);
    EXPECT_EQ(packet.GetMessage().GetKind(), HessianMessage::KIND_REPLY);
}
