#include "wisp/Hessian.h"
#include "wisp/HessianMessage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "plat/host.h"
#include "wisp/BigInt.h"
#include "wisp/Table.h"
#include "wisp/VariantList.h"
#include "wisp/VariantMap.h"

using namespace std::string_literals;
using wisp::HessianMessage;
using wisp::Variant;

namespace {

std::string Bytes(const wisp::MemoryWriter& writer) { return std::string(writer.GetData(), writer.GetLength()); }

std::string Encode(const Variant& value) {
    wisp::MemoryWriter writer;
    EXPECT_TRUE(wisp::Hessian::WriteValue(writer, value));
    return Bytes(writer);
}

bool Decode(const std::string& bytes, Variant& value) {
    wisp::MemoryReader reader(bytes.data(), bytes.size());
    return wisp::Hessian::ReadValue(reader, value);
}

bool ReadMessage(const std::string& bytes, HessianMessage& message, wisp::VariantList& values) {
    wisp::MemoryReader reader(bytes.data(), bytes.size());
    return message.Read(values, reader);
}

std::string Nested(int depth, char open, const std::string& inner) {
    std::string bytes;
    for (int i = 0; i < depth; ++i) bytes += open;
    bytes += inner;
    for (int i = 0; i < depth; ++i) bytes += 'z';
    return bytes;
}

// A message of every value type, kind 0.
std::string MixedMessage() {
    wisp::VariantList values;
    values.Append(Variant());
    values.Append(Variant(true));
    Variant c;
    c.SetChar(-2);
    values.Append(c);
    values.Append(Variant(-123456));
    Variant l;
    l.SetLong(-5000000000LL);
    values.Append(l);
    Variant d;
    d.SetDouble(3.5);
    values.Append(d);
    Variant date;
    date.SetDate(1251849600000);
    values.Append(date);
    values.Append(Variant(std::string(40000, 's').c_str()));
    Variant bin;
    bin.SetBytes("\x00\xff\x10", 3, 1);
    values.Append(bin);
    Variant map;
    map.SetMap().Insert(Variant("key"), Variant("value"));
    map.GetMap()->Insert(Variant(7), Variant());
    Variant list;
    list.SetList().Append(map);
    list.GetList()->Append(Variant("tail"));
    values.Append(list);
    Variant table;
    table.SetTable().AddColumn("id", Variant::TYPE_INT);
    table.GetTable()->AddRow(true).GetCells()[0].SetInt(1);
    values.Append(table);
    HessianMessage message;
    wisp::MemoryWriter writer;
    EXPECT_TRUE(message.Write(writer, values));
    return Bytes(writer);
}

}  // namespace

TEST(Hessian, MessageExampleIsByteExact) {
    Variant map;
    Variant code;
    code.SetChar(0);
    map.SetMap().Insert(Variant("ResultCode"), code);
    wisp::VariantList values;
    values.Append(map);
    HessianMessage message;
    wisp::MemoryWriter writer;
    ASSERT_TRUE(message.Write(writer, values));
    const std::string expected = "\x6D\x01\x00\x4D\x53\x00\x0A"s + "ResultCode" + "\x43\x00\x7A\x7A"s;
    EXPECT_EQ(Bytes(writer), expected);

    HessianMessage read;
    wisp::VariantList back;
    ASSERT_TRUE(ReadMessage(expected, read, back));
    EXPECT_EQ(read.GetKind(), HessianMessage::KIND_MESSAGE);
    ASSERT_EQ(back.GetCount(), 1u);
    EXPECT_EQ(back[0].Compare(map), 0);
}

