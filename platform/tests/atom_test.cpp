#include "plat/atom.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "plat/errors.h"
#include "plat/host.h"
#include "testsupport.h"

namespace {

using namespace plat::atom;

// Runs `body` in a forked child; its exit code.
template <typename F>
int InChild(F body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class AtomTest : public ::testing::Test {
protected:
    pelmora::test::ScopedStateRoot root_;
};

TEST_F(AtomTest, AddCountsFindNamesAndDeleteFrees) {
    Atom a = GlobalAddAtom("PelLauncherMessage");
    ASSERT_GE(a, kFirstStringAtom);
    EXPECT_EQ(GlobalAddAtom("pellaunchermessage"), a);  // the same name without case
    EXPECT_EQ(ReferenceCount(a), 2u);
    EXPECT_EQ(GlobalFindAtom("PELLAUNCHERMESSAGE"), a);
    EXPECT_EQ(ReferenceCount(a), 2u);  // finding does not count
    EXPECT_EQ(GlobalGetAtomName(a), "PelLauncherMessage");

    Atom b = GlobalAddAtom("with %, a line\nfeed and ünïcødé");
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(GlobalGetAtomName(b), "with %, a line\nfeed and ünïcødé");

    EXPECT_EQ(GlobalDeleteAtom(a), 0);
    EXPECT_EQ(GlobalFindAtom("PelLauncherMessage"), a);
    EXPECT_EQ(GlobalDeleteAtom(a), 0);
    EXPECT_EQ(GlobalFindAtom("PelLauncherMessage"), 0);
    EXPECT_EQ(plat::GetLastError(), plat::err::kFileNotFound);
    EXPECT_EQ(GlobalGetAtomName(a), std::nullopt);
    EXPECT_EQ(GlobalDeleteAtom(a), a);
    EXPECT_EQ(plat::GetLastError(), plat::err::kInvalidHandle);
    EXPECT_EQ(GlobalAddAtom("Next"), a);  // the freed number is used again
}

TEST_F(AtomTest, IntegerAtomsAndBadNames) {
    const struct {
        std::string name;
        Atom atom;
    } cases[] = {
        {"#1", 1}, {"#49151", 0xBFFF}, {"#0", 0}, {"#49152", 0}, {"#12a", 0}, {"#", 0},
        {"", 0},   {std::string(256, 'x'), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GlobalAddAtom(c.name), c.atom) << c.name;
        if (c.atom == 0) {
            EXPECT_EQ(plat::GetLastError(), plat::err::kInvalidParameter) << c.name;
        }
    }
    EXPECT_EQ(GlobalGetAtomName(42), "#42");
    EXPECT_EQ(GlobalDeleteAtom(42), 0);
    EXPECT_NE(GlobalAddAtom(std::string(255, 'x')), 0);
}

TEST_F(AtomTest, AtomsAreSharedAcrossProcesses) {
    Atom mine = GlobalAddAtom("Shared");
    ASSERT_NE(mine, 0);
    // A child sees our atom, counts it once more and adds its own.
    EXPECT_EQ(InChild([&] {
                  if (GlobalFindAtom("shared") != mine) return 1;
                  if (GlobalAddAtom("SHARED") != mine) return 2;
                  return GlobalAddAtom("FromChild") == mine + 1 ? 0 : 3;
              }),
              0);
    EXPECT_EQ(ReferenceCount(mine), 2u);
    EXPECT_EQ(GlobalFindAtom("FromChild"), mine + 1);

    // Processes adding and deleting at once lose no count.
    constexpr int kChildren = 4, kRounds = 25;
    std::vector<pid_t> pids;
    for (int c = 0; c < kChildren; ++c) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (int i = 0; i < kRounds; ++i) {
                if (GlobalAddAtom("Busy") == 0) ::_exit(1);
                if (GlobalAddAtom("Shared") != mine) ::_exit(2);
                if (GlobalDeleteAtom(mine) != 0) ::_exit(3);
            }
            ::_exit(0);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(ReferenceCount(GlobalFindAtom("Busy")), static_cast<uint32_t>(kChildren * kRounds));
    EXPECT_EQ(ReferenceCount(mine), 2u);
}

}  // namespace
