#include "wisp/BasicString.h"
#include "wisp/BigInt.h"
#include "wisp/ByteBlock.h"
#include "wisp/HashBytes.h"
#include "wisp/MemoryIO.h"
#include "wisp/Table.h"
#include "wisp/Variant.h"
#include "wisp/VariantList.h"
#include "wisp/VariantMap.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "plat/host.h"

using wisp::Variant;

namespace {

Variant Long(int64_t value) {
    Variant v;
    v.SetLong(value);
    return v;
}

Variant Double(double value) {
    Variant v;
    v.SetDouble(value);
    return v;
}

int CompareSign(const Variant& a, const Variant& b) { return a.Compare(b); }

}  // namespace

// --- byte helpers ---

TEST(WispBytes, ByteBlockGrowsFrom64ByDoubling) {
    wisp::ByteBlock block;
    EXPECT_TRUE(block.Reserve(0));
    EXPECT_EQ(block.GetCapacity(), 0u);
    EXPECT_STREQ(block.c_str(), "");
    block.Reserve(1);
    EXPECT_EQ(block.GetCapacity(), 64u);
    std::string text(100, 'x');
    block.Append(text.data(), text.size());
    EXPECT_EQ(block.GetCapacity(), 128u);
    EXPECT_EQ(std::string(block.c_str()), text);
    block.Assign(nullptr);
    EXPECT_EQ(block.GetLength(), 0u);
    EXPECT_STREQ(block.c_str(), "");
    block.Assign("abc");
    EXPECT_STREQ(block.c_str(), "abc");
}

TEST(WispBytes, MemoryWriterStartsAt256AndWritesBigEndian) {
    wisp::MemoryWriter writer;
    EXPECT_EQ(writer.GetBlock().GetCapacity(), 256u);
    EXPECT_TRUE(writer.Write(nullptr, 0));
    EXPECT_EQ(writer.GetLength(), 0u);
    writer.WriteUInt16BE(0x1234);
    writer.WriteUInt32BE(0xA1B2C3D4u);
    EXPECT_EQ(std::string(writer.GetData(), writer.GetLength()), "\x12\x34\xA1\xB2\xC3\xD4");
    std::string big(300, 'y');
    writer.Write(big.data(), big.size());
    EXPECT_EQ(writer.GetBlock().GetCapacity(), 512u);
    EXPECT_EQ(wisp::SwapBytes32(0x11223344u), 0x44332211u);
}

TEST(WispBytes, MemoryReaderStaysWithinItsBytes) {
    const char bytes[] = "abcdef";
    wisp::MemoryReader reader(bytes, 6);
    char out[8] = {};
    EXPECT_TRUE(reader.PeekAt(4, out, 2));
    EXPECT_EQ(std::string(out, 2), "ef");
    EXPECT_FALSE(reader.PeekAt(5, out, 2));
    EXPECT_EQ(reader.Read(out, 4), 4);
    EXPECT_EQ(reader.Read(out, 4), 2);
    EXPECT_EQ(reader.Read(out, 4), 0);

    wisp::MemoryReader empty;
    EXPECT_EQ(empty.Read(out, 1), -1);

    wisp::MemoryReader shortReader(bytes, 3);
    plat::SetLastError(0);
    EXPECT_FALSE(shortReader.ReadExact(out, 4));
    EXPECT_EQ(plat::GetLastError(), plat::err::kBrokenPipe);
}

TEST(WispBytes, FormatStringAppendsThroughWindows) {
    wisp::BasicString text("n=");
    EXPECT_EQ(wisp::FormatString(text, "%d/%s", 42, "abc"), 6);
    EXPECT_STREQ(text.c_str(), "n=42/abc");
    std::string longText(200, 'q');
    EXPECT_EQ(wisp::FormatString(text, "%s", longText.c_str()), 200);
    EXPECT_EQ(text.GetLength(), 208u);
    EXPECT_EQ(std::string(text.c_str()).substr(8), longText);
}

