// The connector: blocking and background connects whose outcomes run on the
// pool, and the handlers that keep its active links.
#include <memory>
#include <new>

#include "Address.h"
#include "ConnectorCommon.h"
#include "ConnectorThread.h"
#include "Errors.h"
#include "Interrupter.h"
#include "OrbalWire/Connector.h"
#include "SocketCall.h"
#include "plat/host.h"
#include "plat/socket.h"

namespace OrbalWire::Impl {

using Guard = OrbalCore::Threading::ScopedLock<OrbalCore::Threading::CriticalSection>;
using namespace OrbalWire::Connector;

namespace {

// What one connect form asks for.
struct ConnectRequest {
    const char* host = nullptr;
    uint16_t port = 0;
    int timeoutMs = kDefaultTimeoutMs;
    bool interrupterForm = false;  // a form with an interrupter argument
    OrbalWire::Interrupter::_THandle* interrupter = nullptr;
    bool localForm = false;
    const char* localHost = nullptr;
    uint16_t localPort = 0;
    bool reuse = false;
    bool ex = false;
    void* context = nullptr;
    bool async = false;
};

using SocketCall::ConnectOutcome;

plat::SockAddrIn MakeAddress(const char* host, uint16_t port) {
    plat::SockAddrIn a;
    a.family = plat::kAfInet;
    a.port = plat::HostToNet16(port);
    a.address = ResolveAddressText(host);
    return a;
}

// The error of a failed connect: the call's own, or the socket's.
int32_t ConnectError(int socket) {
    int32_t error = static_cast<int32_t>(plat::GetLastError());
    if (error == 0) {
        int pending = 0;
        if (plat::SocketGetOption(socket, plat::SockOption::kError, &pending) == 0) error = pending;
    }
    return error;
}

}  // namespace

class Connector : public HeapObject {
public:
    Connector(OrbalCore::ThreadPool::_THandle* pool, IOModel::Type ioModel)
        : keeper_(pool, ioModel), thread_(&keeper_.Owner(), &keeper_.Outcomes()) {
        LinkOwner& o = keeper_.Owner();
        o.onConnected = {&Connector::HandleConnected, this};
        o.onConnectedEx = {&Connector::HandleConnectedEx, this};
        o.onDisconnected = {&Connector::HandleDisconnected, this};
        o.onReceived = {&Connector::HandleReceived, this};
        o.onSent = {&Connector::HandleSent, this};
        o.onInterrupted = {&Connector::HandleInterrupted, this};
        o.onInterruptedEx = {&Connector::HandleInterruptedEx, this};
        o.onTimeout = {&Connector::HandleTimeout, this};
        o.onTimeoutEx = {&Connector::HandleTimeoutEx, this};
        o.onConnectError = {&Connector::HandleConnectError, this};
        o.onConnectErrorEx = {&Connector::HandleConnectErrorEx, this};
        if (!thread_.Begin()) throw std::runtime_error("Connector: connect thread not started");
    }

    ~Connector() {
        thread_.End();
        keeper_.Shutdown();
    }

    bool Connect(const ConnectRequest& r);

    ActiveLinkList::_THandle* LockActiveLinks() { return keeper_.LendLinks(); }
    bool UnlockActiveLinks() { return keeper_.ReturnLinks(); }

    template <class F>
    bool SetCallback(CallbackPair<F>& pair, F function, void* user) {
        Guard guard(callbackLock_);
        pair = {function, user};
        SetCode(ErrorCode::kSuccess);
        return true;
    }

    CallbackPair<LinkEventCallback> onConnected, onReceived, onSent, onInterrupted, onTimeout, onDisconnected;
    CallbackPair<LinkEventCallbackEx> onConnectedEx, onInterruptedEx, onTimeoutEx;
    CallbackPair<ConnectErrorCallback> onConnectError;
    CallbackPair<ConnectErrorCallbackEx> onConnectErrorEx;

