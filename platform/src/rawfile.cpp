#include "plat/rawfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "errno_map.h"
#include "plat/host.h"

namespace plat::rawfile {

using detail::ErrnoToWindows;

int Open(const char* path, uint32_t access, uint32_t disposition) {
    int flags = O_CLOEXEC;
    if ((access & kRead) && (access & kWrite)) flags |= O_RDWR;
    else if (access & kWrite) flags |= O_WRONLY;
    else flags |= O_RDONLY;
    switch (disposition) {
    case kCreateNew: flags |= O_CREAT | O_EXCL; break;
    case kCreateAlways: flags |= O_CREAT | O_TRUNC; break;
    case kOpenAlways: flags |= O_CREAT; break;
    case kTruncateExisting: flags |= O_TRUNC; break;
    default: break;
    }
    int fd = ::open(path, flags, 0644);
    if (fd < 0) {
        // A missing parent folder is "path not found", as the callers expect.
        uint32_t code = ErrnoToWindows(errno);
        if (errno == ENOENT && (flags & O_CREAT)) code = err::kPathNotFound;
        SetLastError(code);
        return kInvalid;
    }
    return fd;
}

int Duplicate(int fd) {
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        SetLastError(ErrnoToWindows(errno));
        return kInvalid;
    }
    return copy;
}

bool Close(int fd) { return ::close(fd) == 0; }

bool Read(int fd, void* buffer, uint32_t count, uint32_t* read) {
    for (;;) {
        ssize_t n = ::read(fd, buffer, count);
        if (n >= 0) {
            if (read) *read = static_cast<uint32_t>(n);
            return true;
        }
        if (errno == EINTR) continue;
        if (read) *read = 0;
        SetLastError(ErrnoToWindows(errno));
        return false;
    }
}

int64_t Size(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

bool IsInheritable(int fd) {
    int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) == 0;
}

int64_t Position(int fd) { return static_cast<int64_t>(::lseek(fd, 0, SEEK_CUR)); }

}  // namespace plat::rawfile
