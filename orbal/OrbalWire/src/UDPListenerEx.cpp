// The OrbalWire::UDPListenerEx handle functions.
#include "UDPListenerHandles.h"

namespace OrbalWire::UDPListenerEx {

namespace H = Impl::UDPHandles;
using Impl::UDPEndpoint;

_THandle* CreateHandle(OrbalCore::ThreadPool::_THandle* pool) { return CreateHandle(pool, IOModel::kOverlapped); }
_THandle* CreateHandle(OrbalCore::ThreadPool::_THandle* pool, IOModel::Type ioModel) {
    return H::Create<_THandle>(pool, ioModel, true);
}
void DestroyHandle(_THandle* h) { H::Destroy(h); }

bool Start(_THandle* h) { return H::Start(h, true, false); }
bool Start(_THandle* h, bool reuse) { return H::Start(h, reuse, true); }
bool Stop(_THandle* h) { return H::Stop(h); }
bool SetDefaultPort(_THandle* h, uint16_t port) { return H::SetDefaultPort(h, port); }
uint16_t GetDefaultPort(_THandle* h) { return H::GetDefaultPort(h); }
bool SetPortReuse(_THandle* h, bool on) { return H::SetFlag(h, plat::SockOption::kReuseAddr, on); }
bool SetBroadCast(_THandle* h, bool on) { return H::SetFlag(h, plat::SockOption::kBroadcast, on); }
bool SetSendBufferSize(_THandle* h, int size) { return H::SetBufferSize(h, true, size); }
int GetSendBufferSize(_THandle* h) { return H::GetBufferSize(h, true); }
bool SetRecvBufferSize(_THandle* h, int size) { return H::SetBufferSize(h, false, size); }
int GetRecvBufferSize(_THandle* h) { return H::GetBufferSize(h, false); }
bool SetOnReceivedFrom(_THandle* h, ReceivedFromCallback callback, void* user) {
    return H::SetCallback(h, &UDPEndpoint::onReceivedFromEx, callback, user);
}
bool SetOnICMPPortUnreachable(_THandle* h, ICMPPortUnreachableCallback callback, void* user) {
    return H::SetCallback(h, &UDPEndpoint::onUnreachable, callback, user);
}

bool Connect(_THandle* h, const char* host, uint16_t port) {
    return H::With(h, false, [&](UDPEndpoint& l) { return l.Connect(host, port); });
}

int Send(_THandle* h, OrbalCore::_XMemory* block, int length) { return H::Send(h, nullptr, true, block, length); }
int Send(_THandle* h, OrbalCore::_XMemory* block) {
    return Send(h, block, static_cast<int>(OrbalCore::MemoryPool::GetSize(block)));
}
int Send(_THandle* h, const void* bytes, int length) { return H::SendBytes(h, nullptr, true, bytes, length); }
int Recv(_THandle* h, int length) {
    return H::With(h, -1, [&](UDPEndpoint& l) { return l.Recv(length, true, nullptr); });
}

int SendTo(_THandle* h, Address::_THandle* to, OrbalCore::_XMemory* block, int length) {
    return H::Send(h, to, false, block, length);
}
int SendTo(_THandle* h, Address::_THandle* to, OrbalCore::_XMemory* block) {
    return SendTo(h, to, block, static_cast<int>(OrbalCore::MemoryPool::GetSize(block)));
}
int SendTo(_THandle* h, Address::_THandle* to, const void* bytes, int length) {
    return H::SendBytes(h, to, false, bytes, length);
}
int RecvFrom(_THandle* h, Address::_THandle* from, int length) {
    return H::With(h, -1, [&](UDPEndpoint& l) {
        return l.Recv(length, false, from != nullptr ? Impl::Address::From(from) : nullptr);
    });
}

OrbalFlow::_THandle* LockReadStream(_THandle* h) {
    return H::With(h, static_cast<OrbalFlow::_THandle*>(nullptr), [](UDPEndpoint& l) { return l.LockReadStream(); });
}
bool UnlockReadStream(_THandle* h) {
    return H::With(h, false, [](UDPEndpoint& l) {
        l.UnlockReadStream();
        return true;
    });
}

}  // namespace OrbalWire::UDPListenerEx
