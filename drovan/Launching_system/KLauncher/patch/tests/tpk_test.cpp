#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "fixtures.h"
#include "klpatch/Tpk.h"
#include "testsupport.h"

namespace klpatch {
namespace {

using test::EntryText;
using test::MakePackage;
using test::ReadText;
using test::WriteText;
namespace fs = std::filesystem;

const TpkKey kZeroKey{};
const TpkKey kOtherKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

TEST(Tea, PublishedVectorsAndRoundTrip) {
    struct Case {
        TpkKey key;
        uint32_t plain[2];
        uint32_t cipher[2];
    };
    const Case cases[] = {
        {kZeroKey, {0, 0}, {0x41EA3A0A, 0x94BAA940}},
    };
    for (const auto& c : cases) {
        uint32_t v[2] = {c.plain[0], c.plain[1]};
        TeaEncipherBlock(v, c.key);
        EXPECT_EQ(v[0], c.cipher[0]);
        EXPECT_EQ(v[1], c.cipher[1]);
        TeaDecipherBlock(v, c.key);
        EXPECT_EQ(v[0], c.plain[0]);
        EXPECT_EQ(v[1], c.plain[1]);
    }
}

TEST(Tea, ThirteenByteBufferLeavesTheTailPlain) {
    std::vector<uint8_t> buf = test::Bytes("ABCDEFGHijklm");
    auto orig = buf;
    TeaEncipherBuffer(buf.data(), buf.size(), TpkDefaultKey);
    EXPECT_NE(std::vector<uint8_t>(buf.begin(), buf.begin() + 8), std::vector<uint8_t>(orig.begin(), orig.begin() + 8));
    EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 8, buf.end()), std::vector<uint8_t>(orig.begin() + 8, orig.end()));
    TeaDecipherBuffer(buf.data(), buf.size(), TpkDefaultKey);
    EXPECT_EQ(buf, orig);
}

class TpkTest : public ::testing::Test {
protected:
    pelmora::test::ScopedStateRoot root;
    pelmora::test::TempDir dir;
    fs::path P(const std::string& n) { return dir.path() / n; }
};

TEST_F(TpkTest, Version17OpensWithDefaultKeyAndSavesAs18) {
    // Hand-made version-17 package: one enciphered 8-byte entry "a".
    std::vector<uint8_t> b = test::EmptyPackageBytes(17);
    std::vector<uint8_t> data = test::Bytes("ABCDEFGH");
    TeaEncipherBuffer(data.data(), data.size(), TpkDefaultKey);
    b.insert(b.end(), data.begin(), data.end());
    auto put = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    b[8] = 1;    // one entry
    b[12] = 28;  // table after the data
    put(20), put(8), put(8), put(0x100), put(0), put(0), put(1);
    b.push_back('a');
    WriteText(P("old.tpk"), std::string(b.begin(), b.end()));

    TpkArchive a;
    ASSERT_EQ(a.Open(P("old.tpk").string(), false), 0);
    EXPECT_EQ(a.formatVersion(), 17u);
    EXPECT_EQ(a.packageKey(), TpkDefaultKey);
    EXPECT_EQ(EntryText(a, "A"), "ABCDEFGH");
    ASSERT_EQ(a.Save(nullptr, 1), 0);
    EXPECT_EQ(a.formatVersion(), 18u);
    EXPECT_EQ(fs::file_size(P("old.tpk")), 36u + 8 + 28 + 1);
    EXPECT_FALSE(fs::exists(P("old.tpk_")));
    TpkArchive again;
    ASSERT_EQ(again.Open(P("old.tpk").string(), false), 0);
    EXPECT_EQ(again.packageKey(), TpkDefaultKey);
    EXPECT_EQ(EntryText(again, "a"), "ABCDEFGH");
}

TEST_F(TpkTest, CompressionStartsAt256Bytes) {
    std::string s255(255, 'x'), s256(256, 'x');
    MakePackage(P("c.tpk"), {{"small", s255, 0x1000}, {"big", s256, 0x1100}});
    TpkArchive a;
    ASSERT_EQ(a.Open(P("c.tpk").string(), false), 0);
    EXPECT_EQ(a.FindEntry("small")->record.storedSize, 255u);
    EXPECT_LT(a.FindEntry("big")->record.storedSize, 256u);
    EXPECT_EQ(EntryText(a, "small"), s255);
    EXPECT_EQ(EntryText(a, "big"), s256);
}

