// The patch job in this process against a local https portal: its steps,
// records, errors, the allow-list, entry confinement and the digest check.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ozzopatch/FileHashCache.h"
#include "ozzowendway/QivPatch.h"
#include "ozzowendway/Strings.h"
#include "plat/checkedfetch.h"
#include "plat/inet.h"
#include "plat/paths.h"
#include "plat/process.h"
#include "plat/registry.h"
#include "portal_fixture.h"
#include "testfiles.h"
#include "testsupport.h"

namespace fs = std::filesystem;
using namespace ozzo;
using ozzotest::Record;

namespace {

using pelmora::test::ReadAll;
using pelmora::test::WriteAll;

// Codes without the per-block ones (18, 27, 31), whose count depends on sizes.
std::vector<uint32_t> Steps(const std::vector<Record>& records) {
    std::vector<uint32_t> codes;
    for (const Record& r : records)
        if (r.code != kRecCurrentPercent && r.code != kRecRate && r.code != kRecRemain) codes.push_back(r.code);
    return codes;
}

const Record* Last(const std::vector<Record>& records, uint32_t code) {
    for (auto it = records.rbegin(); it != records.rend(); ++it)
        if (it->code == code) return &*it;
    return nullptr;
}

class PatchJob : public ozzotest::PortalGameTest {
public:
    // Runs the job as the front end does; its result.
    int Run(const std::string& gameString = {}) {
        const std::string gs = gameString.empty() ? portal_.GameString("g") : gameString;
        line_ = plat::JoinCommandLine({"/opt/w", std::to_string(window_.Window()), "C:\\Games\\G", gs});
        EXPECT_TRUE(commandLine_.Parse(line_));
        CQivPatch job(commandLine_, CDrovanMessenger::Get());
        CWorkerThread worker;
        EXPECT_TRUE(worker.Start(&job));
        const int result = worker.Wait();
        listUrl_ = job.listUrl();
        return result;
    }

    ozzotest::LauncherWindow window_;
    WendwayCommandLine commandLine_;
    std::string line_;
    std::string listUrl_;
};

TEST_F(PatchJob, AFreshGameIsPatchedWithEveryStepReported) {
    Publish();
    ASSERT_EQ(Run(), 1);
    EXPECT_EQ(ReadAll(Game("readme.txt")), "read me\n");
    EXPECT_EQ(ReadAll(Game("data\\level.dat")), std::string(50000, 'L'));
    EXPECT_FALSE(fs::exists(Game("readme.txt.zip")));
    // Stamped with the list's time (corrected for daylight time as the list says).
    TimeValue listed = MakeTimeValue(2008, 1, 1, 12, 0, 0);
    ApplyTimeZoneBias(false, &listed);
    const auto written = std::chrono::file_clock::to_sys(fs::last_write_time(Game("readme.txt")));
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(written.time_since_epoch()).count(), listed);
    const auto records = window_.Records();
    const std::vector<uint32_t> expected = {9, 9, 9, 9, 54, 45, 36, 54, 45, 36, 54, 45, 9, 63};
    EXPECT_EQ(Steps(records), expected);
    EXPECT_EQ(records.front().text, LoadProgramString(110));
    ASSERT_NE(Last(records, kRecEnd), nullptr);
    EXPECT_EQ(Last(records, kRecEnd)->value, 0);
    EXPECT_EQ(Last(records, kRecRunPercent)->value, 100);
    EXPECT_EQ(Last(records, kRecCount)->value, (2 << 16) | 2);
    EXPECT_EQ(Last(records, kRecCurrentPercent)->value, 100);  // the file bar ends full
    // Digest mode: the cache knows both files now.
    CFileHashCache cache;
    ASSERT_TRUE(cache.Load("g", GetHashCacheFolder()));
    uint32_t digest = 0;
    EXPECT_TRUE(cache.Lookup("/data", "level.dat", &digest));
    EXPECT_EQ(digest, klportal::QivDigest(std::string(50000, 'L'), "CRC32"));
}