// Frozen values: the hash orders map entries on the wire, so it must never
// drift. The tail cases cover every remainder length.
TEST(WispBytes, HashBytesIsLookup2) {
    const char* text = "Four score and seven years ago";
    EXPECT_EQ(wisp::HashBytes(text, std::strlen(text), 0), 0x50f2424bu);
    EXPECT_EQ(wisp::HashBytes(text, std::strlen(text), 1), 0x89deae7eu);
    EXPECT_EQ(wisp::HashBytes("", 0, 0), 0xbd49d10du);
    // Any change in a byte changes the hash, whatever its position.
    for (size_t length = 1; length <= 24; ++length) {
        std::string bytes(length, 'a');
        uint32_t base = wisp::HashBytes(bytes.data(), length, 1009);
        for (size_t i = 0; i < length; ++i) {
            std::string changed = bytes;
            changed[i] = 'b';
            EXPECT_NE(wisp::HashBytes(changed.data(), length, 1009), base) << length << " " << i;
        }
    }
}

// --- variants ---

TEST(WispVariant, ConstructorsAndReset) {
    EXPECT_EQ(Variant().GetType(), Variant::TYPE_NULL);
    EXPECT_TRUE(Variant(true).GetBool());
    EXPECT_EQ(Variant(-7).GetInt(), -7);
    EXPECT_EQ(Variant(static_cast<const char*>(nullptr)).GetType(), Variant::TYPE_NULL);

    char text[] = "hello";
    Variant owned(text, 1);
    Variant referring(text, 0);
    EXPECT_TRUE(owned.IsOwner());
    EXPECT_FALSE(referring.IsOwner());
    text[0] = 'j';
    EXPECT_STREQ(owned.GetString(), "hello");
    EXPECT_STREQ(referring.GetString(), "jello");
    EXPECT_EQ(owned.GetDataSize(), 5u);

    wisp::BasicString basic("basic");
    Variant fromBasic(basic);
    EXPECT_EQ(fromBasic.GetString(), basic.c_str());

    owned.Reset(Variant::TYPE_INT);
    EXPECT_EQ(owned.GetType(), Variant::TYPE_INT);
    EXPECT_EQ(owned.GetInt(), 0);
    for (int heap : {8, 9, 10, 100, 101, 102}) {
        Variant v(5);
        v.Reset(heap);
        EXPECT_EQ(v.GetType(), Variant::TYPE_NULL) << heap;
    }
}

TEST(WispVariant, DataAndSizes) {
    Variant list;
    list.SetList().Append(Variant(1));
    Variant map;
    map.SetMap().Insert(Variant("k"), Variant(2));
    Variant bin;
    bin.SetBytes("\x00\x01\x02", 3, 1);
    Variant big;
    big.SetBigInt(wisp::BigInt::AllOnes64());
    struct Case {
        const Variant* value;
        uint32_t size;
    } cases[] = {{&list, 1}, {&map, 1}, {&bin, 3}, {&big, 8}};
    for (const Case& c : cases) EXPECT_EQ(c.value->GetDataSize(), c.size) << int(c.value->GetType());
    EXPECT_EQ(Variant().GetData(), nullptr);
    EXPECT_EQ(Double(1).GetDataSize(), 8u);
    EXPECT_EQ(*static_cast<const int32_t*>(Variant(9).GetData()), 9);

    Variant none;
    none.SetBytes(nullptr, 10, 1);
    EXPECT_EQ(none.GetType(), Variant::TYPE_BINARY);
    EXPECT_EQ(none.GetDataSize(), 0u);
    EXPECT_FALSE(none.IsOwner());
}

// SetBinary takes the caller's buffer over: no copy, and the variant frees
// it (the leak checker sees a buffer that stays behind).
TEST(WispVariant, SetBinaryTakesTheBufferOver) {
    auto* raw = static_cast<char*>(std::malloc(4));
    std::memcpy(raw, "wxyz", 4);
    Variant bin;
    bin.SetBinary(raw, 4);
    EXPECT_EQ(bin.GetType(), Variant::TYPE_BINARY);
    EXPECT_EQ(bin.GetData(), raw);
    EXPECT_EQ(bin.GetDataSize(), 4u);
    EXPECT_TRUE(bin.IsOwner());
    bin.SetInt(1);  // frees the buffer

    Variant none;
    none.SetBinary(nullptr, 8);
    EXPECT_EQ(none.GetType(), Variant::TYPE_BINARY);
    EXPECT_EQ(none.GetDataSize(), 0u);
    EXPECT_FALSE(none.IsOwner());
}

