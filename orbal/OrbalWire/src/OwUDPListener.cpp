// OwUDPListener: datagrams on one socket, completing on the listener's own
// old thread pool.
#include <cstring>

#include "AsyncResult.h"
#include "OwCommon.h"
#include "OwPeer.h"
#include "SocketCall.h"

using OrbalWire::Impl::AsyncResult;
using OrbalWire::Impl::IoKind;
namespace SocketCall = OrbalWire::Impl::SocketCall;

namespace {

class OwUDPListener;

void OwUDPDispatch(uint32_t error, uint32_t bytes, void* overlapped);

}  // namespace

// Completion record of the old UDP listener; pooled.
class OwAsyncResultUDP : public AsyncResult {
public:
    enum Kind : uint32_t { kSend = 1, kRecv = 2 };
    OwAsyncResultUDP(Kind kind, int socket, OwUDPListener* listener)
        : AsyncResult(socket), kind(kind), listener(listener) {}
    void Complete(uint32_t) override {}  // runs through OwUDPDispatch

    Kind kind;
    XMemory block;
    OwPeer peer;
    uint32_t addressLength = 16;
    OwUDPListener* listener;
};

namespace {

XObjectPool<OwAsyncResultUDP>& Records() { return XObjectPool<OwAsyncResultUDP>::Instance(); }

class OwUDPListener : public IOwUDPListener {
public:
    explicit OwUDPListener(int threadCount) : context_(std::make_unique<OwIOContext>(threadCount, OwUDPDispatch)) {}
    ~OwUDPListener() override {
        Stop();
        context_.reset();  // the aborted receives finish while the listener is whole
    }

    bool Start() override {
        if (onReceivedFrom_ == nullptr) return OwFail(OwError::kNoCallbacks, false);
        XLock guard(lock_);
        if (!SocketCall::Create(socket_, plat::SockType::kDatagram)) return OwFail(OwError::kWrongState, false);
        bool bound = true;
        if (defaultPort_ != 0) {
            bound = SocketCall::SetOption(socket_, plat::SockOption::kReuseAddr, 1) == 0 &&
                    SocketCall::Bind(socket_, OwAddress(nullptr, defaultPort_)) == 0;
        }
        if (!bound || !context_->Bind(socket_)) {
            Stop();
            return OwFail(OwError::kBindFailed, false);
        }
        return OwFail(OwError::kSuccess, true);
    }

    bool Stop() override {
        XLock guard(lock_);
        if (socket_ != -1) {
            context_->Engine().Detach(socket_);
            SocketCall::Close(socket_);
        }
        return OwFail(OwError::kSuccess, true);
    }

    void SetDefaultPort(uint16_t port) override { defaultPort_ = port; }

    uint16_t GetLocalPort() override {
        XLock guard(lock_);
        plat::SockAddrIn bound;
        if (SocketCall::GetSockName(socket_, &bound) != 0) return OwFail(OwError::kBindFailed, uint16_t{0});
        return OwFail(OwError::kSuccess, plat::NetToHost16(bound.port));
    }

    int SendTo(IOwPeer* peer, XMemory block) override {
        if (peer == nullptr || block.IsEmpty()) return OwFail(OwError::kInvalid, -1);
        return Issue(OwAsyncResultUDP::kSend, block, peer);
    }

    int SendTo(IOwPeer* peer, const void* bytes, int length) override {
        if (peer == nullptr || bytes == nullptr || length <= 0) return OwFail(OwError::kInvalid, -1);
        XMemory block = XMemoryAlloc(static_cast<uint32_t>(length));
        if (block.IsEmpty()) return OwFail(OwError::kOutOfMemory, -1);
        std::memcpy(block.GetData(), bytes, static_cast<size_t>(length));
        return SendTo(peer, block);
    }

    int Recv(XMemory block) override {
        if (block.IsEmpty()) return OwFail(OwError::kInvalid, -1);
        return Issue(OwAsyncResultUDP::kRecv, block, nullptr);
    }

