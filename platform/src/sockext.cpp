#include "plat/sockext.h"

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "plat/host.h"
#include "wsa_errno.h"

namespace plat {

namespace {
int Fail() {
    SetLastError(WsaFromErrno(errno));
    return -1;
}
}  // namespace

int SocketListenBacklog(int socket, int backlog) { return listen(socket, backlog) == 0 ? 0 : Fail(); }

int SocketReportUnreachable(int socket) {
    const int on = 1;
    return setsockopt(socket, IPPROTO_IP, IP_RECVERR, &on, sizeof(on)) == 0 ? 0 : Fail();
}

bool SocketTakeReport(int socket, bool* unreachable, SockAddrIn* target) {
    sockaddr_in name{};
    char control[512];
    char data[1];
    iovec iov{data, sizeof(data)};
    msghdr msg{};
    msg.msg_name = &name;
    msg.msg_namelen = sizeof(name);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n;
    do n = recvmsg(socket, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0) return false;
    bool isUnreachable = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
        sock_extended_err err;
        std::memcpy(&err, CMSG_DATA(c), sizeof(err));
        isUnreachable = err.ee_errno == ECONNREFUSED ||
                        (err.ee_origin == SO_EE_ORIGIN_ICMP && err.ee_type == ICMP_DEST_UNREACH &&
                         err.ee_code == ICMP_PORT_UNREACH);
    }
    if (unreachable != nullptr) *unreachable = isUnreachable;
    if (target != nullptr) {
        *target = SockAddrIn{};
        if (msg.msg_namelen >= sizeof(sockaddr_in)) std::memcpy(static_cast<void*>(target), &name, sizeof(SockAddrIn));
    }
    return true;
}

}  // namespace plat
