// Winsock error number of a socket call that failed with errno `e` (shared by
// the socket and ioport services).
#pragma once

#include <errno.h>

#include <cstdint>

#include "plat/ioport.h"

namespace plat {

inline uint32_t WsaFromErrno(int e) {
    switch (e) {
    case EINTR: return ioerr::kWsaEintr;
    case EBADF: return ioerr::kWsaEbadf;
    case EACCES: case EPERM: return ioerr::kWsaEacces;
    case EFAULT: return ioerr::kWsaEfault;
    case EMFILE: case ENFILE: return ioerr::kWsaEmfile;
    case EAGAIN: return ioerr::kWsaEwouldblock;
    case EINPROGRESS: return ioerr::kWsaEwouldblock;
    case EALREADY: return ioerr::kWsaEalready;
    case ENOTSOCK: return ioerr::kWsaEnotsock;
    case EDESTADDRREQ: return ioerr::kWsaEdestaddrreq;
    case EMSGSIZE: return ioerr::kWsaEmsgsize;
    case EOPNOTSUPP: return ioerr::kWsaEopnotsupp;
    case EAFNOSUPPORT: return ioerr::kWsaEafnosupport;
    case EADDRINUSE: return ioerr::kWsaEaddrinuse;
    case EADDRNOTAVAIL: return ioerr::kWsaEaddrnotavail;
    case ENETDOWN: return ioerr::kWsaEnetdown;
    case ENETUNREACH: return ioerr::kWsaEnetunreach;
    case ECONNABORTED: return ioerr::kWsaEconnaborted;
    case ECONNRESET: case EPIPE: return ioerr::kWsaEconnreset;
    case ENOBUFS: case ENOMEM: return ioerr::kWsaEnobufs;
    case EISCONN: return ioerr::kWsaEisconn;
    case ENOTCONN: return ioerr::kWsaEnotconn;
    case ESHUTDOWN: return ioerr::kWsaEshutdown;
    case ETIMEDOUT: return ioerr::kWsaEtimedout;
    case ECONNREFUSED: return ioerr::kWsaEconnrefused;
    case EHOSTUNREACH: return ioerr::kWsaEhostunreach;
    default: return ioerr::kWsaEinval;
    }
}

// The errno value behind a Winsock number of WsaFromErrno (the first of
// several that share it), 0 for a number it never gives.
inline int ErrnoFromWsa(uint32_t wsa) {
    for (const int e : {EINTR, EBADF, EACCES, EFAULT, EMFILE, EAGAIN, EALREADY, ENOTSOCK, EDESTADDRREQ, EMSGSIZE,
                        EOPNOTSUPP, EAFNOSUPPORT, EADDRINUSE, EADDRNOTAVAIL, ENETDOWN, ENETUNREACH, ECONNABORTED,
                        ECONNRESET, ENOBUFS, EISCONN, ENOTCONN, ESHUTDOWN, ETIMEDOUT, ECONNREFUSED, EHOSTUNREACH,
                        EINVAL}) {
        if (WsaFromErrno(e) == wsa) return e;
    }
    return 0;
}

}  // namespace plat
