// heldfile: the processes that hold a file, and a delete that respects them
// as Windows does.
//
// On Windows a file that a process has mapped (a loaded library or program)
// or holds open cannot be deleted; installers and patchers rely on that to
// notice a running game. Here a process holds a file when one of its
// mappings (/proc/<pid>/maps) or open descriptors (/proc/<pid>/fd) is that
// file (same device and inode). Processes of other users whose /proc entries
// we may not read are not seen.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace plat {

struct FileHolder {
    uint32_t pid = 0;
    bool mapped = false;  // one of its mappings is the file
    bool open = false;    // one of its descriptors is the file
};

// Every process holding `file` (ours included), in process-id order. Empty
// when nobody does or the file does not exist.
std::vector<FileHolder> FileHolders(const std::filesystem::path& file);

// Deletes a file as DeleteFile does (Windows-style or local path, resolved by
// plat::ResolvePath): false with plat::GetLastError kSharingViolation (32)
// while a process holds it, kFileNotFound when missing, kAccessDenied for a
// folder or a file we may not remove.
bool DeleteFileUnlessHeld(std::string_view path);

}  // namespace plat
