#include "childprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

extern char** environ;

namespace pelmora::test {

std::optional<Child> Child::Start(const ChildSpec& spec) {
    if (spec.args.empty()) return std::nullopt;
    // Everything the child needs is built before fork: after it only
    // async-signal-safe calls are made.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string item = *e;
        const std::string name = item.substr(0, item.find('='));
        bool replaced = false;
        for (const auto& over : spec.env) replaced = replaced || over.substr(0, over.find('=')) == name;
        if (!replaced) env.push_back(item);
    }
    env.insert(env.end(), spec.env.begin(), spec.env.end());
    std::vector<char*> argv, envp;
    for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const std::string out = spec.out.string(), err = spec.err.string();
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        const int in = open("/dev/null", O_RDONLY);
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || o < 0 || e < 0) _exit(127);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        if (spec.fileSizeLimit >= 0) {
            struct rlimit limit{static_cast<rlim_t>(spec.fileSizeLimit), static_cast<rlim_t>(spec.fileSizeLimit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    setpgid(pid, pid);  // also from here, so Signal() never races the child's own call
    return Child(pid);
}

Child::~Child() {
    if (pid_ <= 0 || status_) return;
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
}

std::optional<int> Child::Wait(int timeoutMs) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // Whatever the program left in its group goes with it.
            kill(-pid_, SIGKILL);
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void Child::Signal(int number) {
    if (pid_ > 0 && !status_) kill(-pid_, number);
}

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::filesystem::path& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

RunResult Run(const std::vector<std::string>& args, const std::filesystem::path& folder,
              const std::vector<std::string>& env, int timeoutMs) {
    RunResult result;
    ChildSpec spec;
    spec.args = args;
    spec.env = env;
    spec.out = folder / "stdout.txt";
    spec.err = folder / "stderr.txt";
    auto child = Child::Start(spec);
    if (!child) return result;
    result.exitCode = child->Wait(timeoutMs).value_or(-1);
    if (result.exitCode == -1) {
        child.reset();
    }
    result.out = ReadFile(spec.out);
    result.err = ReadFile(spec.err);
    return result;
}

}  // namespace pelmora::test
