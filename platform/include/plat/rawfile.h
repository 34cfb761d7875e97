// rawfile: plain file descriptors for callers that keep a Windows-style file
// handle. Every descriptor made here is close-on-exec, so a started program
// never inherits it.
#pragma once

#include <cstdint>

namespace plat::rawfile {

inline constexpr int kInvalid = -1;

enum Access : uint32_t { kRead = 1, kWrite = 2 };

enum Disposition : uint32_t {
    kCreateNew = 1,      // fails when the file exists
    kCreateAlways = 2,   // creates or truncates
    kOpenExisting = 3,   // fails when the file is missing
    kOpenAlways = 4,     // opens or creates
    kTruncateExisting = 5,
};

// Opens `path` (UTF-8); returns the descriptor or kInvalid with a plat::err
// code in plat::SetLastError.
int Open(const char* path, uint32_t access, uint32_t disposition);

// A second descriptor for the same open file (close-on-exec); kInvalid on failure.
int Duplicate(int fd);

// Returns false when closing failed; the descriptor is gone either way.
bool Close(int fd);

// One read; false on error (plat::SetLastError), *read = bytes got (0 at end).
bool Read(int fd, void* buffer, uint32_t count, uint32_t* read);

// Size of the open file; -1 on error.
int64_t Size(int fd);

// True when a started program would inherit the descriptor.
bool IsInheritable(int fd);

// Current offset of the descriptor; -1 on error.
int64_t Position(int fd);

}  // namespace plat::rawfile
