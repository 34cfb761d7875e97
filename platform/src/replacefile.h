// Replacing a file's whole content so that it is never seen, nor left after a
// crash or power loss, half written: the new content goes to a temporary file
// beside it, is flushed to the disk, and is renamed over the old name.
#pragma once

#include <sys/types.h>

#include <string>

namespace plat::detail {

// Writes `content` to a temporary file in the folder of `path` (made with
// `mode`), fsyncs it, renames it over `path` and fsyncs the folder. On
// failure `path` is untouched, the temporary file is gone and errno tells why.
bool ReplaceFileContent(const std::string& path, const std::string& content, mode_t mode);

}  // namespace plat::detail
