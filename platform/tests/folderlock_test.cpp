#include "plat/folderlock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "testsupport.h"

namespace {

using plat::FolderLock;
namespace fs = std::filesystem;

// A child process that takes the lock, says so through a pipe and waits to
// be killed: a holder that never gives the lock back by itself.
pid_t StartHolder(const fs::path& folder) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // It ends with the test, also when a time-out kills the test.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(1);
        ::close(ready[0]);
        FolderLock lock = FolderLock::Take(folder, "x.lock");
        const char state = lock ? 'h' : 'n';
        (void)!::write(ready[1], &state, 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char state = 0;
    const bool told = ::read(ready[0], &state, 1) == 1;
    ::close(ready[0]);
    if (!told || state != 'h') {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

TEST(FolderLock, OneHolderAtATimeUntilItGoesEvenWhenKilled) {
    pelmora::test::TempDir temp;
    const pid_t holder = StartHolder(temp.path());
    ASSERT_GT(holder, 0);
    EXPECT_EQ(FolderLock::Take(temp.path(), "x.lock").state(), FolderLock::State::kBusy);
    // Another lock file of the same folder is another lock.
    EXPECT_TRUE(FolderLock::Take(temp.path(), "y.lock"));
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);

    FolderLock mine = FolderLock::Take(temp.path(), "x.lock");
    ASSERT_TRUE(mine);
    {
        // Nested in one process: shared, and the lock stays with the outer one.
        FolderLock nested = FolderLock::Take(temp.path(), "x.lock");
        EXPECT_TRUE(nested);
    }
    const pid_t other = ::fork();
    if (other == 0) ::_exit(FolderLock::Take(temp.path(), "x.lock").state() == FolderLock::State::kBusy ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the outer holder still holds it";
    mine.Release();
    EXPECT_FALSE(mine);
    EXPECT_TRUE(FolderLock::Take(temp.path(), "x.lock"));
}

TEST(FolderLock, AFolderThatIsNoFolderOfThisUserIsNamed) {
    pelmora::test::TempDir temp;
    fs::create_directory(temp.path() / "real");
    fs::create_directory_symlink(temp.path() / "real", temp.path() / "link");
    struct Case {
        fs::path folder;
        const char* reason;
    };
    for (const Case& c : {Case{temp.path() / "missing", "it does not exist"},
                          Case{temp.path() / "link", "it is a symbolic link"}}) {
        std::string why;
        FolderLock lock = FolderLock::Take(c.folder, "x.lock", &why);
        EXPECT_EQ(lock.state(), FolderLock::State::kFailed) << c.folder;
        EXPECT_EQ(why, c.folder.string() + ": " + c.reason);
    }
    EXPECT_FALSE(fs::exists(temp.path() / "real" / "x.lock"));
}

}  // namespace
