#include "plat/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "plat/host.h"
#include "plat/hoststest.h"
#include "wsa_errno.h"

namespace plat {

static_assert(sizeof(sockaddr_in) == sizeof(SockAddrIn));

namespace {

int Fail() {
    SetLastError(WsaFromErrno(errno));
    return -1;
}

int Check(int r) { return r < 0 ? Fail() : r; }

const sockaddr* Raw(const SockAddrIn& a) { return reinterpret_cast<const sockaddr*>(&a); }
sockaddr* Raw(SockAddrIn* a) { return reinterpret_cast<sockaddr*>(a); }

bool OptionName(SockOption option, int* level, int* name) {
    switch (option) {
    case SockOption::kReuseAddr: *level = SOL_SOCKET; *name = SO_REUSEADDR; return true;
    case SockOption::kBroadcast: *level = SOL_SOCKET; *name = SO_BROADCAST; return true;
    case SockOption::kSendBuffer: *level = SOL_SOCKET; *name = SO_SNDBUF; return true;
    case SockOption::kRecvBuffer: *level = SOL_SOCKET; *name = SO_RCVBUF; return true;
    case SockOption::kError: *level = SOL_SOCKET; *name = SO_ERROR; return true;
    case SockOption::kNoDelay: *level = IPPROTO_TCP; *name = TCP_NODELAY; return true;
    }
    return false;
}

int Flags(bool wait) { return MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT); }

template <class F>
int Retry(F&& call) {
    int r;
    do r = call();
    while (r < 0 && errno == EINTR);
    return r;
}

}  // namespace

int SocketOpen(SockType type) {
    const int kind = type == SockType::kStream ? SOCK_STREAM : SOCK_DGRAM;
    return Check(socket(AF_INET, kind | SOCK_CLOEXEC, 0));
}

int SocketClose(int socket) {
    // Through the port service, so that pending operations finish before the
    // descriptor number can be reused.
    return IoCloseSocket(socket);
}

int SocketShutdown(int socket) { return Check(shutdown(socket, SHUT_RDWR)); }

int SocketBind(int socket, const SockAddrIn& address) { return Check(bind(socket, Raw(address), sizeof(address))); }

int SocketListen(int socket) { return Check(listen(socket, SOMAXCONN)); }

