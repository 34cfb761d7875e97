// A program makes its state root and runtime folder only in folders of its
// own user or root: root run with a user's HOME or XDG_RUNTIME_DIR (as
// "sudo -E" leaves them) must not leave root's files in that user's
// folders, which would lock the user out of them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "childprocess.h"
#include "otheruser.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using pelmora::test::kNobody;

// Everything beneath `dir`, as paths relative to it.
std::vector<std::string> Contents(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        out.push_back(entry.path().lexically_relative(dir).string());
    }
    return out;
}

bool Says(const pelmora::test::RunResult& run, const std::string& text) {
    return (run.out + run.err).find(text) != std::string::npos;
}

struct Case {
    std::string what;
    std::vector<std::string> env;
    std::vector<std::string> args;
    int exitCode;
    std::string says;  // beside the owner and what to do
};

// Runs each case (as `uid` when given) and checks that it ended naming the
// folder, its owner and what to do, with `untouched` still empty.
void ExpectRefused(const std::vector<Case>& cases, const std::vector<fs::path>& untouched, uint32_t owner,
                   std::optional<uint32_t> uid = std::nullopt) {
    pelmora::test::TempDir outputs;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const pelmora::test::RunResult run = uid ? pelmora::test::RunAsUser(*uid, c.args, outputs.path(), c.env)
                                                 : pelmora::test::Run(c.args, outputs.path(), c.env);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
        EXPECT_TRUE(Says(run, c.says)) << run.out << run.err;
        EXPECT_TRUE(Says(run, "which belongs to user " + std::to_string(owner)) ||
                    Says(run, "it belongs to user " + std::to_string(owner)))
            << run.out << run.err;
        EXPECT_TRUE(Says(run, "run the program as user " + std::to_string(owner))) << run.out << run.err;
        EXPECT_TRUE(Says(run, "or set PELMORA_ROOT")) << run.out << run.err;
        for (const fs::path& folder : untouched) {
            EXPECT_EQ(Contents(folder), std::vector<std::string>()) << folder;
        }
    }
}

std::vector<std::string> RegAdd(const fs::path& reg) {
    return {reg.string(), "add", "HKCU\\Software\\Pel", "/v", "Mine", "/d", "yes", "/f"};
}

TEST(OwnFolders, RootMakesNothingInAnotherUsersFolders) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders to another user";
    pelmora::test::FolderOf home(kNobody);
    pelmora::test::FolderOf runtime(kNobody);
    // A home where root has already left its state root (as before this rule).
    pelmora::test::FolderOf used(kNobody);
    const fs::path leftOver = used.path() / ".local/share/pelmora";
    fs::create_directories(leftOver);
    pelmora::test::TempDir mine;
    fs::create_directory_symlink(home.path(), mine.path() / "link");
    // A home whose ".local" is its user's link into a folder of root's.
    pelmora::test::FolderOf linked(kNobody);
    fs::create_directory(mine.path() / "target");
    fs::create_directory_symlink(mine.path() / "target", linked.path() / ".local");
    ASSERT_EQ(::lchown((linked.path() / ".local").c_str(), kNobody, kNobody), 0);
    const std::string l = linked.path().string();
    const fs::path bin = pelmora::test::ProgramDir();
    const std::string h = home.path().string();
    const std::string m = mine.path().string();
    const std::vector<Case> cases = {
        {"the default state root in another user's home",
         {"PELMORA_ROOT=", "XDG_DATA_HOME=", "HOME=" + h},
         RegAdd(bin / "reg"),
         1,
         "reg: the state root " + h + "/.local/share/pelmora cannot be used: it lies in " + h + ", "},
        {"a state root beneath another user's XDG_DATA_HOME",
         {"PELMORA_ROOT=", "XDG_DATA_HOME=" + h + "/data", "HOME=" + m},
         RegAdd(bin / "reg"),
         1,
         "reg: the state root " + h + "/data/pelmora cannot be used: it lies in " + h + ", "},
        {"another user's folder as the state root",
         {"PELMORA_ROOT=" + h},
         RegAdd(bin / "reg"),
         1,
         "reg: the state root " + h + " cannot be used: it belongs to user"},
        {"a state root beneath another user's folder",
         {"PELMORA_ROOT=" + h + "/a/b"},
         RegAdd(bin / "reg"),
         1,
         "it lies in " + h + ", "},
        {"a state root root left in another user's home",
         {"PELMORA_ROOT=", "XDG_DATA_HOME=", "HOME=" + used.path().string()},
         RegAdd(bin / "reg"),
         1,
         "reg: the state root " + leftOver.string() + " cannot be used: it lies in " + used.path().string() + ", "},
        {"a state root through a link into another user's folder",
         {"PELMORA_ROOT=" + m + "/link/root"},
         RegAdd(bin / "reg"),
         1,
         "reg: the state root " + m + "/link/root cannot be used: it lies in " + h + ", "},
        {"the default state root through the other user's link into a folder of root's",
         {"PELMORA_ROOT=", "XDG_DATA_HOME=", "HOME=" + l},
         RegAdd(bin / "reg"),
         1,
         "reg: the state root " + l + "/.local/share/pelmora cannot be used: it lies in " + l + "/.local, "},
        {"a state root named through the other user's link",
         {"PELMORA_ROOT=" + l + "/.local/root"},
         RegAdd(bin / "reg"),
         1,
         "reg: the state root " + l + "/.local/root cannot be used: it lies in " + l + "/.local, "},
        {"the runtime folder in another user's XDG_RUNTIME_DIR",
         {"PELMORA_ROOT=", "XDG_DATA_HOME=" + m + "/data", "HOME=" + m, "XDG_RUNTIME_DIR=" + runtime.path().string()},
         {(bin / "platform_testchild").string(), "mutex", "OwnFolders"},
         102,
         "the runtime folder " + runtime.path().string() + "/pelmora cannot be used: it lies in " +
             runtime.path().string() + ", "},
    };
    ExpectRefused(cases, {home.path(), runtime.path(), leftOver, mine.path() / "target"}, kNobody);
}

