#include "plat/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "plat/errors.h"
#include "plat/host.h"
#include "plat/paths.h"

extern char** environ;

namespace plat {

namespace fs = std::filesystem;

namespace {

// Why a program could not be started, as the Windows number callers know.
uint32_t SpawnError(int e) {
    if (e == ENOENT) return err::kFileNotFound;
    if (e == ENOEXEC) return err::kBadExeFormat;  // a file that is no program
    return err::kAccessDenied;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool EndsWithExe(std::string_view s) { return s.size() > 4 && EqualsNoCase(s.substr(s.size() - 4), ".exe"); }

// How a program file found by name stands: what exec needs of it is a
// regular file that the effective user may run (the run bit for that user,
// a file system not mounted noexec). A file that is there but may not be
// run is still the file meant: the look-up stops at it, and the start
// fails with access denied rather than run another file of that name.
enum class Runnable { kMissing, kNotRunnable, kYes };

Runnable RunnableFile(const fs::path& p) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Runnable::kMissing;
    // As exec judges it: the effective ids, and root too needs a run bit.
    return ::faccessat(AT_FDCWD, p.c_str(), X_OK, AT_EACCESS) == 0 ? Runnable::kYes : Runnable::kNotRunnable;
}

// The file for a program name, with the ".exe" fallback; empty when
// missing or when the file found may not be run (*notRunnable then set).
// A local path the caller gave is the one its check resolved, used as it is
// (`given`); the folders searched for a bare name resolve as they always did.
fs::path FindProgramIn(const std::string& path, bool given, bool* notRunnable) {
    auto judged = [notRunnable](const fs::path& p) {
        if (p.empty()) return Runnable::kMissing;
        const Runnable r = RunnableFile(p);
        if (r == Runnable::kNotRunnable) *notRunnable = true;
        return r;
    };
    auto resolve = [given](std::string_view text) { return given ? ResolvedPath(text) : ResolvePath(text); };
    fs::path p = resolve(path);
    if (const Runnable r = judged(p); r != Runnable::kMissing) return r == Runnable::kYes ? p : fs::path();
    if (EndsWithExe(path)) {
        p = resolve(std::string_view(path).substr(0, path.size() - 4));
        if (judged(p) == Runnable::kYes) return p;
    }
    return {};
}

// A path is started only where it says: a program missing there (a system
// program a list names included) is missing, never looked for elsewhere.
// Empty when there is none to run; *error then says why (kFileNotFound, or
// kAccessDenied for a file that is there but may not be run).
fs::path FindProgram(const std::string& name, uint32_t* error) {
    bool notRunnable = false;
    auto done = [&](fs::path found) {
        if (found.empty()) *error = notRunnable ? err::kAccessDenied : err::kFileNotFound;
        return found;
    };
    if (name.find_first_of("\\/") != std::string::npos || (name.size() >= 2 && name[1] == ':')) {
        return done(FindProgramIn(name, true, &notRunnable));
    }
    std::vector<std::string> dirs = {ProgramDir().string(), Folder(SpecialFolder::kSystem).string()};
    if (const char* path = std::getenv("PATH")) {
        std::stringstream ss(path);
        std::string dir;
        while (std::getline(ss, dir, ':')) {
            if (!dir.empty() && dir[0] == '/') dirs.push_back(dir);  // never the current folder
        }
    }
    for (const auto& dir : dirs) {
        fs::path p = FindProgramIn(dir + "/" + name, false, &notRunnable);
        if (!p.empty() || notRunnable) return done(p);
    }
    return done({});
}

std::vector<char*> CStrings(std::vector<std::string>& items) {
    std::vector<char*> out;
    for (auto& s : items) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// Reaps a child that nobody waits for any more, so it leaves no zombie.
void ReapInBackground(pid_t pid) {
    std::thread([pid] {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

uint32_t StatusToExitCode(int status) {
    if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return 128u + static_cast<uint32_t>(WTERMSIG(status));
    return 0;
}

std::string ReadSmallFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string WithoutExe(std::string_view s) { return std::string(EndsWithExe(s) ? s.substr(0, s.size() - 4) : s); }

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view cmd) {
    std::vector<std::string> args;
    size_t i = 0;
    while (i < cmd.size() && IsBlank(cmd[i])) ++i;
    if (i >= cmd.size()) return args;

    // The program name: quotes toggle, backslashes are plain characters.
    std::string program;
    bool quoted = false;
    for (; i < cmd.size(); ++i) {
        char c = cmd[i];
        if (c == '"') {
            quoted = !quoted;
        } else if (IsBlank(c) && !quoted) {
            break;
        } else {
            program += c;
        }
    }
    args.push_back(std::move(program));

    for (;;) {
        while (i < cmd.size() && IsBlank(cmd[i])) ++i;
        if (i >= cmd.size()) break;
        std::string arg;
        quoted = false;
        while (i < cmd.size()) {
            char c = cmd[i];
            if (c == '\\') {
                size_t n = 0;
                while (i < cmd.size() && cmd[i] == '\\') {
                    ++n;
                    ++i;
                }
                if (i < cmd.size() && cmd[i] == '"') {
                    arg.append(n / 2, '\\');
                    if (n % 2 == 1) {
                        arg += '"';
                        ++i;
                    }
                } else {
                    arg.append(n, '\\');
                }
            } else if (c == '"') {
                if (quoted && i + 1 < cmd.size() && cmd[i + 1] == '"') {
                    arg += '"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else if (IsBlank(c) && !quoted) {
                break;
            } else {
                arg += c;
                ++i;
            }
        }
        args.push_back(std::move(arg));
    }
    return args;
}

std::string QuoteArgument(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

std::string JoinCommandLine(const std::vector<std::string>& args) {
    std::string out;
    for (size_t i = 0; i < args.size(); ++i) {
        if (i > 0) out += ' ';
        // The program name has no backslash escapes: quote it plainly.
        out += i == 0 && args[0].find_first_of(" \t") != std::string::npos ? "\"" + args[0] + "\""
                                                                            : QuoteArgument(args[i]);
    }
    return out;
}

fs::path ProgramFile(const std::string& name) {
    if (name.empty()) {
        SetLastError(err::kInvalidParameter);
        return {};
    }
    uint32_t error = 0;
    fs::path found = FindProgram(name, &error);
    if (found.empty()) SetLastError(error);
    return found;
}

namespace {

// The first bytes of a file, as many as `n` (fewer for a short file).
std::string FileHead(const fs::path& path, size_t n) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes(n, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(n));
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

}  // namespace

std::string ExecFormatProblem(const fs::path& file, uint32_t likePid) {
    const std::string head = FileHead(file, 256);
    if (head.compare(0, 4, "\x7f" "ELF") == 0) {
        std::string running = FileHead("/proc/" + std::to_string(likePid) + "/exe", 20);
        if (running.compare(0, 4, "\x7f" "ELF") != 0) running = FileHead("/proc/self/exe", 20);
        // e_ident class and byte order, e_machine; e_type a program or a
        // position-independent one.
        const bool sameKind = head.size() >= 20 && running.size() >= 20 && head[4] == running[4] &&
                              head[5] == running[5] && head.compare(18, 2, running, 18, 2) == 0;
        const bool program = head.size() >= 20 && (head[16] == 2 || head[16] == 3) && head[17] == 0;
        return sameKind && program ? "" : "is not a program of this machine's kind";
    }
    if (head.compare(0, 2, "#!") == 0) {
        const size_t from = head.find_first_not_of(" \t", 2);
        const size_t to = from == std::string::npos ? std::string::npos : head.find_first_of(" \t\n", from);
        const std::string interpreter =
            from == std::string::npos ? std::string() : head.substr(from, to == std::string::npos ? to : to - from);
        if (interpreter.empty() || interpreter[0] != '/' || ProgramFile(interpreter).empty()) {
            return "names an interpreter that cannot be run (\"" + interpreter + "\")";
        }
        return {};
    }
    return "is not a program (neither one of this machine's nor a script with \"#!\")";
}

Process::Process(uint32_t pid, bool child) : pid_(pid), child_(child) { pidfd_ = PidfdOpen(static_cast<pid_t>(pid)); }

Process::~Process() {
    if (pidfd_ >= 0) ::close(pidfd_);
    if (child_ && !ended_ && !Reap(false)) ReapInBackground(static_cast<pid_t>(pid_));
}

namespace {

// The program and argument vector a start describes; false with the reason
// set when there is no program to run.
bool ResolveProgram(const StartInfo& info, std::vector<std::string>* args, fs::path* program) {
    *args = SplitCommandLine(info.commandLine);
    std::string name = !info.application.empty() ? info.application : (args->empty() ? "" : (*args)[0]);
    if (name.empty()) {
        SetLastError(err::kInvalidParameter);
        return false;
    }
    if (args->empty()) args->push_back(name);
    uint32_t error = 0;
    *program = FindProgram(name, &error);
    if (program->empty()) {
        SetLastError(error);
        return false;
    }
    return true;
}

// The environment block a start describes: the given one, or this process's.
char** EnvironmentBlock(const StartInfo& info, std::vector<std::string>* env, std::vector<char*>* envp) {
    if (!info.environment) return environ;
    *env = *info.environment;
    *envp = CStrings(*env);
    return envp->data();
}

// What a start does in the child before exec.
struct ChildSetup {
    const char* workDir = nullptr;
    const char* outFile = nullptr;
    bool newProcessGroup = false;
};

// Closes every descriptor from `from` up, except `keep` (-1: none). In a
// forked child: async-signal-safe; without close_range (kernels before
// 5.9) each number up to `limit` is closed.
void CloseDescriptorsFrom(int from, int keep, int limit) {
    auto closeRange = [limit](int first, int last) {
        if (first > last) return;
        if (::close_range(static_cast<unsigned>(first), static_cast<unsigned>(last), 0) == 0) return;
        for (int fd = first; fd <= last && fd < limit; ++fd) ::close(fd);
    };
    if (keep < from) {
        closeRange(from, INT_MAX);
        return;
    }
    closeRange(from, keep - 1);
    closeRange(keep + 1, INT_MAX);
}

// The highest descriptor number a process may hold, plus one.
int DescriptorLimit() {
    long limit = ::sysconf(_SC_OPEN_MAX);
    return limit > 0 && limit < INT_MAX ? static_cast<int>(limit) : 65536;
}

// Starts a child that gets SIGKILL when the calling thread ends. posix_spawn
// cannot ask for the parent-death signal, so this forks; the child makes
// only async-signal-safe calls until exec and reports a failure's errno
// through a close-on-exec pipe. 0 and *pid set, or the errno.
int SpawnEndingWithCaller(pid_t* pid, const char* program, char* const* argv, char* const* envp,
                          const ChildSetup& setup) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return errno;
    const pid_t parent = ::getpid();
    const int limit = DescriptorLimit();
    pid_t child = ::fork();
    if (child == 0) {
        auto fail = [&] {
            int e = errno;
            (void)!::write(report[1], &e, sizeof(e));
            ::_exit(127);
        };
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
        if (::getppid() != parent) ::_exit(127);  // the caller has gone already
        if (setup.newProcessGroup && ::setpgid(0, 0) != 0) fail();
        if (setup.workDir && ::chdir(setup.workDir) != 0) fail();
        if (setup.outFile) {
            int fd = ::open(setup.outFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(1, 2) < 0) fail();
        }
        // The program gets standard input, output and error and nothing
        // else this process holds (the report pipe closes at exec).
        CloseDescriptorsFrom(3, report[1], limit);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig : {SIGPIPE, SIGINT, SIGTERM}) ::sigaction(sig, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(program, argv, envp);
        fail();
    }
    ::close(report[1]);
    if (child < 0) {
        int e = errno;
        ::close(report[0]);
        return e;
    }
    int childErrno = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &childErrno, sizeof(childErrno));
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got != 0) {
        ::waitpid(child, nullptr, 0);
        return got == static_cast<ssize_t>(sizeof(childErrno)) && childErrno != 0 ? childErrno : ECHILD;
    }
    *pid = child;
    return 0;
}

// Marks every descriptor above 2 that is not close-on-exec so that it is,
// and lists those it changed, for UnmarkCloseOnExec after a failed exec.
std::vector<int> MarkCloseOnExecFrom3() {
    std::vector<int> marked;
    auto mark = [&marked](int fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0) {
            marked.push_back(fd);
        }
    };
    if (DIR* d = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(d);
        while (dirent* e = ::readdir(d)) {
            char* end = nullptr;
            const long fd = std::strtol(e->d_name, &end, 10);
            if (end == e->d_name || *end != '\0' || fd < 3 || fd == own || fd > INT_MAX) continue;
            mark(static_cast<int>(fd));
        }
        ::closedir(d);
        return marked;
    }
    const int limit = DescriptorLimit();  // no /proc: every number in turn
    for (int fd = 3; fd < limit; ++fd) mark(fd);
    return marked;
}

void UnmarkCloseOnExec(const std::vector<int>& marked) {
    for (int fd : marked) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0) ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
    }
}

}  // namespace

std::unique_ptr<Process> Process::Start(const StartInfo& info) {
    std::vector<std::string> args;
    fs::path program;
    if (!ResolveProgram(info, &args, &program)) return nullptr;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    std::string workDir;
    if (!info.workingDir.empty()) {
        workDir = ResolvedPath(info.workingDir).string();
        posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
    }
    std::string outFile;
    if (!info.stdoutFile.empty()) {
        outFile = ResolvedPath(info.stdoutFile).string();
        posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    // As on Windows, where a started program gets no handle it was not
    // given: a pipe or lock this process holds without close-on-exec (one
    // it inherited itself, say) would otherwise live on in the program, and
    // whoever waits for the pipe's end would wait as long as the program runs.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    if (info.newProcessGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);

    std::vector<std::string> env;
    std::vector<char*> envp;
    char** envArg = EnvironmentBlock(info, &env, &envp);
    std::vector<char*> argv = CStrings(args);
    pid_t pid = 0;
    int rc;
    if (info.endWithCaller) {
        ChildSetup setup;
        setup.workDir = workDir.empty() ? nullptr : workDir.c_str();
        setup.outFile = outFile.empty() ? nullptr : outFile.c_str();
        setup.newProcessGroup = info.newProcessGroup;
        rc = SpawnEndingWithCaller(&pid, program.c_str(), argv.data(), envArg, setup);
    } else {
        rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envArg);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        SetLastError(SpawnError(rc));
        return nullptr;
    }
    return std::unique_ptr<Process>(new Process(static_cast<uint32_t>(pid), true));
}

bool ReplaceProcessImage(const StartInfo& info) {
    std::vector<std::string> args;
    fs::path program;
    if (!ResolveProgram(info, &args, &program)) return false;
    std::vector<std::string> env;
    std::vector<char*> envp;
    char** envArg = EnvironmentBlock(info, &env, &envp);
    std::vector<char*> argv = CStrings(args);

    // Everything changed below is put back when the exec fails.
    int oldCwd = -1;
    if (!info.workingDir.empty()) {
        oldCwd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (oldCwd < 0 || ::chdir(ResolvedPath(info.workingDir).c_str()) != 0) {
            if (oldCwd >= 0) ::close(oldCwd);
            SetLastError(err::kFileNotFound);
            return false;
        }
    }
    sigset_t none, oldMask;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, &oldMask);
    const int defaults[] = {SIGPIPE, SIGINT, SIGTERM};
    struct sigaction oldActions[3];
    struct sigaction byDefault = {};
    byDefault.sa_handler = SIG_DFL;
    for (int i = 0; i < 3; ++i) ::sigaction(defaults[i], &byDefault, &oldActions[i]);
    // The new image is a program this one starts, and gets what Start
    // gives: standard input, output and error, nothing else.
    const std::vector<int> marked = MarkCloseOnExecFrom3();

