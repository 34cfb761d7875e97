#include "otheruser.h"

#include <unistd.h>

#include <stdexcept>

namespace pelmora::test {

namespace fs = std::filesystem;

namespace {

constexpr char kSetpriv[] = "/usr/bin/setpriv";

}  // namespace

bool CanRunAsOtherUser() { return ::geteuid() == 0 && fs::exists(kSetpriv); }

ReachableCopies::ReachableCopies(const std::vector<fs::path>& files) {
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    for (const fs::path& file : files) {
        const fs::path copy = dir_.path() / file.filename();
        fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
        fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }
}

FolderOf::FolderOf(uint32_t uid) {
    if (::chown(dir_.path().c_str(), uid, uid) != 0) throw std::runtime_error("chown failed");
}

RunResult RunAsUser(uint32_t uid, const std::vector<std::string>& args, const fs::path& folder,
                    const std::vector<std::string>& env, int timeoutMs) {
    const std::string id = std::to_string(uid);
    std::vector<std::string> line = {kSetpriv,         "--reuid=" + id,      "--regid=" + id,
                                     "--clear-groups", "--pdeathsig", "KILL"};
    line.insert(line.end(), args.begin(), args.end());
    return Run(line, folder, env, timeoutMs);
}

}  // namespace pelmora::test
