// Programs run as another user, for tests of machine-wide installs: a
// program of ours run by a normal user while root owns the system root.
// Only root can change to another user; callers skip without it
// (CanRunAsOtherUser).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "childprocess.h"
#include "testsupport.h"

namespace pelmora::test {

// The user id tests run others as.
inline constexpr uint32_t kNobody = 65534;

// Whether this process may run programs as another user: root, with setpriv.
bool CanRunAsOtherUser();

// `program` with the libraries of ours it loads (those in its own folder,
// also through the libraries it needs), as the dynamic loader names them.
std::vector<std::filesystem::path> WithOurLibraries(const std::filesystem::path& program);

// Copies of `files` (mode 0755) in a fresh folder that any user can reach
// and read (0755, in the system's temporary folder): the build tree may lie
// where another user cannot go, under /root. A program finds the libraries
// of ours beside it ($ORIGIN), so they are copied along with it.
class ReachableCopies {
public:
    explicit ReachableCopies(const std::vector<std::filesystem::path>& files);
    const std::filesystem::path& path() const { return dir_.path(); }
    std::filesystem::path operator/(const std::string& name) const { return dir_.path() / name; }

private:
    TempDir dir_;
};

// A fresh folder owned by `uid` (0700), for its state root and its files.
class FolderOf {
public:
    explicit FolderOf(uint32_t uid);
    const std::filesystem::path& path() const { return dir_.path(); }

private:
    TempDir dir_;
};

// Runs `args` as user and group `uid` with no supplementary groups, with
// `env` set over the inherited environment (HOME is the caller's to set);
// standard output and error are kept in `folder`. The program ends when
// the test process dies: its parent-death signal is set again after the
// change of user, which clears it.
RunResult RunAsUser(uint32_t uid, const std::vector<std::string>& args, const std::filesystem::path& folder,
                    const std::vector<std::string>& env = {}, int timeoutMs = 120000);

}  // namespace pelmora::test
