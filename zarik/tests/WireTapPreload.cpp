// Preloaded into a test's child process: every stream send of the process
// (send, and sendmsg of several buffers, taken as one send) is appended to the file named by ZARIK_WIRE_TAP, so a test can see exactly
// the bytes that left the process. Each send is one frame: the local port and
// the peer's port (u16 each, big-endian), the length (u32, big-endian), then
// the bytes, so that the test can tell the connections apart. With
// ZARIK_WIRE_FLIP=N the first send of at least N bytes goes out with one byte
// changed (a record damaged on the way); with ZARIK_WIRE_DROP=TEXT the first
// send holding that text is reported sent but never leaves (a message lost on
// the way). Test support only; never part of a shipped program.
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

using SendFn = ssize_t (*)(int, const void*, size_t, int);
using SendMsgFn = ssize_t (*)(int, const msghdr*, int);

std::mutex g_lock;
bool g_flipped = false;
bool g_dropped = false;

SendFn RealSend() {
    static SendFn real = reinterpret_cast<SendFn>(dlsym(RTLD_NEXT, "send"));
    return real;
}

SendMsgFn RealSendMsg() {
    static SendMsgFn real = reinterpret_cast<SendMsgFn>(dlsym(RTLD_NEXT, "sendmsg"));
    return real;
}

bool IsStream(int fd) {
    int type = 0;
    socklen_t size = sizeof(type);
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_STREAM;
}

uint16_t PortOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return 0;
}

void Append(int fd, const void* bytes, size_t length) {
    const char* path = std::getenv("ZARIK_WIRE_TAP");
    if (path == nullptr) return;
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t size = sizeof(local);
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
    size = sizeof(peer);
    getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size);
    const uint16_t localPort = PortOf(local);
    const uint16_t peerPort = PortOf(peer);
    const uint32_t n = static_cast<uint32_t>(length);
    const unsigned char head[8] = {static_cast<unsigned char>(localPort >> 8), static_cast<unsigned char>(localPort),
                                   static_cast<unsigned char>(peerPort >> 8),  static_cast<unsigned char>(peerPort),
                                   static_cast<unsigned char>(n >> 24),        static_cast<unsigned char>(n >> 16),
                                   static_cast<unsigned char>(n >> 8),         static_cast<unsigned char>(n)};
    if (FILE* file = std::fopen(path, "ab")) {
        std::fwrite(head, 1, sizeof(head), file);
        std::fwrite(bytes, 1, length, file);
        std::fclose(file);
    }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) ssize_t send(int fd, const void* buffer, size_t length, int flags) {
    SendFn real = RealSend();
    if (real == nullptr) return -1;
    std::lock_guard<std::mutex> lock(g_lock);
    const char* drop = std::getenv("ZARIK_WIRE_DROP");
    if (drop != nullptr && drop[0] != '\0' && !g_dropped && buffer != nullptr &&
        memmem(buffer, length, drop, std::strlen(drop)) != nullptr) {
        g_dropped = true;
        return static_cast<ssize_t>(length);
    }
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
    if (sent > 0) Append(fd, buffer, static_cast<size_t>(sent));
    return sent;
}

// A gathered stream send goes through send() above as one buffer, so that it
// is tapped, dropped or damaged as any other.
extern "C" __attribute__((visibility("default"))) ssize_t sendmsg(int fd, const msghdr* message, int flags) {
    if (message == nullptr || message->msg_name != nullptr || message->msg_controllen != 0 || !IsStream(fd)) {
        SendMsgFn real = RealSendMsg();
        return real != nullptr ? real(fd, message, flags) : -1;
    }
    std::vector<char> joined;
    for (size_t i = 0; i < message->msg_iovlen; ++i) {
        const char* base = static_cast<const char*>(message->msg_iov[i].iov_base);
        joined.insert(joined.end(), base, base + message->msg_iov[i].iov_len);
    }
    return send(fd, joined.data(), joined.size(), flags);
}