TEST(WispVariant, TypeNames) {
    EXPECT_EQ(Variant::TypeFromName("Map"), Variant::TYPE_NULL);
    EXPECT_EQ(Variant::TypeFromName("map"), Variant::TYPE_MAP);
    EXPECT_EQ(Variant::TypeFromName(nullptr), Variant::TYPE_NULL);
    EXPECT_EQ(Variant::TypeFromName("end"), Variant::TYPE_NULL);
    for (int code : {2, 3, 4, 5, 6, 7, 8, 9, 10, 50, 51, 52, 100, 101, 102, 150}) {
        EXPECT_EQ(Variant::TypeFromName(Variant::GetTypeName(code)), code);
    }
    EXPECT_STREQ(Variant::GetTypeName(255), "end");
    EXPECT_STREQ(Variant::GetTypeName(11), "unknown");
    EXPECT_STREQ(Variant::GetTypeName(0), "unknown");
    EXPECT_STREQ(Variant::GetTypeName(300), "unknown");
}

// Results are -1, 0 or 1, also for values far apart.
TEST(WispVariant, CompareGivesOrderSigns) {
    struct Case {
        Variant a;
        Variant b;
        int expected;
    } cases[] = {
        {Variant(INT_MAX), Variant(INT_MIN), 1},
        {Variant(INT_MIN), Variant(INT_MAX), -1},
        {Variant(5), Variant(5), 0},
        {Long(INT64_MIN), Long(INT64_MAX), -1},
        {Double(1.0), Double(1.0 + 1e-17), 0},
        {Double(1.0), Double(1.0001), -1},
        {Variant("abc"), Variant("abd"), -1},
        {Variant("ab"), Variant("abc"), -1},
        {Variant("abc"), Variant("abc"), 0},
        {Variant("\xff"), Variant("a"), 1},
        {Variant(1), Variant("1"), -1},
        {Variant(), Variant(), 0},
        {Variant(false), Variant(true), -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CompareSign(c.a, c.b), c.expected) << int(c.a.GetType()) << " vs " << int(c.b.GetType());
    }
}

TEST(WispVariant, CompareContainers) {
    Variant a;
    Variant b;
    a.SetList().Append(Variant(1));
    b.SetList().Append(Variant(1));
    EXPECT_EQ(a.Compare(b), 0);
    b.GetList()->Append(Variant(2));
    EXPECT_EQ(a.Compare(b), -1);

    Variant m1;
    Variant m2;
    m1.SetMap().Insert(Variant("x"), Variant(1));
    m2.SetMap().Insert(Variant("x"), Variant(1));
    EXPECT_EQ(m1.Compare(m2), 0);
    m2.GetMap()->Find(Variant("x"))->SetInt(2);
    EXPECT_NE(m1.Compare(m2), 0);

    Variant big1;
    Variant big2;
    big1.SetBigInt(wisp::BigInt::FromInt64(-5));
    big2.SetBigInt(wisp::BigInt::AllOnes64());
    EXPECT_EQ(big1.Compare(big2), -1);
    EXPECT_EQ(big2.Compare(big1), 1);
}

TEST(WispVariant, DeepCopyOwnsEverything) {
    Variant source;
    wisp::VariantMap& map = source.SetMap();
    map.Insert(Variant("name"), Variant("value"));
    Variant inner;
    inner.SetList().Append(Variant("element"));
    map.Insert(Variant("list"), inner);

    Variant copy(source);
    map.Clear();
    ASSERT_EQ(copy.GetMap()->GetCount(), 2u);
    Variant value;
    ASSERT_TRUE(copy.GetMap()->Get(Variant("name"), value));
    EXPECT_STREQ(value.GetString(), "value");
    EXPECT_TRUE(copy.IsOwner());

    Variant shallow;
    shallow.Assign(inner, false);
    EXPECT_FALSE(shallow.IsOwner());
    EXPECT_EQ(shallow.GetList(), inner.GetList());
}

