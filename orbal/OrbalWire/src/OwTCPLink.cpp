#include "OwTCPLink.h"

#include <cstring>
#include <mutex>

#include "SocketCall.h"

using OrbalWire::Impl::AsyncResult;
using OrbalWire::Impl::IoKind;
using OrbalWire::Impl::IoRequest;
namespace SocketCall = OrbalWire::Impl::SocketCall;

namespace {

XObjectPool<OwAsyncResultTCP>& Records() { return XObjectPool<OwAsyncResultTCP>::Instance(); }
XObjectPool<OwTCPLink>& Links() { return XObjectPool<OwTCPLink>::Instance(); }

void RunAccepted(OwAsyncResultTCP* record) {
    if (OwTCPLink* link = OwMakeLink(record->context, record->socket)) record->context->onAccepted.Fire(link);
}

void RunConnect(OwAsyncResultTCP* record) {
    int socket = record->socket;
    auto* peer = static_cast<OwPeer*>(record->peer);
    const bool connected = SocketCall::Connect(socket, peer->Sys()) == 0;
    OwDestroyPeer(peer);
    record->peer = nullptr;
    OwTCPLink* link = nullptr;
    if (connected) {
        link = OwMakeLink(record->context, socket);
    } else {
        SocketCall::Close(socket);
    }
    if (link != nullptr) {
        record->context->onConnected.Fire(link);
    } else if (const auto& e = record->context->onConnectError; e.function != nullptr) {
        e.function(nullptr, OwError::kQueuedConnect, e.userData);
    }
}

void Dispatch(OwAsyncResultTCP* record, uint32_t bytes) {
    OwTCPContext* context = record->context;
    OwTCPLink* link = record->link;
    switch (record->kind) {
    case OwAsyncResultTCP::kAccepted:
    case OwAsyncResultTCP::kConnect:
        if (record->kind == OwAsyncResultTCP::kAccepted) {
            RunAccepted(record);
        } else {
            RunConnect(record);
        }
        Records().Free(record);
        context->Queued().Lower();
        return;
    case OwAsyncResultTCP::kSend:
    case OwAsyncResultTCP::kRecv:
        if (bytes == 0) {
            link->Close();  // the socket failed or closed
        } else if (record->kind == OwAsyncResultTCP::kSend) {
            link->CompleteSend(record, bytes);
        } else {
            link->CompleteRecv(record, bytes);
        }
        Records().Free(record);
        link->DropPending();
        return;
    }
}

// Test aid: one receive completion parked until another record has run.
struct HeldRecv {
    std::mutex lock;
    bool armed = false;
    OwAsyncResultTCP* record = nullptr;
    uint32_t bytes = 0;
};
HeldRecv g_held;

uint32_t DisconnectWork(void* link) {
    static_cast<OwTCPLink*>(link)->Disconnect();
    return 0;
}

}  // namespace

OwTCPLink* OwMakeLink(OwTCPContext* context, int socket) {
    OwTCPLink* link = context->Bind(socket) ? Links().Alloc(context, socket) : nullptr;
    if (link == nullptr) {
        SocketCall::Close(socket);
        return nullptr;
    }
    link->AddRef();
    return link;
}

void OwTestHooks::HoldNextRecv() {
    std::lock_guard<std::mutex> guard(g_held.lock);
    g_held.armed = true;
}

bool OwTestHooks::HeldRecvWaiting() {
    std::lock_guard<std::mutex> guard(g_held.lock);
    return g_held.record != nullptr;
}

void OwTCPDispatch(uint32_t, uint32_t bytes, void* overlapped) {
    auto* record = static_cast<OwAsyncResultTCP*>(AsyncResult::FromOverlapped(overlapped));
    if (record == nullptr || record->context == nullptr) return;
    OwAsyncResultTCP* parked = nullptr;
    uint32_t parkedBytes = 0;
    {
        std::lock_guard<std::mutex> guard(g_held.lock);
        if (g_held.armed && record->kind == OwAsyncResultTCP::kRecv && bytes != 0) {
            g_held.armed = false;
            g_held.record = record;
            g_held.bytes = bytes;
            return;
        }
        std::swap(parked, g_held.record);
        parkedBytes = g_held.bytes;
    }
    Dispatch(record, bytes);
    if (parked != nullptr) Dispatch(parked, parkedBytes);
}