    ::execve(program.c_str(), argv.data(), envArg);
    const int failure = errno;

    UnmarkCloseOnExec(marked);
    for (int i = 0; i < 3; ++i) ::sigaction(defaults[i], &oldActions[i], nullptr);
    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    if (oldCwd >= 0) {
        if (::fchdir(oldCwd) != 0) {
            // The folder we came from is gone; nothing better to go back to.
        }
        ::close(oldCwd);
    }
    SetLastError(SpawnError(failure));
    return false;
}

std::unique_ptr<Process> Process::Open(uint32_t pid) {
    if (pid == 0 || ::kill(static_cast<pid_t>(pid), 0) != 0) {
        SetLastError(err::kInvalidParameter);
        return nullptr;
    }
    return std::unique_ptr<Process>(new Process(pid, false));
}

bool Process::Reap(bool block) {
    if (ended_) return true;
    if (child_) {
        int status = 0;
        pid_t r;
        do {
            r = ::waitpid(static_cast<pid_t>(pid_), &status, block ? 0 : WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == static_cast<pid_t>(pid_)) {
            exitCode_ = StatusToExitCode(status);
            ended_ = true;
        } else if (r < 0) {
            ended_ = true;  // reaped elsewhere: the code is lost
            exitCode_ = 0;
        }
        return ended_;
    }
    if (::kill(static_cast<pid_t>(pid_), 0) != 0 && errno == ESRCH) {
        ended_ = true;
        exitCode_ = 0;
    }
    return ended_;
}

uint32_t Process::Wait(uint32_t timeoutMs) {
    if (Reap(false)) return wait::kObject0;
    if (pidfd_ >= 0) {
        int timeout = timeoutMs == wait::kInfinite ? -1 : static_cast<int>(std::min<uint32_t>(timeoutMs, INT_MAX));
        pollfd p{pidfd_, POLLIN, 0};
        int r;
        do {
            r = ::poll(&p, 1, timeout);
        } while (r < 0 && errno == EINTR);
        if (r < 0) return wait::kFailed;
        if (r == 0) return wait::kTimeout;
        Reap(true);
        return wait::kObject0;
    }
    // No pidfd (old kernel): poll the state.
    uint64_t deadline = TickCount64() + timeoutMs;
    for (;;) {
        if (Reap(false)) return wait::kObject0;
        if (timeoutMs != wait::kInfinite && TickCount64() >= deadline) return wait::kTimeout;
        ::usleep(2000);
    }
}

uint32_t Process::ExitCode() {
    if (!Reap(false)) return kStillActive;
    return terminatedWith_ ? *terminatedWith_ : exitCode_;
}

bool Process::Terminate(uint32_t exitCode) {
    if (Reap(false) || ::kill(static_cast<pid_t>(pid_), SIGKILL) != 0) {
        SetLastError(err::kAccessDenied);
        return false;
    }
    terminatedWith_ = exitCode;
    if (child_) Reap(true);
    return true;
}

std::optional<uint32_t> RunAndWait(const StartInfo& info) {
    auto p = Process::Start(info);
    if (!p) return std::nullopt;
    p->Wait(wait::kInfinite);
    return p->ExitCode();
}

std::vector<ProcessEntry> ListProcesses() {
    std::vector<ProcessEntry> out;
    DIR* d = ::opendir("/proc");
    if (d == nullptr) return out;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        unsigned long pid = std::strtoul(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || pid == 0) continue;
        std::string base = "/proc/" + std::string(e->d_name);
        std::string stat = ReadSmallFile(base + "/stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;  // gone meanwhile
        ProcessEntry entry;
        entry.pid = static_cast<uint32_t>(pid);
        std::istringstream fields(stat.substr(close + 1));
        std::string state;
        fields >> state >> entry.parentPid;
        std::error_code ec;
        fs::path exe = fs::read_symlink(base + "/exe", ec);
        if (!ec) {
            std::string p = exe.string();
            const std::string deleted = " (deleted)";
            if (p.size() > deleted.size() && p.compare(p.size() - deleted.size(), deleted.size(), deleted) == 0) {
                p.resize(p.size() - deleted.size());
            }
            entry.exePath = p;
            entry.exeName = fs::path(p).filename().string();
        } else {
            size_t open = stat.find('(');
            entry.exeName = open != std::string::npos ? stat.substr(open + 1, close - open - 1) : std::string();
        }
        out.push_back(std::move(entry));
    }
    ::closedir(d);
    return out;
}

std::vector<ProcessEntry> FindProcesses(std::string_view exeName, std::optional<uint32_t> parentPid) {
    std::vector<ProcessEntry> out;
    std::string wanted = WithoutExe(exeName);
    for (auto& p : ListProcesses()) {
        if (parentPid && p.parentPid != *parentPid) continue;
        if (EqualsNoCase(WithoutExe(p.exeName), wanted)) out.push_back(std::move(p));
    }
    return out;
}

std::vector<std::string> ListModules(uint32_t pid) {
    std::vector<std::string> out;
    std::string base = "/proc/" + std::to_string(pid);
    std::ifstream maps(base + "/maps");
    if (!maps) return out;
    std::error_code ec;
    fs::path exe = fs::read_symlink(base + "/exe", ec);
    if (!ec) out.push_back(exe.string());
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, perms, offset, dev, inode, path;
        fields >> range >> perms >> offset >> dev >> inode;
        std::getline(fields >> std::ws, path);
        if (path.empty() || path[0] != '/' || perms.find('x') == std::string::npos) continue;
        bool seen = false;
        for (const auto& m : out) seen = seen || m == path;
        if (!seen) out.push_back(path);
    }
    return out;
}

uint32_t CurrentProcessId() { return static_cast<uint32_t>(::getpid()); }

bool OpenDocument(const std::string& pathOrUrl) {
    std::string target = pathOrUrl;
    bool isUrl = target.find("://") != std::string::npos;
    // Windows paths become local ones; a leading '-' must not read as an option.
    if (!isUrl && (target.find('\\') != std::string::npos || (target.size() >= 2 && target[1] == ':') ||
                   (!target.empty() && target[0] == '-'))) {
        target = ResolvePath(target).string();
    }
    if (target.empty()) return false;
    std::vector<std::string> args = {"xdg-open", target};
    std::vector<char*> argv = CStrings(args);
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);  // as for Start
    const int rc = posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        SetLastError(err::kFileNotFound);
        return false;
    }
    ReapInBackground(pid);
    return true;
}

}  // namespace plat