// A deep copy of a big integer keeps the value.
TEST(WispVariant, DeepCopyOfBigIntKeepsTheValue) {
    Variant big;
    big.SetBigInt(wisp::BigInt::AllOnes64());
    Variant copy(big);
    ASSERT_EQ(copy.GetType(), Variant::TYPE_BIGINT);
    EXPECT_NE(copy.GetBigInt(), big.GetBigInt());
    EXPECT_EQ(copy.Compare(big), 0);
    EXPECT_EQ(copy.Hash(1009), big.Hash(1009));
    big.Clear();
    EXPECT_EQ(copy.GetBigInt()->GetWordCount(), 2u);
}

TEST(WispVariant, BigIntIsNormalised) {
    const uint32_t words[] = {7, 0, 0};
    wisp::BigInt value = wisp::BigInt::FromWords(1, words, 3);
    EXPECT_EQ(value.GetWordCount(), 1u);
    const uint32_t zero[] = {0, 0};
    EXPECT_EQ(wisp::BigInt::FromWords(-1, zero, 2).GetSign(), 0);
    EXPECT_EQ(wisp::BigInt::FromInt64(INT64_MIN).GetWordCount(), 2u);
}

TEST(WispVariant, HashFollowsTheValue) {
    EXPECT_EQ(Variant("abc").Hash(1009), Variant("abc", 0).Hash(1009));
    EXPECT_NE(Variant("abc").Hash(1009), Variant("abd").Hash(1009));
    // The type byte comes first, so equal bytes of other types differ.
    Variant bin;
    bin.SetBytes("abc", 3, 1);
    EXPECT_NE(Variant("abc").Hash(1009), bin.Hash(1009));
    // An int hashes its big-endian bytes after the type byte.
    uint8_t type = Variant::TYPE_INT;
    const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04};
    EXPECT_EQ(Variant(0x01020304).Hash(1009), wisp::HashBytes(bytes, 4, wisp::HashBytes(&type, 1, 1009)));
}

// --- lists, maps, tables ---

TEST(WispContainers, ListGrowsRemovesAndCopies) {
    wisp::VariantList list;
    for (int i = 0; i < 70; ++i) list.Grow().SetInt(i);
    EXPECT_EQ(list.GetCount(), 70u);
    list.RemoveAt(0);
    list.RemoveAt(1000);
    EXPECT_EQ(list[0].GetInt(), 1);
    EXPECT_EQ(list.GetCount(), 69u);
    wisp::VariantList copy(list);
    list.Clear();
    EXPECT_EQ(copy.GetCount(), 69u);
    EXPECT_EQ(copy[68].GetInt(), 69);

    // Appending the list's own element while the array grows.
    wisp::VariantList self;
    self.Append(Variant("x"));
    for (int i = 0; i < 100; ++i) self.Append(self[0]);
    EXPECT_EQ(self.GetCount(), 101u);
    EXPECT_STREQ(self[100].GetString(), "x");
}

TEST(WispContainers, MapInsertRefusesEqualKeysAddNodeKeepsThem) {
    wisp::VariantMap map;
    EXPECT_TRUE(map.Insert(Variant("k"), Variant(1)));
    EXPECT_FALSE(map.Insert(Variant("k"), Variant(2)));
    EXPECT_EQ(map.GetCount(), 1u);
    map.AddNode(Variant("k"), Variant(3));
    EXPECT_EQ(map.GetCount(), 2u);
    // The newest node is at the front of the chain.
    Variant value;
    ASSERT_TRUE(map.Get(Variant("k"), value));
    EXPECT_EQ(value.GetInt(), 3);
    EXPECT_FALSE(map.Get(Variant("missing"), value));
    EXPECT_EQ(map.FindNode(wisp::VariantMap::BucketOf(Variant("k")), Variant("k"))->value.GetInt(), 3);
    EXPECT_EQ(map.FindNode(101, Variant("k")), nullptr);
}

