// appendfile: a file opened for appending whole records.
#pragma once

#include <cstddef>
#include <string>

namespace plat {

// Each Append lands at the end of the file in one write, so records from
// several handles or processes sharing the file never interleave. Not
// thread-safe: callers serialise use of one object.
class AppendFile {
public:
    AppendFile() = default;
    ~AppendFile();
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    // Opens `path` (UTF-8) for appending, creating the file when missing
    // (never its folder). False when it cannot be opened: missing folder, a
    // folder, no access. Closes any file open before.
    bool Open(const std::string& path);
    bool IsOpen() const { return fd_ >= 0; }
    void Close();

    // Writes all `size` bytes; false when the system refused (disk full, I/O error).
    bool Append(const char* data, size_t size);

private:
    int fd_ = -1;
};

}  // namespace plat
