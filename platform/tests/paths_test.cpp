#include "plat/paths.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "otheruser.h"
#include "plat/process.h"
#include "testfiles.h"
#include "testsupport.h"

namespace {

using namespace plat;
namespace fs = std::filesystem;

class PathsTest : public ::testing::Test {
protected:
    pelmora::test::ScopedStateRoot root_;
    fs::path c_ = root_.path() / "drives" / "c";
};

TEST_F(PathsTest, StateRootFollowsTheEnvironment) {
    EXPECT_EQ(StateRoot(), root_.path());
    std::string saved = std::getenv("PELMORA_ROOT");
    unsetenv("PELMORA_ROOT");
    pelmora::test::TempDir data;
    setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    EXPECT_EQ(StateRoot(), data.path() / "pelmora");
    unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(StateRoot().filename(), "pelmora");
    EXPECT_EQ(StateRoot().parent_path().filename(), "share");
    setenv("PELMORA_ROOT", saved.c_str(), 1);

    struct stat st;
    ASSERT_EQ(::stat(RuntimeDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(RuntimeDir(), root_.path() / "run");
}

TEST_F(PathsTest, RuntimeDirStaysShortEnoughForSocketsAndPrivate) {
    fs::path longRoot = root_.path() / std::string(60, 'r') / std::string(60, 's');
    setenv("PELMORA_ROOT", longRoot.c_str(), 1);
    fs::path dir = RuntimeDir();
    ASSERT_FALSE(dir.empty());
    EXPECT_LE(dir.native().size(), kMaxRuntimeDirLength);
    EXPECT_EQ(dir, RuntimeDir());  // stable for one root
    struct stat st;
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    fs::remove_all(dir);
    setenv("PELMORA_ROOT", root_.path().c_str(), 1);

    // A runtime folder that is not a real folder of ours is refused.
    fs::remove_all(root_.path() / "run");
    pelmora::test::TempDir elsewhere;
    fs::create_directory_symlink(elsewhere.path(), root_.path() / "run");
    EXPECT_TRUE(RuntimeDir().empty());
}

TEST_F(PathsTest, SpecialFoldersLiveOnDriveC) {
    EXPECT_EQ(Folder(SpecialFolder::kWindows), c_ / "Windows");
    EXPECT_EQ(Folder(SpecialFolder::kSystem), c_ / "Windows/system32");
    EXPECT_EQ(Folder(SpecialFolder::kProgramFiles), c_ / "Program Files");
    EXPECT_EQ(Folder(SpecialFolder::kPrograms), c_ / "Users/user/Start Menu/Programs");
    EXPECT_TRUE(fs::is_directory(Folder(SpecialFolder::kDesktop)));
    EXPECT_EQ(TempDir(), c_ / "Windows/Temp");
    EXPECT_EQ(WindowsFolderName(SpecialFolder::kAppData), "C:\\Users\\user\\AppData\\Roaming");
    EXPECT_EQ(ProgramDir(), pelmora::test::ProgramDir());
}

// FolderPlace names where Folder is, with a system root and without, and
// makes nothing: a state root that is not there yet stays away.
TEST_F(PathsTest, FolderPlaceIsWhereTheFolderIsAndMakesNothing) {
    const SpecialFolder all[] = {SpecialFolder::kWindows, SpecialFolder::kSystem, SpecialFolder::kTemp,
                                 SpecialFolder::kProgramFiles, SpecialFolder::kDesktop, SpecialFolder::kCommonAppData,
                                 SpecialFolder::kCommonDesktop, SpecialFolder::kPrograms};
    pelmora::test::TempDir system;
    ::chmod(system.path().c_str(), 0755);
    const fs::path later = root_.path() / "later";
    setenv("PELMORA_ROOT", later.c_str(), 1);
    for (const std::string& systemRoot : {std::string(), system.path().string()}) {
        SCOPED_TRACE(systemRoot);
        setenv("PELMORA_SYSTEM_ROOT", systemRoot.c_str(), 1);
        fs::remove_all(later);
        for (SpecialFolder which : all) EXPECT_FALSE(FolderPlace(which).empty());
        EXPECT_FALSE(fs::exists(later));
        for (SpecialFolder which : all) EXPECT_EQ(FolderPlace(which), Folder(which)) << WindowsFolderName(which);
    }
    EXPECT_EQ(FolderPlace(SpecialFolder::kSystem), system.path() / "drives/c/Windows/system32");
    unsetenv("PELMORA_SYSTEM_ROOT");
    setenv("PELMORA_ROOT", root_.path().c_str(), 1);
}

TEST_F(PathsTest, ResolverMapsDrivesFoldsDotsAndIgnoresCase) {
    fs::create_directories(c_ / "Program Files/Game");
    std::ofstream(c_ / "Program Files/Game/Data.PAK") << "x";
    struct Case {
        std::string in;
        fs::path want;
    } cases[] = {
        {"C:\\program files\\GAME\\data.pak", c_ / "Program Files/Game/Data.PAK"},
        {"c:/Program Files/Game/new.txt", c_ / "Program Files/Game/new.txt"},
        {"\\Program Files\\game", c_ / "Program Files/Game"},
        {"D:\\x\\y", root_.path() / "drives/d/x/y"},
        {"C:\\a\\.\\b\\..\\c", c_ / "a/c"},
        // ".." never leaves the drive.
        {"C:\\..\\..\\..\\etc\\passwd", c_ / "etc/passwd"},
        {"C:..\\x", c_ / "x"},
        {"\\\\server\\share\\x", fs::path()},
        // One leading separator of either kind is drive C, not the host's root.
        {"/etc/passwd", c_ / "etc/passwd"},
        {"/../../etc/passwd", c_ / "etc/passwd"},
        {"\\etc\\passwd", c_ / "etc/passwd"},
        // Our own folders given as local paths stay as they are.
        {root_.path().string() + "/x/../y", root_.path() / "y"},
        {pelmora::test::ProgramDir().string() + "/z", pelmora::test::ProgramDir() / "z"},
    };
    for (const auto& c : cases) EXPECT_EQ(ResolvePath(c.in), c.want) << c.in;
    fs::path temp = fs::temp_directory_path();
    EXPECT_EQ(ResolvePath(temp.string() + "/../" + temp.filename().string() + "/x"), temp / "x");
}

// Host folders are judged on the folded path: a backslash or a ".." neither
// hides a path beneath the program's folder nor smuggles one out of the
// temporary folder.
TEST_F(PathsTest, HostFoldersAreJudgedOnTheFoldedPath) {
    const fs::path program = pelmora::test::ProgramDir();
    const fs::path temp = fs::temp_directory_path();
    struct Case {
        std::string in;
        fs::path want;
    } cases[] = {
        // "$(launcherbase)\Wendway" with the program in its own folder.
        {program.string() + "\\Wendway", program / "Wendway"},
        {program.string() + "\\sub\\..\\Wendway", program / "Wendway"},
        {temp.string() + "\\x", temp / "x"},
        // Out of a host folder by "..": a Windows path on drive C (the
        // temporary folder may lie deeper than /tmp).
        {temp.string() + "/..\\etc\\passwd", c_ / (temp.parent_path() / "etc/passwd").relative_path()},
        {temp.string() + "\\..\\..\\etc\\passwd",
         c_ / (temp.parent_path().parent_path() / "etc/passwd").relative_path()},
        {program.string() + "/../../../../../../../../../etc/passwd", c_ / "etc/passwd"},
    };
    for (const auto& c : cases) EXPECT_EQ(ResolvePath(c.in), c.want) << c.in;
}

// A folder the local user named is used as it is, with everything beneath
// it; a name from a document outside it still lands on drive C.
TEST_F(PathsTest, FoldersTheUserNamedAreHostFolders) {
    // Neither the temporary folder, nor the state root, nor a folder of
    // ours, wherever the checkout lies.
    const fs::path named = pelmora::test::FolderOutsideOurs("named");
    ASSERT_FALSE(named.empty()) << "no host folder outside ours to name";
    const std::string inside = named.string() + "/Downloads\\game.bin";
    EXPECT_EQ(ResolvePath(inside), c_ / named.relative_path() / "Downloads/game.bin");
    AddHostFolder(named);
    EXPECT_EQ(ResolvePath(inside), named / "Downloads/game.bin");
    EXPECT_EQ(ResolvePath(named.string()), named);
    // Its neighbours and the rest of the host are not named by it.
    EXPECT_EQ(ResolvePath(named.string() + "x/y"), c_ / named.relative_path().concat("x") / "y");
    EXPECT_EQ(ResolvePath(named.string() + "/../etc/x"), c_ / named.parent_path().relative_path() / "etc/x");
    EXPECT_EQ(ResolvePath("/etc/x"), c_ / "etc/x");
    // The host's root is never a folder the user named.
    AddHostFolder("/");
    EXPECT_EQ(ResolvePath("/etc/x"), c_ / "etc/x");
    // Nor is anything else made on the way.
    EXPECT_FALSE(fs::exists(named));

    // The folders where the user keeps libraries for us (PELMORA_MODULE_PATH).
    const fs::path modules = pelmora::test::FolderOutsideOurs("modules");
    ASSERT_FALSE(modules.empty());
    const std::string library = modules.string() + "/libExtra.so";
    EXPECT_EQ(ResolvePath(library), c_ / modules.relative_path() / "libExtra.so");
    setenv("PELMORA_MODULE_PATH", ("/nonexistent:" + modules.string()).c_str(), 1);
    EXPECT_EQ(ResolvePath(library), modules / "libExtra.so");
    unsetenv("PELMORA_MODULE_PATH");
}

// A file named on a command line: a host path is read where it is, and
// naming it makes no folder a host folder.
TEST_F(PathsTest, CommandLineFilesAreHostPathsUnlessInWindowsForm) {
    const fs::path named = pelmora::test::FolderOutsideOurs("args");
    ASSERT_FALSE(named.empty()) << "no host folder outside ours to name";
    struct Case {
        std::string in;
        fs::path want;
    } cases[] = {
        {(named / "arg.txt").string(), named / "arg.txt"},
        {named.string() + "/x/../arg.txt", named / "arg.txt"},
        {"C:\\Games\\arg.txt", c_ / "Games/arg.txt"},
        {"\\Games\\arg.txt", c_ / "Games/arg.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(CommandLinePath(c.in), c.want) << c.in;
    EXPECT_EQ(ResolvePath((named / "arg.txt").string()), c_ / named.relative_path() / "arg.txt");
}

TEST_F(PathsTest, LinksUnderADriveNeverLeadOutOfIt) {
    pelmora::test::TempDir outside;
    std::ofstream(outside.path() / "passwd") << "secret";
    fs::create_directories(c_ / "Games/Real");
    fs::create_directory_symlink(outside.path(), c_ / "LNK");
    fs::create_directory_symlink(c_ / "Games/Real", c_ / "Games/Inside");
    fs::create_symlink("../../../..", c_ / "Games/Up");
    struct Case {
        std::string in;
        fs::path want;
    } cases[] = {
        {"C:\\LNK\\passwd", fs::path()},
        {"C:\\lnk", fs::path()},
        {"\\LNK\\passwd", fs::path()},
        {"C:\\Games\\Up\\etc", fs::path()},
        // A link that stays on the drive is followed as before.
        {"C:\\Games\\Inside\\save.dat", c_ / "Games/Inside/save.dat"},
    };
    for (const auto& c : cases) EXPECT_EQ(ResolvePath(c.in), c.want) << c.in;
}

// A link is judged by where it points, whether or not that exists yet: a
// write through a link to a missing host file would make that file.
TEST_F(PathsTest, LinksAreJudgedByWhereTheyPointNotByWhetherItExists) {
    pelmora::test::TempDir outside;
    fs::create_directories(c_ / "Games/Real");
    fs::create_symlink(outside.path() / "made.txt", c_ / "Games/Dangle");
    fs::create_symlink(outside.path() / "new/dir", c_ / "Games/DangleDir");
    fs::create_symlink("../../../../../../../../../../../../" + outside.path().relative_path().string() + "/up.txt",
                       c_ / "Games/Up");
    fs::create_symlink("Loop2", c_ / "Games/Loop1");
    fs::create_symlink("Loop1", c_ / "Games/Loop2");
    fs::create_symlink(c_ / "Games/Real/later.dat", c_ / "Games/Later");
    fs::create_symlink("Real/new/later.dat", c_ / "Games/LaterRelative");
    struct Case {
        std::string in;
        fs::path want;  // empty: refused
    } cases[] = {
        {"C:\\Games\\Dangle", {}},
        {"C:\\Games\\DangleDir\\x.txt", {}},
        {"C:\\Games\\Up", {}},
        {"C:\\Games\\Loop1", {}},
        // A missing target on the drive is still on the drive.
        {"C:\\Games\\Later", c_ / "Games/Later"},
        {"C:\\Games\\LaterRelative", c_ / "Games/LaterRelative"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ResolvePath(c.in), c.want) << c.in;
        EXPECT_EQ(ResolveOutsidePath(c.in), c.want) << c.in;
        const std::string rest = c.in.substr(std::string("C:\\Games\\").size());
        EXPECT_EQ(ResolveBeneath(c_ / "Games", rest), c.want) << rest;
    }
    EXPECT_TRUE(fs::is_empty(outside.path()));
}

// A chain of links is judged where its last link points, whatever the
// spelling that reaches it and whether or not its end exists.
TEST_F(PathsTest, LinkChainsAreJudgedWhereTheyEnd) {
    pelmora::test::TempDir outside;
    fs::create_directories(c_ / "Games/Real");
    fs::create_symlink("Hop2", c_ / "Games/Hop1");
    fs::create_symlink("Real/Hop3", c_ / "Games/Hop2");
    fs::create_symlink(outside.path() / "made.txt", c_ / "Games/Real/Hop3");
    fs::create_symlink("Self", c_ / "Games/Self");
    fs::create_symlink("Grow/x", c_ / "Games/Grow");
    fs::create_symlink("Real/Hop4", c_ / "Games/InChain");
    fs::create_symlink("later.dat", c_ / "Games/Real/Hop4");
    // Out through the host folder and back in: it ends on the drive.
    std::string up;
    for (const auto& name : (c_ / "Games").relative_path()) up += name.empty() ? "" : "../";
    fs::create_symlink(up + outside.path().relative_path().string() + "/../" +
                           (c_ / "Games/Real/back.txt").lexically_relative(outside.path().parent_path()).string(),
                       c_ / "Games/Round");
    struct Case {
        std::string in;
        fs::path want;  // empty: refused
    } cases[] = {
        {"C:\\Games\\Hop1", {}},
        {"c:/GAMES/hop1", {}},
        {"\\Games\\Hop1. ", {}},
        {"/Games/Real/../Hop2", {}},
        {"C:\\Games\\Self", {}},
        {"C:\\Games\\Grow", {}},
        {"C:\\games\\inchain", c_ / "Games/InChain"},
        {"C:\\Games\\Round", c_ / "Games/Round"},
    };
    auto check = [&] {
        for (const auto& c : cases) EXPECT_EQ(ResolveOutsidePath(c.in), c.want) << c.in;
        EXPECT_EQ(ResolvePath("C:\\GAMES\\HOP1"), fs::path());
        EXPECT_EQ(ResolveBeneath(c_ / "Games", "HOP1"), fs::path());
        EXPECT_EQ(ResolveBeneath(c_ / "Games", "InChain"), c_ / "Games/InChain");
    };
    check();
    EXPECT_TRUE(fs::is_empty(outside.path()));
    // Each end made afterwards changes nothing.
    std::ofstream(c_ / "Games/Real/later.dat") << "x";
    std::ofstream(c_ / "Games/Real/back.txt") << "x";
    std::ofstream(outside.path() / "made.txt") << "x";
    check();
}

// The drive form of a local folder is the text that resolves back to it;
// host folders have none.
TEST_F(PathsTest, DriveFormsLeadBackToTheirFolder) {
    fs::create_directories(c_ / "Games/Real");
    fs::create_directory_symlink(c_ / "Games/Real", c_ / "Games/In");
    fs::create_directories(c_ / "Odd:Name");
    fs::create_directories(root_.path() / "drives/d");
    pelmora::test::TempDir host;
    struct Case {
        fs::path in;
        std::string want;
    } cases[] = {
        {c_ / "Games", "C:\\Games"},
        {c_ / "Games/Real/", "C:\\Games\\Real"},
        {c_ / "Games/./Real/../Real", "C:\\Games\\Real"},
        {c_ / "Games/In", "C:\\Games\\In"},
        {root_.path() / "drives/d", "D:\\"},
        {c_ / "Odd:Name", ""},  // no Windows path holds the name
        {host.path(), ""},
        {root_.path(), ""},
        {root_.path() / "drives", ""},
        {"relative/Games", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(DriveFormOf(c.in), c.want) << c.in;
}

// A path a caller has checked is handed on as the local path it resolved
// to: the layers beneath the check (a download's file, a program to start
// with its folder and output, a version to read) use it where it lies, also
// outside every folder of ours, where resolving it again would name its
// copy on drive C. Windows forms a program derives still resolve.
TEST_F(PathsTest, ACheckedPathIsUsedWhereItLies) {
    const fs::path named = pelmora::test::FolderOutsideOurs("Mes T\u00e9l\u00e9chargements");
    ASSERT_FALSE(named.empty()) << "no host folder outside ours to name";
    ASSERT_TRUE(fs::create_directory(named));
    struct Gone {
        fs::path folder;
        ~Gone() {
            std::error_code ec;
            fs::remove_all(folder, ec);
        }
    } gone{named};
    EXPECT_EQ(ResolvedPath((named / "setup").string()), named / "setup");
    EXPECT_EQ(ResolvedPath("C:\\Games\\x"), c_ / "Games/x");
    EXPECT_EQ(ResolvedPath("\\Games\\x"), c_ / "Games/x");

    const fs::path program = named / "setup";
    std::ofstream(program) << "#!/bin/sh\npwd -P > ran.txt\necho out\n";
    fs::permissions(program, fs::perms::owner_all);
    EXPECT_EQ(ProgramFile(program.string()), program);
    StartInfo info;
    info.application = program.string();
    info.commandLine = QuoteArgument(info.application);
    info.workingDir = named.string();
    info.stdoutFile = (named / "out.txt").string();
    std::unique_ptr<Process> started = Process::Start(info);
    ASSERT_TRUE(started) << "the program in " << named << " did not start";
    // A three-line script: one that hangs is ended rather than waited for.
    if (started->Wait(60000) != wait::kObject0) {
        started->Terminate(1);
        FAIL() << "the program in " << named << " did not end within 60 s";
    }
    EXPECT_EQ(started->ExitCode(), 0u);
    EXPECT_EQ(pelmora::test::ReadAll(named / "ran.txt"), fs::canonical(named).string() + "\n");
    EXPECT_EQ(pelmora::test::ReadAll(named / "out.txt"), "out\n");
    EXPECT_FALSE(fs::exists(c_ / named.relative_path().parent_path()));
}

// Only the exact text of a folder the local user picked names it, in the
// run that picked it and in every later run of that user: the picks live in
// a private record in the state root, which no page has a call to write.
TEST_F(PathsTest, OnlyTheExactTextOfAPickedFolderNamesItInLaterRunsToo) {
    pelmora::test::TempDir host;
    const std::string picked = (host.path() / "Downloads").string();
    const std::string games = (host.path() / "Games").string();
    EXPECT_TRUE(ChosenFolder(picked).empty());
    // Picked in an earlier run, a process that has ended since.
    const pid_t pid = ::fork();
    if (pid == 0) _exit(RememberChosenFolder(picked) ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(ChosenFolder(picked), fs::path(picked));
    for (const std::string& other : {picked + "/", picked + "/sub", picked + "/../Downloads", host.path().string(),
                                     picked.substr(0, picked.size() - 1), std::string()}) {
        EXPECT_TRUE(ChosenFolder(other).empty()) << other;
    }
    struct stat st {};
    const fs::path record = root_.path() / "picked-folders";
    ASSERT_EQ(::lstat(record.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A later pick keeps the earlier one; a drive form is no host folder and
    // needs no record.
    EXPECT_TRUE(RememberChosenFolder(games));
    EXPECT_EQ(ChosenFolder(picked), fs::path(picked));
    EXPECT_EQ(ChosenFolder(games), fs::path(games));
    EXPECT_FALSE(RememberChosenFolder("C:\\Games"));
    EXPECT_TRUE(ChosenFolder("C:\\Games").empty());
    // A folder name that holds a line break is one pick, never two.
    const std::string broken = (host.path() / "x\n/etc").string();
    EXPECT_TRUE(RememberChosenFolder(broken));
    EXPECT_EQ(ChosenFolder(broken), fs::path(broken));
    EXPECT_TRUE(ChosenFolder("/etc").empty());
    // Another state root (another user's, another environment's) has picks
    // of its own.
    {
        pelmora::test::ScopedStateRoot other;
        EXPECT_TRUE(ChosenFolder(picked).empty());
    }
    EXPECT_EQ(ChosenFolder(picked), fs::path(picked));
    // A record that someone else could have written counts as none; the next
    // pick puts a private one in its place.
    ASSERT_EQ(::chmod(record.c_str(), 0666), 0);
    EXPECT_TRUE(ChosenFolder(picked).empty());
    EXPECT_TRUE(RememberChosenFolder(games));
    EXPECT_EQ(ChosenFolder(games), fs::path(games));
    EXPECT_TRUE(ChosenFolder(picked).empty());
    ASSERT_EQ(::lstat(record.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // So does a link in its place, wherever it points.
    const fs::path aside = host.path() / "record";
    fs::rename(record, aside);
    fs::create_symlink(aside, record);
    EXPECT_TRUE(ChosenFolder(games).empty());
}

// `steps` in a process of its own with the state root `root`, run as user
// 65534 when this is root (root reads and writes what the modes forbid its
// users); its exit code and the text it gave back.
struct PickerRun {
    int code = -1;
    std::string text;
};
template <typename Steps>
PickerRun RunPicker(const fs::path& root, Steps steps) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFds[0]);
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(pelmora::test::kNobody) != 0 ||
                                 ::setuid(pelmora::test::kNobody) != 0)) {
            _exit(90);
        }
        ::setenv("PELMORA_ROOT", root.c_str(), 1);
        std::string text;
        const int code = steps(&text);
        if (::write(pipeFds[1], text.data(), text.size()) < 0) _exit(91);
        _exit(code);
    }
    ::close(pipeFds[1]);
    PickerRun run;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) run.text.append(buffer, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.code = WEXITSTATUS(status);
    return run;
}

// A record of picks its user cannot read or write never takes a pick in
// silence: one of this user's with a mode that hides it (000) is put right
// by the next pick, which a later run then finds; a state root the user
// cannot write, or a folder in the record's place, keeps no pick, and the
// pick says why and what to do.
TEST_F(PathsTest, ARecordOfPicksIsPutRightOrThePickSaysWhyNot) {
    pelmora::test::TempDir base;
    ASSERT_EQ(::chmod(base.path().c_str(), 0755), 0);
    const fs::path state = base.path() / "state";
    ASSERT_TRUE(fs::create_directory(state));
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(state.c_str(), pelmora::test::kNobody, pelmora::test::kNobody), 0);
    }
    ASSERT_EQ(::chmod(state.c_str(), 0700), 0);
    const fs::path record = state / "picked-folders";

    // Mode 000: the next pick is kept, and read back by a later run.
    PickerRun run = RunPicker(state, [&](std::string* text) {
        if (!RememberChosenFolder("/picked/first")) return 1;
        if (::chmod(record.c_str(), 0) != 0) return 2;
        if (!RememberChosenFolder("/picked/second")) return 3;
        struct stat st {};
        if (::lstat(record.c_str(), &st) != 0) return 4;
        *text = std::to_string(st.st_mode & 07777);
        return 0;
    });
    ASSERT_EQ(run.code, 0) << run.text;
    EXPECT_EQ(run.text, std::to_string(0600));
    run = RunPicker(state, [](std::string*) { return ChosenFolder("/picked/second").empty() ? 1 : 0; });
    EXPECT_EQ(run.code, 0) << "a later run does not find the pick";

    // A state root the user cannot write.
    ASSERT_EQ(::chmod(state.c_str(), 0500), 0);
    run = RunPicker(state, [](std::string* text) { return RememberChosenFolder("/picked/third", text) ? 1 : 0; });
    ASSERT_EQ(::chmod(state.c_str(), 0700), 0);
    EXPECT_EQ(run.code, 0) << "a pick answered as kept in a state root that cannot be written";
    EXPECT_NE(run.text.find("cannot be written"), std::string::npos) << run.text;
    EXPECT_NE(run.text.find("PELMORA_ROOT"), std::string::npos) << run.text;
    EXPECT_NE(run.text.find(state.string()), std::string::npos) << run.text;

    // A folder in the record's place.
    fs::remove(record);
    ASSERT_TRUE(fs::create_directory(record));
    run = RunPicker(state, [](std::string* text) { return RememberChosenFolder("/picked/fourth", text) ? 1 : 0; });
    EXPECT_EQ(run.code, 0) << "a pick answered as kept with a folder in the record's place";
    EXPECT_NE(run.text.find(record.string() + " is a folder"), std::string::npos) << run.text;
    EXPECT_NE(run.text.find("remove"), std::string::npos) << run.text;
}

// A pick names its folder only while that folder is no other user's: a
// folder picked in a shared place (as /tmp) that was removed and made again
// by someone else, or replaced by a link into another user's folder, is
// where that user could swap a downloaded installer before it runs. A pick
// whose folder is gone still names it: this user makes it again.
TEST_F(PathsTest, APickNamesNoFolderThatIsNowAnotherUsers) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders to another user";
    pelmora::test::TempDir shared;
    ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
    const fs::path picked = shared.path() / "dl";
    fs::create_directory(picked);
    ASSERT_TRUE(RememberChosenFolder(picked.string()));
    std::string why;
    EXPECT_EQ(ChosenFolder(picked.string(), &why), picked);
    EXPECT_EQ(why, "");
    fs::remove(picked);
    EXPECT_EQ(ChosenFolder(picked.string(), &why), picked);
    EXPECT_EQ(why, "");

    // Made again by another user.
    fs::create_directory(picked);
    ASSERT_EQ(::chown(picked.c_str(), pelmora::test::kNobody, pelmora::test::kNobody), 0);
    EXPECT_TRUE(ChosenFolder(picked.string(), &why).empty());
    EXPECT_NE(why.find("belongs to user 65534"), std::string::npos) << why;
    fs::remove(picked);

    // A link into another user's folder in its place.
    pelmora::test::FolderOf theirs(pelmora::test::kNobody);
    fs::create_directory_symlink(theirs.path(), picked);
    why.clear();
    EXPECT_TRUE(ChosenFolder(picked.string(), &why).empty());
    EXPECT_NE(why.find("belongs to user 65534"), std::string::npos) << why;
    fs::remove(picked);

    // Folders of this user (and root's) on the way are as they should be.
    pelmora::test::TempDir mine;
    fs::create_directory_symlink(mine.path(), picked);
    why.clear();
    EXPECT_EQ(ChosenFolder(picked.string(), &why), picked);
    EXPECT_EQ(why, "");
}

// Runs that pick at the same moment share the record: no pick is lost,
// also where the state root is reached through a link.
TEST_F(PathsTest, PicksOfRunsAtTheSameTimeAreAllKept) {
    constexpr int kRuns = 4, kEach = 8;  // 32: as many as the record keeps
    auto name = [](int run, int pick) { return "/picked/run" + std::to_string(run) + "/" + std::to_string(pick); };
    pelmora::test::TempDir linked;
    const fs::path link = linked.path() / "root";
    fs::create_directory(linked.path() / "real");
    fs::create_directory_symlink(linked.path() / "real", link);
    for (const fs::path& root : {root_.path(), link}) {
        SCOPED_TRACE(root);
        ASSERT_EQ(::setenv("PELMORA_ROOT", root.c_str(), 1), 0);
        std::vector<pid_t> runs;
        for (int run = 0; run < kRuns; ++run) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                bool ok = true;
                for (int pick = 0; pick < kEach; ++pick) ok = RememberChosenFolder(name(run, pick)) && ok;
                _exit(ok ? 0 : 1);
            }
            ASSERT_GT(pid, 0);
            runs.push_back(pid);
        }
        for (pid_t pid : runs) {
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        for (int run = 0; run < kRuns; ++run) {
            for (int pick = 0; pick < kEach; ++pick) {
                EXPECT_FALSE(ChosenFolder(name(run, pick)).empty()) << name(run, pick);
            }
        }
    }
    ASSERT_EQ(::setenv("PELMORA_ROOT", root_.path().c_str(), 1), 0);
}

// Paths from pages, documents and lists land only in the drive folders:
// whatever their spelling, none reaches a host folder, climbs above a
// drive's root or resolves against the current folder.
TEST_F(PathsTest, OutsidePathsStayInTheDriveFolders) {
    fs::create_directories(c_ / "Games/Kestrin");
    std::ofstream(c_ / "Games/Kestrin/Tool.exe") << "x";
    const fs::path game = c_ / "Games/Kestrin";
    const fs::path program = pelmora::test::ProgramDir();
    const fs::path temp = fs::temp_directory_path();
    struct Case {
        std::string in;
        fs::path base;
        fs::path want;  // empty: refused
    } cases[] = {
        // Accepted: drive forms, and relative names inside the caller's folder.
        {"C:\\games\\KESTRIN\\tool.exe", {}, game / "Tool.exe"},
        {"d:/x/y", {}, root_.path() / "drives/d/x/y"},
        {"tool.exe", game, game / "Tool.exe"},
        {"sub\\..\\Tool.exe", game, game / "Tool.exe"},
        {"..\\Other\\x", game, c_ / "Games/Other/x"},
        {"..\\..\\x", game, c_ / "x"},
        {"Tool.exe. ", game, game / "Tool.exe"},  // trailing dots and blanks dropped, as on Windows
        // '/'-rooted and backslash-rooted: drive C, never the host folder they spell.
        {"/etc/passwd", {}, c_ / "etc/passwd"},
        {root_.path().string() + "/registry.db", {}, c_ / root_.path().relative_path() / "registry.db"},
        {"\\" + (root_.path() / "registry.db").relative_path().string(), {}, c_ / root_.path().relative_path() / "registry.db"},
        {temp.string() + "/other.cfg", {}, c_ / temp.relative_path() / "other.cfg"},
        {program.string() + "\\Wendway", {}, c_ / program.relative_path() / "Wendway"},
        // Refused: climbing above a drive's root, in every spelling.
        {"x\\..\\..\\..\\..\\..\\..\\..\\etc", game, {}},
        {"..\\..\\..\\..\\..\\..\\..\\..\\usr\\bin", game, {}},
        {"../../../../../../../../usr/bin/env", game, {}},
        {"..\\../..\\../..\\../..\\..\\srv\\x", game, {}},
        {"C:\\..\\etc\\passwd", {}, {}},
        {"C:..\\x", {}, {}},
        {"\\..\\etc", {}, {}},
        {"/../../etc/passwd", {}, {}},
        {"C:\\Games\\..\\..\\x", {}, {}},
        // Refused: relative without a drive folder to resolve in.
        {"x\\..\\..\\..\\etc", {}, {}},
        {"Tool.exe", {}, {}},
        {"Tool.exe", temp, {}},
        {"Tool.exe", program, {}},
        // Refused: network and device forms.
        {"\\\\server\\share\\x", {}, {}},
        {"//server/share/x", {}, {}},
        {"\\/server\\x", {}, {}},
        {"\\\\?\\C:\\x", {}, {}},
        {"\\\\.\\pipe\\x", {}, {}},
        // Refused: NUL and control bytes, streams, wildcards, dot names.
        {std::string("C:\\Games\\Kestrin\\Tool.exe\0\\..\\..\\x", 34), {}, {}},
        {std::string("Tool.exe\0.cfg", 13), game, {}},
        {"C:\\Games\\x\ny", {}, {}},
        {"C:\\Games\\Tool.exe:stream", {}, {}},
        {"x\\C:\\etc", game, {}},
        {"C:\\Games\\*.exe", {}, {}},
        {"C:\\Games\\...\\x", {}, {}},
        {"C:\\Games\\.. \\..\\x", {}, {}},
        {"", {}, {}},
    };
    for (const auto& c : cases) {
        std::string why;
        const fs::path got = ResolveOutsidePath(c.in, c.base, &why);
        EXPECT_EQ(got, c.want) << c.in << " in " << c.base;
        EXPECT_EQ(why.empty(), !c.want.empty()) << c.in << ": " << why;
    }
}

// A link under a drive folder is not followed out of it by an outside path.
TEST_F(PathsTest, OutsidePathsFollowNoLinkOutOfTheDrive) {
    pelmora::test::TempDir outside;
    fs::create_directories(c_ / "Games/Real");
    fs::create_directory_symlink(outside.path(), c_ / "Games/Out");
    fs::create_directory_symlink(c_ / "Games/Real", c_ / "Games/In");
    std::string why;
    EXPECT_TRUE(ResolveOutsidePath("C:\\Games\\Out\\x", {}, &why).empty());
    EXPECT_NE(why.find("link"), std::string::npos) << why;
    EXPECT_TRUE(ResolveOutsidePath("x", c_ / "Games/Out").empty());
    EXPECT_EQ(ResolveOutsidePath("C:\\Games\\In\\x"), c_ / "Games/In/x");
}

// The remainder of an outside path beneath a folder the caller stands for
// (a host folder included) never climbs above that folder or leaves it.
TEST_F(PathsTest, OutsideRemaindersStayBeneathTheirFolder) {
    pelmora::test::TempDir host;
    pelmora::test::TempDir outside;
    fs::create_directories(host.path() / "Wendway");
    std::ofstream(host.path() / "Wendway/Patch.exe") << "x";
    fs::create_directory_symlink(outside.path(), host.path() / "Out");
    struct Case {
        std::string rest;
        fs::path want;  // empty: refused
    } cases[] = {
        {"", host.path()},
        {"wendway\\PATCH.exe", host.path() / "Wendway/Patch.exe"},
        {"Wendway/./new\\..\\Patch.exe. ", host.path() / "Wendway/Patch.exe"},
        {"..\\..\\..\\etc\\x", {}},
        {"Wendway\\..\\..\\x", {}},
        {"../x", {}},
        {"/etc/x", {}},
        {"\\etc\\x", {}},
        {"C:\\x", {}},
        {"\\\\server\\share", {}},
        {std::string("a\0b", 3), {}},
        {"a\\*.exe", {}},
        {"Out\\x", {}},  // a link leading out of the folder
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_EQ(ResolveBeneath(host.path(), c.rest, &why), c.want) << c.rest;
        EXPECT_EQ(why.empty(), !c.want.empty()) << c.rest << ": " << why;
    }
    EXPECT_TRUE(ResolveBeneath({}, "x").empty());
    EXPECT_TRUE(ResolveBeneath("relative", "x").empty());
}

TEST_F(PathsTest, ExpandsVariables) {
    setenv("PELTEST_VAR", "value", 1);
    setenv("PelMixed", "mixed", 1);
    struct Case {
        std::string in, want;
    } cases[] = {
        {"%PELTEST_VAR%\\x", "value\\x"},
        {"%peltest_var%", "value"},
        {"%PELMIXED%", "mixed"},
        {"%WINDIR%\\system32", "C:\\Windows\\system32"},
        {"%ProgramFiles%", "C:\\Program Files"},
        {"%TEMP%", "C:\\Windows\\Temp"},
        {"%NO_SUCH_VAR%", "%NO_SUCH_VAR%"},
        {"100%", "100%"},
        {"%%PELTEST_VAR%", "%value"},
        {"a%b%PELTEST_VAR%", "a%bvalue"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ExpandEnvironmentStrings(c.in), c.want) << c.in;
}

}  // namespace