TEST(WispContainers, MapIteratesBucketsInOrder) {
    wisp::VariantMap map;
    for (int i = 0; i < 300; ++i) map.Insert(Variant(i), Variant(i * 2));
    wisp::VariantMap::Iterator it(map);
    int count = 0;
    int lastBucket = -1;
    while (it.Next()) {
        int bucket = wisp::VariantMap::BucketOf(it.GetKey());
        EXPECT_GE(bucket, lastBucket);
        lastBucket = bucket;
        EXPECT_EQ(it.GetValue().GetInt(), it.GetKey().GetInt() * 2);
        ++count;
    }
    EXPECT_EQ(count, 300);
    EXPECT_FALSE(it.Next());
}

TEST(WispContainers, TableColumnsIgnoreCaseAndRowsBound) {
    Variant holder;
    wisp::Table& table = holder.SetTable();
    table.AddColumn("name", Variant::TYPE_STRING);
    table.AddColumn("Age", Variant::TYPE_INT);
    EXPECT_EQ(table.FindColumn("NAME"), 0);
    EXPECT_EQ(table.FindColumn("age"), 1);
    EXPECT_EQ(table.FindColumn("other"), -1);
    wisp::Table::Row& row = table.AddRow(true);
    EXPECT_EQ(row.GetCellCount(), 2u);
    row.GetCells()[0].SetString("Kim");
    row.GetCells()[1].SetInt(30);
    EXPECT_STREQ(table.GetRow(0).GetCell("Name").GetString(), "Kim");
    EXPECT_TRUE(table.GetRow(0).GetCell(5).IsNull());
    EXPECT_EQ(table.GetRow(9).GetCellCount(), 0u);
    EXPECT_STREQ(table.GetColumnName(9), "");
    EXPECT_EQ(table.GetColumnType(9), Variant::TYPE_NULL);

    Variant copy(holder);
    EXPECT_EQ(copy.Compare(holder), 0);
    EXPECT_STREQ(copy.GetTable()->GetRow(0).GetCell("NAME").GetString(), "Kim");
    copy.GetTable()->GetRowForUpdate(0)->GetCells()[1].SetInt(31);
    EXPECT_EQ(copy.Compare(holder), -1);
}

// --- dates ---

class WispDate : public ::testing::Test {
protected:
    // A fixed zone nine hours east of UTC, without daylight saving.
    void SetUp() override {
        setenv("TZ", "KST-9", 1);
        tzset();
    }
};

TEST_F(WispDate, TextsAndTheirInstants) {
    struct Case {
        const char* text;
        int64_t milliseconds;
    } cases[] = {
        {"2009-09-02T00:00:00Z", 1251849600000},
        // Without a time: 09:00 local, here 00:00 UTC.
        {"2009-09-02", 1251849600000},
        {"2009", 1230800400000 - 9 * 3600000LL},
        {"2000-02-29T12:30:15.25Z", 951827415250},
        {"2000-02-29T12:30:15.123456789Z", 951827415123},
        {"2000-02-29T21:30:15+09:00", 951827415000},
        {"2000-02-29T03:30:15-09:00", 951827415000},
        {"1969-12-31T23:00Z", -3600000},
    };
    for (const Case& c : cases) {
        Variant v(c.text);
        ASSERT_TRUE(v.ToDate()) << c.text;
        EXPECT_EQ(v.GetType(), Variant::TYPE_DATE);
        EXPECT_EQ(v.GetDate(), c.milliseconds) << c.text;
    }
}

TEST_F(WispDate, BadTextsLeaveTheVariantAlone) {
    for (const char* text : {"", "200", "2009-13", "2009-00", "2009-1-02", "2009-09-32", "2009-09-02T24:00",
                             "2009-09-02T10:60", "2009-09-02T10:00:61", "2009-09-02T10:00:00.", "2009-09-02T10",
                             "2009-09-02T10:00:00.1234567890Z", "2009-09-02Z+", "2009-09-02T10:00+13:00",
                             "2009-09-02T10:00Zx", "20a9"}) {
        Variant v(text);
        EXPECT_FALSE(v.ToDate()) << text;
        EXPECT_EQ(v.GetType(), Variant::TYPE_STRING) << text;
    }
    Variant v(5);
    EXPECT_FALSE(v.ToDate());
    EXPECT_TRUE(Long(1234).ToDate());
}
