// The restarter as a program: restarting a running program, nothing to
// restart, and another user's program that it must leave alone.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <sstream>
#include <thread>

#include "childprocess.h"
#include "plat/process.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using pelmora::test::ReadFile;

const fs::path& Bin() {
    static const fs::path bin = pelmora::test::ProgramDir();
    return bin;
}

// Process ids the target wrote, one a line, in start order.
std::vector<pid_t> Started(const fs::path& program) {
    std::vector<pid_t> pids;
    std::istringstream lines(ReadFile(program.string() + ".started"));
    pid_t pid = 0;
    while (lines >> pid) pids.push_back(pid);
    return pids;
}

// Waits (generously) until the target has written `count` ids.
bool WaitStarted(const fs::path& program, size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (Started(program).size() >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool Alive(pid_t pid) { return plat::ProcessOwner(static_cast<uint32_t>(pid)).has_value(); }

struct Outcome {
    int exitCode = -1;
    std::string boxes;  // the dialog log
    std::string err;
};

Outcome Rekindle(const std::vector<std::string>& args, const fs::path& folder) {
    std::vector<std::string> argv = {(Bin() / "ozzoRekindler").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const fs::path log = folder / "boxes.log";
    pelmora::test::RunResult result =
        pelmora::test::Run(argv, folder, {"PELMORA_DIALOG_LOG=" + log.string(), "PELMORA_HEADLESS=1"});
    return {result.exitCode, fs::exists(log) ? ReadFile(log) : std::string(), result.err};
}

fs::path CopyTarget(const fs::path& folder, const std::string& name) {
    const fs::path program = folder / name;
    fs::copy_file(Bin() / "rekindler_target", program);
    return program;
}

// Restarting `name`, whose running copy `child` runs `program`, fails
// before anything is ended: the exit code, the reason on standard error
// ("its program file <program> " then `why`) and the box say so, and the
// copy is left running (and then ended here).
void ExpectNothingEnded(const std::string& name, const fs::path& program, const std::string& why,
                        pelmora::test::Child& child, const fs::path& folder) {
    const Outcome run = Rekindle({name}, folder);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("ozzoRekindler: cannot restart " + name + ": nothing was ended: its program file " +
                           program.string() + " " + why),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.boxes.find("Failure to Restart " + name), std::string::npos) << run.boxes;
    EXPECT_FALSE(child.Wait(0).has_value()) << "the running program is left running";
    child.Signal(SIGKILL);
    child.Wait(60000);
}

TEST(Rekindler, RestartsTheFirstMatchingProgram) {
    pelmora::test::ScopedStateRoot root;
    pelmora::test::TempDir dir;
    const std::string name = "rkfox" + std::to_string(::getpid());
    const fs::path program = CopyTarget(dir.path(), name);
    auto child = pelmora::test::Child::Start({{program.string()}, {}, dir.path() / "out", dir.path() / "err"});
    ASSERT_TRUE(child);
    ASSERT_TRUE(WaitStarted(program, 1));

    // Case and a ".exe" do not matter.
    const Outcome run = Rekindle({"RKFOX" + std::to_string(::getpid()) + ".EXE"}, dir.path());
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.boxes, "");
    EXPECT_EQ(child->Wait(60000), 128 + SIGKILL) << "the running program was ended";
    ASSERT_TRUE(WaitStarted(program, 2)) << "and started again from its file";
    const pid_t again = Started(program)[1];
    EXPECT_TRUE(Alive(again));
    ::kill(again, SIGKILL);
}

// A program outside every folder this system maps as its own (as a browser
// in /usr/lib is) is started again from the path the system gives for it
// (before, that path was read as one on drive C: the program was ended and
// stayed closed).
TEST(Rekindler, RestartsAProgramOutsideTheHostFolders) {
    pelmora::test::ScopedStateRoot root;
    pelmora::test::TempDir dir;
    // Beside the build's program folder, not beneath it: no host folder.
    const fs::path outside = Bin().parent_path() / ("rk-outside-" + std::to_string(::getpid()));
    fs::create_directories(outside);
    const std::string name = "rkout" + std::to_string(::getpid());
    const fs::path program = CopyTarget(outside, name);
    auto child = pelmora::test::Child::Start({{program.string()}, {}, dir.path() / "out", dir.path() / "err"});
    ASSERT_TRUE(child);
    ASSERT_TRUE(WaitStarted(program, 1));

    const Outcome run = Rekindle({name}, dir.path());
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.boxes, "");
    EXPECT_EQ(child->Wait(60000), 128 + SIGKILL);
    EXPECT_TRUE(WaitStarted(program, 2)) << "started again from its own file";
    const std::vector<pid_t> pids = Started(program);
    if (pids.size() >= 2) ::kill(pids[1], SIGKILL);
    fs::remove_all(outside);
}

