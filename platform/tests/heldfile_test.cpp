#include "plat/heldfile.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "plat/errors.h"
#include "plat/host.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;

// A forked child that holds `file` (mapping it as a library or keeping it
// open) until it is killed; dies with the test.
class Holder {
public:
    enum class How { kLoadLibrary, kOpen };
    Holder(const fs::path& file, How how) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            bool held = how == How::kLoadLibrary ? ::dlopen(file.c_str(), RTLD_NOW) != nullptr
                                                 : ::open(file.c_str(), O_RDONLY) >= 0;
            char c = held ? 'y' : 'n';
            if (::write(fds[1], &c, 1) != 1) ::_exit(2);
            for (;;) ::pause();
        }
        ::close(fds[1]);
        char c = 0;
        held_ = ::read(fds[0], &c, 1) == 1 && c == 'y';
        ::close(fds[0]);
    }
    ~Holder() { Stop(); }
    void Stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    bool held() const { return held_; }
    uint32_t pid() const { return static_cast<uint32_t>(pid_); }

private:
    pid_t pid_ = -1;
    bool held_ = false;
};

TEST(HeldFile, AHeldFileCannotBeDeletedUntilItsHolderEnds) {
    pelmora::test::ScopedStateRoot root;
    const struct {
        const char* name;
        Holder::How how;
        bool mapped;
    } cases[] = {
        {"a child mapping a library", Holder::How::kLoadLibrary, true},
        {"a child holding the file open", Holder::How::kOpen, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path lib = root.path() / "libheld.so";
        fs::copy_file(pelmora::test::ProgramDir() / "libtestmod.so", lib, fs::copy_options::overwrite_existing);
        EXPECT_TRUE(plat::FileHolders(lib).empty());
        Holder holder(lib, c.how);
        ASSERT_TRUE(holder.held());
        auto holders = plat::FileHolders(lib);
        ASSERT_EQ(holders.size(), 1u);
        EXPECT_EQ(holders[0].pid, holder.pid());
        EXPECT_EQ(holders[0].mapped, c.mapped);
        EXPECT_EQ(holders[0].open, !c.mapped);

        EXPECT_FALSE(plat::DeleteFileUnlessHeld(lib.string()));
        EXPECT_EQ(plat::GetLastError(), plat::err::kSharingViolation);
        EXPECT_TRUE(fs::exists(lib));
        holder.Stop();
        EXPECT_TRUE(plat::DeleteFileUnlessHeld(lib.string()));
        EXPECT_FALSE(fs::exists(lib));
    }
}

TEST(HeldFile, DeleteReportsWindowsErrors) {
    pelmora::test::ScopedStateRoot root;
    EXPECT_FALSE(plat::DeleteFileUnlessHeld("C:\\missing.txt"));
    EXPECT_EQ(plat::GetLastError(), plat::err::kFileNotFound);
    fs::create_directories(root.path() / "drives" / "c" / "folder");
    EXPECT_FALSE(plat::DeleteFileUnlessHeld("C:\\Folder"));
    EXPECT_EQ(plat::GetLastError(), plat::err::kAccessDenied);
    {
        std::FILE* f = std::fopen((root.path() / "drives" / "c" / "plain.txt").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    EXPECT_TRUE(plat::DeleteFileUnlessHeld("C:\\PLAIN.TXT"));  // found without case
    EXPECT_FALSE(fs::exists(root.path() / "drives" / "c" / "plain.txt"));
}

}  // namespace
