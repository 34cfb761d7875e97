// The acceptor: bindings, their start and stop, and the handlers that keep
// its active links.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "AcceptorThread.h"
#include "ConnectorCommon.h"
#include "Errors.h"
#include "OrbalWire/Acceptor.h"

namespace OrbalWire::Impl {

using Guard = OrbalCore::Threading::ScopedLock<OrbalCore::Threading::CriticalSection>;
using OrbalWire::Acceptor::LinkEventCallback;

namespace {
const char* HostOrAny(const char* host) { return host != nullptr && *host != '\0' ? host : "0.0.0.0"; }
}  // namespace

class Acceptor : public HeapObject {
public:
    Acceptor(OrbalCore::ThreadPool::_THandle* pool, IOModel::Type ioModel) : keeper_(pool, ioModel) {
        LinkOwner& o = keeper_.Owner();
        o.onConnected = {&Acceptor::HandleAccepted, this};
        o.onDisconnected = {&Acceptor::HandleClosed, this};
        o.onReceived = {&Acceptor::HandleReceived, this};
        o.onSent = {&Acceptor::HandleSent, this};
    }

    ~Acceptor() {
        ClearBindings();
        keeper_.Shutdown();
    }

    bool Start() {
        Guard guard(lock_);
        StopAll();
        if (onAccepted.function == nullptr || onClosed.function == nullptr ||
            (keeper_.Owner().ioModel == IOModel::kOverlapped && onReceived.function == nullptr)) {
            return Fail(ErrorCode::kInvalidState, false);
        }
        if (bindings_.empty()) return Fail(ErrorCode::kBindListen, false);
        for (auto& binding : bindings_) {
            if (!binding->Begin()) {
                StopAll();
                return Fail(ErrorCode::kBindListen, false);
            }
        }
        SetCode(ErrorCode::kSuccess);
        return true;
    }

    bool Stop() {
        Guard guard(lock_);
        StopAll();
        SetCode(ErrorCode::kSuccess);
        return true;
    }

    bool SetDefaultPort(uint16_t port, bool reuse) {
        Guard guard(lock_);
        if (port == defaultPort_) {
            SetCode(ErrorCode::kSuccess);
            return true;
        }
        if (port != 0 && !AddBinding(nullptr, port, reuse)) return Fail(ErrorCode::kBindListen, false);
        if (defaultPort_ != 0) RemoveBinding(nullptr, defaultPort_);
        defaultPort_ = port;
        SetCode(ErrorCode::kSuccess);
        return true;
    }

    uint16_t GetDefaultPort() {
        Guard guard(lock_);
        SetCode(ErrorCode::kSuccess);
        return defaultPort_;
    }

    bool AddBinding(const char* host, uint16_t port, bool reuse) {
        Guard guard(lock_);
        host = HostOrAny(host);
        if (Find(host, port) != bindings_.end()) return Fail(ErrorCode::kBindListen, false);
        bindings_.push_back(
            std::make_unique<AcceptorThread>(host, port, reuse, &keeper_.Owner(), &keeper_.Outcomes()));
        SetCode(ErrorCode::kSuccess);
        return true;
    }

    bool RemoveBinding(const char* host, uint16_t port) {
        Guard guard(lock_);
        host = HostOrAny(host);
        auto it = Find(host, port);
        if (it == bindings_.end()) return Fail(ErrorCode::kSocketCall, false);
        if (std::strcmp(host, "0.0.0.0") == 0 && port == defaultPort_) defaultPort_ = 0;
        bindings_.erase(it);  // stops the binding
        SetCode(ErrorCode::kSuccess);
        return true;
    }

    bool ClearBindings() {
        Guard guard(lock_);
        bindings_.clear();
        defaultPort_ = 0;
        SetCode(ErrorCode::kSuccess);
        return true;
    }

    ActiveLinkList::_THandle* LockActiveLinks() { return keeper_.LendLinks(); }
    bool UnlockActiveLinks() { return keeper_.ReturnLinks(); }

    bool SetCallback(CallbackPair<LinkEventCallback>& pair, LinkEventCallback function, void* user) {
        Guard guard(lock_);
        pair = {function, user};
        SetCode(ErrorCode::kSuccess);
        return true;
    }

    CallbackPair<LinkEventCallback> onAccepted, onReceived, onClosed, onSent;

    static Acceptor* From(OrbalWire::Acceptor::_THandle* h) { return reinterpret_cast<Acceptor*>(h); }
    OrbalWire::Acceptor::_THandle* Handle() { return reinterpret_cast<OrbalWire::Acceptor::_THandle*>(this); }

private:
    using Bindings = std::vector<std::unique_ptr<AcceptorThread>>;

    Bindings::iterator Find(const char* host, uint16_t port) {
        return std::find_if(bindings_.begin(), bindings_.end(),
                            [&](const auto& b) { return b->Port() == port && b->Host() == host; });
    }
    void StopAll() {
        for (auto& binding : bindings_) binding->End();
    }

