#include "testsupport.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "plat/errors.h"
#include "plat/paths.h"
#include "plat/process.h"

extern char** environ;

namespace pelmora::test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pelmora-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

ScopedStateRoot::ScopedStateRoot() {
    if (const char* prev = getenv("PELMORA_ROOT")) {
        previous_ = prev;
        hadPrevious_ = true;
    }
    setenv("PELMORA_ROOT", dir_.path().c_str(), 1);
}

ScopedStateRoot::~ScopedStateRoot() {
    if (hadPrevious_) {
        setenv("PELMORA_ROOT", previous_.c_str(), 1);
    } else {
        unsetenv("PELMORA_ROOT");
    }
}

std::filesystem::path ProgramDir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path() : exe.parent_path();
}

std::string ShellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::filesystem::path FolderOutsideOurs(const std::string& stem) {
    const std::string name = stem + "-" + std::to_string(::getpid());
    for (const std::filesystem::path& parent :
         {ProgramDir().parent_path(), std::filesystem::path("/var/tmp"), std::filesystem::path("/tmp"),
          std::filesystem::path("/")}) {
        const std::filesystem::path candidate = parent / name;
        std::error_code ec;
        if (!std::filesystem::is_directory(parent, ec) || ::access(parent.c_str(), W_OK | X_OK) != 0) continue;
        if (std::filesystem::exists(candidate, ec)) continue;
        // A host folder of ours resolves to itself; any other to drive C.
        if (plat::ResolvePath(candidate.string()) != candidate) return candidate;
    }
    return {};
}

namespace {

constexpr const char* kHolderVariable = "PELMORA_TEST_HOLDER";

// Gone: no such process, or a zombie nobody has reaped yet.
bool ProcessGone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
}

}  // namespace

bool HolderMode() { return getenv(kHolderVariable) != nullptr; }

void HoldServers(const std::vector<pid_t>& servers) {
    for (pid_t pid : servers) std::printf("server=%d\n", static_cast<int>(pid));
    std::printf("held\n");
    std::fflush(stdout);
    while (true) pause();  // until killed
}

HolderOutcome KillHolder(const std::string& testName, int timeoutMs) {
    HolderOutcome outcome;
    TempDir dir;
    const std::string out = (dir.path() / "holder.out").string();
    // Its temporary files go beneath ours, removed whatever it leaves.
    std::vector<std::string> environment{std::string(kHolderVariable) + "=1", "TMPDIR=" + dir.path().string(),
                                         "TEST_TMPDIR=" + dir.path().string()};
    for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
    plat::StartInfo info;
    info.application = std::filesystem::read_symlink("/proc/self/exe").string();
    info.commandLine = plat::JoinCommandLine({info.application, "--gtest_filter=" + testName});
    info.stdoutFile = out;
    info.environment = environment;
    info.endWithCaller = true;
    auto holder = plat::Process::Start(info);
    if (!holder) {
        outcome.error = "cannot start the holder";
        return outcome;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string text;
    while (text.find("held\n") == std::string::npos) {
        if (holder->Wait(100) == plat::wait::kObject0 || std::chrono::steady_clock::now() > deadline) {
            holder->Terminate(1);
            outcome.error = "the holder did not report its servers: " + text;
            return outcome;
        }
        std::ifstream in(out);
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("server=", 0) == 0) outcome.servers.push_back(static_cast<pid_t>(std::stoi(line.substr(7))));
    }
    holder->Terminate(137);
    holder->Wait(plat::wait::kInfinite);
    for (pid_t pid : outcome.servers) {
        while (!ProcessGone(pid) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!ProcessGone(pid)) outcome.stillRunning.push_back(pid);
    }
    return outcome;
}

}  // namespace pelmora::test
