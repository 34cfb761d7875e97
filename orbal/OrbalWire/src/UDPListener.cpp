// The OrbalWire::UDPListener handle functions.
#include "Errors.h"
#include "UDPListenerCore.h"

namespace OrbalWire::UDPListener {

using Impl::Fail;
using Impl::UDPEndpoint;

namespace {
UDPEndpoint* Get(_THandle* h) { return reinterpret_cast<UDPEndpoint*>(h); }

template <class R, class F>
R With(_THandle* h, R failure, F&& call) {
    if (h == nullptr) return Fail(ErrorCode::kNullHandle, failure);
    return call(*Get(h));
}

const plat::SockAddrIn* Target(Address::_THandle* to) {
    return to != nullptr ? Impl::Address::From(to)->GetAddress() : nullptr;
}
}  // namespace

_THandle* CreateHandle(OrbalCore::ThreadPool::_THandle* pool) { return CreateHandle(pool, IOModel::kOverlapped); }

_THandle* CreateHandle(OrbalCore::ThreadPool::_THandle* pool, IOModel::Type ioModel) {
    return Impl::CreateObject([&] { return (new UDPEndpoint(pool, ioModel, false))->BasicHandle(); });
}

void DestroyHandle(_THandle* h) {
    delete Get(h);
    Impl::SetCode(ErrorCode::kSuccess);
}

bool Start(_THandle* h) { return With(h, false, [](UDPEndpoint& l) { return l.Start(true, false); }); }
bool Start(_THandle* h, bool reuse) { return With(h, false, [&](UDPEndpoint& l) { return l.Start(reuse, true); }); }
bool Stop(_THandle* h) { return With(h, false, [](UDPEndpoint& l) { return l.Stop(); }); }
bool WaitForStopComplete(_THandle* h, uint32_t timeoutMs) {
    return With(h, false, [&](UDPEndpoint& l) { return l.WaitForStopComplete(timeoutMs); });
}
bool SetDefaultPort(_THandle* h, uint16_t port) {
    return With(h, false, [&](UDPEndpoint& l) { return l.SetDefaultPort(port); });
}
uint16_t GetDefaultPort(_THandle* h) { return With(h, uint16_t{0}, [](UDPEndpoint& l) { return l.GetDefaultPort(); }); }
bool SetPortReuse(_THandle* h, bool on) {
    return With(h, false, [&](UDPEndpoint& l) { return l.SetFlag(plat::SockOption::kReuseAddr, on); });
}
bool SetBroadCast(_THandle* h, bool on) {
    return With(h, false, [&](UDPEndpoint& l) { return l.SetFlag(plat::SockOption::kBroadcast, on); });
}
bool SetSendBufferSize(_THandle* h, int size) {
    return With(h, false, [&](UDPEndpoint& l) { return l.SetBufferSize(true, size); });
}
int GetSendBufferSize(_THandle* h) { return With(h, -1, [](UDPEndpoint& l) { return l.GetBufferSize(true); }); }
bool SetRecvBufferSize(_THandle* h, int size) {
    return With(h, false, [&](UDPEndpoint& l) { return l.SetBufferSize(false, size); });
}
int GetRecvBufferSize(_THandle* h) { return With(h, -1, [](UDPEndpoint& l) { return l.GetBufferSize(false); }); }

bool SetOnReceivedFrom(_THandle* h, ReceivedFromCallback callback, void* user) {
    return With(h, false, [&](UDPEndpoint& l) {
        OrbalCore::Threading::ScopedLock<OrbalCore::Threading::CriticalSection> guard(l.Lock());
        l.onReceivedFrom = {callback, user};
        Impl::SetCode(ErrorCode::kSuccess);
        return true;
    });
}

int Send(_THandle* h, Address::_THandle* to, OrbalCore::_XMemory* block, int length) {
    return With(h, -1, [&](UDPEndpoint& l) {
        if (to == nullptr) return Fail(ErrorCode::kInvalidArgument, -1);
        return l.Send(Target(to), block, length);
    });
}
int Send(_THandle* h, Address::_THandle* to, OrbalCore::_XMemory* block) {
    return Send(h, to, block, static_cast<int>(OrbalCore::MemoryPool::GetSize(block)));
}
int Send(_THandle* h, Address::_THandle* to, const void* bytes, int length) {
    return With(h, -1, [&](UDPEndpoint& l) {
        if (to == nullptr) return Fail(ErrorCode::kInvalidArgument, -1);
        return l.SendBytes(Target(to), bytes, length);
    });
}
int Recv(_THandle* h, int length) {
    return With(h, -1, [&](UDPEndpoint& l) { return l.Recv(length, false, nullptr); });
}

}  // namespace OrbalWire::UDPListener