TEST(Hessian, ScalarEncodings) {
    Variant c;
    c.SetChar(-1);
    Variant l;
    l.SetLong(0x0102030405060708LL);
    Variant d;
    d.SetDouble(1.0);
    Variant date;
    date.SetDate(-1);
    Variant bin;
    bin.SetBytes("ab", 2, 1);
    Variant invalidBool;
    invalidBool.Reset(Variant::TYPE_BOOL);
    struct Case {
        const Variant* value;
        std::string bytes;
    } cases[] = {
        {nullptr, "N"},
        {&c, "C\xff"s},
        {&l, "L\x01\x02\x03\x04\x05\x06\x07\x08"s},
        {&d, "D\x3f\xf0\x00\x00\x00\x00\x00\x00"s},
        {&date, "d\xff\xff\xff\xff\xff\xff\xff\xff"s},
        {&bin, "B\x00\x02" "ab"s},
        {&invalidBool, "F"},
    };
    for (const Case& test : cases) {
        Variant null;
        const Variant& value = test.value != nullptr ? *test.value : null;
        EXPECT_EQ(Encode(value), test.bytes) << int(value.GetType());
        Variant back;
        ASSERT_TRUE(Decode(test.bytes, back));
        EXPECT_EQ(back.Compare(value), 0) << int(value.GetType());
    }
    EXPECT_EQ(Encode(Variant(true)), "T");
    EXPECT_EQ(Encode(Variant(0x7f000001)), "I\x7f\x00\x00\x01"s);
    EXPECT_EQ(Encode(Variant("")), "S\x00\x00"s);
    Variant empty;
    ASSERT_TRUE(Decode("S\x00\x00"s, empty));
    EXPECT_EQ(empty.GetType(), Variant::TYPE_STRING);
    ASSERT_NE(empty.GetString(), nullptr);
    EXPECT_STREQ(empty.GetString(), "");
}

TEST(Hessian, LongStringsAreChunkedAt32768) {
    const std::string exact(32768, 'a');
    EXPECT_EQ(Encode(Variant(exact.c_str())), "S\x80\x00"s + exact);

    std::string longer(32769, 'b');
    longer.back() = 'c';
    EXPECT_EQ(Encode(Variant(longer.c_str())),
              "s\x80\x00"s + longer.substr(0, 32768) + "S\x00\x01"s + "c");

    std::string twoChunks(65536 + 5, 'd');
    Variant bin;
    bin.SetBytes(twoChunks.data(), static_cast<uint32_t>(twoChunks.size()), 1);
    std::string encoded = Encode(bin);
    EXPECT_EQ(encoded.size(), twoChunks.size() + 9);
    EXPECT_EQ(encoded.substr(0, 3), "b\x80\x00"s);
    EXPECT_EQ(encoded.substr(32771, 3), "b\x80\x00"s);
    EXPECT_EQ(encoded.substr(65542, 3), "B\x00\x05"s);

    for (const std::string& text : {exact, longer}) {
        Variant back;
        ASSERT_TRUE(Decode(Encode(Variant(text.c_str())), back));
        EXPECT_EQ(std::string(back.GetString(), back.GetDataSize()), text);
        EXPECT_EQ(back.GetString()[back.GetDataSize()], '\0');
    }
    Variant back;
    ASSERT_TRUE(Decode(encoded, back));
    EXPECT_EQ(back.Compare(bin), 0);
}

TEST(Hessian, ChunkRulesOnReading) {
    struct Case {
        std::string bytes;
        bool ok;
        const char* text;
    } cases[] = {
        // Small chunks join.
        {"s\x00\x02" "ab" "s\x00\x00" "S\x00\x01" "c"s, true, "abc"},
        // A lone final chunk may be longer than a chunk record.
        {"S\x9c\x40"s + std::string(40000, 'x'), true, nullptr},
        // A chunk longer than 32,768 bytes inside a chunked value.
        {"s\x80\x01"s + std::string(32769, 'x') + "S\x00\x00"s, false, nullptr},
        // The other kind's chunk tag inside a string.
        {"s\x00\x01" "aB\x00\x01" "b"s, false, nullptr},
        // The string never ends.
        {"s\x00\x01" "a"s, false, nullptr},
        // A forged length: no allocation, no over-read.
        {"S\xff\xff" "ab"s, false, nullptr},
    };
    for (const Case& test : cases) {
        Variant value;
        EXPECT_EQ(Decode(test.bytes, value), test.ok) << test.bytes.size();
        if (test.ok && test.text != nullptr) {
            EXPECT_STREQ(value.GetString(), test.text);
        }
    }
}

