#include "plat/sockext.h"

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "plat/host.h"
#include "wsa_errno.h"

namespace plat {

namespace {
int FailFromErrno() {
    SetLastError(WsaFromErrno(errno));
    return -1;
}
}  // namespace

int SocketListenBacklog(int socket, int backlog) { return listen(socket, backlog) == 0 ? 0 : FailFromErrno(); }

int SocketReportUnreachable(int socket) {
    const int on = 1;
    return setsockopt(socket, IPPROTO_IP, IP_RECVERR, &on, sizeof(on)) == 0 ? 0 : FailFromErrno();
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

namespace {

// The message headers of a batch, built on the stack: no allocation per call.
struct BatchHeaders {
    mmsghdr msgs[kMaxDatagramBatch];
    iovec iovs[kMaxDatagramBatch];

    unsigned Fill(DatagramSlot* slots, uint32_t count) {
        const unsigned n = std::min(count, kMaxDatagramBatch);
        std::memset(msgs, 0, sizeof(mmsghdr) * n);
        for (unsigned i = 0; i < n; ++i) {
            iovs[i].iov_base = slots[i].buffer;
            iovs[i].iov_len = slots[i].length;
            msgs[i].msg_hdr.msg_iov = &iovs[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = &slots[i].address;
            msgs[i].msg_hdr.msg_namelen = sizeof(SockAddrIn);
        }
        return n;
    }
};

}  // namespace

int SocketRecvBatch(int socket, DatagramSlot* slots, uint32_t count) {
    if (slots == nullptr || count == 0) {
        SetLastError(ioerr::kWsaEfault);
        return -1;
    }
    BatchHeaders h;
    const unsigned n = h.Fill(slots, count);
    for (unsigned i = 0; i < n; ++i) slots[i].address = SockAddrIn{};
    int got;
    do got = recvmmsg(socket, h.msgs, n, MSG_DONTWAIT, nullptr);
    while (got < 0 && errno == EINTR);
    if (got < 0) return FailFromErrno();
    for (int i = 0; i < got; ++i) {
        slots[i].bytes = h.msgs[i].msg_len;
        slots[i].truncated = (h.msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
    }
    return got;
}

int SocketSendBatch(int socket, DatagramSlot* slots, uint32_t count) {
    if (slots == nullptr || count == 0) {
        SetLastError(ioerr::kWsaEfault);
        return -1;
    }
    BatchHeaders h;
    const unsigned n = h.Fill(slots, count);
    int sent;
    do sent = sendmmsg(socket, h.msgs, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    if (sent < 0) return FailFromErrno();
    for (int i = 0; i < sent; ++i) slots[i].bytes = h.msgs[i].msg_len;
    return sent;
}

}  // namespace plat
