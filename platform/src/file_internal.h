// Shared by the file services that hand out plat::File objects.
#pragma once

#include "plat/file.h"

namespace plat::detail {

// Makes passing the file-size limit an error (EFBIG) instead of a signal;
// called before the first descriptor of a File is made.
void IgnoreFileSizeSignal();

// When this run started, as a file time: a working file last changed
// before it cannot be this run's. A forked child gets its own start.
FileTimeNs RunStartTime();

}  // namespace plat::detail