    static Acceptor* Self(void* context) { return static_cast<Acceptor*>(context); }
    static void Fire(Acceptor* self, const CallbackPair<LinkEventCallback>& cb, Link::_THandle* link) {
        if (cb.function != nullptr) cb.function(self->Handle(), link, cb.user);
    }
    static void HandleAccepted(Link::_THandle* link, void* context) {
        Acceptor* self = Self(context);
        self->keeper_.Admit(TCPLink::From(link));
        Fire(self, self->onAccepted, link);
    }
    static void HandleClosed(Link::_THandle* link, void* context) {
        Acceptor* self = Self(context);
        TCPLink* l = TCPLink::From(link);
        l->AddRef();
        if (self->keeper_.Forget(l)) {
            Fire(self, self->onClosed, link);
            self->keeper_.Forgotten();  // the acceptor may be gone from here on
        }
        l->Release();
    }
    static void HandleReceived(Link::_THandle* link, void* context) { Fire(Self(context), Self(context)->onReceived, link); }
    static void HandleSent(Link::_THandle* link, void* context) { Fire(Self(context), Self(context)->onSent, link); }

    LinkKeeper keeper_;
    uint16_t defaultPort_ = 0;
    OrbalCore::Threading::CriticalSection lock_{4000};
    Bindings bindings_;
};

}  // namespace OrbalWire::Impl

namespace OrbalWire::Acceptor {

using Impl::Fail;

namespace {
Impl::Acceptor* Get(_THandle* a) { return Impl::Acceptor::From(a); }

template <class R, class F>
R With(_THandle* a, R failure, F&& call) {
    if (a == nullptr) return Fail(ErrorCode::kNullHandle, failure);
    return call(*Get(a));
}

bool Set(_THandle* a, Impl::CallbackPair<LinkEventCallback> Impl::Acceptor::*member, LinkEventCallback f, void* u) {
    return With(a, false, [&](Impl::Acceptor& self) { return self.SetCallback(self.*member, f, u); });
}
}  // namespace

_THandle* CreateHandle(OrbalCore::ThreadPool::_THandle* pool) { return CreateHandle(pool, IOModel::kOverlapped); }

_THandle* CreateHandle(OrbalCore::ThreadPool::_THandle* pool, IOModel::Type ioModel) {
    return Impl::CreateObject([&] { return (new Impl::Acceptor(pool, ioModel))->Handle(); });
}

void DestroyHandle(_THandle* a) {
    if (a == nullptr) {
        Impl::SetCode(ErrorCode::kNullHandle);
        return;
    }
    delete Get(a);
    Impl::SetCode(ErrorCode::kSuccess);
}

bool Start(_THandle* a) { return With(a, false, [](Impl::Acceptor& self) { return self.Start(); }); }
bool Stop(_THandle* a) { return With(a, false, [](Impl::Acceptor& self) { return self.Stop(); }); }
bool SetDefaultPort(_THandle* a, uint16_t port, bool reuse) {
    return With(a, false, [&](Impl::Acceptor& self) { return self.SetDefaultPort(port, reuse); });
}
uint16_t GetDefaultPort(_THandle* a) {
    return With(a, uint16_t{0}, [](Impl::Acceptor& self) { return self.GetDefaultPort(); });
}
bool AddBinding(_THandle* a, const char* host, uint16_t port, bool reuse) {
    return With(a, false, [&](Impl::Acceptor& self) {
        try {
            return self.AddBinding(host, port, reuse);
        } catch (const std::bad_alloc&) {
            return Fail(ErrorCode::kOutOfMemory, false);
        }
    });
}
bool RemoveBinding(_THandle* a, const char* host, uint16_t port) {
    return With(a, false, [&](Impl::Acceptor& self) { return self.RemoveBinding(host, port); });
}
bool ClearBindings(_THandle* a) { return With(a, false, [](Impl::Acceptor& self) { return self.ClearBindings(); }); }

ActiveLinkList::_THandle* LockActiveLinks(_THandle* a) {
    return With(a, static_cast<ActiveLinkList::_THandle*>(nullptr),
                [](Impl::Acceptor& self) { return self.LockActiveLinks(); });
}
bool UnlockActiveLinks(_THandle* a) {
    return With(a, false, [](Impl::Acceptor& self) { return self.UnlockActiveLinks(); });
}

bool SetOnAccepted(_THandle* a, const LinkEventCallback& f, void* u) { return Set(a, &Impl::Acceptor::onAccepted, f, u); }
bool SetOnReceived(_THandle* a, const LinkEventCallback& f, void* u) { return Set(a, &Impl::Acceptor::onReceived, f, u); }
bool SetOnSent(_THandle* a, const LinkEventCallback& f, void* u) { return Set(a, &Impl::Acceptor::onSent, f, u); }
bool SetOnClosed(_THandle* a, const LinkEventCallback& f, void* u) { return Set(a, &Impl::Acceptor::onClosed, f, u); }

}  // namespace OrbalWire::Acceptor