// A program that could not be started again (its file is gone) is not
// ended: the box and the reason say so.
TEST(Rekindler, AProgramThatCannotBeStartedAgainIsNotEnded) {
    pelmora::test::ScopedStateRoot root;
    pelmora::test::TempDir dir;
    const std::string name = "rkgone" + std::to_string(::getpid());
    const fs::path program = CopyTarget(dir.path(), name);
    auto child = pelmora::test::Child::Start({{program.string()}, {}, dir.path() / "out", dir.path() / "err"});
    ASSERT_TRUE(child);
    ASSERT_TRUE(WaitStarted(program, 1));
    fs::remove(program);

    ExpectNothingEnded(name, program, "is gone", *child, dir.path());
}

// A program whose file lost its run bit while it ran would be refused by
// the start: it is not ended, and the reason is named. Before, the check
// looked only for a regular file: the program was ended and then "could not
// be started again".
TEST(Rekindler, AProgramWhoseFileMayNotBeRunIsNotEnded) {
    pelmora::test::ScopedStateRoot root;
    pelmora::test::TempDir dir;
    const std::string name = "rkmode" + std::to_string(::getpid());
    const fs::path program = CopyTarget(dir.path(), name);
    auto child = pelmora::test::Child::Start({{program.string()}, {}, dir.path() / "out", dir.path() / "err"});
    ASSERT_TRUE(child);
    ASSERT_TRUE(WaitStarted(program, 1));
    fs::permissions(program, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::others_read);  // 644

    ExpectNothingEnded(name, program, "may not be run by this user", *child, dir.path());
    EXPECT_EQ(Started(program).size(), 1u) << "nothing was started";
}