// A game folder given without a drive lies on drive C even where a host
// folder of that name exists: the host folder's files are neither taken
// for the game's nor written.
TEST_F(PatchJob, ARootedGameFolderIsPatchedOnDriveCNotInAHostFolder) {
    Publish();
    const fs::path host = plat::StateRoot() / "host game";
    fs::create_directories(host);
    // A copy that would pass for up to date: the list's size and time.
    WriteAll(host / "readme.txt", "read me\n");
    TimeValue listed = MakeTimeValue(2008, 1, 1, 12, 0, 0);
    ApplyTimeZoneBias(false, &listed);
    fs::last_write_time(host / "readme.txt",
                        std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(listed))));
    ozzotest::SetInstallFolder(host.string());
    ASSERT_EQ(Run(), 1);
    const fs::path onDrive = plat::ResolveOutsidePath(host.string());
    ASSERT_FALSE(onDrive.empty());
    EXPECT_EQ(ReadAll(onDrive / "readme.txt"), "read me\n");
    EXPECT_EQ(ReadAll(onDrive / "data" / "level.dat"), std::string(50000, 'L'));
    EXPECT_FALSE(fs::exists(host / "data")) << "nothing written to the host folder";
}

TEST_F(PatchJob, UpToDateFilesEndAtOnceWithSuccess) {
    Publish();
    ASSERT_EQ(Run(), 1);
    ozzotest::LauncherWindow second;
    const std::string gs = portal_.GameString("g");
    line_ = plat::JoinCommandLine({"/opt/w", std::to_string(second.Window()), "C:\\Games\\G", gs});
    ASSERT_TRUE(commandLine_.Parse(line_));
    CQivPatch job(commandLine_, CDrovanMessenger::Get());
    ASSERT_EQ(job.DoPatching(), 1);
    const std::vector<uint32_t> expected = {9, 9, 9, 9, 45, 9, 63};
    EXPECT_EQ(Steps(second.Records()), expected);
    EXPECT_EQ(job.patchCount(), 0u);
}

TEST_F(PatchJob, ErrorsEndWithTheirCodeAndText) {
    struct Case {
        const char* what;
        std::function<void(PatchJob*)> arrange;
        int code;
        int stringId;  // 0: empty text
    } cases[] = {
        {"METHOD=SKIP ends after the patch information",
         [](PatchJob* t) {
             t->game_.method = "SKIP";
             t->Publish();
         },
         0, 0},
        {"no install key under either root",
         [](PatchJob* t) {
             t->game_.keyInstall = "Software\\Pelmora\\Nowhere";
             t->Publish();
         },
         kErrRootFolder, 115},
        // The install path is a value the patch information names: one
        // that climbs above its drive or has no drive is refused.
        {"an install path above its drive",
         [](PatchJob* t) {
             t->Publish();
             ozzotest::SetInstallFolder("C:\\..\\..\\..\\etc\\x");
         },
         kErrRootFolder, 115},
        {"a relative install path",
         [](PatchJob* t) {
             t->Publish();
             ozzotest::SetInstallFolder("..\\..\\..\\etc\\x");
         },
         kErrRootFolder, 115},
        {"a patch server off the allow-list",
         [](PatchJob* t) {
             t->Publish();
             plat::reg::SetString(plat::reg::kCurrentUser, plat::fetch::kUpdateSettingsKey,
                                  plat::fetch::kUpdateHostsValue, "pelmora.com");
         },
         kErrInfoDownload, 123},
        {"patch information without registry keys",
         [](PatchJob* t) {
             t->Publish();
             WriteAll(t->portal_.www() / "s" / "g" / "g_alinfo.ini", "[Patch]\nMETHOD=QIV2\n");
         },
         kErrInfoRead, 124},
        {"no update list", [](PatchJob* t) {
             t->Publish();
             fs::remove(t->portal_.www() / "p" / "qiv" / "newqiv" / "g.qiv");
         },
         kErrConfigDownload, 105},
        // Lists and configuration files stop at their cap: no 64 MiB of
        // anything is taken for them (sparse files, so the test writes little).
        {"patch information past the cap for configuration files",
         [](PatchJob* t) {
             t->Publish();
             fs::resize_file(t->portal_.www() / "s" / "g" / "g_alinfo.ini", plat::inet::kSmallFileCap + 1);
         },
         kErrInfoDownload, 123},
        {"an update list past the cap for lists",
         [](PatchJob* t) {
             t->Publish();
             fs::resize_file(t->portal_.www() / "p" / "qiv" / "newqiv" / "g.qiv", plat::inet::kSmallFileCap + 1);
         },
         kErrConfigDownload, 105},
        // An answer that is no list is unreadable, never "the newest version".
        {"an error page served as the update list",
         [](PatchJob* t) {
             t->Publish();
             WriteAll(t->portal_.www() / "p" / "qiv" / "newqiv" / "g.qiv",
                      "<html>\n<head><title>Maintenance</title></head>\n<body>Back soon.</body>\n</html>\n");
         },
         kErrConfigRead, 106},
        {"a compressed update list",
         [](PatchJob* t) {
             t->Publish();
             const fs::path list = t->portal_.www() / "p" / "qiv" / "newqiv" / "g.qiv";
             WriteAll(list, std::string("\x1f\x8b\x08\x08\x00\x00\x00\x00\x00\x03g.qiv\0", 16) + ReadAll(list));
         },
         kErrConfigRead, 106},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        game_ = klportal::QivGame();
        game_.game = "g";
        game_.files = {{"\\", "readme.txt", "read me\n"}};
        plat::reg::SetString(plat::reg::kCurrentUser, plat::fetch::kUpdateSettingsKey, plat::fetch::kUpdateHostsValue,
                             "127.0.0.1");
        ozzotest::SetInstallFolder("C:\\Games\\G");
        c.arrange(this);
        ozzotest::LauncherWindow window;
        line_ = plat::JoinCommandLine({"/opt/w", std::to_string(window.Window()), "C:\\Games\\G",
                                       portal_.GameString("g")});
        ASSERT_TRUE(commandLine_.Parse(line_));
        CQivPatch job(commandLine_, CDrovanMessenger::Get());
        EXPECT_EQ(job.DoPatching(), 0);
        const auto records = window.Records();
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back().code, kRecEnd);
        EXPECT_EQ(records.back().value, c.code);
        EXPECT_EQ(records.back().text, c.stringId ? LoadProgramString(c.stringId) : "");
        if (c.code == 0) {
            EXPECT_EQ(records.size(), 1u);  // nothing before: the run stopped after step 2
        }
        EXPECT_FALSE(fs::exists(plat::ResolvePath("C:\\etc"))) << "nothing is made outside the game folder";
    }
}

