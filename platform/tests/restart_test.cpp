#include "plat/restart.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "plat/errors.h"
#include "plat/host.h"
#include "plat/paths.h"
#include "childprocess.h"
#include "testsupport.h"

namespace {

using namespace plat::restart;
namespace fs = std::filesystem;

using pelmora::test::ReadFile;

using pelmora::test::WriteFile;

int RunTool(const std::string& arg) {
    // Started without a shell: the build's folder may hold blanks.
    std::vector<std::string> args = {(pelmora::test::ProgramDir() / "pending_renames").string()};
    if (!arg.empty()) args.push_back(arg);
    pelmora::test::TempDir outputs;
    return pelmora::test::Run(args, outputs.path()).exitCode;
}

class RestartTest : public ::testing::Test {
protected:
    pelmora::test::ScopedStateRoot root_;
    pelmora::test::TempDir files_;
};

TEST_F(RestartTest, EntriesRoundTripThroughTheListFormat) {
    const Entry cases[] = {
        {"/games/x/new.dll", "/games/x/old.dll"},
        {"/a b/with\ttab", ""},
        {"/per%cent/%25/%", "/line\nfeed\r"},
        {"/ünïcødé/名前", "/x"},
    };
    std::string list;
    for (const auto& e : cases) {
        std::string line = FormatEntry(e);
        EXPECT_EQ(line.back(), '\n');
        EXPECT_EQ(line.find('\n'), line.size() - 1) << line;  // one line per record
        list += line;
        EXPECT_EQ(ParseList(line), std::vector<Entry>{e});
    }
    EXPECT_EQ(ParseList(list), std::vector<Entry>(std::begin(cases), std::end(cases)));
}

TEST_F(RestartTest, ATornOrDamagedRecordIsNeverReadAsAnEntry) {
    const std::vector<Entry> entries = {{"/g/one", "/g/two"}, {"/g/three", ""}, {"/g/four", "/g/five"}};
    std::string list;
    std::vector<size_t> ends;  // offset after each record's line feed
    for (const auto& e : entries) {
        list += FormatEntry(e);
        ends.push_back(list.size());
    }
    // Cut anywhere: only the records completed before the cut are read.
    for (size_t cut = 0; cut <= list.size(); ++cut) {
        size_t complete = 0;
        while (complete < ends.size() && ends[complete] <= cut) ++complete;
        auto parsed = ParseList(std::string_view(list).substr(0, cut));
        EXPECT_EQ(parsed, std::vector<Entry>(entries.begin(), entries.begin() + complete)) << "cut " << cut;
        // A torn tail ended by a later line feed fails its check, unless
        // only its own line feed was missing.
        size_t whole = 0;
        while (whole < ends.size() && ends[whole] - 1 <= cut) ++whole;
        auto ended = ParseList(list.substr(0, cut) + "\n");
        EXPECT_EQ(ended.size(), whole) << "cut " << cut;
    }
    // A changed byte fails the check.
    std::string damaged = list;
    damaged[3] ^= 1;
    EXPECT_EQ(ParseList(damaged).size(), entries.size() - 1);
}

TEST_F(RestartTest, AnAppendAfterATornRecordStandsAlone) {
    fs::path list = files_.path() / "list";
    std::string torn = FormatEntry({"/g/torn", "/g/away"});
    WriteFile(list, FormatEntry({"/g/first", ""}) + torn.substr(0, torn.size() / 2));
    ::chmod(list.c_str(), 0600);
    ASSERT_TRUE(AppendEntry(list, {"/g/next", "/g/after"}, false));
    EXPECT_EQ(ParseList(ReadFile(list)), (std::vector<Entry>{{"/g/first", ""}, {"/g/next", "/g/after"}}))
        << ReadFile(list);
}

TEST_F(RestartTest, ListAfterSigkillMidAppendKeepsEveryCompleteRecordInOrder) {
    fs::path list = files_.path() / "list";
    auto entry = [](size_t i) { return Entry{"/g/from-" + std::to_string(i) + std::string(i % 97, 'x'), ""}; };
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (size_t i = 0;; ++i) {
            if (!AppendEntry(list, entry(i), false)) ::_exit(3);
        }
    }
    // Let it write a good number of records, then kill it wherever it is.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ParseList(ReadFile(list)).size() < 200 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    auto parsed = ParseList(ReadFile(list));
    ASSERT_GE(parsed.size(), 200u);
    for (size_t i = 0; i < parsed.size(); ++i) ASSERT_EQ(parsed[i], entry(i)) << i;
    ASSERT_TRUE(AppendEntry(list, {"/g/after", "/g/kill"}, false));
    auto again = ParseList(ReadFile(list));
    ASSERT_EQ(again.size(), parsed.size() + 1);
    EXPECT_EQ(again.back(), (Entry{"/g/after", "/g/kill"}));
}

