// Test helpers shared by every library's tests.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace pelmora::test {

// A fresh temporary folder, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Points PELMORA_ROOT at a fresh temporary folder for the object's lifetime,
// so machine state (registry, logs, cookies) stays inside the test.
class ScopedStateRoot {
public:
    ScopedStateRoot();
    ~ScopedStateRoot();
    const std::filesystem::path& path() const { return dir_.path(); }

private:
    TempDir dir_;
    std::string previous_;
    bool hadPrevious_ = false;
};

// Folder of the running test program (where the build puts libraries too).
std::filesystem::path ProgramDir();

// `text` as one word of a shell line, whatever it holds (blanks, quotes,
// "$"): the build's and the temporary folder's paths may hold any of them.
std::string ShellQuoted(const std::string& text);

// A fresh name "<stem>-<pid>" (not made) for a host folder that is none of
// ours: beneath neither the temporary folder, nor the state root, nor the
// build's folders, so that plat::ResolvePath takes it for a path on drive C
// until the user names it. Beside the build folder when that is such a
// place; a clone under the temporary folder puts the build beneath it, so
// then in /var/tmp, /tmp or /, whichever is none of ours and writable (a
// test that makes the folder removes it). Empty when there is none.
std::filesystem::path FolderOutsideOurs(const std::string& stem);

// Checks that what a test starts ends when the test process is killed (as
// by a time-out). KillHolder starts this test program again running only
// `testName` (a "Suite.Name" gtest filter) with PELMORA_TEST_HOLDER set;
// that test, seeing HolderMode(), starts its servers, calls HoldServers
// with their process ids, and waits there. KillHolder then kills it with
// SIGKILL and waits up to timeoutMs for every reported process to be gone.
struct HolderOutcome {
    std::string error;                 // empty when the holder reported its servers
    std::vector<pid_t> servers;        // what the holder reported
    std::vector<pid_t> stillRunning;   // of those, what outlived the holder
};
bool HolderMode();
[[noreturn]] void HoldServers(const std::vector<pid_t>& servers);
HolderOutcome KillHolder(const std::string& testName, int timeoutMs = 30000);

}  // namespace pelmora::test