TEST_F(PatchJob, ATamperedArchiveLeavesTheOldFileAndNoCacheEntry) {
    Publish();
    WriteAll(Game("readme.txt"), "old");
    // Another file under the same name: a valid zip whose CRC matches its
    // own data, but not the list's digest.
    fs::path zip = portal_.www() / "p" / "dist" / "g" / "readme.txt.zip";
    fs::remove(zip);
    auto w = plat::zip::Writer::Create(zip);
    ASSERT_TRUE(w && w->Add("readme.txt", std::string_view("evil\n"), {}) && w->Close());
    ASSERT_EQ(Run(), 0);
    EXPECT_EQ(ReadAll(Game("readme.txt")), "old");
    EXPECT_EQ(ReadAll(Game("data\\level.dat")), std::string(50000, 'L'));
    const auto records = window_.Records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().code, kRecEnd);
    EXPECT_EQ(records.back().value, kErrUpdate);
    CFileHashCache cache;
    cache.Load("g", GetHashCacheFolder());
    uint32_t digest = 0;
    EXPECT_FALSE(cache.Lookup("/", "readme.txt", &digest));
    EXPECT_TRUE(cache.Lookup("/data", "level.dat", &digest));
}

TEST_F(PatchJob, EntriesOutsideTheGameFolderAreDroppedAndMacrosLandInTheirFolder) {
    game_.files = {{"\\", "readme.txt", "read me\n"},
                   {"\\D:\\x", "abs.dat", "absolute"},
                   {"\\..\\up", "up.dat", "climbs"},
                   {"<TEMP>\\cache", "macro.dat", "in temp"},
                   {"<TEMP>\\..\\..", "out.dat", "climbs from temp"}};
    Publish();
    ASSERT_EQ(Run(), 1);
    EXPECT_EQ(ReadAll(Game("readme.txt")), "read me\n");
    EXPECT_EQ(ReadAll(plat::TempDir() / "cache" / "macro.dat"), "in temp");
    EXPECT_FALSE(fs::exists(plat::ResolvePath("D:\\x\\abs.dat")));
    EXPECT_FALSE(fs::exists(plat::ResolvePath("C:\\Games\\up\\up.dat")));
    EXPECT_FALSE(fs::exists(plat::ResolvePath("C:\\Windows\\out.dat")));
    EXPECT_EQ(Last(window_.Records(), kRecCount)->value, (2 << 16) | 2);
}

TEST_F(PatchJob, MultiDepthAndATrailingSlashInTheBase) {
    game_.downDepth = "MULTI";
    game_.method = "QIV";
    game_.patchUrl = portal_.PatchUrl() + "/";
    Publish();
    ASSERT_EQ(Run(), 1);
    EXPECT_EQ(listUrl_, portal_.PatchUrl() + "/qiv/newqiv/g.qiv");
    EXPECT_EQ(ReadAll(Game("data\\level.dat")), std::string(50000, 'L'));
}