OwTCPLink::OwTCPLink(OwTCPContext* context, int socket) : context_(context), socket_(socket) {
    local_.Sys().family = plat::kAfInet;
    remote_.Sys().family = plat::kAfInet;
    SocketCall::GetSockName(socket_, &local_.Sys());
    SocketCall::GetPeerName(socket_, &remote_.Sys());
}

OwTCPLink::~OwTCPLink() { SocketCall::Close(socket_); }

long OwTCPLink::AddRef() { return ++references_; }

long OwTCPLink::Release() {
    const long count = --references_;
    if (count == 0 && closed_) Links().Free(this);
    return count;
}

bool OwTCPLink::Close() {
    {
        XLock guard(lock_);
        if (closed_) return false;
        closed_ = true;
        context_->Engine().Detach(socket_);
        SocketCall::Shutdown(socket_);
        SocketCall::Close(socket_);
    }
    DropPending();  // the hold of the open link
    return true;
}

void OwTCPLink::DropPending() {
    if (--pending_ != 0) return;
    // Closed and nothing in flight: OnDisconnected, then the creation
    // reference goes. A pool that no longer takes work gets it done here.
    if (XQueueWorkItem(context_->Pool(), DisconnectWork, this) != 1) Disconnect();
}

void OwTCPLink::Disconnect() {
    Close();
    context_->onDisconnected.Fire(this);
    Release();
}

// Gives the record and its hold back after a refused or failed start; a
// failed socket call also closes the link.
int OwTCPLink::Fail(OwAsyncResultTCP* record, uint32_t code) {
    Records().Free(record);
    if (code == OwError::kSocketCall) Close();
    DropPending();
    return OwFail(code, -1);
}

int OwTCPLink::Send(XMemory block) {
    XLock guard(sendStream_.lock);
    XMemoryStream& stream = sendStream_.value;
    if (block.IsEmpty()) return OwFail(OwError::kInvalid, -1);
    const int size = static_cast<int>(block.GetSize());
    if (stream.GetLength() > 0) {
        // A send is in flight: this block goes out with the next one.
        if (stream.Write(block.GetData(), size) != size) return OwFail(OwError::kOutOfMemory, -1);
        return OwFail(OwError::kSuccess, 0);
    }
    XLock linkGuard(lock_);
    if (socket_ == -1) return OwFail(OwError::kEngineRefused, -1);
    OwAsyncResultTCP* record = Records().Alloc(OwAsyncResultTCP::kSend, socket_, context_, this);
    if (record == nullptr) return OwFail(OwError::kOutOfMemory, -1);
    record->block = block;
    stream.Attach(block);
    ++pending_;  // the open link's hold keeps this above 0 until Close
    const uint32_t code = OwIssue(context_->Engine(), socket_, record, {IoKind::kSend, block.GetData(), block.GetSize()});
    if (code != OwError::kSuccess) {
        // Nothing is in flight: later sends must not wait behind this block.
        stream.Clear();
        return Fail(record, code);
    }
    return OwFail(OwError::kSuccess, 0);
}

int OwTCPLink::Send(const void* bytes, int length) {
    if (bytes == nullptr || length <= 0) return OwFail(OwError::kInvalid, -1);
    XMemory block = XMemoryAlloc(static_cast<uint32_t>(length));
    if (block.IsEmpty()) return OwFail(OwError::kOutOfMemory, -1);
    std::memcpy(block.GetData(), bytes, static_cast<size_t>(length));
    return Send(block);
}

