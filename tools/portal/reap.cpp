// klportal_reap: runs a command of a demo road and waits for it and for
// every process it started, also one whose parent ended before it (a
// program that starts another and exits at once, as the pre-starter does).
// It is a child subreaper: such a process becomes its child rather than
// init's, so its wait cannot miss one, as a scan of the process table can.
//
//   klportal_reap [--session] [--within SECONDS] [--] COMMAND [ARG...]
//
// --session: leads a new session and process group (its process id is the
// group's), which COMMAND joins, so the road can signal the group.
// SIGTERM, SIGINT, SIGHUP, and the end of the process that started it, are
// passed on as SIGTERM to every process beneath it; what still runs 5 s
// later is named on stderr and killed.
// COMMAND gets standard input, output and error and no other descriptor of
// the road's, nor does klportal_reap keep one: a road's pipe (the portal's
// input) must see its end when the road closes it, whatever still runs.
// --within SECONDS: past SECONDS it names on stderr what still runs, ends
// it (SIGTERM, SIGKILL 5 s later) and exits 124.
// Exit: COMMAND's status (128 + N after signal N), 127 when it could not
// be run, 124 past the bound, 2 for a usage error.
#include <dirent.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "toolargs/ToolArgs.h"

namespace {

const toolargs::Tool kTool{
    "klportal_reap",
    "usage: klportal_reap [--session] [--within SECONDS] [--] COMMAND [ARG...]\n"
    "Runs COMMAND and waits until it and every process it started have ended,\n"
    "also those whose parent ended first (they become this program's children).\n"
    "  --session         lead a new session and process group, which COMMAND joins\n"
    "  --within SECONDS  past SECONDS, name on stderr what still runs, end it\n"
    "                    (SIGTERM, SIGKILL 5 s later) and exit 124\n"
    "SIGTERM, SIGINT, SIGHUP and the end of its parent are passed on as SIGTERM\n"
    "to every process beneath it, SIGKILL 5 s later. Exit: COMMAND's status (128 + N after signal\n"
    "N), 127 when COMMAND could not be run, 124 past the bound.\n"};

constexpr int kGraceSeconds = 5;

// Closes every descriptor above standard error, as a program the platform
// starts gets none of its starter's.
void CloseInherited() {
    if (::close_range(3, ~0U, 0) == 0) return;
    const long limit = ::sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < (limit > 0 ? limit : 65536); ++fd) ::close(static_cast<int>(fd));
}

// The children of a process, from every thread's list.
std::vector<pid_t> ChildrenOf(pid_t pid) {
    std::vector<pid_t> children;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr) return children;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream in(tasks + "/" + entry->d_name + "/children");
        pid_t child = 0;
        while (in >> child) children.push_back(child);
    }
    ::closedir(dir);
    return children;
}

std::string NameOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name.empty() ? "?" : name;
}

// Every process beneath this one, parents before their children; each is
// held (SIGSTOP) while its children are read, so that it starts none
// meanwhile, when `hold` is set; the caller lets them go.
void Descendants(pid_t pid, bool hold, std::vector<pid_t>* out, std::set<pid_t>* seen) {
    for (pid_t child : ChildrenOf(pid)) {
        if (!seen->insert(child).second) continue;
        if (hold) ::kill(child, SIGSTOP);
        out->push_back(child);
        Descendants(child, hold, out, seen);
    }
}

// Sends `sig` to every process beneath this one.
void SignalAll(int sig) {
    std::vector<pid_t> all;
    std::set<pid_t> seen;
    Descendants(::getpid(), sig != SIGKILL, &all, &seen);
    for (pid_t pid : all) ::kill(pid, sig);
    if (sig != SIGKILL) {
        for (pid_t pid : all) ::kill(pid, SIGCONT);
    }
}

std::string Running() {
    std::vector<pid_t> all;
    std::set<pid_t> seen;
    Descendants(::getpid(), false, &all, &seen);
    std::ostringstream text;
    for (pid_t pid : all) text << (text.tellp() > 0 ? ", " : "") << pid << " " << NameOf(pid);
    return text.str();
}

}  // namespace

