#include "plat/heldfile.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "plat/errors.h"
#include "plat/host.h"
#include "plat/paths.h"

namespace plat {

namespace fs = std::filesystem;

namespace {

// Whether a line of /proc/<pid>/maps ("addr perms offset MM:mm inode path")
// maps the file with device `dev` and inode `ino`.
bool MapsLineIs(const std::string& line, dev_t dev, ino_t ino) {
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(line.c_str(), "%*s %*s %*s %x:%x %llu", &major, &minor, &inode) != 3) return false;
    return inode == static_cast<unsigned long long>(ino) && makedev(major, minor) == dev;
}

bool Maps(const std::string& pidDir, dev_t dev, ino_t ino) {
    std::ifstream in(pidDir + "/maps");
    std::string line;
    while (std::getline(in, line)) {
        if (MapsLineIs(line, dev, ino)) return true;
    }
    return false;
}

bool HoldsOpen(const std::string& pidDir, dev_t dev, ino_t ino) {
    std::string fdDir = pidDir + "/fd";
    DIR* d = ::opendir(fdDir.c_str());
    if (d == nullptr) return false;
    bool found = false;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        struct stat st {};
        if (::stat((fdDir + "/" + e->d_name).c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) {
            found = true;
            break;
        }
    }
    ::closedir(d);
    return found;
}

}  // namespace

std::vector<FileHolder> FileHolders(const fs::path& file) {
    std::vector<FileHolder> out;
    struct stat target {};
    if (::stat(file.c_str(), &target) != 0) return out;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return out;
    while (dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        unsigned long pid = std::strtoul(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || pid == 0) continue;
        std::string dir = std::string("/proc/") + e->d_name;
        FileHolder h;
        h.pid = static_cast<uint32_t>(pid);
        h.mapped = Maps(dir, target.st_dev, target.st_ino);
        h.open = HoldsOpen(dir, target.st_dev, target.st_ino);
        if (h.mapped || h.open) out.push_back(h);
    }
    ::closedir(proc);
    std::sort(out.begin(), out.end(), [](const FileHolder& a, const FileHolder& b) { return a.pid < b.pid; });
    return out;
}

bool DeleteFileUnlessHeld(std::string_view path) {
    fs::path local = ResolvePath(path);
    struct stat st {};
    if (local.empty() || ::lstat(local.c_str(), &st) != 0) {
        SetLastError(err::kFileNotFound);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        SetLastError(err::kAccessDenied);
        return false;
    }
    if (S_ISREG(st.st_mode) && !FileHolders(local).empty()) {
        SetLastError(err::kSharingViolation);
        return false;
    }
    if (::unlink(local.c_str()) != 0) {
        SetLastError(errno == ENOENT ? err::kFileNotFound : err::kAccessDenied);
        return false;
    }
    return true;
}

}  // namespace plat
