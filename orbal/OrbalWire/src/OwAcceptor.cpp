#include "OwAcceptor.h"

#include <algorithm>

#include "SocketCall.h"
#include "plat/host.h"

namespace SocketCall = OrbalWire::Impl::SocketCall;

namespace {

const char* HostOrAny(const char* host) { return host == nullptr || host[0] == '\0' ? "0.0.0.0" : host; }

}  // namespace

// ---- OwAcceptorThread ----

OwAcceptorThread::OwAcceptorThread(OwTCPContext* owner, const char* host, uint16_t port)
    : owner_(owner), host_(HostOrAny(host)), port_(port) {}

OwAcceptorThread::~OwAcceptorThread() { Stop(); }

bool OwAcceptorThread::Start() {
    Stop();
    wake_ = plat::WakeOpen();
    bool listening = wake_ != -1 && SocketCall::Create(socket_, plat::SockType::kStream);
    // Address reuse only counts when set before the bind.
    listening = listening && SocketCall::SetOption(socket_, plat::SockOption::kReuseAddr, 1) == 0 &&
                SocketCall::Bind(socket_, OwAddress(host_.c_str(), port_)) == 0 && SocketCall::Listen(socket_) == 0 &&
                SocketCall::SetBlocking(socket_, false);
    if (listening) {
        thread_ = std::make_unique<Worker>(*this);
        thread_->Create(false);
        listening = thread_->GetHandle() != nullptr;
    }
    if (!listening) Stop();
    return listening;
}

void OwAcceptorThread::Stop() {
    if (wake_ != -1) plat::WakeSet(wake_);
    if (thread_) thread_->Destroy();
    thread_.reset();
    SocketCall::Close(socket_);
    if (wake_ != -1) plat::WakeClose(wake_);
    wake_ = -1;
}

uint16_t OwAcceptorThread::LocalPort() {
    plat::SockAddrIn bound;
    if (socket_ == -1 || SocketCall::GetSockName(socket_, &bound) != 0) return 0;
    return plat::NetToHost16(bound.port);
}

void OwAcceptorThread::Worker::Run() {
    SetThreadName("Acceptor Thread");
    owner_.Run();
}

// Ends when Stop sets the wake descriptor.
void OwAcceptorThread::Run() {
    int listener = socket_;
    for (;;) {
        plat::PollItem items[2] = {{listener, plat::kPollIn}, {wake_, plat::kPollIn}};
        if (plat::SocketPoll(items, 2, -1) < 0 && plat::GetLastError() != plat::ioerr::kWsaEintr) break;
        if (items[1].ready != 0) break;  // stopped
        const int accepted = SocketCall::Accept(listener, nullptr);
        if (accepted != -1) {
            int socket = accepted;
            if (!owner_->QueueAccepted(socket)) SocketCall::Close(socket);
            continue;
        }
        const uint32_t error = plat::GetLastError();
        if (error == plat::ioerr::kWsaEwouldblock || error == plat::ioerr::kWsaEintr) continue;
        // Out of descriptors and the like: retry after a pause instead of
        // spinning on a socket that stays readable.
        plat::PollItem wake{wake_, plat::kPollIn};
        plat::SocketPoll(&wake, 1, 100);
    }
}

// ---- OwAcceptor ----

OwAcceptor::OwAcceptor(int threadCount) {
    if (lastLink_.Create(0, 0) != 1) throw std::runtime_error("OwAcceptor: no event");
    owner_ = std::make_unique<OwTCPContext>(threadCount);
    owner_->onAccepted = {&OnLinkAccepted, this};
    owner_->onReceived = {&OnLinkReceived, this};
    owner_->onDisconnected = {&OnLinkClosed, this};
    owner_->onSent = {&OnLinkSent, this};
    owner_->onReceivedData = {&OnLinkReceivedData, this};
}

OwAcceptor::~OwAcceptor() {
    default_.reset();
    ClearBindings();
    if (!owner_) return;
    owner_->Queued().WaitIdle();  // accepted sockets become links first
    size_t count;
    {
        XLock guard(links_.lock);
        stopping_ = true;
        count = links_.value.size();
        for (IOwLink* link : links_.value) link->Close();
    }
    if (count > 0) lastLink_.Lock(XINFINITE);
    owner_.reset();
}

bool OwAcceptor::Start() {
    Stop();
    if (onAccepted_.function == nullptr || onReceived_.function == nullptr || onClosed_.function == nullptr) {
        return OwFail(OwError::kNoCallbacks, false);
    }
    bool started = true;
    if (!bindings_.empty()) {
        if (default_) started = default_->Start();
        for (auto& binding : bindings_) started = started && binding->Start();
    } else {
        if (!default_) default_ = std::make_unique<OwAcceptorThread>(owner_.get(), "0.0.0.0", defaultPort_);
        started = default_->Start();
    }
    if (!started) {
        Stop();
        return OwFail(OwError::kBindFailed, false);
    }
    return OwFail(OwError::kSuccess, true);
}

