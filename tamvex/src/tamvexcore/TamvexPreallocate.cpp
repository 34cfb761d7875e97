#include "tamvexcore/TamvexPreallocate.h"

#include "plat/errors.h"
#include "plat/file.h"
#include "plat/host.h"

namespace tamvex {

bool PreallocateFileSpace(int fd, uint64_t size) {
    if (fd < 0 || size > static_cast<uint64_t>(INT64_MAX)) {
        plat::SetLastError(plat::err::kInvalidParameter);
        return false;
    }
    // Borrow the caller's descriptor for the platform's file service.
    plat::File file(fd);
    bool ok = size == 0 || file.Preallocate(size);
    // A longer file is cut back, as setting the end of file does.
    if (ok) ok = file.SetSize(size);
    file.Release();
    return ok;
}

}  // namespace tamvex