TEST(Hessian, ListsMapsAndTablesRoundTrip) {
    Variant list;
    list.SetList().Append(Variant(1));
    list.GetList()->Append(Variant("two"));
    EXPECT_EQ(Encode(list), "Vl\x00\x00\x00\x02I\x00\x00\x00\x01S\x00\x03twoz"s);

    // Without the count, and with a count that does not match.
    Variant back;
    ASSERT_TRUE(Decode("VI\x00\x00\x00\x01S\x00\x03twoz"s, back));
    EXPECT_EQ(back.Compare(list), 0);
    ASSERT_TRUE(Decode("Vl\xff\xff\xff\xffNz"s, back));
    EXPECT_EQ(back.GetList()->GetCount(), 1u);

    Variant table;
    wisp::Table& t = table.SetTable();
    t.AddColumn("id", Variant::TYPE_INT);
    t.AddColumn("name", Variant::TYPE_STRING);
    wisp::Table::Row& row = t.AddRow(true);
    row.GetCells()[0].SetInt(5);
    row.GetCells()[1].SetString("e");
    const std::string tableBytes = "ZVl\x00\x00\x00\x02"s + "S\x00\x02" "id" "t\x00\x03" "int"s +
                                   "S\x00\x04" "name" "t\x00\x06" "string"s +
                                   "zVl\x00\x00\x00\x01"s +
                                   "VI\x00\x00\x00\x05S\x00\x01" "ez"s + "zz";
    EXPECT_EQ(Encode(table), tableBytes);
    ASSERT_TRUE(Decode(tableBytes, back));
    EXPECT_EQ(back.Compare(table), 0);
    EXPECT_EQ(back.GetTable()->GetColumnType(1), Variant::TYPE_STRING);

    // Rows without their count; a row of fewer cells keeps what it has.
    ASSERT_TRUE(Decode("ZVl\x00\x00\x00\x01S\x00\x01" "at\x00\x03" "intzVVzVNNzzz"s, back));
    EXPECT_EQ(back.GetTable()->GetRowCount(), 2u);
    EXPECT_EQ(back.GetTable()->GetRow(0).GetCellCount(), 0u);
    EXPECT_EQ(back.GetTable()->GetRow(1).GetCellCount(), 2u);
}

TEST(Hessian, MalformedContainersFail) {
    for (const std::string& bytes : {
             "Vt\x00\x01xz"s,                 // a typed list
             "MSakey"s,                       // a map cut short
             "MNz"s,                          // a value that is the end marker
             "ZVl\x00\x00\x00\x01"s,          // a column missing
             "ZVl\x00\x00\x00\x00zVz"s,      // rows not closed twice
             "ZVl\x00\x00\x00\x00zVzN"s,     // stray value after the rows
             "Zl\x00\x00\x00\x00"s,           // no 'V'
             "ZVl\xff\xff\xff\xff"s,          // a forged column count
             "ZVl\x00\x00\x00\x01S\x80\x01"s + std::string(32769, 'n'),  // name too long
             std::string("x"),                               // unknown tag
             "R\x00\x00\x00\x01"s,            // references have no tag here
         }) {
        Variant value;
        EXPECT_FALSE(Decode(bytes, value)) << bytes.substr(0, 12);
    }
}

TEST(Hessian, UnwritableTypesFail) {
    Variant big;
    big.SetBigInt(wisp::BigInt::AllOnes64());
    Variant end;
    end.Reset(Variant::TYPE_END);
    Variant xml;
    xml.Reset(Variant::TYPE_XML);
    for (const Variant* value : {&big, &end, &xml}) {
        wisp::MemoryWriter writer;
        EXPECT_FALSE(wisp::Hessian::WriteValue(writer, *value)) << int(value->GetType());
    }
}

TEST(Hessian, DuplicateMapKeysAreKept) {
    const std::string bytes = "MS\x00\x01kI\x00\x00\x00\x01S\x00\x01kI\x00\x00\x00\x02z"s;
    Variant value;
    ASSERT_TRUE(Decode(bytes, value));
    wisp::VariantMap& map = *value.GetMap();
    EXPECT_EQ(map.GetCount(), 2u);
    int sum = 0;
    wisp::VariantMap::Iterator it(map);
    while (it.Next()) sum += it.GetValue().GetInt();
    EXPECT_EQ(sum, 3);
}