bool OwAcceptor::Stop() {
    if (default_) default_->Stop();
    for (auto& binding : bindings_) binding->Stop();
    return OwFail(OwError::kSuccess, true);
}

void OwAcceptor::SetDefaultPort(uint16_t port) {
    defaultPort_ = port;
    OwSetLastError(OwError::kSuccess);
}

uint16_t OwAcceptor::GetDefaultPort() { return OwFail(OwError::kSuccess, defaultPort_); }

bool OwAcceptor::AddBinding(const char* host, uint16_t port) {
    host = HostOrAny(host);
    for (auto& binding : bindings_) {
        if (binding->Host() == host && binding->Port() == port) return OwFail(OwError::kBindFailed, false);
    }
    bindings_.push_back(std::make_unique<OwAcceptorThread>(owner_.get(), host, port));
    return OwFail(OwError::kSuccess, true);
}

bool OwAcceptor::RemoveBinding(const char* host, uint16_t port) {
    host = HostOrAny(host);
    auto it = std::find_if(bindings_.begin(), bindings_.end(),
                           [&](const auto& b) { return b->Host() == host && b->Port() == port; });
    if (it == bindings_.end()) return OwFail(OwError::kNotFound, false);
    bindings_.erase(it);  // stops it
    return OwFail(OwError::kSuccess, true);
}

void OwAcceptor::ClearBindings() {
    bindings_.clear();
    OwSetLastError(OwError::kSuccess);
}

OwLinkList OwAcceptor::LockActiveLinks() {
    OwSetLastError(OwError::kSuccess);
    links_.lock.Enter();
    return OwLinkList{links_.value.data(), static_cast<uint32_t>(links_.value.size())};
}

void OwAcceptor::UnlockActiveLinks() {
    links_.lock.Leave();
    OwSetLastError(OwError::kSuccess);
}

void OwAcceptor::SetOnAccepted(OwAcceptorEvent function, void* userData) {
    onAccepted_ = {function, userData};
    OwSetLastError(OwError::kSuccess);
}
void OwAcceptor::SetOnReceived(OwAcceptorEvent function, void* userData) {
    onReceived_ = {function, userData};
    OwSetLastError(OwError::kSuccess);
}
void OwAcceptor::SetOnClosed(OwAcceptorEvent function, void* userData) {
    onClosed_ = {function, userData};
    OwSetLastError(OwError::kSuccess);
}

void OwAcceptor::OnLinkAccepted(IOwLink* link, void* self) {
    auto* a = static_cast<OwAcceptor*>(self);
    {
        XLock guard(a->links_.lock);
        a->links_.value.push_back(link);
    }
    a->onAccepted_.Fire(a, link);
}

void OwAcceptor::OnLinkReceived(IOwLink* link, void* self) {
    auto* a = static_cast<OwAcceptor*>(self);
    a->onReceived_.Fire(a, link);
}

void OwAcceptor::OnLinkClosed(IOwLink* link, void* self) {
    auto* a = static_cast<OwAcceptor*>(self);
    bool last;
    {
        XLock guard(a->links_.lock);
        auto& links = a->links_.value;
        links.erase(std::remove(links.begin(), links.end(), link), links.end());
        last = a->stopping_ && links.empty();
    }
    a->onClosed_.Fire(a, link);
    if (last) a->lastLink_.Set();
}

void OwAcceptor::OnLinkSent(IOwLink* link, XMemory& block, uint32_t bytes, void* self) {
    auto* a = static_cast<OwAcceptor*>(self);
    if (a->handler_ != nullptr) a->handler_->OnSentData(a, link, block, bytes);
}

void OwAcceptor::OnLinkReceivedData(IOwLink* link, XMemory& block, uint32_t bytes, void* self) {
    auto* a = static_cast<OwAcceptor*>(self);
    if (a->handler_ != nullptr) a->handler_->OnReceivedData(a, link, block, bytes);
}

IOwAcceptor* OwCreateAcceptor(int threadCount) { return OwCreate<OwAcceptor, IOwAcceptor>(threadCount); }

void OwDestroyAcceptor(IOwAcceptor* acceptor) {
    if (acceptor == nullptr) return OwSetLastError(OwError::kInvalid);
    delete acceptor;
    OwSetLastError(OwError::kSuccess);
}
