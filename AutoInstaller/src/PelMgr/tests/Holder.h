// A forked child that maps a file as code (as a loaded library is) until the
// test ends it; it dies with the test process too (parent-death signal).
// Shared by the setup manager's tests.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

namespace pelmgr::testing {

class Holder {
public:
    // With `uid` (root only) the child runs as that user once it holds the file.
    explicit Holder(const std::filesystem::path& file, std::optional<uid_t> uid = std::nullopt) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            int fd = ::open(file.c_str(), O_RDONLY);
            bool held = fd >= 0 && ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0) != MAP_FAILED;
            if (uid && (::setresgid(*uid, *uid, *uid) != 0 || ::setresuid(*uid, *uid, *uid) != 0)) held = false;
            // After the change of user: a change of credentials clears it.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            char c = held ? 'y' : 'n';
            if (::write(fds[1], &c, 1) != 1) ::_exit(2);
            for (;;) ::pause();
        }
        ::close(fds[1]);
        char c = 0;
        held_ = ::read(fds[0], &c, 1) == 1 && c == 'y';
        ::close(fds[0]);
    }
    ~Holder() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    bool held() const { return held_; }
    // Whether the child still runs (not ended, not a zombie).
    bool Running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }

private:
    pid_t pid_ = -1;
    bool held_ = false;
};

}  // namespace pelmgr::testing
