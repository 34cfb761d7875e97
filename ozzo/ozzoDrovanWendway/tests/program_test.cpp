// ozzoDrovanWendway as the launcher starts it: its command line built as the
// launcher builds it, a test window as the launcher's, the https portal of
// tools/portal. The program runs from a folder of its own (a copy), so the
// advance-patch library beside it is the stand-in these cases choose.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "ozzowendway/Messenger.h"
#include "ozzowendway/Strings.h"
#include "plat/errors.h"
#include "plat/host.h"
#include "plat/zip.h"
#include "plat/paths.h"
#include "plat/window.h"
#include "plat/process.h"
#include "plat/registry.h"
#include "childprocess.h"
#include "portal_fixture.h"
#include "testfiles.h"
#include "testsupport.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace ozzo;
using ozzotest::Record;

namespace {

using pelmora::test::ReadAll;

size_t CountOf(const std::vector<Record>& records, uint32_t code) {
    return static_cast<size_t>(std::count_if(records.begin(), records.end(), [&](const Record& r) { return r.code == code; }));
}

class Program : public ozzotest::PortalGameTest {
public:
    void SetUp() override {
        PortalGameTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        Publish();
    }

    // Copies the program into `folder` under the state root (with the
    // stand-in advance-patch library when asked) and runs it to its end;
    // its exit code.
    std::unique_ptr<plat::Process> Start(const std::string& folder, plat::Hwnd window, const std::string& gameString,
                                         const std::string& stubMode = {}) {
        const fs::path dir = plat::StateRoot() / folder;
        fs::create_directories(dir);
        const fs::path program = dir / "ozzoDrovanWendway";
        fs::copy_file(pelmora::test::ProgramDir() / "ozzoDrovanWendway", program, fs::copy_options::overwrite_existing);
        if (!stubMode.empty()) {
            fs::copy_file(OZZO_ANTELOAD_STUB, dir / "libozzoAnteload_r.so", fs::copy_options::overwrite_existing);
        }
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            if (std::string(*e).rfind("LD_LIBRARY_PATH=", 0) == 0) continue;
            env.emplace_back(*e);
        }
        env.push_back("LD_LIBRARY_PATH=" + pelmora::test::ProgramDir().string());
        env.push_back("OZZO_STUB_MODE=" + (stubMode.empty() ? std::string("none") : stubMode));
        plat::StartInfo info;
        info.application = program.string();
        // As the launcher builds it: path, window, game folder, game string.
        info.commandLine =
            plat::JoinCommandLine({program.string(), std::to_string(window), "C:\\Games\\G", gameString});
        info.environment = env;
        info.endWithCaller = true;
        auto process = plat::Process::Start(info);
        EXPECT_TRUE(process) << plat::GetLastError();
        return process;
    }

    int Run(const std::string& folder, plat::Hwnd window, const std::string& gameString,
            const std::string& stubMode = {}) {
        auto process = Start(folder, window, gameString, stubMode);
        if (!process) return -1;
        EXPECT_EQ(process->Wait(180000), plat::wait::kObject0);
        return static_cast<int>(process->ExitCode());
    }

    // Runs the program as installed, with no launcher window (window 0),
    // its standard output in "patcher.out" under the state root.
    std::unique_ptr<plat::Process> StartWithoutWindow() {
        const fs::path program = pelmora::test::ProgramDir() / "ozzoDrovanWendway";
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        plat::StartInfo info;
        info.application = program.string();
        info.commandLine =
            plat::JoinCommandLine({program.string(), "0", "C:\\Games\\G", portal_.GameString("g")});
        info.environment = env;
        info.endWithCaller = true;
        info.stdoutFile = (plat::StateRoot() / "patcher.out").string();
        return plat::Process::Start(info);
    }

    void TearDown() override {
        if (HasFailure()) std::cerr << ReadAll(plat::TempDir() / "drovan" / "ozzoDrovanWendwayer.txt");
    }

};

