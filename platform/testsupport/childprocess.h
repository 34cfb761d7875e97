// A program started by a test with its standard output and error kept apart,
// in its own process group, and ended when the test process dies
// (PR_SET_PDEATHSIG) or the object goes away.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pelmora::test {

struct ChildSpec {
    std::vector<std::string> args;  // args[0] is the program file
    std::vector<std::string> env;   // "NAME=value" items set over the inherited environment
    std::filesystem::path out;      // standard output goes here (truncated)
    std::filesystem::path err;      // standard error goes here (truncated)
    long long fileSizeLimit = -1;   // RLIMIT_FSIZE in bytes, -1: unchanged
};

class Child {
public:
    static std::optional<Child> Start(const ChildSpec& spec);
    Child(Child&& other) noexcept : pid_(other.pid_), status_(other.status_) { other.pid_ = -1; }
    Child& operator=(Child&&) = delete;
    ~Child();

    // The exit code, 128 + N after signal N, nullopt when still running
    // after `timeoutMs`.
    std::optional<int> Wait(int timeoutMs);
    void Signal(int number);  // to the child's process group
    pid_t pid() const { return pid_; }

private:
    explicit Child(pid_t pid) : pid_(pid) {}
    pid_t pid_ = -1;
    std::optional<int> status_;
};

struct RunResult {
    int exitCode = -1;  // -1: did not end in time (killed)
    std::string out;
    std::string err;
};

// Runs a program to its end (generous time-out) with files in `folder`.
RunResult Run(const std::vector<std::string>& args, const std::filesystem::path& folder,
              const std::vector<std::string>& env = {}, int timeoutMs = 120000);

std::string ReadFile(const std::filesystem::path& path);
// Replaces the file with data.
void WriteFile(const std::filesystem::path& path, const std::string& data);

}  // namespace pelmora::test
