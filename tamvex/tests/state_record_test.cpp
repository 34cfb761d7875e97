#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ContentTestSupport.h"
#include "plat/confined.h"
#include "tamvexcore/BitField.h"
#include "tamvexcore/StateRecord.h"
#include "testsupport.h"
#include "wisp/HessianMessage.h"

using namespace contenttest;
using namespace metatest;
using tamvex::StateRecord;

namespace {

std::string U16(uint16_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }
std::string U32(uint32_t v) { return U16(static_cast<uint16_t>(v >> 16)) + U16(static_cast<uint16_t>(v)); }
std::string Key(const std::string& k) { return "S" + U16(static_cast<uint16_t>(k.size())) + k; }
std::string BinValue(const std::string& b) { return "B" + U16(static_cast<uint16_t>(b.size())) + b; }

// A record of "demo.bin": 2500 bytes in 3 pieces of 1000, written by hand in
// the map's bucket order.
std::string GoldenRecord(const std::string& digests, uint8_t bits) {
    const std::string bitField(1, static_cast<char>(bits));
    std::string out = "m";
    out += U16(0x0100);
    out += "M";
    out += Key("FileHash") + BinValue(Sha1(digests.data(), digests.size()));
    out += Key("Version") + "I" + U32(1);
    out += Key("FileSize") + "L" + U32(0) + U32(2500);
    out += Key("BitFieldHash") + BinValue(PaddedSha1(bitField.data(), 1));
    out += Key("FileName") + "S" + U16(8) + "demo.bin";
    out += Key("PieceCount") + "I" + U32(3);
    out += Key("BitField") + BinValue(bitField);
    out += Key("PieceSize") + "I" + U32(1000);
    out += "zz";
    return out;
}

class StateRecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = std::make_shared<plat::confined::Folder>(plat::confined::Folder::Open(Save(), true));
        ASSERT_TRUE(folder->IsOpen());
        ASSERT_TRUE(LoadMeta(meta, SingleFileMeta("", "demo.bin", 2500, 1000, digests)));
        bits.Assign(3, nullptr);
        record.Bind(&meta, &bits);
    }
    fs::path Save() const { return dir.path() / "save"; }
    // A record file holding `fields` as its map.
    void WriteRecord(const Fields& fields) {
        WriteFile(Save() / "demo.bin.bfi", Encode({fields.ToVariant()}, wisp::HessianMessage::KIND_MESSAGE));
    }
    Fields ValidFields() const {
        return Fields{
            {"Version", Int(1)},
            {"FileName", Str("demo.bin")},
            {"FileSize", Long(2500)},
            {"FileHash", Bin(Sha1(digests.data(), digests.size()))},
            {"PieceCount", Int(3)},
            {"PieceSize", Int(1000)},
            {"BitFieldHash", Bin(PaddedSha1("\x40", 1))},
            {"BitField", Bin("\x40")},
        };
    }

    pelmora::test::ScopedStateRoot root;
    pelmora::test::TempDir dir;
    std::shared_ptr<plat::confined::Folder> folder;
    const std::string digests = Digests(3);
    TamvexMetaFile meta;
    BitField bits;
    StateRecord record;
};

}  // namespace

TEST_F(StateRecordTest, CreateAndUpdateWriteTheGoldenBytes) {
    ASSERT_TRUE(record.Create(folder, "demo.bin.bfi"));
    EXPECT_EQ(ReadFile(Save() / "demo.bin.bfi"), GoldenRecord(digests, 0x00));
    bits.SetBit(1, true);
    ASSERT_TRUE(record.Update());
    // Same length; only the bit field and its digest changed.
    EXPECT_EQ(ReadFile(Save() / "demo.bin.bfi"), GoldenRecord(digests, 0x40));
    record.Close();

    // The next start validates and restores the verified piece.
    BitField restored;
    restored.Assign(3, nullptr);
    StateRecord again;
    again.Bind(&meta, &restored);
    ASSERT_TRUE(again.IsValid(folder, "demo.bin.bfi"));
    ASSERT_TRUE(again.Load(folder, "demo.bin.bfi"));
    EXPECT_TRUE(restored.GetBit(1));
    EXPECT_FALSE(restored.GetBit(0));
    EXPECT_EQ(restored.GetNumFalse(), 2u);
}