TEST_F(Program, PatchesFromTheLaunchersCommandLine) {
    for (const char* folder : {"bin", "my programs/patcher"}) {
        SCOPED_TRACE(folder);
        fs::remove_all(plat::ResolvePath("C:\\Games\\G"));
        ozzotest::LauncherWindow window;
        EXPECT_EQ(Run(folder, window.Window(), portal_.GameString("g")), 1);
        const auto records = window.Records();
        ASSERT_GE(records.size(), 4u);
        EXPECT_EQ(records.front().code, kRecPatchStart);
        EXPECT_EQ(records[1].code, kRecText);
        EXPECT_EQ(records.back().code, kRecEnd);
        EXPECT_EQ(records.back().value, 0);
        for (uint32_t code : {kRecCount, kRecRunPercent, kRecFileName, kRecCurrentPercent}) EXPECT_GT(CountOf(records, code), 0u) << code;
        EXPECT_EQ(ReadAll(Game("data\\level.dat")), std::string(50000, 'L'));
    }
}

// A run killed while unpacking leaves ".<name>.~tmp<hex>" beside the game
// file; the next run over that folder removes it, and only names of that
// pattern.
TEST_F(Program, PartialFilesOfAKilledRunGoWithTheNextRun) {
    pelmora::test::WriteAll(Game("data\\.k1.bin.~tmp828361a6"), std::string(4096, 'p'));
    pelmora::test::WriteAll(Game("data\\.k1.bin.~tmp828361a6.keep"), "the game's own");
    pelmora::test::WriteAll(Game(".readme.txt.~tmp0badf00d"), "partial");
    ozzotest::LauncherWindow window;
    ASSERT_EQ(Run("bin", window.Window(), portal_.GameString("g")), 1);
    ASSERT_EQ(window.Records().back().value, 0);
    EXPECT_EQ(ReadAll(Game("data\\level.dat")), std::string(50000, 'L'));
    EXPECT_FALSE(fs::exists(Game("data\\.k1.bin.~tmp828361a6")));
    EXPECT_FALSE(fs::exists(Game(".readme.txt.~tmp0badf00d")));
    EXPECT_TRUE(fs::exists(Game("data\\.k1.bin.~tmp828361a6.keep")));
}

TEST_F(Program, AWarmCacheReadsNoGameFile) {
    ozzotest::LauncherWindow first;
    ASSERT_EQ(Run("bin", first.Window(), portal_.GameString("g")), 1);
    ASSERT_EQ(first.Records().back().value, 0);
    // Game files nobody may read: the check must go by the cache alone.
    for (const char* rel : {"readme.txt", "data\\level.dat"}) fs::permissions(Game(rel), fs::perms::none);
    ozzotest::LauncherWindow second;
    EXPECT_EQ(Run("bin", second.Window(), portal_.GameString("g")), 1);
    const auto records = second.Records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().code, kRecEnd);
    EXPECT_EQ(records.back().value, 0);
    EXPECT_EQ(CountOf(records, kRecFileName), 0u);
    EXPECT_EQ(fs::status(Game("readme.txt")).permissions() & fs::perms::all, fs::perms::none);
}

TEST_F(Program, EndRecordsOfStopsAndFailures) {
    struct Case {
        const char* what;
        std::function<void(Program*)> arrange;
        int code;
        size_t records;  // 0: any number
    } cases[] = {
        {"METHOD=SKIP ends after the patch information with 0",
         [](Program* t) {
             t->game_.method = "SKIP";
             std::string e;
             t->portal_.Publish(t->game_, &e);
         },
         0, 2},
        {"no install key gives 10006",
         [](Program*) { plat::reg::DeleteKey(plat::reg::kCurrentUser, "Software\\Pelmora\\QivDemo"); }, kErrRootFolder,
         0},
        {"a tampered archive gives 10005",
         [](Program* t) {
             const fs::path zip = t->portal_.www() / "p" / "dist" / "g" / "readme.txt.zip";
             fs::remove(zip);
             auto w = plat::zip::Writer::Create(zip);
             w->Add("readme.txt", std::string_view("evil\n"), {});
             w->Close();
         },
         kErrUpdate, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        game_.method = "QIV2";
        std::string error;
        ASSERT_TRUE(portal_.Publish(game_, &error)) << error;
        ozzotest::SetInstallFolder("C:\\Games\\G");
        c.arrange(this);
        ozzotest::LauncherWindow window;
        EXPECT_EQ(Run("bin", window.Window(), portal_.GameString("g")), 1);
        const auto records = window.Records();
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.front().code, kRecPatchStart);
        EXPECT_EQ(records.back().code, kRecEnd);
        EXPECT_EQ(records.back().value, c.code);
        if (c.records) {
            EXPECT_EQ(records.size(), c.records);
        }
    }
    EXPECT_NE(ReadAll(Game("readme.txt")), "evil\n");
}

