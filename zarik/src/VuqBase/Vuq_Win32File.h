// A file handle with the Windows file calls' shape, and the whole-file loader.
#pragma once

#include <cstdint>

class Vuq_Buffer;

// Access and disposition values as the callers pass them.
inline constexpr uint32_t VUQ_GENERIC_READ = 0x80000000u;
inline constexpr uint32_t VUQ_GENERIC_WRITE = 0x40000000u;
inline constexpr uint32_t VUQ_FILE_SHARE_READ = 1;
inline constexpr uint32_t VUQ_FILE_SHARE_WRITE = 2;
inline constexpr uint32_t VUQ_CREATE_NEW = 1;
inline constexpr uint32_t VUQ_CREATE_ALWAYS = 2;
inline constexpr uint32_t VUQ_OPEN_EXISTING = 3;
inline constexpr uint32_t VUQ_OPEN_ALWAYS = 4;
inline constexpr uint32_t VUQ_TRUNCATE_EXISTING = 5;
inline constexpr uint32_t VUQ_INVALID_FILE_SIZE = 0xFFFFFFFFu;

class Vuq_Win32File {
public:
    Vuq_Win32File() = default;
    // A copy holds its own duplicate of the handle (never inherited by a
    // started program); a failed duplicate leaves the copy closed.
    Vuq_Win32File(const Vuq_Win32File& other);
    Vuq_Win32File& operator=(const Vuq_Win32File& other);
    ~Vuq_Win32File();

    // Share modes are accepted for the callers; the system does not lock files.
    bool Open(const char16_t* name, uint32_t access, uint32_t share, uint32_t disposition);
    bool Open(const char* name, uint32_t access, uint32_t share, uint32_t disposition);
    void Close();
    bool IsOpen() const;
    bool Read(void* buffer, uint32_t count, uint32_t* read);
    // Low 32 bits of the size (VUQ_INVALID_FILE_SIZE on failure); the high
    // word goes to *high when it is not null.
    uint32_t GetSize(uint32_t* high);
    // Reads exactly size bytes; false on an error or an early end of file.
    bool ReadFully(void* buffer, uint32_t size);
    int GetHandle() const { return m_hFile; }

private:
    int m_hFile = -1;
};

namespace Vuq::Util {

// Loads a whole file into the buffer (length 0 first). False when the file is
// missing, unreadable or 4 GiB or larger.
bool LoadFile(const char16_t* path, Vuq_Buffer* buffer);
bool LoadFile(const char* path, Vuq_Buffer* buffer);

}  // namespace Vuq::Util