TEST_F(TpkTest, IncompressibleEntryIsStoredPlainWithoutTheFlag) {
    std::mt19937 rng(7);
    std::string noise(2000000, '\0');
    for (char& c : noise) c = static_cast<char>(rng());
    MakePackage(P("n.tpk"), {{"noise", noise, 0x1000}});
    TpkArchive a;
    ASSERT_EQ(a.Open(P("n.tpk").string(), false), 0);
    TpkEntry* e = a.FindEntry("noise");
    EXPECT_EQ(e->record.flags & kTpkCompressed, 0u);
    EXPECT_EQ(e->record.storedSize, noise.size());
    EXPECT_EQ(EntryText(a, "noise"), noise);
}

TEST_F(TpkTest, NewKeyReencodesAndUnchangedSaveCopiesRaw) {
    MakePackage(P("k.tpk"), {{"sec", "secret content!!", 0x100}, {"pub", "plain", 0}});
    std::string before = ReadText(P("k.tpk"));
    {
        TpkArchive a;
        ASSERT_EQ(a.Open(P("k.tpk").string(), false), 0);
        ASSERT_EQ(a.Save(nullptr, 1), 0);
    }
    EXPECT_EQ(ReadText(P("k.tpk")), before);  // raw copy: same bytes
    {
        TpkArchive a;
        ASSERT_EQ(a.Open(P("k.tpk").string(), false), 0);
        a.SetKey(kOtherKey);
        EXPECT_TRUE(a.keyChanged());
        ASSERT_EQ(a.Save(nullptr, 1), 0);
        EXPECT_FALSE(a.keyChanged());
    }
    EXPECT_NE(ReadText(P("k.tpk")), before);
    TpkArchive a;
    ASSERT_EQ(a.Open(P("k.tpk").string(), false), 0);
    EXPECT_EQ(a.packageKey(), kOtherKey);
    EXPECT_EQ(EntryText(a, "sec"), "secret content!!");
    EXPECT_EQ(EntryText(a, "pub"), "plain");
}

TEST_F(TpkTest, PendingFlagsApplyAtTheNextSave) {
    std::string text(300, 'q');
    MakePackage(P("f.tpk"), {{"e", text, 0}});
    {
        TpkArchive a;
        ASSERT_EQ(a.Open(P("f.tpk").string(), false), 0);
        a.FindEntry("e")->pendingFlags |= 0x1000;
        ASSERT_EQ(a.Save(nullptr, 1), 0);
    }
    TpkArchive a;
    ASSERT_EQ(a.Open(P("f.tpk").string(), false), 0);
    EXPECT_EQ(a.FindEntry("e")->record.flags, 0x1000u);
    EXPECT_LT(a.FindEntry("e")->record.storedSize, 300u);
    EXPECT_EQ(EntryText(a, "e"), text);
}

TEST_F(TpkTest, AddRemoveAndNamesIgnoreCase) {
    MakePackage(P("a.tpk"), {{"Dir\\One.txt", "one", 0}});
    WriteText(P("new.txt"), "two");
    WriteText(P("empty.txt"), "");
    TpkArchive a;
    ASSERT_EQ(a.Open(P("a.tpk").string(), false), 0);
    EXPECT_EQ(a.AddFile(P("new.txt").string(), "dir\\one.TXT", 0), kTpkExists);
    EXPECT_EQ(TpkLastError(), kTpkExists);
    EXPECT_EQ(a.AddFile(P("empty.txt").string(), "e", 0), kTpkEmptyFile);
    EXPECT_EQ(a.AddFile(P("missing.txt").string(), "m", 0), kTpkNotFound);
    EXPECT_EQ(a.RemoveEntry(nullptr), kTpkNoEntry);
    ASSERT_EQ(a.RemoveEntry(a.FindEntry("DIR\\ONE.TXT")), 0);
    ASSERT_EQ(a.AddFile(P("new.txt").string(), "dir\\one.TXT", 0), 0);
    ASSERT_EQ(a.Save(nullptr, 1), 0);
    EXPECT_FALSE(fs::exists(P("a.tpk_")));
    EXPECT_EQ(EntryText(a, "Dir\\One.txt"), "two");
    EXPECT_EQ(a.entryCount(), 1u);
}