TEST_F(Program, AClosedWindowStopsTheNextDownload) {
    ozzotest::LauncherWindow window([](const Record& r) { return r.code != kRecFileName; });
    EXPECT_EQ(Run("bin", window.Window(), portal_.GameString("g")), 1);
    EXPECT_EQ(window.Records().back().code, kRecFileName);
    EXPECT_FALSE(fs::exists(Game("readme.txt")));
    EXPECT_FALSE(fs::exists(Game("data\\level.dat")));
}

TEST_F(Program, AdvancePatchOutcomesStartThePatchOnce) {
    struct Case {
        const char* mode;
        std::vector<uint32_t> before;  // records before 72
    } cases[] = {
        {"error_complete", {}},
        {"complete0", {kRecCount}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        fs::remove_all(plat::ResolvePath("C:\\Games\\G"));
        ozzotest::LauncherWindow window;
        EXPECT_EQ(Run("bin", window.Window(), portal_.GameString("g"), c.mode), 1);
        const auto records = window.Records();
        EXPECT_EQ(CountOf(records, kRecPatchStart), 1u);
        EXPECT_EQ(CountOf(records, kRecEnd), 1u);
        ASSERT_FALSE(records.empty());
        std::vector<uint32_t> before;
        for (const Record& r : records) {
            if (r.code == kRecPatchStart) break;
            before.push_back(r.code);
        }
        if (c.before.empty()) {
            // The completion after the error may come before or during the patch.
            for (uint32_t code : before) EXPECT_NE(code, kRecEnd);
        } else {
            EXPECT_EQ(before, c.before);
            EXPECT_EQ(records.front().value, 0);
        }
        EXPECT_EQ(records.back().code, kRecEnd);
        EXPECT_EQ(records.back().value, 0);
    }
}

TEST_F(Program, AnOptionNoticeStopsTheAdvancePatch) {
    httpstub::Server reports;
    reports.Route("/kelvo/post.php", httpstub::Reply{});
    const std::string key = "Software\\Pelmora.Com\\PelReportForClient\\Site2\\Real";
    plat::reg::SetString(plat::reg::kLocalMachine, key, "ReportHost", "127.0.0.1");
    plat::reg::SetDword(plat::reg::kLocalMachine, key, "Port", reports.port());
    ozzotest::LauncherWindow window;
    auto process = Start("bin", window.Window(), portal_.GameString("g"), "wait");
    ASSERT_TRUE(process);
    // The stand-in shows its message once the program's window exists.
    ASSERT_TRUE(window.WaitFor(kRecText));
    const plat::Hwnd patcher = plat::FindWindow(nullptr, "ozzoDrovanWendwayer");
    ASSERT_NE(patcher, 0u);
    ASSERT_TRUE(plat::PostMessage(patcher, 1057, 1, 0));  // advance patching on: only logged
    ASSERT_TRUE(plat::PostMessage(patcher, 1057, 0, 0));
    ASSERT_EQ(process->Wait(180000), plat::wait::kObject0);
    EXPECT_EQ(process->ExitCode(), 1u);
    const auto records = window.Records();
    std::vector<uint32_t> before;
    for (const Record& r : records) {
        if (r.code == kRecPatchStart) break;
        before.push_back(r.code);
    }
    // The stop's completion (54 with 0) races the notice's text.
    std::sort(before.begin(), before.end());
    EXPECT_EQ(before, (std::vector<uint32_t>{kRecText, kRecText, kRecCount}));
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const Record& r) {
        return r.code == kRecText && r.text == LoadProgramString(122);
    }));
    EXPECT_EQ(records.back().code, kRecEnd);
    EXPECT_EQ(records.back().value, 0);
    const auto logs = reports.RequestsFor("/kelvo/post.php");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_NE(logs[0].target.find("Qiv2Wendway"), std::string::npos) << logs[0].target;
    EXPECT_NE(logs[0].target.find("value=1002"), std::string::npos) << logs[0].target;
}

