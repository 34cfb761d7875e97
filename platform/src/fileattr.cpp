#include "plat/fileattr.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>

#include "plat/errors.h"
#include "plat/host.h"
#include "plat/paths.h"

namespace plat {

namespace {

constexpr char kHiddenXattr[] = "user.pelmora.hidden";
constexpr mode_t kWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;

bool HasHiddenMark(const std::string& path) {
    char value = 0;
    return ::getxattr(path.c_str(), kHiddenXattr, &value, 1) == 1 && value == '1';
}

}  // namespace

uint32_t GetFileAttributes(std::string_view path) {
    std::string local = ResolvePath(path).string();
    struct stat st {};
    if (local.empty() || ::stat(local.c_str(), &st) != 0) {
        SetLastError(err::kFileNotFound);
        return kInvalidAttributes;
    }
    uint32_t attrs = 0;
    if (S_ISDIR(st.st_mode)) attrs |= kAttrDirectory;
    if ((st.st_mode & kWriteBits) == 0) attrs |= kAttrReadOnly;
    std::string name = std::filesystem::path(local).filename().string();
    if ((!name.empty() && name[0] == '.') || HasHiddenMark(local)) attrs |= kAttrHidden;
    if (!S_ISDIR(st.st_mode)) attrs |= kAttrArchive;
    return attrs;
}

bool SetFileAttributes(std::string_view path, uint32_t attributes) {
    std::string local = ResolvePath(path).string();
    struct stat st {};
    if (local.empty() || ::stat(local.c_str(), &st) != 0) {
        SetLastError(err::kFileNotFound);
        return false;
    }
    mode_t mode = st.st_mode & 07777;
    mode_t wanted = (attributes & kAttrReadOnly) != 0 ? (mode & ~kWriteBits) : (mode | ((mode & kWriteBits) ? 0 : S_IWUSR));
    if (wanted != mode && ::chmod(local.c_str(), wanted) != 0) {
        SetLastError(err::kAccessDenied);
        return false;
    }
    bool hide = (attributes & kAttrHidden) != 0;
    if (hide != HasHiddenMark(local)) {
        int rc = hide ? ::setxattr(local.c_str(), kHiddenXattr, "1", 1, 0) : ::removexattr(local.c_str(), kHiddenXattr);
        if (rc != 0) {
            SetLastError(errno == ENOTSUP ? err::kNotSupported : err::kAccessDenied);
            return false;
        }
    }
    return true;
}

}  // namespace plat