    void SetEventObject(IOwUDPEventObject* eventObject) override { eventObject_ = eventObject; }
    IOwUDPEventObject* GetEventObject() override { return eventObject_; }
    void SetOnReceivedFrom(OwReceivedFromEvent function, void* userData) override {
        onReceivedFrom_ = function;
        userData_ = userData;
    }

    bool SetSendBufferSize(int size) override { return SetOption(plat::SockOption::kSendBuffer, size); }
    int GetSendBufferSize() override { return GetOption(plat::SockOption::kSendBuffer); }
    bool SetRecvBufferSize(int size) override { return SetOption(plat::SockOption::kRecvBuffer, size); }
    int GetRecvBufferSize() override { return GetOption(plat::SockOption::kRecvBuffer); }

    void Finish(OwAsyncResultUDP* record, uint32_t bytes) {
        if (record->kind == OwAsyncResultUDP::kSend) {
            if (eventObject_ != nullptr) eventObject_->OnSentTo(this, &record->peer, record->block, bytes);
            return;
        }
        if (bytes == 0) {
            // A failed receive (an ICMP answer, or the socket closed): post it again.
            Recv(record->block);
            return;
        }
        XMemory copy = XMemoryClone(record->block);
        XMemoryRealloc(copy, bytes);
        if (eventObject_ != nullptr) eventObject_->OnReceivedFrom(this, &record->peer, copy, bytes);
        if (onReceivedFrom_ != nullptr) onReceivedFrom_(this, &record->peer, copy, userData_);
    }

private:
    int Issue(OwAsyncResultUDP::Kind kind, XMemory& block, IOwPeer* peer) {
        XLock guard(lock_);
        if (socket_ == -1) return OwFail(OwError::kEngineRefused, -1);
        OwAsyncResultUDP* record = Records().Alloc(kind, socket_, this);
        if (record == nullptr) return OwFail(OwError::kOutOfMemory, -1);
        record->block = block;
        if (peer != nullptr) record->peer.Assign(peer->GetSockAddr());
        const IoKind io = kind == OwAsyncResultUDP::kSend ? IoKind::kSendTo : IoKind::kRecvFrom;
        const uint32_t code = OwIssue(context_->Engine(), socket_, record,
                                      {io, block.GetData(), block.GetSize(), &record->peer.Sys(), &record->addressLength},
                                      kind == OwAsyncResultUDP::kRecv);
        if (code != OwError::kSuccess) {
            Records().Free(record);
            return OwFail(code, -1);
        }
        return OwFail(OwError::kSuccess, 0);
    }

    bool SetOption(plat::SockOption option, int value) {
        XLock guard(lock_);
        if (SocketCall::SetOption(socket_, option, value) != 0) return OwFail(OwError::kNotFound, false);
        return OwFail(OwError::kSuccess, true);
    }

    int GetOption(plat::SockOption option) {
        XLock guard(lock_);
        int value = -1;
        if (SocketCall::GetOption(socket_, option, &value) != 0) return OwFail(OwError::kNotFound, -1);
        return OwFail(OwError::kSuccess, value);
    }

    std::unique_ptr<OwIOContext> context_;
    XCriticalSection lock_{4000};
    int socket_ = -1;
    uint16_t defaultPort_ = 0;
    IOwUDPEventObject* eventObject_ = nullptr;
    OwReceivedFromEvent onReceivedFrom_ = nullptr;
    void* userData_ = nullptr;
};

void OwUDPDispatch(uint32_t, uint32_t bytes, void* overlapped) {
    auto* record = static_cast<OwAsyncResultUDP*>(AsyncResult::FromOverlapped(overlapped));
    if (record == nullptr || record->listener == nullptr) return;
    record->listener->Finish(record, bytes);
    Records().Free(record);
}

}  // namespace

IOwUDPListener* OwCreateUDPListener(int threadCount) { return OwCreate<OwUDPListener, IOwUDPListener>(threadCount); }

void OwDestroyUDPListener(IOwUDPListener* listener) {
    if (listener == nullptr) return OwSetLastError(OwError::kInvalid);
    delete listener;
    OwSetLastError(OwError::kSuccess);
}
