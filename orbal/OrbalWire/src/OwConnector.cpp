#include "OwConnector.h"

#include "SocketCall.h"

namespace SocketCall = OrbalWire::Impl::SocketCall;

OwConnector::OwConnector(int threadCount) {
    if (lock_.Create() != 1 || closed_.Create(0, 0) != 1) throw std::runtime_error("OwConnector: no lock or event");
    owner_ = std::make_unique<OwTCPContext>(threadCount);
    owner_->onConnected = {&OnLinkConnected, this};
    owner_->onReceived = {&OnLinkReceived, this};
    owner_->onDisconnected = {&OnLinkClosed, this};
    owner_->onConnectError = {&OnLinkError, this};
    owner_->onSent = {&OnLinkSent, this};
    owner_->onReceivedData = {&OnLinkReceivedData, this};
}

OwConnector::~OwConnector() {
    if (owner_) {
        owner_->Queued().WaitIdle();  // a queued connect reports first
        if (connected_) Disconnect();
        bool closing;
        {
            XRWLock guard(lock_, 0);
            closing = link_ != nullptr;
        }
        // The link's last event runs before the pool goes.
        if (closing) closed_.Lock(XINFINITE);
        owner_.reset();
    }
    int socket = socket_.exchange(-1);
    SocketCall::Close(socket);
}

OwTCPLink* OwConnector::CurrentLink() {
    XRWLock guard(lock_, 0);
    return link_;
}

bool OwConnector::BeginConnect(int* socket) {
    if (onConnected_.function == nullptr || onReceived_.function == nullptr || onClosed_.function == nullptr) {
        return OwFail(OwError::kNoCallbacks, false);
    }
    XRWLock guard(lock_, 1);
    // A link still closing keeps its place until its closed event has run.
    if (!owner_ || connected_ || link_ != nullptr || socket_ != -1) return OwFail(OwError::kWrongState, false);
    int made = -1;
    if (!SocketCall::Create(made, plat::SockType::kStream)) return OwFail(OwError::kWrongState, false);
    socket_ = made;
    *socket = made;
    return true;
}

void OwConnector::Connected(OwTCPLink* link) {
    closed_.Reset();
    connected_ = 1;
    XRWLock guard(lock_, 1);
    link_ = link;
}

bool OwConnector::Connect(const char* host, uint16_t port) {
    int socket = -1;
    if (!BeginConnect(&socket)) return false;
    OwTCPLink* link = nullptr;
    if (SocketCall::Connect(socket, OwAddress(host, port)) == 0) {
        link = OwMakeLink(owner_.get(), socket);  // closes the socket on failure
    } else {
        SocketCall::Close(socket);
    }
    if (link == nullptr) {
        socket_ = -1;
        return OwFail(OwError::kConnectFailed, false);
    }
    Connected(link);
    OwSetLastError(OwError::kSuccess);
    onConnected_.function(this, onConnected_.userData);
    return true;
}

bool OwConnector::ConnectAsync(const char* host, uint16_t port) {
    int socket = -1;
    if (!BeginConnect(&socket)) return false;
    IOwPeer* peer = OwCreatePeer();
    if (peer != nullptr) {
        peer->Set(host, port, plat::kAfInet);
        if (owner_->QueueConnect(socket, peer)) return OwFail(OwError::kSuccess, true);
    }
    SocketCall::Close(socket);
    socket_ = -1;
    return OwFail(OwError::kQueuedConnect, false);
}

bool OwConnector::Disconnect() {
    if (connected_.exchange(0) != 1) return OwFail(OwError::kWrongState, false);
    {
        XRWLock guard(lock_, 0);
        // The link owns the socket: closing it through the link keeps the
        // number from being closed twice.
        socket_ = -1;
        if (link_ != nullptr) link_->Close();
    }
    return OwFail(OwError::kSuccess, true);
}

bool OwConnector::IsConnected() { return OwFail(OwError::kSuccess, connected_ == 1); }

template <class R, class F>
R OwConnector::WithLink(R none, F call, bool writer) {
    XRWLock guard(lock_, writer ? 1 : 0);
    if (link_ == nullptr) return OwFail(OwError::kWrongState, none);
    return call(*link_);
}