// A program whose file was replaced, while it ran, by one exec would refuse
// (a run bit on a text, on a script whose interpreter is missing, on a
// program of another kind) is not ended either.
TEST(Rekindler, AProgramWhoseFileExecWouldRefuseIsNotEnded) {
    std::string otherKind;
    {
        std::ifstream in(Bin() / "rekindler_target", std::ios::binary);
        otherKind.assign(std::istreambuf_iterator<char>(in), {});
        otherKind[18] = static_cast<char>(otherKind[18] ^ 0x7f);  // another machine
    }
    const struct {
        const char* name;
        std::string contents;
        const char* why;
    } cases[] = {
        {"text", "hello\n", "is not a program"},
        {"missing interpreter", "#!/nonexistent/sh\necho hi\n", "names an interpreter that cannot be run"},
        {"another machine's", otherKind, "is not a program of this machine's kind"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pelmora::test::ScopedStateRoot root;
        pelmora::test::TempDir dir;
        const std::string name = "rkfmt" + std::to_string(::getpid());
        const fs::path program = CopyTarget(dir.path(), name);
        auto child = pelmora::test::Child::Start({{program.string()}, {}, dir.path() / "out", dir.path() / "err"});
        ASSERT_TRUE(child);
        ASSERT_TRUE(WaitStarted(program, 1));
        // Put in its place as an update would: a whole new file renamed over it.
        const fs::path next = dir.path() / "next";
        std::ofstream(next, std::ios::binary) << c.contents;
        fs::permissions(next, fs::perms::owner_all);
        fs::rename(next, program);

        ExpectNothingEnded(name, program, c.why, *child, dir.path());
    }
}

// The check before the end and the start use the program's path as it
// lies: a program in a folder whose name holds a backslash is ended and
// started again from there. (Once the start read "\" as a separator, and
// before that the program was ended and never started again.)
TEST(Rekindler, AProgramInAFolderWhoseNameHoldsABackslashIsStartedAgain) {
    pelmora::test::ScopedStateRoot root;
    pelmora::test::TempDir dir;
    const fs::path folder = dir.path() / "rk\\bslash";
    fs::create_directories(folder);
    const std::string name = "rkbs" + std::to_string(::getpid());
    const fs::path program = CopyTarget(folder, name);
    auto child = pelmora::test::Child::Start({{program.string()}, {}, dir.path() / "out", dir.path() / "err"});
    ASSERT_TRUE(child);
    ASSERT_TRUE(WaitStarted(program, 1));

    const Outcome run = Rekindle({name}, dir.path());
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(child->Wait(60000), 128 + SIGKILL) << "the running program was ended";
    ASSERT_TRUE(WaitStarted(program, 2)) << "and started again from its file";
    ::kill(Started(program)[1], SIGKILL);
}

// A copy of the same name that has ended and was not reaped yet (its file
// cannot be read) is passed over, and the live program after it is
// restarted. Before, the search ended at that copy with "its program file
// cannot be read", and the live program was never restarted.
TEST(Rekindler, PassesOverAnUnreapedCopy) {
    pelmora::test::ScopedStateRoot root;
    pelmora::test::TempDir dir;
    const std::string name = "rkz" + std::to_string(::getpid() % 100000);
    fs::create_directories(dir.path() / "ended");
    const fs::path ended = dir.path() / "ended" / name;
    fs::copy_file("/bin/true", ended);
    // The copy ends at once; its parent runs on without reaping it.
    auto parent = pelmora::test::Child::Start(
        {{"/bin/sh", "-c", "\"$0\" & exec sleep 120", ended.string()}, {}, dir.path() / "zout", dir.path() / "zerr"});
    ASSERT_TRUE(parent);
    bool unreaped = false;
    for (int i = 0; i < 6000 && !unreaped; ++i) {
        for (const plat::ProcessEntry& entry : plat::FindProcesses(name)) unreaped = unreaped || entry.exePath.empty();
        if (!unreaped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(unreaped) << "the ended copy is there, unreaped";
    const fs::path program = CopyTarget(dir.path(), name);
    auto child = pelmora::test::Child::Start({{program.string()}, {}, dir.path() / "out", dir.path() / "err"});
    ASSERT_TRUE(child);
    ASSERT_TRUE(WaitStarted(program, 1));

    const Outcome run = Rekindle({name}, dir.path());
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.boxes, "");
    EXPECT_EQ(child->Wait(60000), 128 + SIGKILL) << "the live program was ended";
    ASSERT_TRUE(WaitStarted(program, 2)) << "and started again";
    ::kill(Started(program)[1], SIGKILL);
}

TEST(Rekindler, NothingToRestart) {
    pelmora::test::ScopedStateRoot root;
    pelmora::test::TempDir dir;
    const Outcome run = Rekindle({"nosuchprogram.exe"}, dir.path());
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.boxes, "") << "no message";
    EXPECT_EQ(run.err, "");
}

// Without a name there is nothing it could restart: a usage error that
// says so (on Windows the program ended silently with 0).
TEST(Rekindler, NoNameIsAUsageError) {
    pelmora::test::ScopedStateRoot root;
    pelmora::test::TempDir dir;
    const Outcome run = Rekindle({}, dir.path());
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.boxes, "") << "no message box";
    EXPECT_NE(run.err.find("ozzoRekindler: needs the NAME of the program to restart"), std::string::npos) << run.err;
}

