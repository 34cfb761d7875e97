// The advance-patch library's parsers and helpers, without a run: the CDN
// traffic report, version files, the game string, the install-path trim, the
// cache names, the archive password, the unpacking.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ALImpl.h"
#include "ALUtil.h"
#include "childprocess.h"
#include "ozzopatch/FileHashCache.h"
#include "plat/paths.h"
#include "plat/zip.h"
#include "testsupport.h"

namespace fs = std::filesystem;
using namespace anteload;

TEST(AnteloadTraffic, ReportTable) {
    struct Case {
        const char* report;
        int traffic;
    } cases[] = {
        {"ozzo-a 2048\n", 2},
        {"ozzo-a 2048 ozzo-b 1024\n", 3},
        {"ozzo-a 5000", -1},              // the last number has no separator after it: sum 0
        {"ozzo-a 2048\nplain 4096\n", -1},  // a name without "ozzo"
        {"ozzo-a 1023\n", -1},            // below one unit
        {"ozzo-a 2048 error\n", -1},
        {"  \n ozzo-a 4096\n", 4},        // leading separators skipped
        {"ozzo-a  2048\n", -1},           // two separators: an empty number, then "2048" is a name
        {"ozzo-a 2048\r\n", 2},           // a carriage return belongs to the word
        {"", -1},
        // Large figures: the sum does not wrap into a small traffic.
        {"ozzo-a 2147483647 ozzo-b 2147483647 ozzo-c 4096 ", -1},
        {"ozzo-a 2147482624 ", 2097151},
        {"ozzo-a 2147483647 ", -1},
        {"ozzo-a -4096 ozzo-b 8192 ", 4},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseCdnTraffic(c.report), c.traffic) << '"' << c.report << '"';
}

TEST(AnteloadVersion, FileTable) {
    pelmora::test::ScopedStateRoot root;
    struct Case {
        const char* text;
        uint32_t version;
    } cases[] = {{"12 words\n", 12}, {"  7", 7}, {"text", 0}, {"", 0}, {"-1", 0xFFFFFFFFu}, {"+5x", 5}};
    for (const auto& c : cases) {
        const std::string path = (root.path() / "v.pv").string();
        pelmora::test::WriteFile(path, c.text);
        uint32_t out = 99;
        EXPECT_EQ(ReadIntFromFile(path, &out), 1);
        EXPECT_EQ(out, c.version) << c.text;
    }
    uint32_t untouched = 99;
    EXPECT_EQ(ReadIntFromFile((root.path() / "missing.pv").string(), &untouched), 0);
    EXPECT_EQ(untouched, 99u);
}