// Sixty-four containers deep read; one more is refused, also for maps and
// tables, so a crafted message cannot recurse until the stack runs out.
TEST(Hessian, NestingDeeperThan64IsRefused) {
    Variant value;
    EXPECT_TRUE(Decode(Nested(64, 'V', "N"), value));
    EXPECT_FALSE(Decode(Nested(65, 'V', "N"), value));
    EXPECT_FALSE(Decode(Nested(100000, 'V', ""), value));

    std::string maps;
    for (int i = 0; i < 65; ++i) maps += "MN";
    EXPECT_FALSE(Decode(maps, value));
    std::string sixtyFour;
    for (int i = 0; i < 64; ++i) sixtyFour += "MN";
    sixtyFour += "N" + std::string(64, 'z');
    EXPECT_TRUE(Decode(sixtyFour, value));

    const std::string cellList = Nested(64, 'V', "N");
    const std::string table = "ZVl\x00\x00\x00\x00zV"s + "V" + cellList + "zzz";
    EXPECT_FALSE(Decode(table, value));
    const std::string shallower = "ZVl\x00\x00\x00\x00zV"s + "V" + Nested(63, 'V', "N") + "zzz";
    EXPECT_TRUE(Decode(shallower, value));
}

// Every cut of a valid message fails cleanly: no read past the input.
TEST(Hessian, EveryTruncationFails) {
    const std::string bytes = MixedMessage();
    // Every cut in the small values before and after the long string.
    for (size_t length = 0; length < bytes.size(); length += (length < 200 || length + 400 > bytes.size() ? 1 : 997)) {
        std::string cut = bytes.substr(0, length);
        HessianMessage message;
        wisp::VariantList values;
        plat::SetLastError(0);
        EXPECT_FALSE(ReadMessage(cut, message, values)) << length;
        EXPECT_EQ(plat::GetLastError(), plat::err::kBrokenPipe) << length;
    }
    HessianMessage message;
    wisp::VariantList values;
    ASSERT_TRUE(ReadMessage(bytes, message, values));
    EXPECT_EQ(values.GetCount(), 11u);
    wisp::MemoryWriter again;
    ASSERT_TRUE(message.Write(again, values));
    EXPECT_EQ(Bytes(again), bytes);
}

TEST(HessianMessage, CallsCarryTheirMethod) {
    HessianMessage call;
    call.SetKind(HessianMessage::KIND_CALL);
    call.SetMethod("Bind");
    wisp::VariantList values;
    values.Append(Variant(1));
    wisp::MemoryWriter writer;
    ASSERT_TRUE(call.Write(writer, values));
    const std::string bytes = "c\x01\x00m\x00\x04" "BindI\x00\x00\x00\x01z"s;
    EXPECT_EQ(Bytes(writer), bytes);

    HessianMessage read;
    wisp::VariantList back;
    ASSERT_TRUE(ReadMessage(bytes, read, back));
    EXPECT_EQ(read.GetKind(), HessianMessage::KIND_CALL);
    EXPECT_STREQ(read.GetMethod(), "Bind");
    EXPECT_EQ(back.GetCount(), 1u);

    HessianMessage bad;
    bad.SetKind(3);
    EXPECT_FALSE(bad.WriteHeader(writer));
    HessianMessage unnamed;
    unnamed.SetKind(HessianMessage::KIND_CALL);
    wisp::MemoryWriter w2;
    ASSERT_TRUE(unnamed.WriteHeader(w2));
    EXPECT_EQ(Bytes(w2), "c\x01\x00m\x00\x00"s);
}

TEST(HessianMessage, HeadersThatAreRefused) {
    for (const std::string& bytes : {
             "m\x01\x01z"s,          // version 1.1
             "m\x02\x00z"s,          // version 2.0
             "x\x01\x00z"s,          // unknown kind
             "c\x01\x00x\x00\x00z"s, // call without 'm'
             "c\x01\x00m\x00\x09" "ab"s, // method name cut short
             "m\x01\x00"s,           // no end
         }) {
        HessianMessage message;
        wisp::VariantList values;
        EXPECT_FALSE(ReadMessage(bytes, message, values)) << bytes;
    }
}

