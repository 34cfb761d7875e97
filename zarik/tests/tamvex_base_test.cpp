// The download engine's build of the base layer: the services only it
// carries (stream decoding, column look-up by key, hex text) and its
// request-only Quor header writer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "VuqBase/QuorReader.h"
#include "VuqBase/QuorWriter.h"
#include "VuqBase/Vuq_Util.h"
#include "plat/host.h"
#include "wisp/Hessian.h"
#include "wisp/HessianStreamReader.h"
#include "wisp/Table.h"
#include "wisp/VariantList.h"
#include "wisp/VariantMap.h"

using namespace std::string_literals;
using wisp::Variant;

namespace {

// Hands out the bytes at most `step` at a time, as a socket might.
class TrickleSource : public wisp::HessianStreamSource {
public:
    TrickleSource(std::string bytes, size_t step, int atEnd = 0) : m_bytes(std::move(bytes)), m_step(step), m_atEnd(atEnd) {}
    int Read(void* buffer, size_t n) override {
        size_t left = m_bytes.size() - m_at;
        if (left == 0) return m_atEnd;
        size_t give = std::min({n, m_step, left});
        std::memcpy(buffer, m_bytes.data() + m_at, give);
        m_at += give;
        return static_cast<int>(give);
    }
    size_t Consumed() const { return m_at; }

private:
    std::string m_bytes;
    size_t m_step;
    int m_atEnd;
    size_t m_at = 0;
};

std::string Encode(const Variant& value) {
    wisp::MemoryWriter writer;
    EXPECT_TRUE(wisp::Hessian::WriteValue(writer, value));
    return std::string(writer.GetData(), writer.GetLength());
}

Variant SampleMap() {
    Variant root;
    wisp::VariantMap& map = root.SetMap();
    map.AddNode(Variant("name"), Variant("file.bin"));
    Variant length;
    length.SetLong(0x123456789LL);
    map.AddNode(Variant("length"), length);
    Variant pieces;
    std::string digest(40, '\x5A');
    pieces.SetBytes(digest.data(), static_cast<uint32_t>(digest.size()), 1);
    map.AddNode(Variant("pieces"), pieces);
    Variant list;
    wisp::VariantList& items = list.SetList();
    items.Grow().SetInt(-7);
    items.Grow().SetBool(true);
    items.Grow().SetDate(1234567890123LL);
    items.Grow().SetDouble(2.5);
    items.Grow().SetChar('x');
    items.Grow();
    map.AddNode(Variant("list"), list);
    Variant table;
    wisp::Table& t = table.SetTable();
    t.AddColumn("PeerId", Variant::TYPE_STRING);
    t.AddColumn("Port", Variant::TYPE_INT);
    wisp::Table::Row& row = t.AddRow(false);
    row.GetCells().Grow().SetString("abc");
    row.GetCells().Grow().SetInt(7882);
    map.AddNode(Variant("table"), table);
    return root;
}

}  // namespace

TEST(TamvexHessianStream, DecodesLikeTheMemoryDecoderWhateverTheChunking) {
    const std::string longText(70000, 'q');  // three chunks on the wire
    const Variant values[] = {SampleMap(), Variant(longText.c_str()), Variant()};
    for (const Variant& value : values) {
        const std::string bytes = Encode(value);
        Variant fromMemory;
        wisp::MemoryReader reader(bytes.data(), bytes.size());
        ASSERT_TRUE(wisp::Hessian::ReadValue(reader, fromMemory));
        for (size_t step : {size_t(1), size_t(3), size_t(1 << 20)}) {
            TrickleSource source(bytes, step);
            wisp::HessianStreamReader stream(source);
            Variant fromStream;
            ASSERT_TRUE(stream.ReadValue(fromStream)) << "step " << step;
            EXPECT_TRUE(fromStream == fromMemory) << "step " << step;
            EXPECT_EQ(source.Consumed(), bytes.size());
        }
    }
}