TEST(Rekindler, LeavesAnotherUsersProgramAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a program as another user";
    const std::string setpriv = "/usr/bin/setpriv";
    if (!fs::exists(setpriv)) GTEST_SKIP() << "setpriv is missing";
    pelmora::test::ScopedStateRoot root;
    pelmora::test::TempDir dir;
    fs::permissions(dir.path(), fs::perms::all);  // the other user writes its marker here
    const std::string name = "rkother" + std::to_string(::getpid());
    const fs::path program = CopyTarget(dir.path(), name);
    auto child = pelmora::test::Child::Start(
        {{setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", program.string()},
         {},
         dir.path() / "out",
         dir.path() / "err"});
    ASSERT_TRUE(child);
    ASSERT_TRUE(WaitStarted(program, 1)) << ReadFile(dir.path() / "err");
    const pid_t other = Started(program)[0];
    ASSERT_EQ(plat::ProcessOwner(static_cast<uint32_t>(other)), 65534u);

    const Outcome run = Rekindle({name}, dir.path());
    EXPECT_EQ(run.exitCode, 1) << "the box is shown, and the exit says the restart failed";
    EXPECT_NE(run.err.find("ozzoRekindler: cannot restart " + name + ": "), std::string::npos) << run.err;
    EXPECT_NE(run.boxes.find("Failure to Restart " + name + "\\nPlease Restart " + name + " manually."),
              std::string::npos)
        << run.boxes;
    EXPECT_EQ(run.boxes.rfind("ozzo\t", 0), 0u) << run.boxes;
    EXPECT_TRUE(Alive(other)) << "another user's program is not ended";
    EXPECT_EQ(Started(program).size(), 1u);
    ::kill(other, SIGKILL);
}

// Another user's program of the same name found first is passed over, and
// this user's own is restarted (on Windows the search ended at the first
// one it could not end: "Failure to Restart", and one's own kept running).
TEST(Rekindler, PassesOverAnotherUsersProgramToRestartOnesOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a program as another user";
    const std::string setpriv = "/usr/bin/setpriv";
    if (!fs::exists(setpriv)) GTEST_SKIP() << "setpriv is missing";
    pelmora::test::ScopedStateRoot root;
    pelmora::test::TempDir dir;
    fs::permissions(dir.path(), fs::perms::all);
    const std::string name = "rkboth" + std::to_string(::getpid());
    const fs::path program = CopyTarget(dir.path(), name);
    auto other = pelmora::test::Child::Start(
        {{setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", program.string()},
         {},
         dir.path() / "out1",
         dir.path() / "err1"});
    ASSERT_TRUE(other);
    ASSERT_TRUE(WaitStarted(program, 1)) << ReadFile(dir.path() / "err1");
    auto own = pelmora::test::Child::Start({{program.string()}, {}, dir.path() / "out2", dir.path() / "err2"});
    ASSERT_TRUE(own);
    ASSERT_TRUE(WaitStarted(program, 2));
    const pid_t otherPid = Started(program)[0];
    ASSERT_EQ(plat::ProcessOwner(static_cast<uint32_t>(otherPid)), 65534u);

    const Outcome run = Rekindle({name}, dir.path());
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.boxes, "") << "no failure message";
    EXPECT_EQ(own->Wait(60000), 128 + SIGKILL) << "one's own program was ended";
    ASSERT_TRUE(WaitStarted(program, 3)) << "and started again from its file";
    EXPECT_TRUE(Alive(otherPid)) << "another user's program is not ended";
    const pid_t again = Started(program)[2];
    EXPECT_EQ(plat::ProcessOwner(static_cast<uint32_t>(again)), ::geteuid());
    ::kill(again, SIGKILL);
    ::kill(otherPid, SIGKILL);
}

}  // namespace