// Any user: a folder of a third user that lets others write is not made
// into anyone else's state.
TEST(OwnFolders, AUserMakesNothingInAThirdUsersFolder) {
    if (!pelmora::test::CanRunAsOtherUser()) GTEST_SKIP() << "needs root and setpriv";
    constexpr uint32_t kThird = kNobody - 1;
    pelmora::test::FolderOf third(kThird);
    fs::permissions(third.path(), fs::perms::all);  // others may write: only ownership keeps them out
    pelmora::test::FolderOf own(kNobody);
    const fs::path bin = pelmora::test::ProgramDir();
    pelmora::test::ReachableCopies programs(pelmora::test::WithOurLibraries(bin / "platform_testchild"));
    pelmora::test::ReachableCopies tools(pelmora::test::WithOurLibraries(bin / "reg"));
    const std::string t = third.path().string();
    const std::vector<Case> cases = {
        {"a state root in a third user's folder",
         {"PELMORA_ROOT=" + t + "/root", "HOME=" + own.path().string()},
         RegAdd(tools / "reg"),
         1,
         "reg: the state root " + t + "/root cannot be used: it lies in " + t + ", "},
        {"the runtime folder in a third user's folder",
         {"PELMORA_ROOT=", "XDG_DATA_HOME=", "HOME=" + own.path().string(), "XDG_RUNTIME_DIR=" + t},
         {(programs / "platform_testchild").string(), "mutex", "OwnFolders"},
         102,
         "the runtime folder " + t + "/pelmora cannot be used: it lies in " + t + ", "},
    };
    ExpectRefused(cases, {third.path()}, kThird, kNobody);
}

// What root left in a user's home before this rule keeps the user's own
// runs from their registry: the tool names the file and why, not only a
// Windows error number.
TEST(OwnFolders, AUserIsToldWhyTheStateRootRootLeftCannotBeUsed) {
    if (!pelmora::test::CanRunAsOtherUser()) GTEST_SKIP() << "needs root and setpriv";
    pelmora::test::FolderOf home(kNobody);
    const fs::path leftOver = home.path() / ".local/share/pelmora";
    fs::create_directories(leftOver);
    fs::permissions(leftOver, fs::perms::owner_all);
    pelmora::test::ReachableCopies tools(pelmora::test::WithOurLibraries(pelmora::test::ProgramDir() / "reg"));
    pelmora::test::TempDir outputs;
    const pelmora::test::RunResult run = pelmora::test::RunAsUser(
        kNobody, RegAdd(tools / "reg"), outputs.path(), {"PELMORA_ROOT=", "XDG_DATA_HOME=", "HOME=" + home.path().string()});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("ERROR: cannot open the registry " + (leftOver / "registry.db").string() +
                           ": unable to open database file (Permission denied)"),
              std::string::npos)
        << run.err;
}

