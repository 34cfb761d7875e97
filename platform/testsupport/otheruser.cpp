#include "otheruser.h"

#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace pelmora::test {

namespace fs = std::filesystem;

namespace {

constexpr char kSetpriv[] = "/usr/bin/setpriv";

}  // namespace

std::vector<fs::path> WithOurLibraries(const fs::path& program) {
    std::vector<fs::path> files = {program};
    const std::string command = "ldd " + ShellQuoted(program.string()) + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run ldd");
    char line[4096];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string text(line);
        size_t arrow = text.find(" => ");
        if (arrow == std::string::npos) continue;
        std::string path = text.substr(arrow + 4);
        path = path.substr(0, path.find(" ("));
        if (fs::path(path).parent_path() == program.parent_path()) files.emplace_back(path);
    }
    if (pclose(pipe) != 0) throw std::runtime_error("ldd failed on " + program.string());
    return files;
}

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
