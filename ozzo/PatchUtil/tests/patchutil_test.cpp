// The shared patch utilities: entry joins, digests, file kinds, time helpers,
// the daylight correction and the checked download.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "httpstub.h"
#include "ozzopatch/PatchUtil.h"
#include "plat/fileattr.h"
#include "plat/paths.h"
#include "testfiles.h"
#include "testsupport.h"

namespace fs = std::filesystem;
using namespace ozzo;

namespace {

using pelmora::test::ReadAll;

void WriteFile(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

plat::fetch::Policy LoopbackPolicy() {
    plat::fetch::Policy policy;
    policy.hosts = {"127.0.0.1"};
    policy.allowPlainHttp = true;
    return policy;
}

TEST(EntryJoins, FolderAndPathFollowTheListForms) {
    struct Case {
        const char* folder;
        const char* name;
        const char* path;
        const char* entryFolder;
    } cases[] = {
        {"\\", "a.dat", "C:\\G\\a.dat", "C:\\G\\"},
        {"", "a.dat", "C:\\G\\a.dat", "C:\\G"},
        {"D:\\x", "a.dat", "D:\\x\\a.dat", "D:\\x"},
        {"data", "a.dat", "C:\\G\\data\\a.dat", "C:\\G\\data"},
        {"\\data\\maps", "m.bin", "C:\\G\\data\\maps\\m.bin", "C:\\G\\data\\maps"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(BuildEntryPath("C:\\G", c.folder, c.name), c.path);
        EXPECT_EQ(BuildEntryFolder("C:\\G", c.folder), c.entryFolder);
    }
    SetInstallRoot("C:\\Games\\G");
    EXPECT_EQ(BuildEntryPath("\\data", "a.dat"), "C:\\Games\\G\\data\\a.dat");
}

TEST(FileHelpers, KindsNumbersAndTrims) {
    const std::string longExtension = "a." + std::string(32, 'e');
    struct Case {
        const char* name;
        int kind;
    } kinds[] = {{"GAME.EXE", 1}, {"x.Dll", 2}, {"readme", 0}, {"a.dat", 0}, {"a.exe.bak", 0},
                 {longExtension.c_str(), 0}};
    for (const Case& c : kinds) EXPECT_EQ(GetFileKind(c.name), c.kind) << c.name;
    EXPECT_EQ(ParseNumber32("4294967295"), ParseNumber32("-1"));
    EXPECT_EQ(ParseNumber32("12345,"), 12345u);
    EXPECT_EQ(ParseNumber32("4294967296"), 0u);
    std::string s = "\"url\"";
    TrimLeft(&s, '"');
    TrimRight(&s, '"');
    EXPECT_EQ(s, "url");
}

TEST(Digests, CrcChecksumAndMissingFiles) {
    pelmora::test::ScopedStateRoot root;
    const fs::path file = root.path() / "d.bin";
    WriteFile(file, "123456789");
    uint32_t crc = 1;
    EXPECT_EQ(CalcFileCrc32(file.string(), &crc), 0u);
    EXPECT_EQ(crc, 0xCBF43926u);  // the standard check value
    EXPECT_EQ(CalcFileChecksum(file.string()), static_cast<uint32_t>('1' + '2' + '3' + '4' + '5' + '6' + '7' + '8' + '9'));
    WriteFile(file, std::string(3, '\xff'));
    EXPECT_EQ(CalcFileChecksum(file.string()), 765u);  // bytes count unsigned

    crc = 7;
    EXPECT_EQ(CalcFileCrc32((root.path() / "missing").string(), &crc), 2u);
    EXPECT_EQ(crc, 0u);
    WriteFile(file, "");
    EXPECT_EQ(CalcFileChecksum(file.string()), 0u);
}

TEST(Folders, DirectoryTreeAndDataFolders) {
    pelmora::test::ScopedStateRoot root;
    const fs::path deep = root.path() / "a" / "b" / "c";
    EXPECT_NE(CreateDirectoryTree(deep.string() + "/"), 0u);
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_NE(CreateDirectoryTree(deep.string()) & plat::kAttrDirectory, 0u);
    EXPECT_EQ(CreateDirectoryTree(""), 0u);

    const std::string qiv = GetQivFolder();
    const std::string cache = GetHashCacheFolder();
    ASSERT_FALSE(qiv.empty());
    EXPECT_EQ(fs::path(qiv).filename(), "QIV");
    EXPECT_EQ(fs::path(cache).filename(), "Cache");
    EXPECT_EQ(fs::path(qiv).parent_path().filename(), "ozzogame");
    EXPECT_TRUE(fs::is_directory(cache));
}

TEST(TimeHelpers, MinutesShiftsAndRoundTrips) {
    SystemTime a{2008, 1, 0, 1, 10, 15, 0, 0};
    SystemTime b{2008, 1, 3, 1, 10, 15, 59, 999};
    EXPECT_TRUE(CompareSystemTimeToMinute(a, b));
    b.wMinute = 16;
    EXPECT_FALSE(CompareSystemTimeToMinute(a, b));
    SystemTime moved = ShiftSystemTime(SystemTime{2008, 12, 0, 31, 23, 30, 0, 0}, 60);
    EXPECT_EQ(moved.wYear, 2009);
    EXPECT_EQ(moved.wMonth, 1);
    EXPECT_EQ(moved.wDay, 1);
    EXPECT_EQ(moved.wHour, 0);
    EXPECT_EQ(moved.wMinute, 30);

    EXPECT_EQ(MakeTimeValue(1899, 1, 1, 0, 0, 0), 0);
    TimeValue t = MakeTimeValue(2008, 1, 1, 12, 0, 0);
    SystemTime st;
    ASSERT_EQ(TimeValueToSystemTime(t, &st), 1);
    EXPECT_EQ(st.wHour, 12);
    EXPECT_EQ(SystemTimeToTimeValue(st), t);
    uint64_t ft = 0;
    ASSERT_EQ(LocalTimeToFileTime(t, &ft), 1);
    EXPECT_EQ(FileTimeToLocalTime(ft), t);
}

TEST(TimeHelpers, DaylightCorrectionRunsOnlyWithAUsableBias) {
    const TimeValue t = MakeTimeValue(2008, 1, 10, 12, 0, 0);
    struct Case {
        const char* what;
        bool listDaylight;
        TimeZoneBias bias;
        int osId;
        int result;
        int movedMinutes;
    } cases[] = {
        {"Windows 98 changes nothing", true, {0, 60, false}, 3, 0, 0},
        {"no daylight time", true, {0, 0, false}, 16, 0, 0},
        {"auto adjust off", true, {0, 60, true}, 16, 0, 0},
        {"list daylight, now standard: back", true, {0, 60, false}, 16, 1, -60},
        {"list daylight, now daylight: same", true, {60, 60, false}, 16, 1, 0},
        {"list standard, now daylight: forward", false, {60, 60, false}, 16, 1, 60},
        {"list standard, now standard: same", false, {0, 60, false}, 16, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TimeValue v = t;
        EXPECT_EQ(ApplyTimeZoneBias(c.listDaylight, &v, c.bias, c.osId), c.result);
        EXPECT_EQ(v - t, c.movedMinutes * 60);
    }
    EXPECT_EQ(GetOSInfo().id, 16);
    EXPECT_STREQ(OSNameOfId(16), "Windows XP");
    EXPECT_STREQ(OSNameOfId(23), "Unknown");
}

TEST(TimeHelpers, SetFileTimeFromEntryStampsTheFile) {
    pelmora::test::ScopedStateRoot root;
    const fs::path file = root.path() / "t.dat";
    WriteFile(file, "x");
    const TimeValue t = MakeTimeValue(2008, 1, 1, 12, 0, 0);
    ASSERT_EQ(SetFileTimeFromEntry(file.string(), t), 1);
    auto written = fs::last_write_time(file);
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::file_clock::to_sys(written).time_since_epoch())
                       .count();
    EXPECT_EQ(seconds, t);
    EXPECT_EQ(SetFileTimeFromEntry((root.path() / "missing").string(), t), 0);
}

class Stop : public DownloadProgress {
public:
    void OnDownloadProgress(uint32_t bytes) override { seen += bytes; }
    uint64_t seen = 0;
};

TEST(Download, AnswersOldFilesAndStops) {
    pelmora::test::ScopedStateRoot root;
    httpstub::Server server;
    httpstub::Reply big;
    big.generatedSize = 100000;
    server.Route("/big", big);
    httpstub::Reply cut;
    cut.generatedSize = 100000;
    cut.dropAfterBytes = 30000;
    server.Route("/cut", cut);
    httpstub::Reply moved;
    moved.status = 302;
    moved.location = "http://evil.example/x";
    server.Route("/moved", moved);
    httpstub::Reply unsized = big;
    unsized.contentLength = false;
    server.Route("/unsized", unsized);
    auto session = OpenInternetSession();
    const plat::fetch::Policy policy = LoopbackPolicy();
    const fs::path target = root.path() / "dl" / "file.zip";

    struct Case {
        const char* what;
        std::string url;
        bool stopAfterFirstBlock;
        plat::fetch::Policy policy;
        int result;
        const char* left;       // what is at the target afterwards ("" none)
        uint64_t declared = 0;  // the size the list declares
        uint64_t cap = 0;       // the cap of a list or configuration file
    } cases[] = {
        {"404 keeps the old file", server.Url("/none"), false, policy, 0, "old"},
        {"a refused redirect keeps the old file", server.Url("/moved"), false, policy, 0, "old"},
        {"plain http refused without AllowPlainHttp", server.Url("/big"), false,
         plat::fetch::Policy{{"127.0.0.1"}, false, {}, "UpdateHosts"}, 0, "old"},
        {"a host off the list is refused", server.Url("/big"), false,
         plat::fetch::Policy{{"pelmora.com"}, true, {}, "UpdateHosts"}, 0, "old"},
        {"a cut body keeps the old file", server.Url("/cut"), false, policy, 0, "old"},
        {"a stop keeps the old file", server.Url("/big"), true, policy, 0, "old"},
        {"a whole body replaces the file", server.Url("/big"), false, policy, 1, "new"},
        {"a length past the declared size is refused", server.Url("/big"), false, policy, 0, "old", 140},
        {"a body without length past the declared size keeps the old file", server.Url("/unsized"), false, policy,
         0, "old", 20000},
        {"a body at its declared size", server.Url("/unsized"), false, policy, 1, "new", 100000},
        {"a body without any size, room on the disk", server.Url("/unsized"), false, policy, 1, "new"},
        {"a list without any size stops at its cap", server.Url("/unsized"), false, policy, 0, "old", 0, 50000},
        {"a list whose length passes its cap is refused", server.Url("/big"), false, policy, 0, "old", 0, 50000},
        {"a list within its cap", server.Url("/unsized"), false, policy, 1, "new", 0, 100000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(target, "old");
        std::atomic<int> blocks{0};
        SetKeepGoingCheck([&] { return !(c.stopAfterFirstBlock && ++blocks >= 1); });
        Stop progress;
        EXPECT_EQ(Util::DownloadFile(*session, c.policy, target.string(), c.url, &progress, c.declared, c.cap),
                  c.result);
        if (std::string(c.left) == "old") {
            EXPECT_EQ(ReadAll(target), "old");
        } else if (std::string(c.left) == "new") {
            EXPECT_EQ(ReadAll(target), httpstub::PatternBytes(0, 100000));
            EXPECT_EQ(progress.seen, 100000u);
        } else {
            EXPECT_FALSE(fs::exists(target));
        }
        // Nothing but the file itself is left in its folder.
        for (const auto& e : fs::directory_iterator(target.parent_path())) EXPECT_EQ(e.path(), target);
    }
    SetKeepGoingCheck(nullptr);
}

TEST(Unzip, ExtractsOneMemberBeneathTheFolderOnly) {
    pelmora::test::ScopedStateRoot root;
    const fs::path archive = root.path() / "a.dat.zip";
    {
        auto w = plat::zip::Writer::Create(archive);
        ASSERT_TRUE(w);
        ASSERT_TRUE(w->Add("a.dat", std::string_view("fresh"), {}));
        ASSERT_TRUE(w->Add("../evil.dat", std::string_view("x"), {}));
        ASSERT_TRUE(w->Close());
    }
    const fs::path game = root.path() / "game";
    WriteFile(game / "a.dat", "stale");
    auto folder = plat::confined::Folder::Open(game, true);
    // Named without ".zip" as the job names it.
    EXPECT_EQ(UnzipArchive((root.path() / "a.dat").string(), "a.dat", folder), plat::zip::Error::kNone);
    EXPECT_EQ(ReadAll(game / "a.dat"), "fresh");
    EXPECT_EQ(UnzipArchive(archive.string(), "../evil.dat", folder), plat::zip::Error::kRefused);
    EXPECT_FALSE(fs::exists(root.path() / "evil.dat"));
    EXPECT_EQ(UnzipArchive(archive.string(), "b.dat", folder), plat::zip::Error::kNotFound);
    EXPECT_EQ(UnzipArchive((root.path() / "none").string(), "a.dat", folder), plat::zip::Error::kOpen);
    EXPECT_EQ(ReadAll(game / "a.dat"), "fresh");
}

struct Unit : CWorkUnit {
    int Run() override { return result; }
    void End() override { ended = true; }
    int result = 1;
    bool ended = false;
};

TEST(WorkerThread, RunsTheUnitAndEndsIt) {
    for (int result : {1, 0, 2}) {
        Unit unit;
        unit.result = result;
        CWorkerThread thread;
        ASSERT_TRUE(thread.Start(&unit));
        EXPECT_EQ(thread.Wait(), result == 1 ? 1 : 0);
        EXPECT_TRUE(unit.ended);
    }
    EXPECT_EQ(CWorkerThread::WorkerThread(nullptr), 0);
}

TEST(Log, LinesAreStampedAndAnEmptyPathWritesNothing) {
    pelmora::test::ScopedStateRoot root;
    const std::string path = (root.path() / "log" / "x.txt").string();
    WriteFile(path, "earlier\n");
    LogFile::Open(path, true);
    WriteLog("hello %d", 5);
    const std::string text = ReadAll(path);
    ASSERT_EQ(text.size(), std::string("[hh:mm:ss] hello 5\n").size());
    EXPECT_EQ(text[0], '[');
    EXPECT_EQ(text.substr(10), " hello 5\n");
    LogFile::Open("", false);
    WriteLog("dropped");
    EXPECT_EQ(ReadAll(path), text);
}

}  // namespace