    static Connector* From(_THandle* h) { return reinterpret_cast<Connector*>(h); }
    _THandle* Handle() { return reinterpret_cast<_THandle*>(this); }

private:
    // Posts the outcome of a connect made in the caller's thread.
    bool Deliver(const ConnectRequest& r, int socket, ConnectOutcome report, int32_t error);

    static Connector* Self(void* context) { return static_cast<Connector*>(context); }
    static void HandleConnected(Link::_THandle* link, void* context) {
        Connector* self = Self(context);
        self->keeper_.Admit(TCPLink::From(link));
        const auto& cb = self->onConnected;
        if (cb.function != nullptr) cb.function(self->Handle(), link, cb.user);
    }
    static void HandleConnectedEx(Link::_THandle* link, void* context, void* connectContext) {
        Connector* self = Self(context);
        self->keeper_.Admit(TCPLink::From(link));
        const auto& cb = self->onConnectedEx;
        if (cb.function != nullptr) cb.function(self->Handle(), link, cb.user, connectContext);
    }
    static void HandleDisconnected(Link::_THandle* link, void* context) {
        Connector* self = Self(context);
        TCPLink* l = TCPLink::From(link);
        l->AddRef();
        if (self->keeper_.Forget(l)) {
            const auto& cb = self->onDisconnected;
            if (cb.function != nullptr) cb.function(self->Handle(), link, cb.user);
            self->keeper_.Forgotten();  // the connector may be gone from here on
        }
        l->Release();
    }
    static void HandleReceived(Link::_THandle* link, void* context) {
        Connector* self = Self(context);
        if (self->onReceived.function != nullptr) self->onReceived.function(self->Handle(), link, self->onReceived.user);
    }
    static void HandleSent(Link::_THandle* link, void* context) {
        Connector* self = Self(context);
        if (self->onSent.function != nullptr) self->onSent.function(self->Handle(), link, self->onSent.user);
    }
    static void HandleInterrupted(void* context, int32_t, void*) {
        Connector* self = Self(context);
        const auto& cb = self->onInterrupted;
        if (cb.function != nullptr) cb.function(self->Handle(), nullptr, cb.user);
    }
    static void HandleInterruptedEx(void* context, int32_t, void* connectContext) {
        Connector* self = Self(context);
        const auto& cb = self->onInterruptedEx;
        if (cb.function != nullptr) cb.function(self->Handle(), nullptr, cb.user, connectContext);
    }
    static void HandleTimeout(void* context, int32_t, void*) {
        Connector* self = Self(context);
        const auto& cb = self->onTimeout;
        if (cb.function != nullptr) cb.function(self->Handle(), nullptr, cb.user);
    }
    static void HandleTimeoutEx(void* context, int32_t, void* connectContext) {
        Connector* self = Self(context);
        const auto& cb = self->onTimeoutEx;
        if (cb.function != nullptr) cb.function(self->Handle(), nullptr, cb.user, connectContext);
    }
    static void HandleConnectError(void* context, int32_t error, void*) {
        Connector* self = Self(context);
        const auto& cb = self->onConnectError;
        if (cb.function != nullptr) cb.function(self->Handle(), error, cb.user);
    }
    static void HandleConnectErrorEx(void* context, int32_t error, void* connectContext) {
        Connector* self = Self(context);
        const auto& cb = self->onConnectErrorEx;
        if (cb.function != nullptr) cb.function(self->Handle(), error, cb.user, connectContext);
    }

