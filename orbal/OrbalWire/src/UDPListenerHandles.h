// The handle functions both UDP listener kinds share, written once over the
// handle type.
#pragma once

#include "Errors.h"
#include "UDPListenerCore.h"

namespace OrbalWire::Impl::UDPHandles {

template <class H>
UDPEndpoint* Get(H* h) {
    return reinterpret_cast<UDPEndpoint*>(h);
}

// Runs `call` on the listener, or stores 0x03000005 and gives `failure`.
template <class R, class H, class F>
R With(H* h, R failure, F&& call) {
    if (h == nullptr) return Fail(ErrorCode::kNullHandle, failure);
    return call(*Get(h));
}

inline const plat::SockAddrIn* Target(OrbalWire::Address::_THandle* to) {
    return to != nullptr ? Address::From(to)->GetAddress() : nullptr;
}

template <class H>
H* Create(OrbalCore::ThreadPool::_THandle* pool, IOModel::Type ioModel, bool extended) {
    return CreateObject([&] { return reinterpret_cast<H*>(new UDPEndpoint(pool, ioModel, extended)); });
}

template <class H>
void Destroy(H* h) {
    delete Get(h);
    SetCode(ErrorCode::kSuccess);
}

template <class H>
bool Start(H* h, bool reuse, bool reuseGiven) {
    return With(h, false, [&](UDPEndpoint& l) { return l.Start(reuse, reuseGiven); });
}
template <class H>
bool Stop(H* h) {
    return With(h, false, [](UDPEndpoint& l) { return l.Stop(); });
}
template <class H>
bool SetDefaultPort(H* h, uint16_t port) {
    return With(h, false, [&](UDPEndpoint& l) { return l.SetDefaultPort(port); });
}
template <class H>
uint16_t GetDefaultPort(H* h) {
    return With(h, uint16_t{0}, [](UDPEndpoint& l) { return l.GetDefaultPort(); });
}
template <class H>
bool SetFlag(H* h, plat::SockOption option, bool on) {
    return With(h, false, [&](UDPEndpoint& l) { return l.SetFlag(option, on); });
}
template <class H>
bool SetBufferSize(H* h, bool send, int size) {
    return With(h, false, [&](UDPEndpoint& l) { return l.SetBufferSize(send, size); });
}
template <class H>
int GetBufferSize(H* h, bool send) {
    return With(h, -1, [&](UDPEndpoint& l) { return l.GetBufferSize(send); });
}
// Stores a callback pair of the listener under its lock.
template <class H, class Pair, class F>
bool SetCallback(H* h, Pair UDPEndpoint::*member, F callback, void* user) {
    return With(h, false, [&](UDPEndpoint& l) {
        OrbalCore::Threading::ScopedLock<OrbalCore::Threading::CriticalSection> guard(l.Lock());
        l.*member = {callback, user};
        SetCode(ErrorCode::kSuccess);
        return true;
    });
}
// Sends to `to` (null: the connected peer when `connected`, else refused).
template <class H>
int Send(H* h, OrbalWire::Address::_THandle* to, bool connected, OrbalCore::_XMemory* block, int length) {
    return With(h, -1, [&](UDPEndpoint& l) {
        if (to == nullptr && !connected) return Fail(ErrorCode::kInvalidArgument, -1);
        return l.Send(Target(to), block, length);
    });
}
template <class H>
int SendBytes(H* h, OrbalWire::Address::_THandle* to, bool connected, const void* bytes, int length) {
    return With(h, -1, [&](UDPEndpoint& l) {
        if (to == nullptr && !connected) return Fail(ErrorCode::kInvalidArgument, -1);
        return l.SendBytes(Target(to), bytes, length);
    });
}

}  // namespace OrbalWire::Impl::UDPHandles
