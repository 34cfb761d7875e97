// The one place the engine reserves file space for a descriptor it holds;
// the platform's file service does the work (ContentStorageFile uses that
// service directly).
#pragma once

#include <cstdint>

namespace tamvex {

// Reserves the blocks of bytes [0, size) and sets the file's length to size.
// False (with the platform's last error, a full disk as err::kDiskFull) when
// the space cannot be had.
bool PreallocateFileSpace(int fd, uint64_t size);

}  // namespace tamvex
