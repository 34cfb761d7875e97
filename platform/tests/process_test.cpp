#include "plat/process.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "plat/errors.h"
#include "plat/host.h"
#include "plat/paths.h"
#include "testsupport.h"

namespace {

using namespace plat;
namespace fs = std::filesystem;

std::string Child() { return (pelmora::test::ProgramDir() / "platform_testchild").string(); }

class ProcessTest : public ::testing::Test {
protected:
    pelmora::test::ScopedStateRoot root_;
    std::string out_ = (root_.path() / "child.out").string();

    // Runs the child with a command line; its output.
    std::string RunChild(const std::string& tail, StartInfo info = {}) {
        info.commandLine = QuoteArgument(Child()) + " " + tail;
        info.stdoutFile = out_;
        auto code = RunAndWait(info);
        EXPECT_EQ(code, 0u) << tail;
        std::ifstream in(out_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

std::vector<std::string> V(std::initializer_list<const char*> items) { return {items.begin(), items.end()}; }

TEST(CommandLine, SplitsByTheWindowsRules) {
    struct Case {
        const char* line;
        std::vector<std::string> args;
    } cases[] = {
        {"prog a b", V({"prog", "a", "b"})},
        {"  prog   a\tb  ", V({"prog", "a", "b"})},
        {"\"C:\\Program Files\\x.exe\" 1234 \"C:\\Games\\My Game\" rest", V({"C:\\Program Files\\x.exe", "1234", "C:\\Games\\My Game", "rest"})},
        {"p \"a b\" c", V({"p", "a b", "c"})},
        {"p a\\\\\\\"b", V({"p", "a\\\"b"})},         // 3 backslashes + quote: \ and a literal quote
        {"p \"a\\\\\" b", V({"p", "a\\", "b"})},        // 2 backslashes + quote: \ and the quote closes
        {"p a\\\\b c\\", V({"p", "a\\\\b", "c\\"})},   // backslashes not before a quote stay
        {"p \"\" x", V({"p", "", "x"})},                 // an empty argument
        {"p \"a\"\"b\" c", V({"p", "a\"b", "c"})},       // "" inside quotes is a quote
        {"p \\\"x\\\"", V({"p", "\"x\""})},
        {"p ab\"c d\"e", V({"p", "abc de"})},
        {"C:\\dir\\prog.exe arg", V({"C:\\dir\\prog.exe", "arg"})},  // backslashes of the program stay
        {"p $(rm -rf /);`x` |&>", V({"p", "$(rm", "-rf", "/);`x`", "|&>"})},
        {"", {}},
        {"   ", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.args) << c.line;
}

TEST(CommandLine, QuotingRoundTrips) {
    std::vector<std::string> args = {"prog", "plain", "", "with space", "tab\tin", "quote\"in", "trail\\",
                                     "both \\\" mixed\\\\", "\\\\server\\share\\", "pelmora://a?b=c&d=e"};
    EXPECT_EQ(SplitCommandLine(JoinCommandLine(args)), args);
    EXPECT_EQ(QuoteArgument("plain"), "plain");
    EXPECT_EQ(QuoteArgument("a b"), "\"a b\"");
    EXPECT_EQ(QuoteArgument("a\\ b\\"), "\"a\\ b\\\\\"");
    EXPECT_EQ(QuoteArgument(""), "\"\"");
}

TEST_F(ProcessTest, ChildExitCodeAndWait) {
    StartInfo info;
    info.commandLine = QuoteArgument(Child()) + " exit 42";
    auto p = Process::Start(info);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Wait(wait::kInfinite), wait::kObject0);
    EXPECT_EQ(p->ExitCode(), 42u);
    EXPECT_EQ(p->Wait(0), wait::kObject0);

    info.commandLine = QuoteArgument(Child()) + " sleep 20000";
    p = Process::Start(info);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Wait(20), wait::kTimeout);
    EXPECT_EQ(p->ExitCode(), kStillActive);
    EXPECT_TRUE(p->Terminate(7));
    EXPECT_EQ(p->Wait(5000), wait::kObject0);
    EXPECT_EQ(p->ExitCode(), 7u);
}

TEST_F(ProcessTest, ArgumentsReachTheChildAsData) {
    std::vector<std::string> args = {"args", "a b", "quote\"d", "$(touch x)", "; ls", "back\\slash\\", ""};
    std::vector<std::string> line = {Child()};
    line.insert(line.end(), args.begin(), args.end());
    StartInfo info;
    info.commandLine = JoinCommandLine(line);
    info.stdoutFile = out_;
    ASSERT_EQ(RunAndWait(info), 0u);
    std::ifstream in(out_, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> got;
    for (size_t start = 0; start < all.size();) {
        size_t end = all.find('\0', start);
        got.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    EXPECT_EQ(got, std::vector<std::string>(args.begin() + 1, args.end()));
}

TEST_F(ProcessTest, WorkingFolderAndEnvironment) {
    fs::create_directories(root_.path() / "drives/c/Games/Work");
    StartInfo info;
    info.workingDir = "C:\\games\\WORK";
    EXPECT_EQ(RunChild("cwd", info), (root_.path() / "drives/c/Games/Work").string());

    StartInfo env;
    env.environment = std::vector<std::string>{"PEL_ONLY=here"};
    EXPECT_EQ(RunChild("env PEL_ONLY", env), "here");
    EXPECT_EQ(RunChild("env PELMORA_ROOT", env), "<unset>");
    EXPECT_EQ(RunChild("env PELMORA_ROOT"), root_.path().string());  // inherited by default
}

// A process that ends with its caller starts as any other (exit code,
// working folder, output file) and is gone once the caller is killed.
TEST_F(ProcessTest, EndWithCallerEndsWhenTheStarterIsKilled) {
    StartInfo info;
    info.endWithCaller = true;
    if (pelmora::test::HolderMode()) {
        info.commandLine = QuoteArgument(Child()) + " sleep 600000";
        auto p = Process::Start(info);
        pelmora::test::HoldServers(p ? std::vector<pid_t>{static_cast<pid_t>(p->Id())} : std::vector<pid_t>{});
    }
    info.commandLine = QuoteArgument(Child()) + " exit 42";
    EXPECT_EQ(RunAndWait(info), 42u);
    info.workingDir = root_.path().string();
    EXPECT_EQ(RunChild("cwd", info), root_.path().string());
    info.commandLine = QuoteArgument(Child()) + " exit 0";
    info.workingDir = (root_.path() / "no-such-folder").string();
    EXPECT_EQ(Process::Start(info), nullptr) << "a failed start is reported, not a child that exits";

    auto outcome = pelmora::test::KillHolder("ProcessTest.EndWithCallerEndsWhenTheStarterIsKilled");
    ASSERT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.servers.size(), 1u);
    EXPECT_TRUE(outcome.stillRunning.empty()) << "the child outlived its starter";
}

TEST_F(ProcessTest, ProgramLookupAndFailures) {
    // A bare name is found beside the program, with or without ".exe".
    StartInfo info;
    info.commandLine = "platform_testchild.EXE exit 3";
    EXPECT_EQ(RunAndWait(info), 3u);

    info.commandLine = "no_such_program_here arg";
    EXPECT_EQ(Process::Start(info), nullptr);
    EXPECT_EQ(GetLastError(), err::kFileNotFound);

    info.commandLine = "";
    EXPECT_EQ(Process::Start(info), nullptr);
    EXPECT_EQ(GetLastError(), err::kInvalidParameter);

    // Not a file in the current folder either.
    fs::path cwd = fs::current_path();
    fs::copy_file(Child(), root_.path() / "localchild");
    fs::current_path(root_.path());
    info.commandLine = "localchild exit 0";
    EXPECT_EQ(Process::Start(info), nullptr);
    fs::current_path(cwd);
}

// A path names where the program is: one missing there is missing, even a
// system program whose name a program beside this one has (a list could
// otherwise start any of our programs by naming it in the system folder).
TEST_F(ProcessTest, APathStartsOnlyWhatIsThere) {
    const std::string system = WindowsFolderName(SpecialFolder::kSystem);
    for (const std::string& path : {system + "\\platform_testchild.exe", system + "\\platform_testchild",
                                    std::string("C:\\Games\\platform_testchild.exe")}) {
        for (bool named : {true, false}) {
            SCOPED_TRACE(path + (named ? " as the application" : " on the command line"));
            StartInfo info;
            if (named) info.application = path;
            info.commandLine = QuoteArgument(path) + " exit 0";
            EXPECT_EQ(Process::Start(info), nullptr);
            EXPECT_EQ(GetLastError(), err::kFileNotFound);
        }
    }
    EXPECT_TRUE(ProgramFile(system + "\\platform_testchild.exe").empty());
    // The program where the path says is started, ".exe" or not, and
    // ProgramFile names the file a start runs.
    fs::copy_file(Child(), Folder(SpecialFolder::kSystem) / "platform_testchild");
    for (const std::string& name : {system + "\\platform_testchild.exe", system + "\\PLATFORM_TESTCHILD"}) {
        EXPECT_EQ(ProgramFile(name), Folder(SpecialFolder::kSystem) / "platform_testchild") << name;
    }
    EXPECT_TRUE(ProgramFile("").empty());
    StartInfo info;
    info.commandLine = QuoteArgument(system + "\\platform_testchild.exe") + " exit 4";
    EXPECT_EQ(RunAndWait(info), 4u);
}

// A file that exec would refuse (no run bit for anyone, root included) is
// judged as the start judges it: ProgramFile names no file, both say
// access denied, and the look-up does not go on to another file of the
// name (its ".exe"-less twin here). Before, ProgramFile named the file,
// and a caller that checked before it acted found out only at the start.
TEST_F(ProcessTest, AFileWithoutARunBitIsNotAProgram) {
    const fs::path folder = Folder(SpecialFolder::kSystem) / "norun";
    fs::create_directories(folder);
    fs::copy_file(Child(), folder / "child.exe");
    fs::copy_file(Child(), folder / "child");
    fs::permissions(folder / "child.exe", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                              fs::perms::others_read);
    const std::string name = (folder / "child.exe").string();
    SetLastError(0);
    EXPECT_TRUE(ProgramFile(name).empty());
    EXPECT_EQ(GetLastError(), err::kAccessDenied);
    StartInfo info;
    info.commandLine = QuoteArgument(name) + " exit 0";
    EXPECT_EQ(Process::Start(info), nullptr);
    EXPECT_EQ(GetLastError(), err::kAccessDenied);
    info.commandLine = QuoteArgument(name) + " exit 0";
    EXPECT_FALSE(ReplaceProcessImage(info));
    EXPECT_EQ(GetLastError(), err::kAccessDenied);

    // With the run bit back it is the program again.
    fs::permissions(folder / "child.exe", fs::perms::owner_exec, fs::perm_options::add);
    EXPECT_EQ(ProgramFile(name), folder / "child.exe");
    EXPECT_EQ(RunAndWait(info), 0u);
    SetLastError(0);
    EXPECT_TRUE(ProgramFile((folder / "missing.exe").string()).empty());
    EXPECT_EQ(GetLastError(), err::kFileNotFound);
}

TEST_F(ProcessTest, ReplacedImageKeepsTheProcessAndItsArguments) {
    // The same process id runs the new program; its exit code is what the parent sees.
    StartInfo info;
    info.commandLine = JoinCommandLine({Child(), "exec", JoinCommandLine({Child(), "exit", "37"})});
    auto p = Process::Start(info);
    ASSERT_NE(p, nullptr);
    const uint32_t pid = p->Id();
    EXPECT_EQ(p->Wait(20000), wait::kObject0);
    EXPECT_EQ(p->ExitCode(), 37u);
    EXPECT_EQ(p->Id(), pid);

    // Arguments reach the new image as data.
    std::string out = RunChild(QuoteArgument(JoinCommandLine({Child(), "args", "a b", "$(x)"})).insert(0, "exec "));
    EXPECT_EQ(out, std::string("a b\0$(x)\0", 9));

    // A program that is not there: the old image goes on and says why.
    info.commandLine = JoinCommandLine({Child(), "exec", "no_such_program_here x"});
    info.stdoutFile = out_;
    EXPECT_EQ(RunAndWait(info), 104u);
    std::ifstream in(out_);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "exec failed " + std::to_string(err::kFileNotFound));

    StartInfo empty;
    EXPECT_FALSE(ReplaceProcessImage(empty));
    EXPECT_EQ(GetLastError(), err::kInvalidParameter);
}

// A started program holds standard input, output and error and nothing
// else, whatever its starter holds: a pipe end it kept would keep the
// pipe's reader waiting for an end that comes only when the program ends.
TEST_F(ProcessTest, AStartedProgramInheritsOnlyItsStandardStreams) {
    for (bool endWithCaller : {false, true}) {
        SCOPED_TRACE(endWithCaller ? "ending with its caller" : "started plainly");
        int held[2];
        ASSERT_EQ(::pipe(held), 0);  // not close-on-exec, as a descriptor inherited from a parent
        StartInfo info;
        info.endWithCaller = endWithCaller;
        EXPECT_EQ(RunChild("fds", info), "0 1 2 ");
        info.stdoutFile = "";
        info.commandLine = QuoteArgument(Child()) + " sleep 60000";
        auto sleeper = Process::Start(info);
        ASSERT_NE(sleeper, nullptr);
        // The starter closes its write end: the reader sees the pipe's end
        // although the program still runs.
        ::close(held[1]);
        pollfd end{held[0], POLLIN, 0};
        ASSERT_EQ(::poll(&end, 1, 30000), 1) << "a started program holds the pipe's write end";
        char c;
        EXPECT_EQ(::read(held[0], &c, 1), 0);
        ::close(held[0]);
        sleeper->Terminate(0);
    }

    // A program that replaces itself gives its new image the same: the
    // pipe it holds does not reach the next program, and a failed exec
    // leaves the pipe as it was.
    EXPECT_EQ(RunChild(JoinCommandLine({"exec-holding", JoinCommandLine({Child(), "fds"})})), "0 1 2 ");
    StartInfo failing;
    failing.commandLine = JoinCommandLine({Child(), "exec-holding", "no_such_program_here x"});
    failing.stdoutFile = out_;
    EXPECT_EQ(RunAndWait(failing), 104u);
    std::ifstream in(out_);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "exec failed " + std::to_string(err::kFileNotFound) + ", pipe kept");
}

TEST_F(ProcessTest, FindsChildrenByNameAndListsModules) {
    StartInfo info;
    info.commandLine = QuoteArgument(Child()) + " sleep 20000";
    auto p = Process::Start(info);
    ASSERT_NE(p, nullptr);
    auto found = FindProcesses("PLATFORM_TESTCHILD.exe", CurrentProcessId());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].pid, p->Id());
    EXPECT_EQ(found[0].exePath, Child());
    EXPECT_TRUE(FindProcesses("platform_testchild", CurrentProcessId() + 100000).empty());