TEST_F(TpkTest, DamagedFilesFailToOpen) {
    MakePackage(P("t.tpk"), {{"x", "data", 0}});
    std::string good = ReadText(P("t.tpk"));
    struct Case {
        const char* what;
        std::string bytes;
        int code;
    } cases[] = {
        {"trailing byte", good + "Z", kTpkShortRead},
        {"wrong magic", "XPAK" + good.substr(4), kTpkNotPackage},
        {"short header", good.substr(0, 10), kTpkShortRead},
        {"count mismatch", good.substr(0, 8) + std::string("\x02\0\0\0", 4) + good.substr(12), kTpkNotPackage},
    };
    for (auto& c : cases) {
        WriteText(P("bad.tpk"), c.bytes);
        TpkArchive a;
        EXPECT_EQ(a.Open(P("bad.tpk").string(), false), c.code) << c.what;
    }
    TpkArchive a;
    EXPECT_EQ(a.Open(P("nope.tpk").string(), false), kTpkNotFound);
}

TEST_F(TpkTest, FailedEntryCopyEndsTheSaveAndKeepsThePackage) {
    std::string text(1000, 'z');
    MakePackage(P("d.tpk"), {{"e", text, 0x1000}});
    // Damage the compressed stream, then force a re-encode with a new key.
    std::string bytes = ReadText(P("d.tpk"));
    for (size_t i = 38; i < 44; ++i) bytes[i] = static_cast<char>(~bytes[i]);
    WriteText(P("d.tpk"), bytes);
    TpkArchive a;
    ASSERT_EQ(a.Open(P("d.tpk").string(), false), 0);
    a.SetKey(kOtherKey);
    EXPECT_EQ(a.Save(nullptr, 1), kTpkBadData);
    EXPECT_EQ(ReadText(P("d.tpk")), bytes);
    EXPECT_FALSE(fs::exists(P("d.tpk_")));
}

TEST_F(TpkTest, WriteThroughChangesTheFileAtOnce) {
    MakePackage(P("w.tpk"), {{"a", "alpha", 0x100}, {"b", std::string(500, 'b'), 0x1000}});
    WriteText(P("c.txt"), "gamma!");
    TpkArchive a;
    ASSERT_EQ(a.Open(P("w.tpk").string(), true), 0);
    ASSERT_EQ(a.AddFile(P("c.txt").string(), "c", 0x100), 0);
    {
        TpkArchive r;
        ASSERT_EQ(r.Open(P("w.tpk").string(), false), 0);
        EXPECT_EQ(r.entryCount(), 3u);
        EXPECT_EQ(EntryText(r, "c"), "gamma!");
        EXPECT_EQ(EntryText(r, "b"), std::string(500, 'b'));
    }
    ASSERT_EQ(a.RemoveEntry(a.FindEntry("a")), 0);
    {
        TpkArchive r;
        ASSERT_EQ(r.Open(P("w.tpk").string(), false), 0);
        EXPECT_EQ(r.entryCount(), 2u);
        EXPECT_EQ(EntryText(r, "a"), "<missing>");
        EXPECT_EQ(EntryText(r, "b"), std::string(500, 'b'));
        EXPECT_EQ(EntryText(r, "c"), "gamma!");
    }
    EXPECT_EQ(a.Save(nullptr, 1), kTpkWriteThrough);
}

TEST_F(TpkTest, CallbackSeesChunksAndCanCancel) {
    MakePackage(P("cb.tpk"), {{"a", std::string(100, 'a'), 0}});
    TpkArchive a;
    int calls = 0;
    a.SetProgress([&](int, int, const char*, uint64_t, uint64_t) { return ++calls < 1000 ? 1 : 1; });
    ASSERT_EQ(a.Open(P("cb.tpk").string(), false), 0);
    EXPECT_GT(calls, 2);
    a.SetProgress([](int dir, int what, const char*, uint64_t, uint64_t) { return dir == 1 && what == 4 ? 0 : 1; });
    a.FindEntry("a")->pendingFlags = 0x100;
    EXPECT_EQ(a.Save(nullptr, 1), kTpkCancelled);
    EXPECT_FALSE(fs::exists(P("cb.tpk_")));
}

}  // namespace
}  // namespace klpatch
