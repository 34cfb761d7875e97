// A loopback TCP port held by a socket of our own for as long as the object
// lives. Tests and the test servers in tools/ use it instead of a port
// probed free and let go: between the probe and the later bind any process
// of a parallel run may take such a port, listen there or hold it.
//
// Header only, on plain sockets, so that servers which stay free of the
// platform library (httpstub) share it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace pelmora::test {

class HeldPort {
public:
    enum class Use {
        // Nobody listens there while we hold it: the socket is bound and
        // never listens, so a connect is refused and no other bind succeeds.
        kNobody,
        // A server of ours listens there: the socket is bound with address
        // reuse and never listens, so a server that binds the port with
        // address reuse too (an acceptor with reuse, nginx, crestpeer) listens
        // there while no other program can take the port, also across a
        // restart of that server.
        kOurServer,
    };

    // A port the system chose, or `wanted` (port() is 0 when it is taken).
    explicit HeldPort(Use use = Use::kNobody, uint16_t wanted = 0)
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (fd_ < 0) return;
        const int one = 1;
        if (use == Use::kOurServer) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(wanted);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    ~HeldPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    HeldPort(HeldPort&& other) noexcept : fd_(other.fd_), port_(other.port_) {
        other.fd_ = -1;
        other.port_ = 0;
    }
    HeldPort& operator=(HeldPort&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = other.fd_;
            port_ = other.port_;
            other.fd_ = -1;
            other.port_ = 0;
        }
        return *this;
    }

    // 0 when no port could be had.
    uint16_t port() const { return port_; }
    // "127.0.0.1:PORT"
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

}  // namespace pelmora::test
