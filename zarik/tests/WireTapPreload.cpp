// Preloaded into a test's child process: every stream send of the process is
// appended to the file named by ZARIK_WIRE_TAP, so a test can see exactly
// the bytes that left the process. With ZARIK_WIRE_FLIP=N the first send of
// at least N bytes goes out with one byte changed (a record damaged on the
// way). Test support only; never part of a shipped program.
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

using SendFn = ssize_t (*)(int, const void*, size_t, int);

std::mutex g_lock;
bool g_flipped = false;

SendFn RealSend() {
    static SendFn real = reinterpret_cast<SendFn>(dlsym(RTLD_NEXT, "send"));
    return real;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) ssize_t send(int fd, const void* buffer, size_t length, int flags) {
    SendFn real = RealSend();
    if (real == nullptr) return -1;
    std::lock_guard<std::mutex> lock(g_lock);
    const char* flip = std::getenv("ZARIK_WIRE_FLIP");
    std::vector<unsigned char> changed;
    // Past the record header and nonce: inside the ciphertext.
    constexpr size_t kFlipAt = 40;
    if (flip != nullptr && !g_flipped && length > kFlipAt && length >= std::strtoul(flip, nullptr, 10)) {
        changed.assign(static_cast<const unsigned char*>(buffer), static_cast<const unsigned char*>(buffer) + length);
        changed[kFlipAt] ^= 0x5A;
        buffer = changed.data();
    }
    const ssize_t sent = real(fd, buffer, length, flags);
    if (!changed.empty() && sent > static_cast<ssize_t>(kFlipAt)) g_flipped = true;
    if (sent > 0) {
        if (const char* path = std::getenv("ZARIK_WIRE_TAP")) {
            if (FILE* file = std::fopen(path, "ab")) {
                std::fwrite(buffer, 1, static_cast<size_t>(sent), file);
                std::fclose(file);
            }
        }
    }
    return sent;
}