TEST(AnteloadGameStringTest, ParseTable) {
    struct Case {
        const char* text;
        bool ok;
        const char* code;
        const char* member;
        const char* base;
        int m2e;
    } cases[] = {
        {"pelmora://x/go;k22e:4=GAME&k3e:2=me&klii:12=https://a/s&m2e:1=1", true, "game", "me", "https://a/s", 1},
        {"pelmora://x?k22e=g&k3e=demo&klii=https://h/s&pub10e=514", true, "g", "demo", "https://h/s", 0},
        // A key inside a longer key is not the key.
        {"x;k122e:1=q&k22e:1=r&k3e:1=m&klii:1=u", true, "r", "m", "u", 0},
        {"x;k22e:1=r&k3e:1=m", false, "", "", "", 0},            // no klii
        {"x;k22e:1=&k3e:1=m&klii:1=u", false, "", "", "", 0},    // empty code
        // A code longer than its field is refused, never cut to another code.
        {"x;k22e:30=abcdefghijklmnopqrstuvwxyz&k3e:1=m&klii:1=u", false, "", "", "", 0},
        {"x;k22e:20=abcdefghijklmnopqrst&k3e:1=m&klii:1=u", false, "", "", "", 0},
        {"x;k22e:19=abcdefghijklmnopqrs&k3e:1=m&klii:1=u", true, "abcdefghijklmnopqrs", "m", "u", 0},
        {"x;k22e:1=r&k3e:1=m&klii:1=u&m2e:1=zz", true, "r", "m", "u", 0},
        {"", false, "", "", "", 0},
        // The code names files: only letters, digits and "_".
        {"x;k22e:5=a_b_9&k3e:1=m&klii:1=u", true, "a_b_9", "m", "u", 0},
        {"x;k22e:5=../ab&k3e:1=m&klii:1=u", false, "", "", "", 0},
        {"x;k22e:3=a/b&k3e:1=m&klii:1=u", false, "", "", "", 0},
        {"x;k22e:3=a.b&k3e:1=m&klii:1=u", false, "", "", "", 0},
        {"x;k22e:3=a b&k3e:1=m&klii:1=u", false, "", "", "", 0},
        {"x;k22e:3=a\\b&k3e:1=m&klii:1=u", false, "", "", "", 0},
    };
    for (const auto& c : cases) {
        AnteloadGameString gs;
        ASSERT_EQ(gs.Parse(c.text), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(gs.GameCode(), c.code);
        EXPECT_EQ(gs.MemberId(), c.member);
        EXPECT_EQ(gs.BaseUrl(), c.base);
        EXPECT_EQ(gs.M2e(), c.m2e);
    }
}

TEST(AnteloadPaths, TrimAndCacheNames) {
    struct Trim {
        const char* in;
        bool ok;
        const char* out;
    } trims[] = {{"C:\\Games\\X\\game.exe", true, "C:\\Games\\X"}, {"game.exe", false, ""}, {"\\game.exe", false, ""}};
    for (const auto& t : trims) {
        std::string p = t.in;
        ASSERT_EQ(TrimRightAtBackslash(&p), t.ok) << t.in;
        if (t.ok) {
            EXPECT_EQ(p, t.out);
        }
    }
    struct Split {
        const char* name;
        const char* folder;
        const char* file;
    } splits[] = {{"data/sub/file.bin", "/data/sub", "file.bin"},
                  {"top.txt", "/", "top.txt"},
                  {"/top.txt", "/", "top.txt"},
                  {"/a/b.txt", "/a", "b.txt"}};
    for (const auto& s : splits) {
        std::string folder, file;
        SplitCacheName(s.name, &folder, &file);
        EXPECT_EQ(folder, s.folder) << s.name;
        EXPECT_EQ(file, s.file) << s.name;
    }
}

TEST(AnteloadPassword, AesEcbHexOfTheSeed) {
    // The FIPS-197 example block, then a whole block of padding.
    const std::string key("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16);
    const std::string block("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);
    const std::string hex = ArchivePasswordTransform(block, key);
    ASSERT_EQ(hex.size(), 64u);
    EXPECT_EQ(hex.substr(0, 32), "69c4e0d86a7b0430d8cdb78070b4c55a");
    // Seeds shorter than a block give one block; the game code is lower-cased.
    EXPECT_EQ(BuildArchivePassword("GaMe", 5, "abcde", "0123456789abcdef").size(), 32u);
    EXPECT_EQ(BuildArchivePassword("GaMe", 5, "abcde", "0123456789abcdef"),
              ArchivePasswordTransform("abcde_game_5", "0123456789abcdef"));
    EXPECT_NE(BuildArchivePassword("game", 5, "abcde", "0123456789abcdef"),
              BuildArchivePassword("game", 6, "abcde", "0123456789abcdef"));
    EXPECT_EQ(ArchivePasswordTransform("x", "short"), "");
}

TEST(AnteloadUnzipRemainTime, EstimateTable) {
    const struct {
        uint64_t archive, done, elapsedMs;
        int seconds;
    } cases[] = {
        {10'000'000, 1'000'000, 1'000, 8789},  // 9,000,000 left at 1,024 a ms
        {10'000'000, 1'000'000, 0, 8},         // no time passed counts as 1 ms
        {10'000'000, 10'000'000, 1'000, 0},    // nothing left
        {1'000, 5'000, 1, 0},                  // members claiming past the archive: no wrap
        {0, 4'294'967'296, 1'000, 0},          // an archive whose size is unknown
        {10'000'000, 500, 1'000, 0},           // under a byte a ms: no rate
        {UINT64_MAX, 2'000, 1'000, INT32_MAX}, // an estimate past the type's range stops at its top
        {UINT64_MAX, UINT64_MAX - 1, 1, 0},    // a rate that would overflow the multiplication
        {5'000'000'000, 1'000'000, 1'000, 4'881'835},  // an archive past 4 GiB: 64-bit sizes
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UnzipRemainTime(c.archive, c.done, c.elapsedMs), c.seconds)
            << c.archive << " " << c.done << " " << c.elapsedMs;
    }
}

// Unpacking: what lands in the game folder, what the cache gets, and the
// results of a refused name and of a stop.
class AnteloadExtract : public ::testing::Test {
protected:
    void SetUp() override {
        // The game folder as the registry names it: a path on a drive.
        game_ = plat::ResolvePath("C:\\Games\\G");
        fs::create_directories(game_);
        Engine().m_szRootFolder = "C:\\Games\\G";
    }
    std::string MakeArchive(const std::vector<std::pair<std::string, std::string>>& members,
                            const std::string& password) {
        const fs::path archive = root_.path() / "a.pfile";
        auto w = plat::zip::Writer::Create(archive);
        plat::zip::Writer::MemberOptions options;
        options.password = password;
        for (const auto& [name, data] : members) EXPECT_TRUE(w->Add(name, data, options));
        EXPECT_TRUE(w->Close());
        return archive.string();
    }
    pelmora::test::ScopedStateRoot root_;
    fs::path game_;
};

TEST_F(AnteloadExtract, EntriesLandConfinedAndAreCached) {
    const std::string archive = MakeArchive({{"data/sub/file.bin", "abc"}, {"top.txt", "xyz"}}, "pw");
    ozzo::CFileHashCache cache;
    const std::string password = "pw";
    ASSERT_EQ(Engine().ExtractArchive(archive, &password, &cache), 1);
    EXPECT_EQ(pelmora::test::ReadFile(game_ / "data" / "sub" / "file.bin"), "abc");
    EXPECT_EQ(Engine().m_nTotalUnzipCnt.load(), 2);
    EXPECT_EQ(Engine().m_nCompletedUnzipCnt.load(), 2);
    EXPECT_EQ(Engine().CurrentUnzipFileName(), "top.txt");
    uint32_t crc = 0;
    ASSERT_TRUE(cache.Lookup("/data/sub", "file.bin", &crc));
    EXPECT_EQ(crc, 0x352441C2u);  // CRC-32 of "abc"
    ASSERT_TRUE(cache.Lookup("/", "top.txt", &crc));
    // A wrong password fails.
    const std::string wrong = "nope";
    EXPECT_EQ(Engine().ExtractArchive(archive, &wrong, nullptr), 0);
}

TEST_F(AnteloadExtract, ARefusedNameFailsAndWritesNothingOutside) {
    const std::string archive = MakeArchive({{"ok.txt", "1"}, {"../x", "evil"}, {"later.txt", "2"}}, "");
    EXPECT_EQ(Engine().ExtractArchive(archive, nullptr, nullptr), 0);
    EXPECT_FALSE(fs::exists(root_.path() / "x"));
    EXPECT_FALSE(fs::exists(game_ / "later.txt"));
}

// A game folder that would leave the drives opens nothing and writes nothing.
TEST_F(AnteloadExtract, AGameFolderAboveItsDriveIsRefused) {
    const std::string archive = MakeArchive({{"x.txt", "evil"}}, "");
    for (const char* folder : {"C:\\..\\..\\..\\etc\\x", "..\\..\\..\\etc\\x", "\\\\host\\share"}) {
        SCOPED_TRACE(folder);
        Engine().m_szRootFolder = folder;
        EXPECT_EQ(Engine().ExtractArchive(archive, nullptr, nullptr), 0);
        EXPECT_FALSE(fs::exists(plat::ResolvePath("C:\\etc")));
        EXPECT_FALSE(fs::exists(root_.path() / "etc"));
    }
}

TEST_F(AnteloadExtract, AStopEndsAfterTheCurrentEntry) {
    const std::string archive = MakeArchive({{"one.txt", "1"}, {"two.txt", "2"}}, "");
    Engine().m_bCommandStop = 1;
    EXPECT_EQ(Engine().ExtractArchive(archive, nullptr, nullptr), 2);
    EXPECT_TRUE(fs::exists(game_ / "one.txt"));
    EXPECT_FALSE(fs::exists(game_ / "two.txt"));
}
