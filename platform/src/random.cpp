#include "plat/random.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>

#include "plat/host.h"

namespace plat {

namespace {
std::atomic<bool> g_failForTests{false};
}  // namespace

void FailRandomBytesForTests(bool fail) { g_failForTests = fail; }

bool RandomBytes(void* buffer, size_t length) {
    if (buffer == nullptr && length != 0) {
        SetLastError(err::kInvalidParameter);
        return false;
    }
    if (g_failForTests.load()) {
        SetLastError(err::kGenFailure);
        return false;
    }
    auto* out = static_cast<unsigned char*>(buffer);
    while (length > 0) {
        ssize_t n = getrandom(out, length, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            SetLastError(err::kGenFailure);
            return false;
        }
        out += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace plat