int SocketConnect(int socket, const SockAddrIn& address) {
    if (connect(socket, Raw(address), sizeof(address)) == 0) return 0;
    if (errno != EINTR) return Fail();
    // An interrupted connect goes on in the background: wait for its outcome.
    pollfd p{socket, POLLOUT, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return Fail();
    if (err != 0) {
        errno = err;
        return Fail();
    }
    return 0;
}

int SocketAccept(int socket, SockAddrIn* peer) {
    socklen_t len = sizeof(SockAddrIn);
    return Check(Retry([&] { return accept4(socket, peer != nullptr ? Raw(peer) : nullptr,
                                            peer != nullptr ? &len : nullptr, SOCK_CLOEXEC); }));
}

int SocketLocalName(int socket, SockAddrIn* address) {
    socklen_t len = sizeof(SockAddrIn);
    return Check(getsockname(socket, Raw(address), &len));
}

int SocketPeerName(int socket, SockAddrIn* address) {
    socklen_t len = sizeof(SockAddrIn);
    return Check(getpeername(socket, Raw(address), &len));
}

int SocketSetOption(int socket, SockOption option, int value) {
    int level, name;
    if (!OptionName(option, &level, &name)) {
        SetLastError(ioerr::kWsaEinval);
        return -1;
    }
    return Check(setsockopt(socket, level, name, &value, sizeof(value)));
}

int SocketGetOption(int socket, SockOption option, int* value) {
    int level, name;
    if (value == nullptr || !OptionName(option, &level, &name)) {
        SetLastError(ioerr::kWsaEfault);
        return -1;
    }
    socklen_t len = sizeof(*value);
    if (getsockopt(socket, level, name, value, &len) != 0) return Fail();
    if (option == SockOption::kError && *value != 0) *value = static_cast<int>(WsaFromErrno(*value));
    return 0;
}

int SocketSetBlocking(int socket, bool blocking) {
    const int flags = fcntl(socket, F_GETFL);
    if (flags < 0) return Fail();
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return wanted == flags ? 0 : Check(fcntl(socket, F_SETFL, wanted));
}

int SocketSend(int socket, const void* bytes, uint32_t length, bool wait) {
    return Check(Retry([&] { return static_cast<int>(send(socket, bytes, length, Flags(wait))); }));
}

int SocketRecv(int socket, void* buffer, uint32_t length, bool wait) {
    return Check(Retry([&] { return static_cast<int>(recv(socket, buffer, length, wait ? 0 : MSG_DONTWAIT)); }));
}

int SocketSendTo(int socket, const void* bytes, uint32_t length, const SockAddrIn& to, bool wait) {
    return Check(Retry([&] {
        return static_cast<int>(sendto(socket, bytes, length, Flags(wait), Raw(to), sizeof(to)));
    }));
}

int SocketRecvFrom(int socket, void* buffer, uint32_t length, SockAddrIn* from, bool wait) {
    socklen_t len = sizeof(SockAddrIn);
    return Check(Retry([&] {
        return static_cast<int>(recvfrom(socket, buffer, length, wait ? 0 : MSG_DONTWAIT,
                                         from != nullptr ? Raw(from) : nullptr, from != nullptr ? &len : nullptr));
    }));
}

int SocketPoll(PollItem* items, size_t count, int timeoutMs) {
    std::vector<pollfd> fds(count);
    for (size_t i = 0; i < count; ++i) {
        fds[i].fd = items[i].descriptor;
        fds[i].events = static_cast<short>(((items[i].want & kPollIn) ? POLLIN : 0) |
                                           ((items[i].want & kPollOut) ? POLLOUT : 0));
        fds[i].revents = 0;
    }
    const int r = poll(fds.data(), fds.size(), timeoutMs);
    if (r < 0) return Fail();
    for (size_t i = 0; i < count; ++i) {
        const short e = fds[i].revents;
        items[i].ready = static_cast<uint16_t>(((e & POLLIN) ? kPollIn : 0) | ((e & POLLOUT) ? kPollOut : 0) |
                                               ((e & (POLLERR | POLLHUP | POLLNVAL)) ? kPollError : 0));
    }
    return r;
}

int WakeOpen() { return Check(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); }

bool WakeSet(int wake) {
    const uint64_t one = 1;
    return write(wake, &one, sizeof(one)) == sizeof(one) || errno == EAGAIN;
}

void WakeDrain(int wake) {
    uint64_t value;
    while (read(wake, &value, sizeof(value)) < 0 && errno == EINTR) {
    }
}

bool WakeIsSet(int wake) {
    pollfd p{wake, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

void WakeClose(int wake) {
    if (wake >= 0) close(wake);
}

bool ResolveIPv4(const char* name, uint32_t* address) {
    if (name == nullptr || address == nullptr) return false;
    if (auto listed = hoststest::Lookup(name)) {
        in_addr parsed{};
        if (inet_pton(AF_INET, listed->c_str(), &parsed) != 1) return false;
        *address = parsed.s_addr;
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &result) != 0 || result == nullptr) return false;
    bool found = false;
    for (addrinfo* p = result; p != nullptr; p = p->ai_next) {
        if (p->ai_family == AF_INET && p->ai_addr != nullptr) {
            *address = reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr.s_addr;
            found = true;
            break;
        }
    }
    freeaddrinfo(result);
    return found;
}

uint32_t ParseIPv4(const char* text) { return text == nullptr ? INADDR_NONE : inet_addr(text); }

bool FormatIPv4(uint32_t address, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return false;
    // By hand: datagram receivers format every sender, and the C library's
    // inet_ntop goes through its printf machinery for the four numbers.
    const auto* bytes = reinterpret_cast<const uint8_t*>(&address);  // network order: first byte first
    char text[16];
    size_t n = 0;
    for (int i = 0; i < 4; ++i) {
        const unsigned v = bytes[i];
        if (v >= 100) text[n++] = static_cast<char>('0' + v / 100);
        if (v >= 10) text[n++] = static_cast<char>('0' + v / 10 % 10);
        text[n++] = static_cast<char>('0' + v % 10);
        text[n++] = i < 3 ? '.' : '\0';
    }
    if (n > size) return false;
    std::memcpy(buffer, text, n);
    return true;
}

std::string SocketErrorText(uint32_t code) {
    const int e = ErrnoFromWsa(code);
    if (e == 0) return "error " + std::to_string(code);
    return std::generic_category().message(e);
}

}  // namespace plat