TEST_F(RestartTest, TheUsersListIsAppliedInOrderWithoutFollowingLinks) {
    const fs::path dir = files_.path();
    WriteFile(dir / "new.dll", "new");
    WriteFile(dir / "old.dll", "old");
    WriteFile(dir / "stale.tmp", "x");
    WriteFile(dir / "chain1", "1");
    fs::create_directory(dir / "real");
    WriteFile(dir / "real" / "kept", "kept");
    fs::create_directory_symlink(dir / "real", dir / "link");

    ASSERT_TRUE(ScheduleAtRestart((dir / "new.dll").string(), (dir / "old.dll").string()));
    ASSERT_TRUE(ScheduleAtRestart((dir / "stale.tmp").string(), std::nullopt));
    ASSERT_TRUE(ScheduleAtRestart((dir / "chain1").string(), (dir / "chain2").string()));
    ASSERT_TRUE(ScheduleAtRestart((dir / "chain2").string(), (dir / "chain3").string()));
    ASSERT_TRUE(ScheduleAtRestart((dir / "link" / "kept").string(), std::nullopt));
    EXPECT_EQ(ListPath(), UserListPath());
    EXPECT_EQ(ParseList(ReadFile(UserListPath())).size(), 5u);
    EXPECT_EQ(fs::status(UserListPath()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(ReadFile(dir / "old.dll"), "old");  // nothing happens before the restart

    // The entry through the link fails, and the tool names it with why (at
    // a restart it is all that is seen of it; before, only the count was).
    pelmora::test::TempDir outputs;
    const std::vector<std::string> tool = {(pelmora::test::ProgramDir() / "pending_renames").string(),
                                           "--user"};
    const pelmora::test::RunResult first = pelmora::test::Run(tool, outputs.path());
    EXPECT_EQ(first.exitCode, 1);
    EXPECT_EQ(first.err,
              "pending_renames: the deletion of " + (dir / "link" / "kept").string() +
                  " failed (a symbolic link stands on its way (links are never followed)); it stays "
                  "listed in " +
                  UserListPath().string() + "\n");
    EXPECT_EQ(ReadFile(dir / "old.dll"), "new");
    EXPECT_FALSE(fs::exists(dir / "new.dll"));
    EXPECT_FALSE(fs::exists(dir / "stale.tmp"));
    EXPECT_EQ(ReadFile(dir / "chain3"), "1");
    EXPECT_EQ(ReadFile(dir / "real" / "kept"), "kept");
    // The failed entry stays listed, to be tried again; the others went.
    EXPECT_EQ(ParseList(ReadFile(UserListPath())), (std::vector<Entry>{{(dir / "link" / "kept").string(), ""}}));
    EXPECT_EQ(RunTool("--user"), 1);
    fs::remove(dir / "link");
    const pelmora::test::RunResult gone = pelmora::test::Run(tool, outputs.path());
    EXPECT_EQ(gone.exitCode, 1) << "nothing is left to apply once the link is gone";
    EXPECT_EQ(gone.err, "pending_renames: the deletion of " + (dir / "link" / "kept").string() +
                            " failed (it is gone); nothing is left to apply\n");
    EXPECT_EQ(fs::file_size(UserListPath()), 0u) << "and the entry goes";
    EXPECT_EQ(RunTool("--user"), 0);
}

// A rename whose two paths lie on different file systems reaches its
// destination: the file is copied whole beside it, on its file system, and
// renamed over it. An entry that fails stays listed, with why, to be tried
// again; one with nothing left to apply goes. Before, a rename across file
// systems failed (EXDEV), was counted, and the list was emptied: the old
// file stayed, and the new one waited where nothing would ever apply it.
TEST_F(RestartTest, ARenameAcrossFileSystemsReachesItsDestination) {
    std::string pattern = "/dev/shm/pelmora-test-XXXXXX";
    struct stat shm {}, disk {};
    if (::stat("/dev/shm", &shm) != 0 || ::stat(files_.path().c_str(), &disk) != 0 || shm.st_dev == disk.st_dev ||
        ::mkdtemp(pattern.data()) == nullptr) {
        GTEST_SKIP() << "needs /dev/shm on a file system of its own";
    }
    const fs::path other = pattern;
    struct Remove {
        fs::path path;
        ~Remove() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } remove{other};
    const fs::path dir = files_.path();
    WriteFile(other / "new.dll", "the new library");
    WriteFile(dir / "old.dll", "old");
    WriteFile(dir / "stays.dll", "stays");
    const fs::path list = dir / "list";
    const Entry across{(other / "new.dll").string(), (dir / "old.dll").string()};
    const Entry noFolder{(dir / "stays.dll").string(), (dir / "missing" / "x.dll").string()};
    const Entry gone{(dir / "gone.dll").string(), (dir / "y.dll").string()};
    for (const Entry& e : {across, noFolder, gone}) ASSERT_TRUE(AppendEntry(list, e, false));

    const std::optional<ApplyResult> result = ApplyList(list, false);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->applied, 1u);
    EXPECT_EQ(result->failed, 2u);
    EXPECT_EQ(ReadFile(dir / "old.dll"), "the new library");
    EXPECT_FALSE(fs::exists(other / "new.dll"));
    for (const auto& entry : fs::directory_iterator(dir)) {
        EXPECT_EQ(entry.path().filename().string().find(".~tmp"), std::string::npos) << entry.path();
    }
    ASSERT_EQ(result->failures.size(), 2u);
    EXPECT_EQ(result->failures[0].entry, noFolder);
    EXPECT_TRUE(result->failures[0].kept);
    EXPECT_EQ(result->failures[0].why, "a folder on its way is missing");
    EXPECT_EQ(result->failures[1].entry, gone);
    EXPECT_FALSE(result->failures[1].kept);
    EXPECT_EQ(result->failures[1].why, "it is gone");
    EXPECT_EQ(ParseList(ReadFile(list)), std::vector<Entry>{noFolder}) << "the failed entry stays listed";

    fs::create_directory(dir / "missing");
    const std::optional<ApplyResult> again = ApplyList(list, false);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->applied, 1u);
    EXPECT_EQ(ReadFile(dir / "missing" / "x.dll"), "stays");
    EXPECT_EQ(fs::file_size(list), 0u);
}