    LinkKeeper keeper_;
    OrbalCore::Threading::CriticalSection callbackLock_{4000};
    AsyncConnectThread thread_;
};

bool Connector::Deliver(const ConnectRequest& r, int socket, ConnectOutcome report, int32_t error) {
    LinkOwner& owner = keeper_.Owner();
    switch (report) {
    case SocketCall::kConnected:
        if (!PostOutcome(owner, keeper_.Outcomes(), Outcome::kConnected, r.ex, socket, r.context, 0)) {
            return Fail(ErrorCode::kConnectFailed, false);
        }
        SetCode(ErrorCode::kSuccess);
        return true;
    case SocketCall::kTimedOut:
        PostOutcome(owner, keeper_.Outcomes(), Outcome::kTimedOut, r.ex, socket, r.context, 0);
        return Fail(ErrorCode::kConnectTimeout, false);
    case SocketCall::kInterrupted:
        PostOutcome(owner, keeper_.Outcomes(), Outcome::kInterrupted, r.ex, socket, r.context, 0);
        return Fail(ErrorCode::kInterrupted, false);
    default:
        break;
    }
    PostOutcome(owner, keeper_.Outcomes(), Outcome::kFailed, r.ex, socket, r.context, error);
    return Fail(ErrorCode::kConnectFailed, false);
}

bool Connector::Connect(const ConnectRequest& r) {
    const bool connectedSet = r.ex ? onConnectedEx.function != nullptr : onConnected.function != nullptr;
    const bool receivedNeeded = keeper_.Owner().ioModel == IOModel::kOverlapped;
    if (!connectedSet || onDisconnected.function == nullptr || (receivedNeeded && onReceived.function == nullptr)) {
        return Fail(ErrorCode::kInvalidState, false);
    }
    int socket = plat::SocketOpen(plat::SockType::kStream);
    if (socket == -1) return Fail(ErrorCode::kSocketCreate, false);
    if (r.localForm) {
        if ((r.reuse && plat::SocketSetOption(socket, plat::SockOption::kReuseAddr, 1) != 0) ||
            plat::SocketBind(socket, MakeAddress(r.localHost, r.localPort)) != 0) {
            plat::SocketClose(socket);
            return Fail(ErrorCode::kConnectFailed, false);
        }
    }
    const plat::SockAddrIn to = MakeAddress(r.host, r.port);
    const int interrupter =
        r.interrupter != nullptr ? WSAInterrupter::From(r.interrupter)->GetEvent() : -1;

    int outcome = SocketCall::kFailed;
    if (!r.async) {
        if (r.interrupterForm) {
            SocketCall::ConnectWithInterrupter(socket, to, r.timeoutMs, interrupter, &outcome);
        } else {
            SocketCall::ConnectWithWait(socket, to, r.timeoutMs, &outcome);
        }
        const int32_t error = outcome == SocketCall::kFailed ? ConnectError(socket) : 0;
        return Deliver(r, socket, static_cast<ConnectOutcome>(outcome), error);
    }

    // Background: the connect thread watches the interrupter's own
    // descriptor while the connect is pending, so nothing of the connector
    // stays registered with the interrupter.
    SocketCall::StartConnect(socket, to, &outcome);
    if (outcome != SocketCall::kPending) {
        const int32_t error = outcome == SocketCall::kFailed ? ConnectError(socket) : 0;
        return Deliver(r, socket, static_cast<ConnectOutcome>(outcome), error);
    }
    std::unique_ptr<PendingConnect> pending;
    try {
        pending = std::make_unique<PendingConnect>();
    } catch (const std::bad_alloc&) {
        plat::SocketClose(socket);
        return Fail(ErrorCode::kOutOfMemory, false);
    }
    pending->socket = socket;
    pending->interrupter = interrupter;
    pending->timeoutMs = r.timeoutMs;
    pending->ex = r.ex;
    pending->connectContext = r.context;
    thread_.AddPending(std::move(pending));
    SetCode(ErrorCode::kSuccess);
    return true;
}

}  // namespace OrbalWire::Impl

