#include "plat/appendfile.h"

#include "fdio.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace plat {

AppendFile::~AppendFile() { Close(); }

bool AppendFile::Open(const std::string& path) {
    Close();
    do {
        fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    } while (fd_ < 0 && errno == EINTR);
    return fd_ >= 0;
}

void AppendFile::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool AppendFile::Append(const char* data, size_t size) {
    if (fd_ < 0) return false;
    return detail::WriteAll(fd_, data, size);
}

}  // namespace plat
