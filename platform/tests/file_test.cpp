#include "plat/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <vector>

#include "plat/host.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using plat::File;
using plat::MappedView;

void Put(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

File OpenRw(const fs::path& p, uint32_t disposition = plat::rawfile::kOpenAlways) {
    return File::Open(p, plat::rawfile::kRead | plat::rawfile::kWrite, disposition);
}

// Runs `body` in a child process and returns its exit code; a child killed
// by a signal gives 128 + the signal number.
template <typename Body>
int RunInChild(Body body) {
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

TEST(File, PositionedReadsAndWritesSizeAndTruncate) {
    pelmora::test::TempDir dir;
    File f = OpenRw(dir.path() / "a.bin", plat::rawfile::kCreateNew);
    ASSERT_TRUE(f);
    EXPECT_TRUE(fcntl(f.fd(), F_GETFD) & FD_CLOEXEC);
    ASSERT_TRUE(f.WriteAt(10, "world", 5));
    ASSERT_TRUE(f.WriteAt(0, "hello", 5));
    EXPECT_EQ(f.Size(), 15);
    char buf[32] = {};
    size_t got = 0;
    ASSERT_TRUE(f.ReadAt(0, buf, sizeof(buf), &got));
    EXPECT_EQ(got, 15u);  // short only at the end
    EXPECT_EQ(std::memcmp(buf, "hello\0\0\0\0\0world", 15), 0);
    ASSERT_TRUE(f.SetSize(7));
    EXPECT_EQ(f.Size(), 7);
    ASSERT_TRUE(f.Flush());
    // A second create-new fails with "file exists"; opening a missing file in
    // a missing folder says "path not found".
    EXPECT_FALSE(OpenRw(dir.path() / "a.bin", plat::rawfile::kCreateNew));
    EXPECT_EQ(plat::GetLastError(), plat::err::kFileExists);
    EXPECT_FALSE(OpenRw(dir.path() / "no" / "x", plat::rawfile::kCreateAlways));
    EXPECT_EQ(plat::GetLastError(), plat::err::kPathNotFound);
    EXPECT_FALSE(File::Open(dir.path() / "missing", plat::rawfile::kRead, plat::rawfile::kOpenExisting));
    EXPECT_EQ(plat::GetLastError(), plat::err::kFileNotFound);
}

// A duplicate writes into the same file and outlives the original; write-back
// can be started on any range of it (an empty one, one past the end) and on
// a closed descriptor it fails instead of touching another file.
TEST(File, DuplicateSharesTheFileAndStartsWriteBack) {
    pelmora::test::TempDir dir;
    File f = OpenRw(dir.path() / "d.bin", plat::rawfile::kCreateNew);
    ASSERT_TRUE(f);
    File copy = f.Duplicate();
    ASSERT_TRUE(copy);
    EXPECT_NE(copy.fd(), f.fd());
    EXPECT_TRUE(fcntl(copy.fd(), F_GETFD) & FD_CLOEXEC);
    std::vector<char> block(1 << 20, 'x');
    ASSERT_TRUE(copy.WriteAt(0, block.data(), block.size()));
    EXPECT_TRUE(copy.StartWriteBack(0, block.size()));
    EXPECT_TRUE(copy.StartWriteBack(0, 0));
    EXPECT_TRUE(copy.StartWriteBack(4u << 20, 4096));
    ASSERT_TRUE(f.Close());
    ASSERT_TRUE(copy.WriteAt(block.size(), "end", 3));
    ASSERT_TRUE(copy.FlushData());
    EXPECT_EQ(copy.Size(), static_cast<int64_t>(block.size() + 3));
    EXPECT_FALSE(File().Duplicate());
    EXPECT_FALSE(File().StartWriteBack(0, 1));
}

TEST(File, TimesRoundTripAndWindowsFileTime) {
    pelmora::test::TempDir dir;
    File f = OpenRw(dir.path() / "t.bin");
    ASSERT_TRUE(f);
    const plat::FileTimeNs write = 1600000000LL * 1000000000LL + 123456700;
    const plat::FileTimeNs access = 1500000000LL * 1000000000LL;
    ASSERT_TRUE(f.SetTimes(&access, &write));
    plat::FileTimes t;
    ASSERT_TRUE(f.GetTimes(&t));
    EXPECT_EQ(t.write, write);
    EXPECT_EQ(t.access, access);
    ASSERT_TRUE(f.SetTimes(nullptr, &access));  // null keeps the access time
    ASSERT_TRUE(f.GetTimes(&t));
    EXPECT_EQ(t.access, access);
    EXPECT_EQ(t.write, access);
    // 1970-01-01 is FILETIME 116444736000000000; the conversion keeps 100 ns.
    EXPECT_EQ(plat::ToWindowsFileTime(0), 116444736000000000ULL);
    EXPECT_EQ(plat::FromWindowsFileTime(plat::ToWindowsFileTime(write)), write);
}

TEST(File, DiskSpaceOfAFolder) {
    pelmora::test::TempDir dir;
    auto space = plat::GetDiskSpace(dir.path());
    ASSERT_TRUE(space);
    EXPECT_GT(space->total, 0u);
    EXPECT_LE(space->available, space->free);
    EXPECT_LE(space->free, space->total);
    EXPECT_FALSE(plat::GetDiskSpace(dir.path() / "missing"));
}

TEST(File, PreallocateAndMappedWriteAndReadBack) {
    pelmora::test::TempDir dir;
    File f = OpenRw(dir.path() / "m.bin");
    ASSERT_TRUE(f.Preallocate(3 * 4096));
    EXPECT_EQ(f.Size(), 3 * 4096);
    // A view at an unaligned offset past the end extends the file.
    MappedView w = MappedView::Map(f, 5000, 10000, MappedView::kReadWrite);
    ASSERT_TRUE(w);
    EXPECT_EQ(f.Size(), 15000);
    std::memset(w.data(), 'x', w.size());
    ASSERT_TRUE(w.Flush());
    w.Unmap();
    MappedView r = MappedView::Map(f, 4999, 0, MappedView::kReadOnly);
    ASSERT_TRUE(r);
    EXPECT_EQ(r.size(), 15000u - 4999u);
    EXPECT_EQ(r.data()[0], 0);
    EXPECT_EQ(r.data()[1], 'x');
    EXPECT_EQ(r.data()[r.size() - 1], 'x');
    // Nothing to map past the end of a read-only file.
    EXPECT_FALSE(MappedView::Map(f, 20000, 0, MappedView::kReadOnly));
}

// The process may write at most 1 MiB per file: preallocation, mapped views
// and plain writes past it fail with "disk full" instead of a signal.
TEST(File, FileSizeLimitFailsWithDiskFullNeverASignal) {
    pelmora::test::TempDir dir;
    const fs::path path = dir.path() / "limited.bin";
    int code = RunInChild([&] {
        struct rlimit lim = {1 << 20, 1 << 20};
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 10;
        File f = OpenRw(path);
        if (!f) return 11;
        if (f.Preallocate(4 << 20)) return 12;
        if (plat::GetLastError() != plat::err::kDiskFull) return 13;
        if (f.Size() != 0) return 14;  // a failed reservation keeps the old size
        MappedView v = MappedView::Map(f, 0, 4 << 20, MappedView::kReadWrite);
        if (v) return 15;
        if (plat::GetLastError() != plat::err::kDiskFull) return 16;
        std::vector<char> block(64 * 1024, 'z');
        if (f.WriteAt((1 << 20) - 1000, block.data(), block.size())) return 17;
        if (plat::GetLastError() != plat::err::kDiskFull) return 18;
        MappedView ok = MappedView::Map(f, 0, 4096, MappedView::kReadWrite);  // inside the limit
        if (!ok) return 19;
        ok.data()[0] = 1;
        return 0;
    });
    EXPECT_EQ(code, 0);
}

// A real full file system: a 1 MiB tmpfs mounted in a private mount
// namespace of a child (needs the right to mount; skipped without it).
TEST(File, FullSmallFileSystemFailsWithDiskFull) {
    pelmora::test::TempDir dir;
    const fs::path mnt = dir.path() / "mnt";
    fs::create_directory(mnt);
    int code = RunInChild([&] {
        if (unshare(CLONE_NEWNS) != 0) return 77;
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
        if (mount("pelmora-test", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) return 77;
        File f = OpenRw(mnt / "big.bin");
        if (!f) return 11;
        if (f.Preallocate(8 << 20)) return 12;
        if (plat::GetLastError() != plat::err::kDiskFull) return 13;
        MappedView v = MappedView::Map(f, 0, 8 << 20, MappedView::kReadWrite);
        if (v) return 14;
        if (plat::GetLastError() != plat::err::kDiskFull) return 15;
        return 0;
    });
    if (code == 77) GTEST_SKIP() << "cannot mount a tmpfs here";
    EXPECT_EQ(code, 0);
}

TEST(AtomicReplace, CommitReplacesAbortKeepsAndModeIsKept) {
    pelmora::test::TempDir dir;
    const fs::path target = dir.path() / "cfg.ini";
    const std::string v1 = "old content";
    ASSERT_TRUE(plat::WriteFileAtomically(target, {reinterpret_cast<const uint8_t*>(v1.data()), v1.size()}, 0600));
    EXPECT_EQ((fs::status(target).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
    {
        auto r = plat::AtomicReplace::Begin(target);
        ASSERT_TRUE(r);
        ASSERT_TRUE(r.file().Write("half", 4));
        // destroyed without Commit: the target keeps its content, no temporary stays
    }
    auto bytes = plat::ReadWholeFile(target);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), v1);
    auto r = plat::AtomicReplace::Begin(target, 0644);
    ASSERT_TRUE(r.file().Write("new", 3));
    ASSERT_TRUE(r.Commit());
    bytes = plat::ReadWholeFile(target);
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "new");
    EXPECT_EQ((fs::status(target).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
    size_t entries = 0;
    for (auto& e : fs::directory_iterator(dir.path())) entries += e.exists() ? 1 : 0;
    EXPECT_EQ(entries, 1u);
    // A folder in the target's place refuses the swap and stays.
    fs::create_directory(dir.path() / "sub");
    auto onFolder = plat::AtomicReplace::Begin(dir.path() / "sub");
    ASSERT_TRUE(onFolder);
    EXPECT_FALSE(onFolder.Commit());
    EXPECT_TRUE(fs::is_directory(dir.path() / "sub"));
    EXPECT_FALSE(plat::AtomicReplace::Begin(dir.path() / "missing" / "x"));
    EXPECT_EQ(plat::GetLastError(), plat::err::kPathNotFound);
}

// A writer replacing the file in a loop is killed at random points; the
// target always holds one whole version, never a mix, a cut or nothing.
TEST(AtomicReplace, KilledWriterLeavesOldOrNewWhole) {
    pelmora::test::TempDir dir;
    const fs::path target = dir.path() / "state.dat";
    constexpr size_t kSize = 256 * 1024;
    auto version = [](uint8_t v) { return std::vector<uint8_t>(kSize, v); };
    ASSERT_TRUE(plat::WriteFileAtomically(target, version(0)));
    std::mt19937 rng(20);
    uint8_t lastSeen = 0;
    for (int round = 0; round < 25; ++round) {
        pid_t pid = fork();
        if (pid == 0) {
            for (uint8_t v = static_cast<uint8_t>(lastSeen + 1);; v = static_cast<uint8_t>(v + 1)) {
                plat::WriteFileAtomically(target, version(v));
            }
        }
        usleep(std::uniform_int_distribution<useconds_t>(0, 20000)(rng));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        auto bytes = plat::ReadWholeFile(target);
        ASSERT_TRUE(bytes) << "round " << round;
        ASSERT_EQ(bytes->size(), kSize) << "round " << round;
        const uint8_t v = (*bytes)[0];
        for (size_t i = 0; i < kSize; ++i) {
            ASSERT_EQ((*bytes)[i], v) << "mixed content in round " << round;
        }
        lastSeen = v;
    }
}

// A run killed before Commit leaves its working file; the next run that
// replaces a file in that folder removes it, and only names of the working
// pattern that no live replacement holds and that were last changed before
// that run began.
TEST(AtomicReplace, StaleWorkingFilesOfAKilledRunGoWithTheNextRun) {
    pelmora::test::TempDir dir;
    const fs::path folder = dir.path() / "game";
    fs::create_directories(folder);
    const pid_t pid = fork();
    if (pid == 0) {
        auto r = plat::AtomicReplace::Begin(folder / "f0.bin");
        if (!r || !r.file().Write("partial", 7)) _exit(1);
        raise(SIGKILL);
        _exit(2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    auto hidden = [&] {
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(folder))
            if (e.path().filename().string().rfind(".f0.bin.~tmp", 0) == 0) names.push_back(e.path().filename());
        return names;
    };
    ASSERT_EQ(hidden().size(), 1u) << "the killed run left its working file";
    // This run began before the killed one wrote it: it is not this run's to judge.
    auto same = plat::AtomicReplace::Begin(folder / "same.bin");
    ASSERT_TRUE(same);
    EXPECT_EQ(hidden().size(), 1u);
    same.Abort();
    EXPECT_EQ(RunInChild([&] {
                  auto next = plat::AtomicReplace::Begin(folder / "other.bin");
                  return next && next.Commit() ? 0 : 1;
              }),
              0);
    EXPECT_EQ(hidden(), std::vector<std::string>{});

    // The sweep itself: a live replacement and names of other patterns stay.
    auto live = plat::AtomicReplace::Begin(folder / "live.bin");
    ASSERT_TRUE(live);
    const char* kept[] = {"f0.bin.~tmp91ea23da", ".f0.bin.~tmp91EA23DA", ".f0.bin.~tmp91ea23d",
                          ".f0.bin.~tmp91ea23dax", ".~tmp91ea23da", "keep.bin"};
    for (const char* name : kept) Put(folder / name, "x");
    fs::create_directory(folder / ".d.~tmp0000abcd");
    fs::create_symlink(folder / "keep.bin", folder / ".l.~tmp0000abcd");
    Put(folder / ".f0.bin.~tmp91ea23da", "stale");
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Written since this run began (a user's own file of the pattern, say): kept.
    EXPECT_EQ(plat::RemoveStaleReplacements(fd), 0u);
    EXPECT_TRUE(fs::exists(folder / ".f0.bin.~tmp91ea23da"));
    // A later run finds it older than its start and unheld.
    EXPECT_EQ(RunInChild([&] { return static_cast<int>(plat::RemoveStaleReplacements(fd)); }), 1);
    ::close(fd);
    EXPECT_FALSE(fs::exists(folder / ".f0.bin.~tmp91ea23da"));
    for (const char* name : kept) EXPECT_TRUE(fs::exists(folder / name)) << name;
    EXPECT_TRUE(fs::is_directory(folder / ".d.~tmp0000abcd"));
    EXPECT_TRUE(fs::is_symlink(folder / ".l.~tmp0000abcd"));
    ASSERT_TRUE(live.file().Write("live", 4));
    ASSERT_TRUE(live.Commit());
    auto bytes = plat::ReadWholeFile(folder / "live.bin");
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "live");
}

// Where the folder gives no locks (a network file system without a lock
// manager: ENOLCK) a replacement works without one and leaves nothing
// beside the target; a lock another holds makes it try another name, and
// every name it gave up is gone again.
TEST(AtomicReplace, WorksWhereTheFolderGivesNoLocks) {
    pelmora::test::TempDir dir;
    const fs::path folder = dir.path();
    auto names = [&] {
        std::vector<std::string> all;
        for (auto& e : fs::directory_iterator(folder)) all.push_back(e.path().filename());
        std::sort(all.begin(), all.end());
        return all;
    };
    struct Restore {
        ~Restore() { plat::FailFileLocksForTests(0); }
    } restore;
    for (int error : {ENOLCK, EBADF, EINVAL}) {
        SCOPED_TRACE(error);
        plat::FailFileLocksForTests(error);
        auto r = plat::AtomicReplace::Begin(folder / "f.bin");
        ASSERT_TRUE(r) << plat::GetLastError();
        ASSERT_TRUE(r.file().Write("new", 3));
        ASSERT_TRUE(r.Commit());
        auto bytes = plat::ReadWholeFile(folder / "f.bin");
        ASSERT_TRUE(bytes);
        EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "new");
        EXPECT_EQ(names(), std::vector<std::string>{"f.bin"});
        auto dropped = plat::AtomicReplace::Begin(folder / "g.bin");
        ASSERT_TRUE(dropped);
        dropped.Abort();
        EXPECT_EQ(names(), std::vector<std::string>{"f.bin"});
    }
    plat::FailFileLocksForTests(EWOULDBLOCK);
    EXPECT_FALSE(plat::AtomicReplace::Begin(folder / "f.bin"));
    EXPECT_EQ(names(), std::vector<std::string>{"f.bin"}) << "every name given up is removed";
    // Without locks, a sweep judges by age alone: a working file a killed run
    // left a moment ago is no proof its writer is gone, in any later run.
    plat::FailFileLocksForTests(ENOLCK);
    Put(folder / ".f.bin.~tmp0badc0de", "recent");
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(RunInChild([&] { return static_cast<int>(plat::RemoveStaleReplacements(fd)); }), 0);
    ::close(fd);
    EXPECT_TRUE(fs::exists(folder / ".f.bin.~tmp0badc0de"));
}

// Two runs share a folder: one is in the middle of a replacement, its
// working file older than the start of another run that sweeps the folder
// as it begins its own. The sweep leaves the live writer's file, with locks
// and where the folder gives none, also when the writer's lock failed and
// the sweep's works (a lock it gets proves nothing then); both replacements
// commit and nothing is left beside the files.
TEST(AtomicReplace, ASweepOfAnotherRunLeavesALiveWritersFile) {
    pelmora::test::TempDir dir;
    const fs::path folder = dir.path();
    struct Restore {
        ~Restore() { plat::FailFileLocksForTests(0); }
    } restore;
    auto start = [](auto body) {
        const pid_t pid = fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            _exit(body());
        }
        return pid;
    };
    auto exitCode = [](pid_t pid) {
        int status = 0;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    };
    struct Locks {
        int writer, sweep;  // the errno each run's locks fail with, 0: they work
    };
    for (const Locks locks : {Locks{0, 0}, Locks{ENOLCK, ENOLCK}, Locks{ENOLCK, 0}, Locks{0, ENOLCK}}) {
        SCOPED_TRACE(std::to_string(locks.writer) + " " + std::to_string(locks.sweep));
        int begun[2], go[2];
        ASSERT_EQ(::pipe(begun), 0);
        ASSERT_EQ(::pipe(go), 0);
        const pid_t writer = start([&] {
            plat::FailFileLocksForTests(locks.writer);
            auto r = plat::AtomicReplace::Begin(folder / "w.bin");
            if (!r || !r.file().Write("first half, ", 12)) return 1;
            char c = 0;
            if (::write(begun[1], "b", 1) != 1 || ::read(go[0], &c, 1) != 1) return 2;
            return r.file().Write("second half", 11) && r.Commit(false) ? 0 : 3;
        });
        char c = 0;
        ASSERT_EQ(::read(begun[0], &c, 1), 1);
        // A later run: its start is after the writer's last change.
        const pid_t other = start([&] {
            plat::FailFileLocksForTests(locks.sweep);
            auto r = plat::AtomicReplace::Begin(folder / "other.bin");
            return r && r.file().Write("o", 1) && r.Commit(false) ? 0 : 1;
        });
        EXPECT_EQ(exitCode(other), 0);
        ASSERT_EQ(::write(go[1], "g", 1), 1);
        EXPECT_EQ(exitCode(writer), 0) << "the writer's replacement was taken";
        for (int fd : {begun[0], begun[1], go[0], go[1]}) ::close(fd);
        auto bytes = plat::ReadWholeFile(folder / "w.bin");
        ASSERT_TRUE(bytes);
        EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "first half, second half");
        for (auto& e : fs::directory_iterator(folder)) {
            EXPECT_FALSE(plat::IsReplaceWorkingName(e.path().filename().string())) << e.path();
        }
        fs::remove(folder / "w.bin");
    }
}

}  // namespace