int main(int argc, char** argv) {
    bool session = false;
    long within = 0;
    int at = 1;
    for (; at < argc && toolargs::IsOption(argv[at]); ++at) {
        const std::string arg = argv[at];
        if (arg == "--") {
            ++at;
            break;
        }
        if (arg == "-h" || arg == "--help" || arg == "--version") {
            toolargs::HandleStandard(kTool, at + 1, argv);
        } else if (arg == "--session") {
            session = true;
        } else if (arg == "--within") {
            if (at + 1 >= argc) return toolargs::MissingValue(kTool, arg);
            char* end = nullptr;
            within = std::strtol(argv[++at], &end, 10);
            if (*argv[at] == '\0' || *end != '\0' || within <= 0 || within > 86400) {
                return toolargs::UsageError(kTool, std::string("SECONDS must be a number of seconds, not ") + argv[at]);
            }
        } else {
            return toolargs::UnknownOption(kTool, arg);
        }
    }
    if (at >= argc) return toolargs::UsageError(kTool, "needs the COMMAND to run");
    const std::string command = argv[at];

    // The road's other descriptors (the portal's input among them) are
    // neither kept here nor passed on: a road that closes its end of a pipe
    // gives the reader its end, also while COMMAND runs.
    CloseInherited();
    const pid_t parent = ::getppid();
    if (session && ::setsid() < 0) {
        return toolargs::Fail(kTool, std::string("cannot lead a session of its own: ") + std::strerror(errno));
    }
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        return toolargs::Fail(kTool, std::string("cannot become a subreaper: ") + std::strerror(errno));
    }
    // Everything is taken in the loop below, by sigtimedwait: no signal can
    // come between a check and the wait.
    sigset_t taken, before;
    sigemptyset(&taken);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&taken, sig);
    ::sigprocmask(SIG_BLOCK, &taken, &before);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) return toolargs::Fail(kTool, "the process that started it has ended");

    const pid_t leader = ::fork();
    if (leader < 0) return toolargs::Fail(kTool, std::string("cannot start ") + command + ": " + std::strerror(errno));
    if (leader == 0) {
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
        ::execvp(argv[at], argv + at);
        std::fprintf(stderr, "klportal_reap: cannot run %s: %s\n", command.c_str(), std::strerror(errno));
        ::_exit(127);
    }

    int leaderStatus = -1;
    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += within;
    int phase = 0;  // 1: SIGTERM sent, past the bound or passed on; 2: SIGKILL sent
    bool bounded = within > 0;
    bool pastBound = false;
    while (true) {
        // Reap whatever has ended; none left: done.
        int status = 0;
        pid_t ended;
        while ((ended = ::waitpid(-1, &status, WNOHANG)) > 0) {
            if (ended == leader) leaderStatus = status;
        }
        if (ended < 0 && errno == ECHILD) break;
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        timespec left{};
        const timespec* wait = nullptr;
        if (bounded && phase < 2) {
            long long ms = (deadline.tv_sec - now.tv_sec) * 1000LL + (deadline.tv_nsec - now.tv_nsec) / 1000000;
            if (ms <= 0) {
                if (phase == 0) {
                    std::fprintf(stderr, "klportal_reap: %s did not end within %ld s; still running: %s; ending them\n",
                                 command.c_str(), within, Running().c_str());
                    SignalAll(SIGTERM);
                    pastBound = true;
                    deadline = now;
                    deadline.tv_sec += kGraceSeconds;
                    phase = 1;
                } else {
                    std::fprintf(stderr, "klportal_reap: still running %d s after SIGTERM: %s; killing them\n",
                                 kGraceSeconds, Running().c_str());
                    SignalAll(SIGKILL);
                    phase = 2;
                }
                continue;
            }
            left.tv_sec = ms / 1000;
            left.tv_nsec = (ms % 1000) * 1000000;
            wait = &left;
        }
        // After SIGKILL, what a process started while it was being killed
        // comes here too: kill again until none is left.
        if (phase == 2) {
            SignalAll(SIGKILL);
            left = {0, 100000000};
            wait = &left;
        }
        siginfo_t info{};
        const int sig = ::sigtimedwait(&taken, &info, wait);
        if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP) {
            SignalAll(SIGTERM);
            // Whoever asked for the end (the road, or its death) is not
            // waiting for a process that ignores SIGTERM: it gets SIGKILL
            // after the grace, as past the bound.
            if (phase == 0) {
                ::clock_gettime(CLOCK_MONOTONIC, &deadline);
                deadline.tv_sec += kGraceSeconds;
                bounded = true;
                phase = 1;
            }
        }
    }
    if (pastBound) return 124;
    if (leaderStatus < 0) return 127;
    if (WIFEXITED(leaderStatus)) return WEXITSTATUS(leaderStatus);
    if (WIFSIGNALED(leaderStatus)) return 128 + WTERMSIG(leaderStatus);
    return 1;
}