int OwTCPLink::Recv(XMemory block) {
    if (block.IsEmpty()) return OwFail(OwError::kInvalid, -1);
    XLock guard(lock_);
    if (socket_ == -1) return OwFail(OwError::kEngineRefused, -1);
    OwAsyncResultTCP* record = Records().Alloc(OwAsyncResultTCP::kRecv, socket_, context_, this);
    if (record == nullptr) return OwFail(OwError::kOutOfMemory, -1);
    record->block = block;
    // The number is used only by a receive that was issued: a gap would hold
    // every later receive back for ever.
    record->number = posted_;
    ++pending_;
    const uint32_t code = OwIssue(context_->Engine(), socket_, record, {IoKind::kRecv, block.GetData(), block.GetSize()});
    if (code != OwError::kSuccess) return Fail(record, code);
    ++posted_;
    return OwFail(OwError::kSuccess, 0);
}

void OwTCPLink::CompleteSend(OwAsyncResultTCP* record, uint32_t bytes) {
    XLock guard(sendStream_.lock);
    XMemoryStream& stream = sendStream_.value;
    context_->onSent.Fire(this, record->block, bytes);
    if (closed_) {
        stream.Clear();
        return;
    }
    stream.RemoveLeft(static_cast<int>(bytes));
    if (stream.GetLength() > 0) Send(stream.Detach());
}

void OwTCPLink::Deliver(XMemory& block, uint32_t bytes) {
    ++expected_;
    readStream_.value.Write(block.GetData(), static_cast<int>(bytes));
    context_->onReceived.Fire(this);
}

void OwTCPLink::CompleteRecv(OwAsyncResultTCP* record, uint32_t bytes) {
    XLock guard(readStream_.lock);
    context_->onReceivedData.Fire(this, record->block, bytes);
    if (record->number != expected_) {
        XMemory copy = XMemoryAlloc(bytes);
        if (!copy.IsEmpty()) std::memcpy(copy.GetData(), record->block.GetData(), bytes);
        reorder_[record->number] = copy;
        return;
    }
    Deliver(record->block, bytes);
    for (auto it = reorder_.begin(); it != reorder_.end() && it->first == expected_; it = reorder_.erase(it)) {
        Deliver(it->second, it->second.GetSize());
    }
}

OrbalFlow::IOrbalFlow* OwTCPLink::LockReadStream() {
    readStream_.lock.Enter();
    return &readStream_.value;
}

void OwTCPLink::UnlockReadStream() { readStream_.lock.Leave(); }

int OwTCPLink::SocketOption(plat::SockOption option, int* value, bool set, int setValue) {
    XLock guard(lock_);
    const int result = set ? SocketCall::SetOption(socket_, option, setValue) : SocketCall::GetOption(socket_, option, value);
    OwSetLastError(result == 0 ? OwError::kSuccess : OwError::kNotFound);
    return result;
}

bool OwTCPLink::SetSendBufferSize(int size) { return SocketOption(plat::SockOption::kSendBuffer, nullptr, true, size) == 0; }
bool OwTCPLink::SetRecvBufferSize(int size) { return SocketOption(plat::SockOption::kRecvBuffer, nullptr, true, size) == 0; }

int OwTCPLink::GetSendBufferSize() {
    int value = -1;
    return SocketOption(plat::SockOption::kSendBuffer, &value, false, 0) == 0 ? value : -1;
}

int OwTCPLink::GetRecvBufferSize() {
    int value = -1;
    return SocketOption(plat::SockOption::kRecvBuffer, &value, false, 0) == 0 ? value : -1;
}

bool OwTCPLink::SetNoDelay(bool noDelay) {
    XLock guard(lock_);
    if (SocketOption(plat::SockOption::kNoDelay, nullptr, true, noDelay ? 1 : 0) != 0) return false;
    noDelay_ = noDelay;
    return true;
}

bool OwTCPLink::GetNoDelay() {
    XLock guard(lock_);
    return noDelay_;
}
