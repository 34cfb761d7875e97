// The OrbalWire::Link handle functions: each passes the call to the link.
#include "Errors.h"
#include "TCPLink.h"

namespace OrbalWire::Link {

using Impl::Fail;
using Impl::SetCode;
using Impl::TCPLink;

namespace {
// Runs `call` on the link, or stores 0x03000005 and gives `failure`.
template <class R, class F>
R With(_THandle* link, R failure, F&& call) {
    if (link == nullptr) return Fail(ErrorCode::kNullHandle, failure);
    return call(*TCPLink::From(link));
}
// The same for the functions that store 0 on success and cannot fail.
template <class R, class F>
R Succeed(_THandle* link, R failure, F&& call) {
    return With(link, failure, [&](TCPLink& l) {
        R result = call(l);
        SetCode(ErrorCode::kSuccess);
        return result;
    });
}
}  // namespace

long AddRef(_THandle* link) { return With(link, 0L, [](TCPLink& l) { return l.AddRef(); }); }
long Release(_THandle* link) { return With(link, 0L, [](TCPLink& l) { return l.Release(); }); }
bool Close(_THandle* link) { return With(link, false, [](TCPLink& l) { return l.Close(); }); }

Address::_THandle* GetLocalAddress(_THandle* link) {
    return Succeed(link, static_cast<Address::_THandle*>(nullptr),
                   [](TCPLink& l) { return l.GetLocalAddress()->Handle(); });
}
Address::_THandle* GetRemoteAddress(_THandle* link) {
    return Succeed(link, static_cast<Address::_THandle*>(nullptr),
                   [](TCPLink& l) { return l.GetRemoteAddress()->Handle(); });
}

int Send(_THandle* link, OrbalCore::_XMemory* buffer, int length) {
    return With(link, -1, [&](TCPLink& l) { return l.Send(buffer, length); });
}
int Send(_THandle* link, OrbalCore::_XMemory* buffer) {
    return With(link, -1, [&](TCPLink& l) {
        return l.Send(buffer, static_cast<int>(OrbalCore::MemoryPool::GetSize(buffer)));
    });
}
int Send(_THandle* link, const void* bytes, int length) {
    return With(link, -1, [&](TCPLink& l) { return l.Send(bytes, length); });
}
int Recv(_THandle* link, int length) {
    return With(link, -1, [&](TCPLink& l) { return l.Recv(length); });
}

void* GetData(_THandle* link) {
    return Succeed(link, static_cast<void*>(nullptr), [](TCPLink& l) { return l.GetData(); });
}
bool SetData(_THandle* link, void* data) {
    return Succeed(link, false, [&](TCPLink& l) {
        l.SetData(data);
        return true;
    });
}
bool SetData(_THandle* link, void* data, DataReleaseCallback release, void* releaseContext) {
    return Succeed(link, false, [&](TCPLink& l) {
        l.SetData(data, release, releaseContext);
        return true;
    });
}

bool SetOnSendFilterError(_THandle* link, FilterErrorCallback callback, void* context) {
    return Succeed(link, false, [&](TCPLink& l) {
        l.SetOnSendFilterError(callback, context);
        return true;
    });
}
bool SetOnRecvFilterError(_THandle* link, FilterErrorCallback callback, void* context) {
    return Succeed(link, false, [&](TCPLink& l) {
        l.SetOnRecvFilterError(callback, context);
        return true;
    });
}
bool SetOnFilteredRecv(_THandle* link, FilteredRecvCallback callback, void* context) {
    return Succeed(link, false, [&](TCPLink& l) {
        l.SetOnFilteredRecv(callback, context);
        return true;
    });
}

OrbalFlow::_THandle* LockReadStream(_THandle* link) {
    return Succeed(link, static_cast<OrbalFlow::_THandle*>(nullptr), [](TCPLink& l) { return l.LockReadStream(); });
}
bool UnlockReadStream(_THandle* link) {
    return Succeed(link, false, [](TCPLink& l) {
        l.UnlockReadStream();
        return true;
    });
}

OrbalCore::_XMemory* GetFilteredReadMemory(_THandle* link) {
    return With(link, static_cast<OrbalCore::_XMemory*>(nullptr),
                [](TCPLink& l) { return l.GetFilteredReadMemory(); });
}

bool SetSendBufferSize(_THandle* link, int size) {
    return With(link, false, [&](TCPLink& l) { return l.SetBufferSize(true, size); });
}
int GetSendBufferSize(_THandle* link) { return With(link, -1, [](TCPLink& l) { return l.GetBufferSize(true); }); }
bool SetRecvBufferSize(_THandle* link, int size) {
    return With(link, false, [&](TCPLink& l) { return l.SetBufferSize(false, size); });
}
int GetRecvBufferSize(_THandle* link) { return With(link, -1, [](TCPLink& l) { return l.GetBufferSize(false); }); }
bool SetNoDelay(_THandle* link, bool noDelay) {
    return With(link, false, [&](TCPLink& l) { return l.SetNoDelay(noDelay); });
}
bool GetNoDelay(_THandle* link) { return With(link, false, [](TCPLink& l) { return l.GetNoDelay(); }); }

FilterChain::_THandle* LockSendFilterChain(_THandle* link) {
    return Succeed(link, static_cast<FilterChain::_THandle*>(nullptr),
                   [](TCPLink& l) { return l.LockChain(true)->Handle(); });
}
bool UnlockSendFilterChain(_THandle* link) {
    return Succeed(link, false, [](TCPLink& l) {
        l.UnlockChain(true);
        return true;
    });
}
FilterChain::_THandle* LockRecvFilterChain(_THandle* link) {
    return Succeed(link, static_cast<FilterChain::_THandle*>(nullptr),
                   [](TCPLink& l) { return l.LockChain(false)->Handle(); });
}
bool UnlockRecvFilterChain(_THandle* link) {
    return Succeed(link, false, [](TCPLink& l) {
        l.UnlockChain(false);
        return true;
    });
}

}  // namespace OrbalWire::Link
