#include "Interrupter.h"

#include <stdexcept>

#include "Errors.h"
#include "plat/socket.h"

namespace OrbalWire::Impl {

WSAInterrupter::WSAInterrupter() : event_(plat::WakeOpen()) {
    if (event_ < 0) throw std::runtime_error("WSAInterrupter: no event");
}

WSAInterrupter::~WSAInterrupter() { plat::WakeClose(event_); }

bool WSAInterrupter::Set() {
    if (!plat::WakeSet(event_)) return false;
    WSAInterrupter* target = target_.load();
    return target != nullptr ? target->Set() : true;
}

bool WSAInterrupter::Reset() {
    plat::WakeDrain(event_);
    return true;
}

bool WSAInterrupter::IsSet() const { return plat::WakeIsSet(event_); }

int WSAInterrupter::GetEvent() const {
    SetCode(ErrorCode::kSuccess);
    return event_;
}

void WSAInterrupter::SetTarget(WSAInterrupter* target) {
    target_ = target;
    if (target != nullptr && IsSet()) target->Set();
}

namespace {

// Closes the descriptor when the construction fails half way.
struct SocketCell {
    int fd = -1;
    ~SocketCell() {
        if (fd != -1) plat::SocketClose(fd);
    }
    int Take() {
        const int f = fd;
        fd = -1;
        return f;
    }
};

void Require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(what);
}

}  // namespace

Interrupter::Interrupter() {
    SocketCell listener, writer, reader;
    listener.fd = plat::SocketOpen(plat::SockType::kStream);
    Require(listener.fd != -1, "Interrupter: socket");
    Require(plat::SocketSetOption(listener.fd, plat::SockOption::kReuseAddr, 1) == 0, "Interrupter: reuse");
    plat::SockAddrIn loopback;
    loopback.family = plat::kAfInet;
    loopback.address = plat::HostToNet32(0x7F000001);
    Require(plat::SocketBind(listener.fd, loopback) == 0, "Interrupter: bind");
    Require(plat::SocketListen(listener.fd) == 0, "Interrupter: listen");
    plat::SockAddrIn bound;
    Require(plat::SocketLocalName(listener.fd, &bound) == 0, "Interrupter: name");
    writer.fd = plat::SocketOpen(plat::SockType::kStream);
    Require(writer.fd != -1, "Interrupter: writer");
    Require(plat::SocketConnect(writer.fd, bound) == 0, "Interrupter: connect");
    reader.fd = plat::SocketAccept(listener.fd, nullptr);
    Require(reader.fd != -1, "Interrupter: accept");
    Require(plat::SocketSetBlocking(reader.fd, false) == 0 && plat::SocketSetBlocking(writer.fd, false) == 0,
            "Interrupter: mode");
    plat::SocketSetOption(writer.fd, plat::SockOption::kNoDelay, 1);
    reader_ = reader.Take();
    writer_ = writer.Take();
}

Interrupter::~Interrupter() {
    plat::SocketClose(writer_);
    plat::SocketClose(reader_);
}

bool Interrupter::Set() {
    const char zero = 0;
    plat::SocketSend(writer_, &zero, 1, false);
    SetCode(ErrorCode::kSuccess);
    return true;
}

bool Interrupter::Reset() {
    char buffer[1024];
    while (plat::SocketRecv(reader_, buffer, sizeof(buffer), false) == static_cast<int>(sizeof(buffer))) {
    }
    SetCode(ErrorCode::kSuccess);
    return true;
}

int Interrupter::GetSocket() const {
    SetCode(ErrorCode::kSuccess);
    return reader_;
}

}  // namespace OrbalWire::Impl

namespace OrbalWire::Interrupter {

using Impl::Fail;
using Impl::WSAInterrupter;

_THandle* CreateHandle() {
    return Impl::CreateObject([] { return (new WSAInterrupter())->Handle(); });
}

void DestroyHandle(_THandle* interrupter) {
    delete WSAInterrupter::From(interrupter);
    Impl::SetCode(ErrorCode::kSuccess);
}

bool Set(_THandle* interrupter) {
    if (interrupter == nullptr) return Fail(ErrorCode::kNullHandle, false);
    return WSAInterrupter::From(interrupter)->Set();
}

bool Reset(_THandle* interrupter) {
    if (interrupter == nullptr) return Fail(ErrorCode::kNullHandle, false);
    return WSAInterrupter::From(interrupter)->Reset();
}

}  // namespace OrbalWire::Interrupter