IOwPeer* OwConnector::GetLocalAddress() {
    return WithLink<IOwPeer*>(nullptr, [](OwTCPLink& l) { return OwFail(OwError::kSuccess, l.GetLocalAddress()); });
}
IOwPeer* OwConnector::GetRemoteAddress() {
    return WithLink<IOwPeer*>(nullptr, [](OwTCPLink& l) { return OwFail(OwError::kSuccess, l.GetRemoteAddress()); });
}
int OwConnector::Send(XMemory block) {
    return WithLink(-1, [&](OwTCPLink& l) { return l.Send(block); });
}
int OwConnector::Send(const void* bytes, int length) {
    return WithLink(-1, [&](OwTCPLink& l) { return l.Send(bytes, length); });
}
int OwConnector::Recv(XMemory block) {
    return WithLink(-1, [&](OwTCPLink& l) { return l.Recv(block); });
}
OrbalFlow::IOrbalFlow* OwConnector::LockReadStream() {
    return WithLink<OrbalFlow::IOrbalFlow*>(nullptr, [](OwTCPLink& l) {
        return OwFail(OwError::kSuccess, l.LockReadStream());
    });
}
void OwConnector::UnlockReadStream() {
    WithLink(0, [](OwTCPLink& l) {
        l.UnlockReadStream();
        return 0;
    });
}
bool OwConnector::SetSendBufferSize(int size) {
    return WithLink(false, [&](OwTCPLink& l) { return l.SetSendBufferSize(size); }, true);
}
int OwConnector::GetSendBufferSize() {
    return WithLink(-1, [](OwTCPLink& l) { return l.GetSendBufferSize(); });
}
bool OwConnector::SetRecvBufferSize(int size) {
    return WithLink(false, [&](OwTCPLink& l) { return l.SetRecvBufferSize(size); }, true);
}
int OwConnector::GetRecvBufferSize() {
    return WithLink(-1, [](OwTCPLink& l) { return l.GetRecvBufferSize(); });
}
bool OwConnector::SetNoDelay(bool noDelay) {
    return WithLink(false, [&](OwTCPLink& l) { return l.SetNoDelay(noDelay); }, true);
}
bool OwConnector::GetNoDelay() {
    return WithLink(false, [](OwTCPLink& l) { return OwFail(OwError::kSuccess, l.GetNoDelay()); });
}

void OwConnector::SetOnConnected(OwConnectorEvent function, void* userData) {
    onConnected_ = {function, userData};
    OwSetLastError(OwError::kSuccess);
}
void OwConnector::SetOnReceived(OwConnectorEvent function, void* userData) {
    onReceived_ = {function, userData};
    OwSetLastError(OwError::kSuccess);
}
void OwConnector::SetOnClosed(OwConnectorEvent function, void* userData) {
    onClosed_ = {function, userData};
    OwSetLastError(OwError::kSuccess);
}
void OwConnector::SetOnError(OwConnectorErrorEvent function, void* userData) {
    onError_ = function;
    onErrorData_ = userData;
    OwSetLastError(OwError::kSuccess);
}

void OwConnector::OnLinkConnected(IOwLink* link, void* self) {
    auto* c = static_cast<OwConnector*>(self);
    c->Connected(static_cast<OwTCPLink*>(link));
    if (c->onConnected_.function != nullptr) c->onConnected_.function(c, c->onConnected_.userData);
}

void OwConnector::OnLinkReceived(IOwLink*, void* self) {
    auto* c = static_cast<OwConnector*>(self);
    if (c->onReceived_.function != nullptr) c->onReceived_.function(c, c->onReceived_.userData);
}

void OwConnector::OnLinkClosed(IOwLink* link, void* self) {
    auto* c = static_cast<OwConnector*>(self);
    if (c->connected_) c->Disconnect();
    {
        XRWLock guard(c->lock_, 1);
        if (c->link_ == link) c->link_ = nullptr;
    }
    if (c->onClosed_.function != nullptr) c->onClosed_.function(c, c->onClosed_.userData);
    c->closed_.Set();
}

void OwConnector::OnLinkError(void*, uint32_t code, void* self) {
    auto* c = static_cast<OwConnector*>(self);
    // The failed connect closed its socket already: only the holder forgets it.
    c->socket_ = -1;
    if (c->onError_ != nullptr) c->onError_(c, code, c->onErrorData_);
}

void OwConnector::OnLinkSent(IOwLink*, XMemory& block, uint32_t bytes, void* self) {
    auto* c = static_cast<OwConnector*>(self);
    if (c->handler_ != nullptr) c->handler_->OnSentData(c, block, bytes);
}

void OwConnector::OnLinkReceivedData(IOwLink*, XMemory& block, uint32_t bytes, void* self) {
    auto* c = static_cast<OwConnector*>(self);
    if (c->handler_ != nullptr) c->handler_->OnReceivedData(c, block, bytes);
}

IOwConnector* OwCreateConnector(int threadCount) { return OwCreate<OwConnector, IOwConnector>(threadCount); }

void OwDestroyConnector(IOwConnector* connector) {
    if (connector == nullptr) return OwSetLastError(OwError::kInvalid);
    delete connector;
    OwSetLastError(OwError::kSuccess);
}