    auto opened = Process::Open(p->Id());
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(opened->Wait(0), wait::kTimeout);

    auto modules = ListModules(CurrentProcessId());
    ASSERT_FALSE(modules.empty());
    EXPECT_EQ(modules[0], ProgramPath().string());
    bool hasPlatform = false;
    for (const auto& m : modules) hasPlatform = hasPlatform || fs::path(m).filename() == "libplatform.so";
    EXPECT_TRUE(hasPlatform);

    EXPECT_TRUE(p->Terminate(0));
    EXPECT_EQ(opened->Wait(5000), wait::kObject0);
    EXPECT_TRUE(ListModules(0x7FFFFFF0).empty());
}

}  // namespace

namespace {

TEST_F(ProcessTest, OpenDocumentHandsThePathToXdgOpenAsOneArgument) {
    // A stand-in for xdg-open that records its arguments.
    fs::path bin = root_.path() / "bin";
    fs::create_directories(bin);
    fs::path record = root_.path() / "opened";
    {
        std::ofstream script(bin / "xdg-open");
        script << "#!/bin/sh\nprintf '%s|' \"$@\" > \"$PEL_RECORD.tmp\"\n/bin/mv \"$PEL_RECORD.tmp\" \"$PEL_RECORD\"\n";
    }
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    std::string savedPath = std::getenv("PATH");
    setenv("PATH", bin.c_str(), 1);
    setenv("PEL_RECORD", record.c_str(), 1);

    auto readRecord = [&] {
        for (int i = 0; i < 1000 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(record);
        std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        fs::remove(record);
        return s;
    };
    EXPECT_TRUE(OpenDocument("http://example.invalid/a b?x=1&y=$(id)"));
    EXPECT_EQ(readRecord(), "http://example.invalid/a b?x=1&y=$(id)|");
    EXPECT_TRUE(OpenDocument("C:\\Docs\\Read Me.txt"));
    EXPECT_EQ(readRecord(), (root_.path() / "drives/c/Docs/Read Me.txt").string() + "|");
    EXPECT_TRUE(OpenDocument("--help"));  // never read as an option
    EXPECT_EQ(readRecord(), (fs::current_path() / "--help").string() + "|");

    setenv("PATH", (root_.path() / "nothing").c_str(), 1);
    EXPECT_FALSE(OpenDocument("x.txt"));
    setenv("PATH", savedPath.c_str(), 1);
}

}  // namespace
