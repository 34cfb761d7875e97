// errno to the Windows last-error numbers callers compare against, shared by
// the file services so one failure reads the same everywhere.
#pragma once

#include <errno.h>

#include <cstdint>

#include "plat/errors.h"

namespace plat::detail {

inline uint32_t ErrnoToWindows(int e) {
    switch (e) {
    case ENOENT: return err::kFileNotFound;
    case ENOTDIR: return err::kPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS: return err::kAccessDenied;
    case EEXIST: return err::kFileExists;
    case EBADF: return err::kInvalidHandle;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return err::kDiskFull;  // EFBIG: past the file-size limit, a full disk to callers
    case ENAMETOOLONG: return err::kFilenameExcedRange;
    case ENOTEMPTY: return err::kDirNotEmpty;
    case EISDIR: return err::kDirectory;
    case ELOOP: return err::kCantResolveFilename;
    case EXDEV: return err::kNotSameDevice;
    case ENOMEM: return err::kNotEnoughMemory;
    case EINVAL: return err::kInvalidParameter;
    case EOPNOTSUPP: return err::kNotSupported;
    case EBUSY:
    case ETXTBSY: return err::kSharingViolation;
    default: return err::kGenFailure;
    }
}

}  // namespace plat::detail
