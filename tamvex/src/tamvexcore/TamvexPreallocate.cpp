#include "tamvexcore/TamvexPreallocate.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "plat/host.h"

namespace tamvex {

namespace {
constexpr uint32_t kDiskFull = 112;       // ERROR_DISK_FULL
constexpr uint32_t kInvalidParameter = 87;  // ERROR_INVALID_PARAMETER
}  // namespace

bool PreallocateFileSpace(int fd, uint64_t size) {
    if (fd < 0 || size > static_cast<uint64_t>(INT64_MAX)) {
        plat::SetLastError(kInvalidParameter);
        return false;
    }
    if (size > 0) {
        int rc = posix_fallocate(fd, 0, static_cast<off_t>(size));
        if (rc != 0) {
            plat::SetLastError(rc == ENOSPC || rc == EFBIG ? kDiskFull : kInvalidParameter);
            return false;
        }
    }
    // A longer file is cut back, as setting the end of file does.
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        plat::SetLastError(errno == EFBIG ? kDiskFull : kInvalidParameter);
        return false;
    }
    return true;
}

}  // namespace tamvex