// An id of a process that has ended.
pid_t EndedProcess() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

// "music" changed and "music.zip" up to date: on Windows the archive of
// "music" was downloaded as "music.zip" into the game folder, over the game's
// own file, and deleted after unpacking; the run still reported success.
TEST_F(PatchJob, AGameFileNamedLikeAnArchiveIsLeftAlone) {
    game_.files = {{"\\", "music", "new music\n"}, {"\\", "music.zip", "the game's own file\n"}};
    Publish();
    WriteAll(Game("music"), "old music\n");
    WriteAll(Game("music.zip"), "the game's own file\n");
    // What a killed run left in the patcher's folder goes with this one.
    const fs::path killed = plat::TempDir() / "drovan" / ("qivpatch-" + std::to_string(EndedProcess()));
    WriteAll(killed / "0.zip", std::string(10000, 'z'));

    ASSERT_EQ(Run(), 1);

    EXPECT_EQ(ReadAll(Game("music")), "new music\n");
    EXPECT_EQ(ReadAll(Game("music.zip")), "the game's own file\n");
    EXPECT_EQ(Last(window_.Records(), kRecEnd)->value, 0);
    EXPECT_EQ(Last(window_.Records(), kRecCount)->value, (1 << 16) | 1);
    for (const auto& e : fs::directory_iterator(plat::TempDir() / "drovan"))
        EXPECT_NE(e.path().filename().string().rfind("qivpatch-", 0), 0u) << "left behind: " << e.path();
}

// An archive larger than the list declares is stopped before it is stored
// whole, and nothing of it is unpacked.
TEST_F(PatchJob, AnArchivePastItsDeclaredSizeIsNotTaken) {
    Publish();
    const fs::path zip = portal_.www() / "p" / "dist" / "g" / "readme.txt.zip";
    fs::remove(zip);
    {
        std::string noise(2 << 20, '\0');
        uint32_t x = 7;
        for (char& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
        plat::zip::Writer::MemberOptions stored;
        stored.level = 0;
        auto w = plat::zip::Writer::Create(zip);
        ASSERT_TRUE(w && w->Add("readme.txt", std::string_view("read me\n"), {}) && w->Add("junk", noise, stored) &&
                    w->Close());
    }
    EXPECT_EQ(Run(), 0);
    EXPECT_FALSE(fs::exists(Game("readme.txt")));
    EXPECT_EQ(Last(window_.Records(), kRecEnd)->value, kErrUpdate);
}

// A file of the working pattern written since this run began cannot be what
// a killed run left (a user's own file, say): the run's sweep leaves it. (A
// killed run's files go with the next run: the program tests.)
TEST_F(PatchJob, AFileOfTheWorkingPatternWrittenDuringTheRunStays) {
    Publish();
    WriteAll(Game("data\\.k1.bin.~tmp828361a6"), "the user's own");
    ASSERT_EQ(Run(), 1);
    EXPECT_EQ(ReadAll(Game("data\\level.dat")), std::string(50000, 'L'));
    EXPECT_EQ(ReadAll(Game("data\\.k1.bin.~tmp828361a6")), "the user's own");
}

TEST_F(PatchJob, AVanishedLauncherStopsTheDownloads) {
    Publish();
    // The launcher's window goes away as the first file's name arrives.
    ozzotest::LauncherWindow closing([](const Record& r) { return r.code != kRecFileName; });
    line_ = plat::JoinCommandLine({"/opt/w", std::to_string(closing.Window()), "C:\\Games\\G", portal_.GameString("g")});
    ASSERT_TRUE(commandLine_.Parse(line_));
    SetKeepGoingCheck([] { return ExistKLauncher(); });
    CQivPatch job(commandLine_, CDrovanMessenger::Get());
    EXPECT_EQ(job.DoPatching(), 0);
    EXPECT_FALSE(ExistKLauncher());
    EXPECT_EQ(job.errorCode(), kErrFilesDownload);
    EXPECT_EQ(job.doneCount(), 0u);
    EXPECT_FALSE(fs::exists(Game("readme.txt")));
    EXPECT_FALSE(fs::exists(Game("data\\level.dat")));
    EXPECT_FALSE(fs::exists(Game("readme.txt.zip")));
    EXPECT_EQ(closing.Records().back().code, kRecFileName);
}

}  // namespace
