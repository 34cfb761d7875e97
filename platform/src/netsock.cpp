#include "plat/netsock.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "plat/host.h"

namespace plat {

namespace {

constexpr uint32_t kWsaEintr = 10004;
constexpr uint32_t kWsaEacces = 10013;
constexpr uint32_t kWsaEinval = 10022;
constexpr uint32_t kWsaEmsgsize = 10040;
constexpr uint32_t kWsaEaddrinuse = 10048;
constexpr uint32_t kWsaEaddrnotavail = 10049;
constexpr uint32_t kWsaEnetunreach = 10051;
constexpr uint32_t kWsaEconnreset = 10054;
constexpr uint32_t kWsaEnobufs = 10055;
constexpr uint32_t kWsaEtimedout = 10060;
constexpr uint32_t kWsaEconnrefused = 10061;
constexpr uint32_t kWsaEhostunreach = 10065;

void SetSocketError(int error) {
    uint32_t code = kWsaEinval;
    switch (error) {
    case EINTR: code = kWsaEintr; break;
    case EACCES:
    case EPERM: code = kWsaEacces; break;
    case EMSGSIZE: code = kWsaEmsgsize; break;
    case EADDRINUSE: code = kWsaEaddrinuse; break;
    case EADDRNOTAVAIL: code = kWsaEaddrnotavail; break;
    case ENETUNREACH: code = kWsaEnetunreach; break;
    case ECONNRESET:
    case EPIPE: code = kWsaEconnreset; break;
    case ENOBUFS:
    case ENOMEM: code = kWsaEnobufs; break;
    case ETIMEDOUT: code = kWsaEtimedout; break;
    case ECONNREFUSED: code = kWsaEconnrefused; break;
    case EHOSTUNREACH: code = kWsaEhostunreach; break;
    default: break;
    }
    SetLastError(code);
}

bool Resolve(const char* host, uint16_t port, sockaddr_in* out) {
    std::memset(out, 0, sizeof(*out));
    out->sin_family = AF_INET;
    out->sin_port = htons(port);
    if (host == nullptr || host[0] == '\0') {
        SetLastError(kWsaEinval);
        return false;
    }
    if (inet_pton(AF_INET, host, &out->sin_addr) == 1) return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) {
        SetLastError(kWsaEhostunreach);
        return false;
    }
    out->sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

uint16_t BoundPort(int fd) {
    if (fd < 0) return 0;
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
}

void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

bool ResolveIpv4(const char* host, char* dotted) {
    sockaddr_in address{};
    if (!Resolve(host, 0, &address)) return false;
    return inet_ntop(AF_INET, &address.sin_addr, dotted, kIpTextSize) != nullptr;
}

UdpSocket::~UdpSocket() { Close(); }

bool UdpSocket::Open(uint16_t port, bool reuse) {
    if (fd_ >= 0) {
        SetLastError(kWsaEinval);
        return false;
    }
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        SetSocketError(errno);
        return false;
    }
    int one = reuse ? 1 : 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        SetSocketError(errno);
        CloseFd(fd_);
        return false;
    }
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        SetSocketError(errno);
        CloseFd(fd_);
        return false;
    }
    return true;
}

uint16_t UdpSocket::LocalPort() const { return BoundPort(fd_); }

