// The OrbalWire::UDPListener handle functions.
#include "UDPListenerHandles.h"

namespace OrbalWire::UDPListener {

namespace H = Impl::UDPHandles;
using Impl::UDPEndpoint;

_THandle* CreateHandle(OrbalCore::ThreadPool::_THandle* pool) { return CreateHandle(pool, IOModel::kOverlapped); }
_THandle* CreateHandle(OrbalCore::ThreadPool::_THandle* pool, IOModel::Type ioModel) {
    return H::Create<_THandle>(pool, ioModel, false);
}
void DestroyHandle(_THandle* h) { H::Destroy(h); }

bool Start(_THandle* h) { return H::Start(h, true, false); }
bool Start(_THandle* h, bool reuse) { return H::Start(h, reuse, true); }
bool Stop(_THandle* h) { return H::Stop(h); }
bool WaitForStopComplete(_THandle* h, uint32_t timeoutMs) {
    return H::With(h, false, [&](UDPEndpoint& l) { return l.WaitForStopComplete(timeoutMs); });
}
bool SetDefaultPort(_THandle* h, uint16_t port) { return H::SetDefaultPort(h, port); }
uint16_t GetDefaultPort(_THandle* h) { return H::GetDefaultPort(h); }
bool SetPortReuse(_THandle* h, bool on) { return H::SetFlag(h, plat::SockOption::kReuseAddr, on); }
bool SetBroadCast(_THandle* h, bool on) { return H::SetFlag(h, plat::SockOption::kBroadcast, on); }
bool SetSendBufferSize(_THandle* h, int size) { return H::SetBufferSize(h, true, size); }
int GetSendBufferSize(_THandle* h) { return H::GetBufferSize(h, true); }
bool SetRecvBufferSize(_THandle* h, int size) { return H::SetBufferSize(h, false, size); }
int GetRecvBufferSize(_THandle* h) { return H::GetBufferSize(h, false); }
bool SetOnReceivedFrom(_THandle* h, ReceivedFromCallback callback, void* user) {
    return H::SetCallback(h, &UDPEndpoint::onReceivedFrom, callback, user);
}

int Send(_THandle* h, Address::_THandle* to, OrbalCore::_XMemory* block, int length) {
    return H::Send(h, to, false, block, length);
}
int Send(_THandle* h, Address::_THandle* to, OrbalCore::_XMemory* block) {
    return Send(h, to, block, static_cast<int>(OrbalCore::MemoryPool::GetSize(block)));
}
int Send(_THandle* h, Address::_THandle* to, const void* bytes, int length) {
    return H::SendBytes(h, to, false, bytes, length);
}
int Recv(_THandle* h, int length) {
    return H::With(h, -1, [&](UDPEndpoint& l) { return l.Recv(length, false, nullptr); });
}

}  // namespace OrbalWire::UDPListener