TEST(HessianMessage, FaultRepliesCarryCodeMessageAndDetail) {
    HessianMessage fault;
    fault.SetFault(401, "denied", Variant("why"));
    wisp::VariantList ignored;
    ignored.Append(Variant(1));
    wisp::MemoryWriter writer;
    ASSERT_TRUE(fault.Write(writer, ignored));
    const std::string bytes = "r\x01\x00" "f"s + "S\x00\x04" "codeI\x00\x00\x01\x91"s +
                              "S\x00\x07" "messageS\x00\x06" "denied"s +
                              "S\x00\x06" "detailS\x00\x03" "why"s + "z";
    EXPECT_EQ(Bytes(writer), bytes);

    HessianMessage read;
    wisp::VariantList values;
    values.Append(Variant("kept"));
    ASSERT_TRUE(ReadMessage(bytes, read, values));
    EXPECT_EQ(values.GetCount(), 1u);
    EXPECT_TRUE(read.IsFault());
    EXPECT_EQ(read.GetFaultCode(), 401);
    EXPECT_STREQ(read.GetFaultMessage(), "denied");
    EXPECT_STREQ(read.GetFaultDetail().GetString(), "why");
    Variant next;
    wisp::MemoryReader rest(nullptr, 0);
    ASSERT_TRUE(read.ReadValue(rest, next));
    EXPECT_TRUE(next.IsEnd());
    // A fault set again from its own parts keeps them.
    read.SetFault(9, read.GetFaultMessage(), read.GetFaultDetail());
    EXPECT_STREQ(read.GetFaultMessage(), "denied");
    EXPECT_STREQ(read.GetFaultDetail().GetString(), "why");

    // Only the code: no message text, null detail.
    HessianMessage bare;
    bare.SetFault(7, nullptr);
    wisp::MemoryWriter w2;
    ASSERT_TRUE(bare.Write(w2, ignored));
    EXPECT_EQ(Bytes(w2), "r\x01\x00" "fS\x00\x04" "codeI\x00\x00\x00\x07z"s);
    ASSERT_TRUE(ReadMessage(Bytes(w2), read, values));
    EXPECT_EQ(read.GetFaultMessage(), nullptr);
    EXPECT_TRUE(read.GetFaultDetail().IsNull());
}

TEST(HessianMessage, FaultPairsOnReading) {
    struct Case {
        std::string pairs;
        bool ok;
    } cases[] = {
        // An extra key with a string value is read and dropped.
        {"S\x00\x04" "codeI\x00\x00\x00\x02S\x00\x05" "extraS\x00\x01xz"s, true},
        {"S\x00\x04" "codeS\x00\x01" "2z"s, false},       // code not an int
        {"S\x00\x07" "messageI\x00\x00\x00\x01z"s, false}, // message not a string
        {"I\x00\x00\x00\x01I\x00\x00\x00\x01z"s, false},   // key not a string
        {"S\x00\x06" "detailz"s, false},                   // value missing
        {"S\x00\x04" "codeI\x00\x00\x00\x02"s, false},     // pairs not closed
    };
    for (const Case& test : cases) {
        const std::string bytes = "r\x01\x00" "f"s + test.pairs;
        HessianMessage message;
        wisp::VariantList values;
        EXPECT_EQ(ReadMessage(bytes, message, values), test.ok) << test.pairs;
        if (test.ok) {
            EXPECT_EQ(message.GetFaultCode(), 2);
            EXPECT_EQ(values.GetCount(), 0u);
        }
    }
    // A reply without 'f' is an ordinary reply.
    HessianMessage reply;
    wisp::VariantList values;
    ASSERT_TRUE(ReadMessage("r\x01\x00Nz"s, reply, values));
    EXPECT_FALSE(reply.IsFault());
    EXPECT_EQ(values.GetCount(), 1u);
}
