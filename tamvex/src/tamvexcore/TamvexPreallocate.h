// The one place the engine reserves file space. It stands in for the
// platform layer's file service until that offers preallocation; callers go
// through PreallocateFileSpace only, so the body can move there unchanged.
#pragma once

#include <cstdint>

namespace tamvex {

// Reserves the blocks of bytes [0, size) and sets the file's length to size.
// False (with the platform's last error) when the space cannot be had.
bool PreallocateFileSpace(int fd, uint64_t size);

}  // namespace tamvex
