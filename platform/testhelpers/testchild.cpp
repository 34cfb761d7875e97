// A child program for the process, mutex and registry tests.
//   testchild exit N              exits with N
//   testchild sleep MS            sleeps, exits 0
//   testchild args ...            prints its arguments (after "args"), each ended by a zero byte
//   testchild cwd                 prints the working folder
//   testchild env NAME            prints the variable or "<unset>"
//   testchild mutex NAME          tries the named mutex: 0 taken (new), 1 taken (existed), 3 refused,
//                                 102 not made (why printed)
//   testchild hold NAME FILE      takes the mutex, creates FILE, sleeps up to 30 s
//   testchild die-owning NAME     takes the mutex and exits without releasing it
//   testchild sync-mutex NAME     plat::CreateMutex + WaitOne(0) (+ release): 10 when it
//                                 existed, plus 0 taken, 1 taken abandoned, 3 refused
//   testchild sync-open NAME      plat::OpenMutex: 0 found, 2 missing
//   testchild exec CMDLINE        replaces itself with CMDLINE (one argument, a
//                                 whole command line); 104 when that fails
//   testchild exec-holding CMDLINE  as exec, holding a pipe that is not
//                                 close-on-exec; a failed exec prints whether
//                                 its ends are still open and not close-on-exec
//   testchild fds                 prints the descriptors it holds, in order,
//                                 each followed by a blank
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "plat/errors.h"
#include "plat/host.h"
#include "plat/namedmutex.h"
#include "plat/process.h"
#include "plat/sync.h"

int main(int argc, char** argv) {
    if (argc < 2) return 100;
    std::string cmd = argv[1];
    if (cmd == "exit" && argc == 3) return std::atoi(argv[2]);
    if (cmd == "sleep" && argc == 3) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
        return 0;
    }
    if (cmd == "args") {
        for (int i = 2; i < argc; ++i) std::fwrite(argv[i], 1, std::strlen(argv[i]) + 1, stdout);
        return 0;
    }
    if (cmd == "cwd") {
        char buf[4096];
        if (getcwd(buf, sizeof(buf)) == nullptr) return 101;
        std::printf("%s", buf);
        return 0;
    }
    if (cmd == "env" && argc == 3) {
        const char* v = std::getenv(argv[2]);
        std::printf("%s", v != nullptr ? v : "<unset>");
        return 0;
    }
    if (cmd == "mutex" && argc == 3) {
        auto m = plat::NamedMutex::Open(argv[2]);
        if (!m) {
            std::printf("%s", plat::NamedMutex::LastFailure().c_str());
            return 102;
        }
        if (!m->TryAcquire()) return 3;
        return m->alreadyExisted() ? 1 : 0;
    }
    if (cmd == "hold" && argc == 4) {
        auto m = plat::NamedMutex::Open(argv[2]);
        if (!m || !m->TryAcquire()) return 3;
        std::ofstream(argv[3]) << "ready";
        std::this_thread::sleep_for(std::chrono::seconds(30));
        return 0;
    }
    if (cmd == "die-owning" && argc == 3) {
        auto m = plat::NamedMutex::Open(argv[2]);
        if (!m || !m->TryAcquire()) return 3;
        _exit(0);  // no destructor: the mutex is abandoned
    }
    if (cmd == "sync-mutex" && argc == 3) {
        plat::Handle m = plat::CreateMutex(false, argv[2]);
        if (!m) return 102;
        int code = plat::GetLastError() == plat::err::kAlreadyExists ? 10 : 0;
        switch (plat::WaitOne(m, 0)) {
            case plat::wait::kObject0: break;
            case plat::wait::kAbandoned0: code += 1; break;
            case plat::wait::kTimeout: return code + 3;
            default: return 103;
        }
        return plat::ReleaseMutex(m) ? code : 105;
    }
    if (cmd == "exec" && argc == 3) {
        plat::StartInfo info;
        info.commandLine = argv[2];
        plat::ReplaceProcessImage(info);
        std::printf("exec failed %u", plat::GetLastError());
        return 104;
    }
    if (cmd == "exec-holding" && argc == 3) {
        int ends[2];
        if (::pipe(ends) != 0) return 106;
        plat::StartInfo info;
        info.commandLine = argv[2];
        plat::ReplaceProcessImage(info);
        bool kept = true;
        for (int fd : ends) kept = kept && ::fcntl(fd, F_GETFD) == 0;
        std::printf("exec failed %u, pipe %s", plat::GetLastError(), kept ? "kept" : "changed");
        return 104;
    }
    if (cmd == "fds") {
        DIR* d = ::opendir("/proc/self/fd");
        if (d == nullptr) return 107;
        std::vector<int> fds;
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            const int fd = std::atoi(e->d_name);
            if (fd != ::dirfd(d)) fds.push_back(fd);
        }
        ::closedir(d);
        std::sort(fds.begin(), fds.end());
        for (int fd : fds) std::printf("%d ", fd);
        return 0;
    }
    if (cmd == "sync-open" && argc == 3) {
        if (plat::OpenMutex(argv[2])) return 0;
        return plat::GetLastError() == plat::err::kFileNotFound ? 2 : 104;
    }
    return 100;
}