TEST_F(StateRecordTest, ValidationChecksEachKeyAndDeletesWhatFails) {
    struct Case {
        const char* what;
        std::function<void(Fields&)> change;
        bool valid;
    } cases[] = {
        {"as written", [](Fields&) {}, true},
        {"name differs in case only", [](Fields& f) { f.Set("FileName", Str("Demo.bin")); }, false},
        {"version stored as a long", [](Fields& f) { f.Set("Version", Long(1)); }, false},
        {"other size", [](Fields& f) { f.Set("FileSize", Long(2501)); }, false},
        {"other content hash", [](Fields& f) { f.Set("FileHash", Bin(std::string(20, 'x'))); }, false},
        {"content hash cut short", [](Fields& f) { f.Set("FileHash", Bin("abc")); }, false},
        {"other piece count", [](Fields& f) { f.Set("PieceCount", Int(4)); }, false},
        {"other piece size", [](Fields& f) { f.Set("PieceSize", Int(999)); }, false},
        {"bit field not matching its digest", [](Fields& f) { f.Set("BitField", Bin("\x41")); }, false},
        {"bit field longer than the pieces need",
         [](Fields& f) {
             f.Set("BitField", Bin(std::string("\x40\x00", 2)));
             f.Set("BitFieldHash", Bin(PaddedSha1("\x40\x00", 2)));
         },
         false},
        {"no bit field, digest of 20 zero bytes",
         [](Fields& f) {
             f.Remove("BitField");
             f.Set("BitFieldHash", Bin(Sha1(std::string(20, '\0').data(), 20)));
         },
         true},
        {"an extra key", [](Fields& f) { f.Set("Extra", Str("kept")); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fields fields = ValidFields();
        c.change(fields);
        WriteRecord(fields);
        StateRecord r;
        r.Bind(&meta, &bits);
        EXPECT_EQ(r.IsValid(folder, "demo.bin.bfi"), c.valid);
        EXPECT_EQ(fs::exists(Save() / "demo.bin.bfi"), c.valid);  // a failed record is deleted
    }
    EXPECT_FALSE(record.IsValid(folder, "missing.bfi"));
    WriteFile(Save() / "demo.bin.bfi", "not a record");
    EXPECT_FALSE(record.IsValid(folder, "demo.bin.bfi"));
    EXPECT_FALSE(fs::exists(Save() / "demo.bin.bfi"));
}

TEST_F(StateRecordTest, MissingBitFieldLoadsNoPieceAndExtraKeysSurviveUpdate) {
    Fields fields = ValidFields();
    fields.Remove("BitField").Set("BitFieldHash", Bin(Sha1(std::string(20, '\0').data(), 20)));
    fields.Set("Extra", Str("kept"));
    WriteRecord(fields);
    bits.SetBit(0, true);
    ASSERT_TRUE(record.IsValid(folder, "demo.bin.bfi"));
    ASSERT_TRUE(record.Load(folder, "demo.bin.bfi"));
    EXPECT_EQ(bits.GetNumFalse(), 3u);  // null: no piece verified

    // Update cannot grow the file (the bit field was missing), so it reports
    // the failure and leaves the record as it was.
    const std::string before = ReadFile(Save() / "demo.bin.bfi");
    EXPECT_FALSE(record.Update());
    EXPECT_EQ(ReadFile(Save() / "demo.bin.bfi"), before);

    // Rewritten in full, the extra key stays and Update keeps the length.
    record.Close();
    ASSERT_TRUE(record.Create(folder, "demo.bin.bfi"));
    const std::string created = ReadFile(Save() / "demo.bin.bfi");
    EXPECT_NE(created.find("Extra"), std::string::npos);
    bits.SetBit(2, true);
    ASSERT_TRUE(record.Update());
    const std::string updated = ReadFile(Save() / "demo.bin.bfi");
    EXPECT_EQ(updated.size(), created.size());
    EXPECT_NE(updated.find("Extra"), std::string::npos);
}

TEST_F(StateRecordTest, BitFieldDigestPadsOnlyBelowTwentyBytes) {
    // 160 pieces: exactly 20 bytes, hashed as they are.
    TamvexMetaFile wide;
    ASSERT_TRUE(LoadMeta(wide, SingleFileMeta("", "wide.bin", 160 * 16, 16, Digests(160))));
    BitField wideBits;
    wideBits.Assign(160, nullptr);
    wideBits.SetBit(0, true);
    wideBits.SetBit(159, true);
    StateRecord r;
    r.Bind(&wide, &wideBits);
    ASSERT_TRUE(r.Create(folder, "wide.bin.bfi"));
    wisp::Variant hash;
    ASSERT_TRUE(r.GetMap().Get(wisp::Variant("BitFieldHash", 1), hash));
    const std::string bytes(reinterpret_cast<const char*>(wideBits.GetBytes()), 20);
    EXPECT_EQ(std::string(static_cast<const char*>(hash.GetData()), hash.GetDataSize()), Sha1(bytes.data(), 20));
}

TEST_F(StateRecordTest, LoadOfAnUnreadableRecordLeavesTheBitsAlone) {
    bits.SetBit(2, true);
    EXPECT_FALSE(record.Load(folder, "missing.bfi"));
    WriteFile(Save() / "demo.bin.bfi", "garbage");
    EXPECT_FALSE(record.Load(folder, "demo.bin.bfi"));
    EXPECT_TRUE(bits.GetBit(2));
    EXPECT_EQ(bits.GetNumFalse(), 2u);
}