int UdpSocket::SendTo(const void* data, size_t length, const char* host, uint16_t port) {
    sockaddr_in to{};
    if (fd_ < 0) {
        SetLastError(kWsaEinval);
        return -1;
    }
    if (!Resolve(host, port, &to)) return -1;
    for (;;) {
        ssize_t n = ::sendto(fd_, data, length, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        SetSocketError(errno);
        return -1;
    }
}

int UdpSocket::RecvFrom(void* buffer, size_t length, char* fromIp, uint16_t* fromPort, uint32_t timeoutMs) {
    if (fd_ < 0) {
        SetLastError(kWsaEinval);
        return -1;
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int wait = timeoutMs == 0xFFFFFFFFu ? -1 : static_cast<int>(timeoutMs > 0x7FFFFFFF ? 0x7FFFFFFF : timeoutMs);
    for (;;) {
        int ready = ::poll(fds, 2, wait);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            SetSocketError(errno);
            return -1;
        }
        if (ready == 0) {
            SetLastError(kWsaEtimedout);
            return -1;
        }
        if (fds[1].revents != 0) {
            SetLastError(kWsaEintr);
            return -1;
        }
        sockaddr_in from{};
        socklen_t fromLength = sizeof(from);
        ssize_t n = ::recvfrom(fd_, buffer, length, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            // An ICMP error for an earlier datagram: not a failure of this socket.
            if (errno == ECONNREFUSED) continue;
            SetSocketError(errno);
            return -1;
        }
        if (fromIp != nullptr && inet_ntop(AF_INET, &from.sin_addr, fromIp, kIpTextSize) == nullptr) fromIp[0] = '\0';
        if (fromPort != nullptr) *fromPort = ntohs(from.sin_port);
        return static_cast<int>(n);
    }
}

void UdpSocket::Interrupt() {
    if (wakeFd_ < 0) return;
    uint64_t one = 1;
    ssize_t ignored = ::write(wakeFd_, &one, sizeof(one));
    (void)ignored;
}

void UdpSocket::Close() {
    CloseFd(fd_);
    CloseFd(wakeFd_);
}

bool UdpSocket::SetBufferSize(bool receive, int size) {
    if (fd_ < 0 || setsockopt(fd_, SOL_SOCKET, receive ? SO_RCVBUF : SO_SNDBUF, &size, sizeof(size)) != 0) {
        SetSocketError(fd_ < 0 ? EINVAL : errno);
        return false;
    }
    return true;
}

int UdpSocket::GetBufferSize(bool receive) const {
    int size = 0;
    socklen_t length = sizeof(size);
    if (fd_ < 0 || getsockopt(fd_, SOL_SOCKET, receive ? SO_RCVBUF : SO_SNDBUF, &size, &length) != 0) {
        SetSocketError(fd_ < 0 ? EINVAL : errno);
        return -1;
    }
    return size;
}

TcpSocket::~TcpSocket() { Close(); }

bool TcpSocket::ListenLoopback(uint16_t port) {
    if (fd_ >= 0) {
        SetLastError(kWsaEinval);
        return false;
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        SetSocketError(errno);
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd_, 16) != 0) {
        SetSocketError(errno);
        CloseFd(fd_);
        return false;
    }
    return true;
}

uint16_t TcpSocket::LocalPort() const { return BoundPort(fd_); }

bool TcpSocket::Accept(TcpSocket& out) {
    for (;;) {
        int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            out.Close();
            out.fd_ = fd;
            return true;
        }
        if (errno == EINTR) continue;
        SetSocketError(errno);
        return false;
    }
}

bool TcpSocket::Connect(const char* host, uint16_t port) {
    sockaddr_in to{};
    if (fd_ >= 0) {
        SetLastError(kWsaEinval);
        return false;
    }
    if (!Resolve(host, port, &to)) return false;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
        SetSocketError(errno);
        CloseFd(fd_);
        return false;
    }
    return true;
}

int TcpSocket::SendAll(const void* data, size_t length) {
    const auto* bytes = static_cast<const char*>(data);
    size_t sent = 0;
    while (sent < length) {
        ssize_t n = ::send(fd_, bytes + sent, length - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            SetSocketError(errno);
            return -1;
        }
        sent += static_cast<size_t>(n);
    }
    return static_cast<int>(sent);
}

int TcpSocket::Recv(void* buffer, size_t length) {
    for (;;) {
        ssize_t n = ::recv(fd_, buffer, length, 0);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        SetSocketError(errno);
        return -1;
    }
}

void TcpSocket::Close() { CloseFd(fd_); }

}  // namespace plat