namespace OrbalWire::Connector {

using Impl::ConnectRequest;
using Impl::Fail;

namespace {

Impl::Connector* Get(_THandle* c) { return Impl::Connector::From(c); }

bool Run(_THandle* c, const ConnectRequest& r) {
    if (c == nullptr) return Fail(ErrorCode::kNullHandle, false);
    return Get(c)->Connect(r);
}

ConnectRequest Plain(const char* host, uint16_t port, int timeoutMs, bool async) {
    ConnectRequest r;
    r.host = host;
    r.port = port;
    r.timeoutMs = timeoutMs;
    r.async = async;
    return r;
}

ConnectRequest WithInterrupter(const char* host, uint16_t port, int timeoutMs, Interrupter::_THandle* i, bool async) {
    ConnectRequest r = Plain(host, port, timeoutMs, async);
    r.interrupterForm = true;
    r.interrupter = i;
    return r;
}

ConnectRequest WithLocal(const char* host, uint16_t port, int timeoutMs, Interrupter::_THandle* i,
                         const char* localHost, uint16_t localPort, bool reuse, bool async) {
    ConnectRequest r = WithInterrupter(host, port, timeoutMs, i, async);
    r.localForm = true;
    r.localHost = localHost;
    r.localPort = localPort;
    r.reuse = reuse;
    return r;
}

ConnectRequest Ex(ConnectRequest r, void* context) {
    r.ex = true;
    r.context = context;
    return r;
}

template <class Pair, class F>
bool Set(_THandle* c, Pair Impl::Connector::*member, F function, void* user) {
    if (c == nullptr) return Fail(ErrorCode::kNullHandle, false);
    Impl::Connector* self = Get(c);
    return self->SetCallback(self->*member, function, user);
}

}  // namespace

_THandle* CreateHandle(OrbalCore::ThreadPool::_THandle* pool) { return CreateHandle(pool, IOModel::kOverlapped); }

_THandle* CreateHandle(OrbalCore::ThreadPool::_THandle* pool, IOModel::Type ioModel) {
    return Impl::CreateObject([&] { return (new Impl::Connector(pool, ioModel))->Handle(); });
}

void DestroyHandle(_THandle* c) {
    if (c == nullptr) return;
    delete Get(c);
    Impl::SetCode(ErrorCode::kSuccess);
}

bool SetOnConnected(_THandle* c, const LinkEventCallback& f, void* u) { return Set(c, &Impl::Connector::onConnected, f, u); }
bool SetOnConnectedEx(_THandle* c, const LinkEventCallbackEx& f, void* u) {
    return Set(c, &Impl::Connector::onConnectedEx, f, u);
}
bool SetOnReceived(_THandle* c, const LinkEventCallback& f, void* u) { return Set(c, &Impl::Connector::onReceived, f, u); }
bool SetOnSent(_THandle* c, const LinkEventCallback& f, void* u) { return Set(c, &Impl::Connector::onSent, f, u); }
bool SetOnInterrupted(_THandle* c, const LinkEventCallback& f, void* u) {
    return Set(c, &Impl::Connector::onInterrupted, f, u);
}
bool SetOnInterruptedEx(_THandle* c, const LinkEventCallbackEx& f, void* u) {
    return Set(c, &Impl::Connector::onInterruptedEx, f, u);
}
bool SetOnTimeout(_THandle* c, const LinkEventCallback& f, void* u) { return Set(c, &Impl::Connector::onTimeout, f, u); }
bool SetOnTimeoutEx(_THandle* c, const LinkEventCallbackEx& f, void* u) {
    return Set(c, &Impl::Connector::onTimeoutEx, f, u);
}
bool SetOnDisconnected(_THandle* c, const LinkEventCallback& f, void* u) {
    return Set(c, &Impl::Connector::onDisconnected, f, u);
}
bool SetOnConnectError(_THandle* c, const ConnectErrorCallback& f, void* u) {
    return Set(c, &Impl::Connector::onConnectError, f, u);
}
bool SetOnConnectErrorEx(_THandle* c, const ConnectErrorCallbackEx& f, void* u) {
    return Set(c, &Impl::Connector::onConnectErrorEx, f, u);
}

bool Connect(_THandle* c, const char* host, uint16_t port) { return Run(c, Plain(host, port, kDefaultTimeoutMs, false)); }
bool Connect(_THandle* c, const char* host, uint16_t port, bool async) {
    return Run(c, Plain(host, port, kDefaultTimeoutMs, async));
}
bool Connect(_THandle* c, const char* host, uint16_t port, int timeoutMs) {
    return Run(c, Plain(host, port, timeoutMs, false));
}
bool Connect(_THandle* c, const char* host, uint16_t port, int timeoutMs, bool async) {
    return Run(c, Plain(host, port, timeoutMs, async));
}
bool Connect(_THandle* c, const char* host, uint16_t port, int timeoutMs, Interrupter::_THandle* i) {
    return Run(c, WithInterrupter(host, port, timeoutMs, i, false));
}
bool Connect(_THandle* c, const char* host, uint16_t port, int timeoutMs, Interrupter::_THandle* i, bool async) {
    return Run(c, WithInterrupter(host, port, timeoutMs, i, async));
}
bool Connect(_THandle* c, const char* host, uint16_t port, int timeoutMs, Interrupter::_THandle* i,
             const char* localHost, uint16_t localPort, bool reuse) {
    return Run(c, WithLocal(host, port, timeoutMs, i, localHost, localPort, reuse, false));
}
bool Connect(_THandle* c, const char* host, uint16_t port, int timeoutMs, Interrupter::_THandle* i,
             const char* localHost, uint16_t localPort, bool reuse, bool async) {
    return Run(c, WithLocal(host, port, timeoutMs, i, localHost, localPort, reuse, async));
}

bool ConnectEx(_THandle* c, const char* host, uint16_t port, void* context) {
    return Run(c, Ex(Plain(host, port, kDefaultTimeoutMs, false), context));
}
bool ConnectEx(_THandle* c, const char* host, uint16_t port, void* context, bool async) {
    return Run(c, Ex(Plain(host, port, kDefaultTimeoutMs, async), context));
}
bool ConnectEx(_THandle* c, const char* host, uint16_t port, int timeoutMs, void* context) {
    return Run(c, Ex(Plain(host, port, timeoutMs, false), context));
}
bool ConnectEx(_THandle* c, const char* host, uint16_t port, int timeoutMs, void* context, bool async) {
    return Run(c, Ex(Plain(host, port, timeoutMs, async), context));
}
bool ConnectEx(_THandle* c, const char* host, uint16_t port, int timeoutMs, Interrupter::_THandle* i, void* context) {
    return Run(c, Ex(WithInterrupter(host, port, timeoutMs, i, false), context));
}
bool ConnectEx(_THandle* c, const char* host, uint16_t port, int timeoutMs, Interrupter::_THandle* i, void* context,
               bool async) {
    return Run(c, Ex(WithInterrupter(host, port, timeoutMs, i, async), context));
}
bool ConnectEx(_THandle* c, const char* host, uint16_t port, int timeoutMs, Interrupter::_THandle* i,
               const char* localHost, uint16_t localPort, bool reuse, void* context) {
    return Run(c, Ex(WithLocal(host, port, timeoutMs, i, localHost, localPort, reuse, false), context));
}
bool ConnectEx(_THandle* c, const char* host, uint16_t port, int timeoutMs, Interrupter::_THandle* i,
               const char* localHost, uint16_t localPort, bool reuse, void* context, bool async) {
    return Run(c, Ex(WithLocal(host, port, timeoutMs, i, localHost, localPort, reuse, async), context));
}

ActiveLinkList::_THandle* LockActiveLinks(_THandle* c) {
    if (c == nullptr) return Fail(ErrorCode::kNullHandle, static_cast<ActiveLinkList::_THandle*>(nullptr));
    return Get(c)->LockActiveLinks();
}

bool UnlockActiveLinks(_THandle* c) {
    if (c == nullptr) return Fail(ErrorCode::kNullHandle, false);
    return Get(c)->UnlockActiveLinks();
}

}  // namespace OrbalWire::Connector