// A state root of the user's own that it may not write: the registry
// cannot be made there, and the tool says so rather than that the file is
// missing.
TEST(OwnFolders, AUserIsToldThatItsStateRootCannotTakeTheRegistry) {
    if (!pelmora::test::CanRunAsOtherUser()) GTEST_SKIP() << "needs root and setpriv";
    pelmora::test::FolderOf root(kNobody);
    fs::permissions(root.path(), fs::perms::owner_read | fs::perms::owner_exec);
    pelmora::test::ReachableCopies tools(pelmora::test::WithOurLibraries(pelmora::test::ProgramDir() / "reg"));
    pelmora::test::TempDir outputs;
    const pelmora::test::RunResult run =
        pelmora::test::RunAsUser(kNobody, RegAdd(tools / "reg"), outputs.path(), {"PELMORA_ROOT=" + root.path().string()});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("ERROR: cannot open the registry " + (root.path() / "registry.db").string() +
                           ": it cannot be made in " + root.path().string() + " (Permission denied)"),
              std::string::npos)
        << run.err;
    fs::permissions(root.path(), fs::perms::owner_all);
}

// The roads of a user in folders of its own, and in root's shared ones,
// are as before: a state root made from nothing, in the home or anywhere
// the user names, and a runtime folder in the user's own XDG_RUNTIME_DIR.
TEST(OwnFolders, AUserStillMakesItsStateInItsOwnFolders) {
    const fs::path bin = pelmora::test::ProgramDir();
    pelmora::test::TempDir outputs;
    pelmora::test::TempDir mine;
    struct Road {
        std::string what;
        std::vector<std::string> env;
        fs::path made;
    };
    const std::string m = mine.path().string();
    const Road roads[] = {
        {"a fresh state root the user names", {"PELMORA_ROOT=" + m + "/fresh/a/b"}, mine.path() / "fresh/a/b"},
        {"the default state root in the home",
         {"PELMORA_ROOT=", "XDG_DATA_HOME=", "HOME=" + m + "/home"},
         mine.path() / "home/.local/share/pelmora"},
        {"the state root in XDG_DATA_HOME", {"PELMORA_ROOT=", "XDG_DATA_HOME=" + m + "/data"}, mine.path() / "data/pelmora"},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.what);
        pelmora::test::RunResult run = pelmora::test::Run(RegAdd(bin / "reg"), outputs.path(), road.env);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        run = pelmora::test::Run({(bin / "reg").string(), "query", "HKCU\\Software\\Pel", "/v", "Mine"}, outputs.path(),
                                 road.env);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_NE(run.out.find("yes"), std::string::npos) << run.out;
        struct stat st {};
        ASSERT_EQ(::stat(road.made.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_TRUE(fs::exists(road.made / "registry.db"));
    }

    if (!pelmora::test::CanRunAsOtherUser()) return;
    // Another user in its own home and runtime folder, and in a folder of
    // root's that lets everyone write (as /tmp does).
    pelmora::test::FolderOf home(kNobody);
    pelmora::test::FolderOf runtime(kNobody);
    fs::permissions(mine.path(), fs::perms::all | fs::perms::sticky_bit);
    pelmora::test::ReachableCopies programs(pelmora::test::WithOurLibraries(bin / "platform_testchild"));
    pelmora::test::ReachableCopies tools(pelmora::test::WithOurLibraries(bin / "reg"));
    const std::vector<std::string> ownEnv = {"PELMORA_ROOT=", "XDG_DATA_HOME=", "HOME=" + home.path().string(),
                                             "XDG_RUNTIME_DIR=" + runtime.path().string()};
    pelmora::test::RunResult run = pelmora::test::RunAsUser(kNobody, RegAdd(tools / "reg"), outputs.path(), ownEnv);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(fs::exists(home.path() / ".local/share/pelmora/registry.db"));
    run = pelmora::test::RunAsUser(kNobody, {(programs / "platform_testchild").string(), "mutex", "OwnFolders"},
                                   outputs.path(), ownEnv);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    struct stat st {};
    ASSERT_EQ(::stat((runtime.path() / "pelmora").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    run = pelmora::test::RunAsUser(kNobody, RegAdd(tools / "reg"), outputs.path(),
                                   {"PELMORA_ROOT=" + m + "/shared/root", "HOME=" + home.path().string()});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    ASSERT_EQ(::stat((mine.path() / "shared/root").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    // A home of its own inside a third user's folder (as /home/staff/ann).
    pelmora::test::FolderOf staff(kNobody - 1);
    fs::permissions(staff.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    fs::create_directory(staff.path() / "home");
    ASSERT_EQ(::chown((staff.path() / "home").c_str(), kNobody, kNobody), 0);
    run = pelmora::test::RunAsUser(kNobody, RegAdd(tools / "reg"), outputs.path(),
                                   {"PELMORA_ROOT=", "XDG_DATA_HOME=", "HOME=" + (staff.path() / "home").string()});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(fs::exists(staff.path() / "home/.local/share/pelmora/registry.db"));
}

}  // namespace