TEST_F(RestartTest, ListsOfTheWrongOwnerOrModeAreRefused) {
    fs::path list = files_.path() / "list";
    WriteFile(list, FormatEntry({(files_.path() / "victim").string(), ""}));
    WriteFile(files_.path() / "victim", "v");
    ::chmod(list.c_str(), 0666);
    EXPECT_FALSE(ApplyList(list, false));
    EXPECT_EQ(plat::GetLastError(), plat::err::kAccessDenied);
    EXPECT_FALSE(AppendEntry(list, {"/a", ""}, false));
    ::chmod(list.c_str(), 0640);
    EXPECT_FALSE(ApplyList(list, true));  // a boot list must be 0600
    fs::create_symlink(list, files_.path() / "linked");
    ::chmod(list.c_str(), 0600);
    EXPECT_FALSE(ApplyList(files_.path() / "linked", false));
    EXPECT_TRUE(fs::exists(files_.path() / "victim"));
    if (geteuid() != 0) {
        EXPECT_FALSE(ApplyList(list, true));  // not root's
        EXPECT_FALSE(AppendEntry(files_.path() / "boot", {"/a", ""}, true));
    }
}

TEST_F(RestartTest, RootSchedulesIntoTheBootList) {
    if (geteuid() != 0) GTEST_SKIP() << "the boot list is root's";
    pelmora::test::TempDir system;
    ::chmod(system.path().c_str(), 0755);
    setenv("PELMORA_SYSTEM_ROOT", system.path().c_str(), 1);
    WriteFile(files_.path() / "a", "a");
    bool scheduled = ScheduleAtRestart((files_.path() / "a").string(), (files_.path() / "b").string());
    fs::path boot = BootListPath();
    struct stat st {};
    bool statted = ::lstat(boot.c_str(), &st) == 0;
    int code = RunTool("");
    unsetenv("PELMORA_SYSTEM_ROOT");
    ASSERT_TRUE(scheduled);
    EXPECT_EQ(boot, system.path() / "pending-renames");
    ASSERT_TRUE(statted);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(ReadFile(files_.path() / "b"), "a");
}

TEST_F(RestartTest, RequestRestartCallsTheHook) {
    int calls = 0;
    SetRestartHook([&] {
        ++calls;
        return true;
    });
    EXPECT_TRUE(RequestRestart());
    EXPECT_EQ(calls, 1);
    SetRestartHook({});
    if (geteuid() != 0) {
        EXPECT_FALSE(RequestRestart());  // the default needs root
        EXPECT_EQ(plat::GetLastError(), plat::err::kAccessDenied);
    }
}

}  // namespace