TEST(TamvexHessianStream, ShortOrFailingSourcesAndMalformedInputFail) {
    const std::string bytes = Encode(SampleMap());
    for (size_t cut : {size_t(1), size_t(5), bytes.size() / 2, bytes.size() - 1}) {
        TrickleSource ended(bytes.substr(0, cut), 2, 0);
        wisp::HessianStreamReader stream(ended);
        Variant value;
        plat::SetLastError(0);
        EXPECT_FALSE(stream.ReadValue(value)) << "cut " << cut;
        EXPECT_EQ(plat::GetLastError(), 109u) << "cut " << cut;
    }
    TrickleSource failing(bytes.substr(0, 10), 4, -1);
    wisp::HessianStreamReader failed(failing);
    Variant value;
    plat::SetLastError(0);
    EXPECT_FALSE(failed.ReadValue(value));
    EXPECT_EQ(plat::GetLastError(), 0u);

    const std::string malformed[] = {
        "Q"s,                            // unknown tag
        "s\x90\x01"s + std::string(0x9001, 'a') + "S\x00\x00"s,  // a non-final chunk over 0x8000
        "Mz"s.substr(0, 1) + "Sz"s,      // map whose key is cut
        "M"s + "S\x00\x01k"s + "z"s,     // a key whose value is the end marker
        std::string(100, 'V'),           // nested deeper than allowed
    };
    for (const std::string& input : malformed) {
        TrickleSource source(input, 7);
        wisp::HessianStreamReader stream(source);
        Variant out;
        EXPECT_FALSE(stream.ReadValue(out)) << input.substr(0, 8);
    }
}

TEST(TamvexHessianStream, PeekedByteIsReadFirst) {
    TrickleSource source("I\x00\x00\x00\x2A"s, 1);
    wisp::HessianStreamReader stream(source);
    uint8_t byte = 0;
    ASSERT_TRUE(stream.Peek(byte));
    EXPECT_EQ(byte, 'I');
    Variant value;
    ASSERT_TRUE(stream.ReadValue(value));
    EXPECT_EQ(value.GetInt(), 42);
}

TEST(TamvexTable, ColumnIndexByKey) {
    Variant holder;
    wisp::Table& table = holder.SetTable();
    table.AddColumn("PeerId", Variant::TYPE_STRING);
    table.AddColumn("Port", Variant::TYPE_INT);
    Variant longIn;
    longIn.SetLong(5);
    Variant longOut;
    longOut.SetLong(0x100000000LL);
    Variant negative;
    negative.SetInt(-3);
    Variant flag;
    flag.SetBool(true);
    Variant number;
    number.SetDouble(1.0);
    Variant bytes;
    bytes.SetBytes("Port", 4, 1);
    Variant list;
    list.SetList();
    struct Case {
        const Variant& key;
        int expected;
    } cases[] = {
        {Variant("port"), 1},   {Variant("PEERID"), 0}, {Variant("missing"), -1},
        {longIn, 5},            {longOut, -1},          {negative, -3},
        {flag, -1},             {number, -1},           {bytes, -1},
        {list, -1},             {Variant(), -1},
    };
    for (const Case& c : cases) EXPECT_EQ(table.GetColumnIndex(c.key), c.expected) << c.key.GetTypeName(c.key.GetType());
}

TEST(TamvexHex, UpperCaseTwoDigitsPerByte) {
    EXPECT_EQ(Vuq::ToHexString("\xAB\x01", 2), "AB01");
    EXPECT_EQ(Vuq::ToHexString("\x00\xff", 2), "00FF");
    EXPECT_EQ(Vuq::ToHexString("-TV", -1), "2D5456");
    EXPECT_EQ(Vuq::ToHexString("abc", 0), "");
    EXPECT_EQ(Vuq::ToHexString(nullptr, 4), "");
}

TEST(TamvexQuor, CommandIsWrittenAsGiven) {
    QuorWriter writer;
    writer.Build(0x1001, nullptr, nullptr, 9, 0);
    QuorReader reader;
    ASSERT_GT(reader.Parse(writer.GetData(), writer.GetLength()), 0);
    EXPECT_EQ(reader.GetCmmd(), 0x1001);
    EXPECT_FALSE(reader.IsReply());
    writer.Build(0x9001, nullptr, nullptr, 9, 0);
    ASSERT_GT(reader.Parse(writer.GetData(), writer.GetLength()), 0);
    EXPECT_EQ(reader.GetCmmd(), 0x9001);
}
