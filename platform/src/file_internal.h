// Shared by the file services that hand out plat::File objects.
#pragma once

namespace plat::detail {

// Makes passing the file-size limit an error (EFBIG) instead of a signal;
// called before the first descriptor of a File is made.
void IgnoreFileSizeSignal();

}  // namespace plat::detail
