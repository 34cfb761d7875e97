// Small descriptor helpers shared by the platform services.
#pragma once

#include <errno.h>
#include <unistd.h>

#include <cstddef>

namespace plat::detail {

// Writes all `size` bytes, retrying short writes and EINTR. False on any
// other failure (errno says why).
inline bool WriteAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace plat::detail
