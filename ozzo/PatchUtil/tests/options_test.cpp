// Patch options: option texts, the time comparison, the file comparison of
// each mode and the archive URLs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "ozzopatch/PatchOptions.h"
#include "testsupport.h"

namespace fs = std::filesystem;
using namespace ozzo;

namespace {

void WriteFile(const fs::path& p, const std::string& s, TimeValue when) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
    fs::last_write_time(p, std::chrono::file_clock::from_sys(
                               std::chrono::system_clock::time_point(std::chrono::seconds(when))));
}

uint32_t Crc(const std::string& text) {
    pelmora::test::TempDir dir;
    const fs::path p = dir.path() / "c";
    std::ofstream(p, std::ios::binary) << text;
    uint32_t crc = 0;
    CalcFileCrc32(p.string(), &crc);
    return crc;
}

TEST(Options, TextsSetTheOptionsAndOthersKeepThem) {
    COptionWrapper o;
    EXPECT_EQ(o.GetPatchMode(), kModeQiv2Time);
    o.SetPatchMode("None");
    EXPECT_EQ(o.GetPatchMode(), kModeQiv2Time);
    o.SetPatchMode("qiv2");
    EXPECT_EQ(o.GetPatchMode(), kModeQiv2);
    o.SetPatchMode("qiv2_time");
    EXPECT_EQ(o.GetPatchMode(), kModeQiv2Time);
    EXPECT_TRUE(o.IsDigestMode());
    o.SetPatchMode("Skip");
    EXPECT_FALSE(o.IsDigestMode());
    o.SetIntegrityAlgorithm("checksum");
    EXPECT_EQ(o.GetIntegrityAlgorithm(), kAlgChecksum);
    o.SetTimeCompare("utc");
    EXPECT_EQ(o.GetTimeCompare(), kTimeUtc);
    o.SetDownDepth("MULTI");
    EXPECT_EQ(o.GetDownDepth(), kDepthMulti);
    o.SetDownDepth("deep");
    EXPECT_EQ(o.GetDownDepth(), kDepthMulti);
}

TEST(Options, LocalTimeComparisonAllowsAnHourEitherSide) {
    COptionWrapper o;
    const TimeValue list = MakeTimeValue(2008, 1, 1, 12, 0, 0);
    struct Case {
        const char* what;
        int offsetSeconds;
        bool equal;
    } cases[] = {
        {"same minute", 59, true},
        {"one hour later", 3600, true},
        {"one hour and 59 s later", 3659, true},
        {"61 minutes later", 3660, false},
        {"one hour earlier", -3600, true},
        {"two minutes later", 120, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(o.CompareFileTime(list, list + c.offsetSeconds, 0), c.equal);
    }
    o.SetTimeCompare("UTC");
    // UTC: the file's UTC write time against the list time's local fields.
    SystemTime local;
    ASSERT_EQ(TimeValueToSystemTime(list, &local), 1);
    std::tm tm{};
    tm.tm_year = local.wYear - 1900;
    tm.tm_mon = local.wMonth - 1;
    tm.tm_mday = local.wDay;
    tm.tm_hour = local.wHour;
    const int64_t asUtc = timegm(&tm);
    const uint64_t fileTime = static_cast<uint64_t>(asUtc * 10000000 + 116444736000000000LL);
    EXPECT_TRUE(o.CompareFileTime(list, 0, fileTime));
    EXPECT_FALSE(o.CompareFileTime(list, 0, fileTime + 3600ull * 10000000));
}

TEST(Options, FileComparisonByMode) {
    pelmora::test::ScopedStateRoot root;
    const TimeValue when = MakeTimeValue(2008, 1, 1, 12, 0, 0);
    const fs::path text = root.path() / "g" / "a.txt";
    const fs::path exe = root.path() / "g" / "b.exe";
    WriteFile(text, "abcd", when);
    WriteFile(exe, "abcd", when);
    const uint32_t right = Crc("abcd");
    struct Case {
        const char* what;
        const char* mode;
        fs::path path;
        uint32_t digest;
        uint32_t size;
        TimeValue time;
        bool skipTime;
        int result;
    } cases[] = {
        {"QIV2_TIME text: time and size decide", "QIV2_TIME", text, right + 1, 4, when, false, 0},
        {"QIV2_TIME exe: the digest decides too", "QIV2_TIME", exe, right + 1, 4, when, false, 1},
        {"QIV2_TIME exe that matches", "QIV2_TIME", exe, right, 4, when, false, 0},
        {"QIV2_TIME other size", "QIV2_TIME", text, right, 5, when, false, 1},
        {"QIV other time", "QIV", text, right, 4, when + 7200, false, 1},
        {"QIV other time, skip flag", "QIV", text, right, 4, when + 7200, true, 0},
        {"QIV missing file", "QIV", root.path() / "none", right, 4, when, false, 1},
        {"QIV2 digest equal, time ignored", "QIV2", text, right, 9, 0, false, 0},
        {"QIV2 missing file against a digest", "QIV2", root.path() / "none", right, 4, when, false, 1},
        {"QIV2 missing file against digest 0", "QIV2", root.path() / "none", 0, 4, when, false, 0},
        {"SKIP", "SKIP", root.path() / "none", right, 4, when, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        COptionWrapper o;
        o.SetPatchMode(c.mode);
        PatchItem item;
        item.name = c.path.filename().string();
        item.digest = c.digest;
        item.size = c.size;
        item.time = c.time;
        EXPECT_EQ(CheckFileNeedsPatch(item, c.path.string(), c.skipTime, o), c.result);
    }
    COptionWrapper o;
    o.SetIntegrityAlgorithm("CHECKSUM");
    EXPECT_EQ(o.Digest(text.string()), static_cast<uint32_t>('a' + 'b' + 'c' + 'd'));
}

TEST(Options, ArchiveUrlsBySingleAndMultiDepth) {
    struct Case {
        const char* depth;
        const char* folder;
        const char* url;
    } cases[] = {
        {"SINGLE", "\\data", "B/a.dat"},
        {"MULTI", "\\data", "B/data/a.dat"},
        {"MULTI", "", "B//a.dat"},
        {"MULTI", "data\\x", "B/data/x/a.dat"},
    };
    for (const Case& c : cases) {
        COptionWrapper o;
        o.SetDownDepth(c.depth);
        PatchItem item;
        item.folder = c.folder;
        item.name = "a.dat";
        EXPECT_EQ(BuildEntryUrl(item, "B", o), c.url) << c.depth << " " << c.folder;
    }
}

}  // namespace