TEST_F(Program, ASecondInstanceEndsAtOnce) {
    ozzotest::LauncherWindow window;
    auto first = Start("bin", window.Window(), portal_.GameString("g"), "wait");
    ASSERT_TRUE(first);
    ASSERT_TRUE(window.WaitFor(kRecText));
    ozzotest::LauncherWindow other;
    EXPECT_EQ(Run("second", other.Window(), portal_.GameString("g")), 0);
    EXPECT_TRUE(other.Records().empty());
    first->Terminate(0);
    EXPECT_EQ(first->Wait(180000), plat::wait::kObject0);
}

// A lock that cannot be made (a runtime folder the patcher cannot use) is no
// second copy: the patch does not run, and the program names the lock and
// the cause with exit 1. With a usable folder again, a run patches.
TEST_F(Program, ALockThatCannotBeMadeIsNamed) {
    const fs::path run = plat::StateRoot() / "run";
    fs::remove_all(plat::ResolvePath("C:\\Games\\G"));
    fs::remove_all(run);
    pelmora::test::WriteFile(run, "not a folder");
    auto process = StartWithoutWindow();
    ASSERT_TRUE(process);
    ASSERT_EQ(process->Wait(180000), plat::wait::kObject0);
    EXPECT_EQ(process->ExitCode(), 1u);
    EXPECT_EQ(ReadAll(plat::StateRoot() / "patcher.out"),
              "ozzoDrovanWendway: cannot make the lock usa_drovan_wendway: the runtime folder " +
                  run.string() + " cannot be used: it is not a folder\n");
    EXPECT_FALSE(fs::exists(Game("data\\level.dat")));
    fs::remove(run);
    ozzotest::LauncherWindow window;
    EXPECT_EQ(Run("bin", window.Window(), portal_.GameString("g")), 1);
    EXPECT_EQ(window.Records().back().value, 0);
    EXPECT_EQ(ReadAll(Game("data\\level.dat")), std::string(50000, 'L'));
}

// A window that cannot be made for another reason than the runtime folder
// (its "windows" entry is a file) is named with its cause, not only as a
// refusal; the patch does not run, exit 1.
TEST_F(Program, AWindowThatCannotBeMadeIsNamedWithItsCause) {
    const fs::path run = plat::StateRoot() / "run";
    fs::remove_all(plat::ResolvePath("C:\\Games\\G"));
    fs::remove_all(run);
    fs::create_directory(run);
    fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
    pelmora::test::WriteFile(run / "windows", "not a folder");
    auto process = StartWithoutWindow();
    ASSERT_TRUE(process);
    ASSERT_EQ(process->Wait(180000), plat::wait::kObject0);
    EXPECT_EQ(process->ExitCode(), 1u);
    const std::string said = ReadAll(plat::StateRoot() / "patcher.out");
    EXPECT_NE(said.find("ozzoDrovanWendway: cannot make the patcher's window: the window folder " +
                        (run / "windows").string() + " is no folder (a file)"),
              std::string::npos)
        << said;
    EXPECT_FALSE(fs::exists(Game("data\\level.dat")));
    fs::remove(run / "windows");
}

TEST_F(Program, AnEmptyMemberIdEndsBeforeAnyWindow) {
    ozzotest::LauncherWindow window;
    const std::string gs = "pelmora://x;k22e:1=g&k3e:0=&klii:" + std::to_string(portal_.KliiUrl().size()) + "=" +
                           portal_.KliiUrl();
    // A command line the patcher cannot use: a usage error (on Windows it
    // ended with 0); toolargs_test checks what it says.
    EXPECT_EQ(Run("bin", window.Window(), gs), 2);
    EXPECT_TRUE(window.Records().empty());
}

}  // namespace
