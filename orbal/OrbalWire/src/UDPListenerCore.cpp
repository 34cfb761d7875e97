#include "UDPListenerCore.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include "Errors.h"
#include "plat/host.h"
#include "plat/sockext.h"
#include "plat/socket.h"

namespace OrbalWire::Impl {

using OrbalCore::_XMemory;
using Guard = OrbalCore::Threading::ScopedLock<OrbalCore::Threading::CriticalSection>;
namespace MemoryPool = OrbalCore::MemoryPool;

namespace {

constexpr int32_t kPortUnreachable = static_cast<int32_t>(plat::ioerr::kPortUnreachable);
constexpr int32_t kResetAtOnce = static_cast<int32_t>(plat::ioerr::kWsaEconnreset);

// A failed datagram operation that stands for an ICMP port unreachable: the
// completion-port status, the immediate Winsock answer, or what the
// event-select engine reads from the socket.
bool IsUnreachable(uint32_t error) {
    return error == plat::ioerr::kPortUnreachable || error == plat::ioerr::kWsaEconnreset ||
           error == plat::ioerr::kWsaEconnrefused || error == plat::ioerr::kConnectionRefused;
}

char* DataOf(_XMemory* block) { return static_cast<char*>(MemoryPool::GetData(block)); }

// Base of the listener's records: counted for their whole life, so that
// destroy can wait for the last of them.
class UDPRecord : public AsyncResult {
public:
    UDPRecord(int socket, UDPEndpoint* endpoint) : AsyncResult(socket), endpoint_(endpoint) {
        endpoint_->Records().Raise();
    }
    ~UDPRecord() override { endpoint_->Records().Lower(); }  // last touch of the listener

protected:
    UDPEndpoint* endpoint_;
};

class AsyncResultUDPRecv : public UDPRecord {
public:
    AsyncResultUDPRecv(int socket, UDPEndpoint* endpoint, _XMemory* block, Address* target)
        : UDPRecord(socket, endpoint), block_(block), target_(target) {}
    ~AsyncResultUDPRecv() override { MemoryPool::Free(block_); }
    void Complete(uint32_t bytes) override {
        _XMemory* block = block_;
        block_ = nullptr;
        endpoint_->CompleteRecv(sender_, target_, block, bytes, plat::GetLastError());
    }
    Address& Sender() { return sender_; }
    uint32_t* SenderLength() { return &senderLength_; }

private:
    _XMemory* block_;
    Address* target_;
    Address sender_;
    uint32_t senderLength_ = sizeof(plat::SockAddrIn);
};

class AsyncResultUDPSend : public UDPRecord {
public:
    AsyncResultUDPSend(int socket, UDPEndpoint* endpoint, _XMemory* block, const plat::SockAddrIn& to)
        : UDPRecord(socket, endpoint), block_(block), to_(to) {}
    ~AsyncResultUDPSend() override { MemoryPool::Free(block_); }
    void Complete(uint32_t) override {}
    plat::SockAddrIn* To() { return &to_; }

private:
    _XMemory* block_;
    plat::SockAddrIn to_;
};

class AsyncResultUDPICMPPortUnreachable : public UDPRecord {
public:
    AsyncResultUDPICMPPortUnreachable(int socket, UDPEndpoint* endpoint, const plat::SockAddrIn& address,
                                      int32_t error)
        : UDPRecord(socket, endpoint), error_(error) {
        address_.Assign(&address);
    }
    void Complete(uint32_t) override { endpoint_->ReportUnreachable(address_, error_); }

private:
    Address address_;
    int32_t error_;
};

// The listener's pool callback: a record learns how its operation ended
// from the thread's last error.
void CompleteUDPResult(uint32_t error, uint32_t bytes, void* overlapped) {
    plat::SetLastError(error);
    CompleteAsyncResult(error, bytes, overlapped);
}

}  // namespace

UDPEndpoint::UDPEndpoint(OrbalCore::ThreadPool::_THandle* pool, IOModel::Type ioModel, bool extended)
    : context_(CreateAsyncIOThread(pool, CompleteUDPResult)),
      extended_(extended),
      ioModel_(ioModel),
      readStream_(OrbalFlow::CreateHandle()) {
    if (readStream_ == nullptr) throw std::bad_alloc();
}

UDPEndpoint::~UDPEndpoint() {
    Stop();
    records_.WaitIdle();
    context_.reset();  // the event-select engine's thread ends here
    OrbalFlow::DestroyHandle(readStream_);
}

bool UDPEndpoint::Start(bool portReuse, bool reuseGiven) {
    Guard guard(lock_);
    const bool haveCallback = extended_ ? onReceivedFromEx.function != nullptr : onReceivedFrom.function != nullptr;
    if (!haveCallback && !(extended_ && ioModel_ == IOModel::kSynchronous)) {
        return Fail(ErrorCode::kInvalidState, false);
    }
    if (socket_ != -1) return Fail(ErrorCode::kSocketCreate, false);
    socket_ = plat::SocketOpen(plat::SockType::kDatagram);
    if (socket_ == -1) return Fail(ErrorCode::kSocketCreate, false);
    auto fail = [&](uint32_t code) {
        Stop();
        return Fail(reuseGiven ? code : ErrorCode::kBindListen, false);
    };
    if (defaultPort_ != 0) {
        if (plat::SocketSetOption(socket_, plat::SockOption::kReuseAddr, portReuse ? 1 : 0) != 0) {
            return fail(ErrorCode::kSocketOption);
        }
        attached_ = false;
        plat::SockAddrIn any;
        any.family = plat::kAfInet;
        any.port = plat::HostToNet16(defaultPort_);
        if (plat::SocketBind(socket_, any) != 0) return fail(ErrorCode::kBindListen);
    }
    if (!context_->Engine().Attach(socket_)) return fail(ErrorCode::kBindListen);
    attached_ = true;
    if (ioModel_ == IOModel::kSynchronous && plat::SocketSetBlocking(socket_, true) != 0) {
        return fail(ErrorCode::kBindListen);
    }
    // Without this an unconnected socket never hears of ICMP answers.
    plat::SocketReportUnreachable(socket_);
    SetCode(ErrorCode::kSuccess);
    return true;
}

bool UDPEndpoint::Stop() {
    Guard guard(lock_);
    if (socket_ == -1) return Fail(ErrorCode::kSocketCall, false);
    if (attached_) context_->Engine().Detach(socket_);
    attached_ = false;
    // A send that took the socket before this lock finishes its one
    // non-blocking call first.
    while (sendsNow_.load(std::memory_order_acquire) != 0) OrbalCore::Threading::Sleep(0);
    plat::SocketClose(socket_);
    socket_ = -1;
    SetCode(ErrorCode::kSuccess);
    return true;
}

bool UDPEndpoint::WaitForStopComplete(uint32_t timeoutMs) {
    {
        // A listener never started, or stopped already, has nothing to
        // wait for: false at once.
        Guard guard(lock_);
        if (socket_ == -1) return Fail(ErrorCode::kSocketCall, false);
    }
    if (!records_.WaitIdleFor(timeoutMs)) return Fail(ErrorCode::kSocketCall, false);
    SetCode(ErrorCode::kSuccess);
    return true;
}

bool UDPEndpoint::SetDefaultPort(uint16_t port) {
    Guard guard(lock_);
    defaultPort_ = port;
    SetCode(ErrorCode::kSuccess);
    return true;
}

uint16_t UDPEndpoint::GetDefaultPort() {
    SetCode(ErrorCode::kSuccess);
    Guard guard(lock_);
    return defaultPort_;
}

bool UDPEndpoint::SetFlag(plat::SockOption option, bool on) {
    if (plat::SocketSetOption(socket_, option, on ? 1 : 0) != 0) return Fail(ErrorCode::kSocketOption, false);
    SetCode(ErrorCode::kSuccess);
    return true;
}

bool UDPEndpoint::SetBufferSize(bool send, int size) {
    Guard guard(lock_);
    const auto option = send ? plat::SockOption::kSendBuffer : plat::SockOption::kRecvBuffer;
    if (plat::SocketSetOption(socket_, option, size) != 0) return Fail(ErrorCode::kSocketCall, false);
    SetCode(ErrorCode::kSuccess);
    return true;
}

int UDPEndpoint::GetBufferSize(bool send) {
    Guard guard(lock_);
    int value = 0;
    const auto option = send ? plat::SockOption::kSendBuffer : plat::SockOption::kRecvBuffer;
    if (plat::SocketGetOption(socket_, option, &value) != 0) return Fail(ErrorCode::kSocketCall, -1);
    SetCode(ErrorCode::kSuccess);
    return value;
}

bool UDPEndpoint::Connect(const char* host, uint16_t port) {
    Guard guard(lock_);
    if (port != 0) {
        plat::SockAddrIn to;
        to.family = plat::kAfInet;
        to.port = plat::HostToNet16(port);
        to.address = ResolveAddressText(host);
        connectAddress_.Assign(&to);
        if (plat::SocketConnect(socket_, to) != 0) {
            Stop();
            return Fail(ErrorCode::kConnectFailed, false);
        }
    }
    if (ioModel_ == IOModel::kSynchronous && plat::SocketSetBlocking(socket_, true) != 0) {
        Stop();
        return Fail(ErrorCode::kConnectFailed, false);
    }
    return true;
}

bool UDPEndpoint::TakeReports(plat::SockAddrIn* target) {
    bool found = false;
    bool unreachable = false;
    plat::SockAddrIn address;
    for (int i = 0; i < 64 && plat::SocketTakeReport(socket_, &unreachable, &address); ++i) {
        if (!unreachable) continue;
        found = true;
        if (target != nullptr) *target = address;
    }
    return found;
}

void UDPEndpoint::QueueUnreachable(const plat::SockAddrIn& address, int32_t error) {
    if (!extended_ || socket_ == -1) return;
    try {
        auto* record = new AsyncResultUDPICMPPortUnreachable(socket_, this, address, error);
        if (!PostAsyncResult(context_->Pool(), record, 0)) delete record;
    } catch (const std::bad_alloc&) {
    }
}

int UDPEndpoint::Send(const plat::SockAddrIn* to, _XMemory* block, int length) {
    if (block == nullptr || length <= 0 || static_cast<uint32_t>(length) > MemoryPool::GetSize(block)) {
        return Fail(ErrorCode::kInvalidArgument, -1);
    }
    const uint32_t n = static_cast<uint32_t>(length);
    if (ioModel_ == IOModel::kSynchronous) return SendSync(to, block, n);
    switch (SendNow(to, DataOf(block), n)) {
    case SendNowResult::kSent: return 0;
    case SendNowResult::kFailed: return -1;
    case SendNowResult::kQueue: break;
    }
    return SendQueued(to, block, n);
}

UDPEndpoint::SendNowResult UDPEndpoint::SendNow(const plat::SockAddrIn* to, const void* bytes, uint32_t length) {
    int socket;
    {
        // Taken under the lock, sent without it: a receive being re-posted
        // on another thread need not wait for the system call.
        Guard guard(lock_);
        if (socket_ == -1) {
            Fail(ErrorCode::kClosed, -1);
            return SendNowResult::kFailed;
        }
        socket = socket_;
        sendsNow_.fetch_add(1, std::memory_order_relaxed);
    }
    // socket_ stays open (Stop waits for this count) while it is raised.
    struct Lower {
        std::atomic<int>& count;
        ~Lower() { count.fetch_sub(1, std::memory_order_release); }
    } lower{sendsNow_};
    IAsyncIOThread& engine = context_->Engine();
    for (int attempt = 0;; ++attempt) {
        if (engine.SendDatagramNow(socket, bytes, length, to) == 0) {
            SetCode(ErrorCode::kSuccess);
            return SendNowResult::kSent;
        }
        const uint32_t error = plat::GetLastError();
        if (error == plat::ioerr::kWsaEwouldblock) return SendNowResult::kQueue;
        // As on the queued path: the ICMP report of an earlier datagram is
        // reported, and this one goes all the same.
        if (attempt == 0 && error == plat::ioerr::kWsaEconnreset) {
            plat::SockAddrIn target;
            if (TakeReports(&target)) QueueUnreachable(target, kResetAtOnce);
            continue;
        }
        Fail(ErrorCode::kClosed, -1);
        return SendNowResult::kFailed;
    }
}

int UDPEndpoint::SendQueued(const plat::SockAddrIn* to, _XMemory* block, uint32_t n) {
    Guard guard(lock_);
    if (socket_ == -1) return Fail(ErrorCode::kClosed, -1);
    const bool connected = to == nullptr;
    AsyncResultUDPSend* record;
    try {
        record = new AsyncResultUDPSend(socket_, this, MemoryPool::Copy(block),
                                        connected ? *connectAddress_.GetAddress() : *to);
    } catch (const std::bad_alloc&) {
        return Fail(ErrorCode::kOutOfMemory, -1);
    }
    const IoRequest request{connected ? IoKind::kSend : IoKind::kSendTo, DataOf(block), n, record->To(), nullptr};
    IAsyncIOThread& engine = context_->Engine();
    if (!engine.Begin(socket_, record, request)) {
        delete record;
        return Fail(ErrorCode::kEngineRefused, -1);
    }
    for (int attempt = 0;; ++attempt) {
        if (engine.Issue(socket_, record, request) == 0) break;
        // An ICMP report for an earlier datagram fails the next send at
        // once; it is reported, and this datagram goes all the same.
        if (attempt == 0 && plat::GetLastError() == plat::ioerr::kWsaEconnreset) {
            plat::SockAddrIn target;
            if (TakeReports(&target)) QueueUnreachable(target, kResetAtOnce);
            continue;
        }
        engine.Cancel(socket_, record, request.kind);
        delete record;
        return Fail(ErrorCode::kClosed, -1);
    }
    SetCode(ErrorCode::kSuccess);
    return 0;
}

int UDPEndpoint::SendBytes(const plat::SockAddrIn* to, const void* bytes, int length) {
    if (bytes == nullptr || length <= 0) return Fail(ErrorCode::kInvalidArgument, -1);
    if (ioModel_ != IOModel::kSynchronous) {
        // Straight from the caller's bytes when the datagram can go now: a
        // block is made only for one that must wait.
        switch (SendNow(to, bytes, static_cast<uint32_t>(length))) {
        case SendNowResult::kSent: return 0;
        case SendNowResult::kFailed: return -1;
        case SendNowResult::kQueue: break;
        }
    }
    _XMemory* block = MemoryPool::Alloc(static_cast<size_t>(length));
    if (block == nullptr) return Fail(ErrorCode::kOutOfMemory, -1);
    std::memcpy(DataOf(block), bytes, static_cast<size_t>(length));
    const int result = ioModel_ == IOModel::kSynchronous ? SendSync(to, block, static_cast<uint32_t>(length))
                                                         : SendQueued(to, block, static_cast<uint32_t>(length));
    const uint32_t code = OrbalHost::GetLastError();
    MemoryPool::Free(block);
    SetCode(code);
    return result;
}

int UDPEndpoint::SendSync(const plat::SockAddrIn* to, _XMemory* block, uint32_t length) {
    int socket;
    plat::SockAddrIn target;
    {
        Guard guard(lock_);
        if (socket_ == -1) return Fail(ErrorCode::kClosed, -1);
        socket = socket_;
        target = to != nullptr ? *to : *connectAddress_.GetAddress();
    }
    int sent = to != nullptr ? plat::SocketSendTo(socket, DataOf(block), length, target)
                             : plat::SocketSend(socket, DataOf(block), length);
    if (sent < 0 && plat::GetLastError() == plat::ioerr::kWsaEconnreset) {
        TakeReports(nullptr);
        sent = to != nullptr ? plat::SocketSendTo(socket, DataOf(block), length, target)
                             : plat::SocketSend(socket, DataOf(block), length);
    }
    if (sent < 0) return Fail(ErrorCode::kClosed, -1);
    SetCode(ErrorCode::kSuccess);
    return to != nullptr || !extended_ ? 0 : sent;
}

int UDPEndpoint::Recv(int length, bool connected, Address* target) {
    if (length <= 0) return Fail(ErrorCode::kInvalidArgument, -1);
    if (ioModel_ == IOModel::kSynchronous) return RecvSync(length, connected, target);
    Guard guard(lock_);
    if (socket_ == -1) return Fail(ErrorCode::kClosed, -1);
    _XMemory* block = MemoryPool::Alloc(static_cast<size_t>(length));
    if (block == nullptr) return Fail(ErrorCode::kOutOfMemory, -1);
    AsyncResultUDPRecv* record;
    try {
        record = new AsyncResultUDPRecv(socket_, this, block, target);
    } catch (const std::bad_alloc&) {
        MemoryPool::Free(block);
        return Fail(ErrorCode::kOutOfMemory, -1);
    }
    if (connected) record->Sender().Assign(connectAddress_.GetAddress());
    const IoRequest request{connected ? IoKind::kRecv : IoKind::kRecvFrom, DataOf(block),
                            static_cast<uint32_t>(length), connected ? nullptr : record->Sender().GetAddress(),
                            connected ? nullptr : record->SenderLength()};
    IAsyncIOThread& engine = context_->Engine();
    if (!engine.Begin(socket_, record, request)) {
        delete record;
        return Fail(ErrorCode::kEngineRefused, -1);
    }
    for (;;) {
        if (engine.Issue(socket_, record, request) == 0) {
            SetCode(ErrorCode::kSuccess);
            return 0;
        }
        if (plat::GetLastError() != plat::ioerr::kWsaEconnreset) break;
        // The report of an ICMP port unreachable for an earlier datagram.
        plat::SockAddrIn unreachable = *record->Sender().GetAddress();
        TakeReports(&unreachable);
        if (!extended_) continue;  // the basic listener just receives on
        if (target != nullptr) target->Assign(record->Sender().GetAddress());
        QueueUnreachable(unreachable, kResetAtOnce);
        engine.Cancel(socket_, record, request.kind);
        delete record;
        return Fail(ErrorCode::kPortUnreachable, -1);
    }
    engine.Cancel(socket_, record, request.kind);
    delete record;
    return Fail(ErrorCode::kClosed, -1);
}

int UDPEndpoint::RecvSync(int length, bool connected, Address* target) {
    int socket;
    {
        Guard guard(lock_);
        if (socket_ == -1) return Fail(ErrorCode::kClosed, -1);
        socket = socket_;
    }
    _XMemory* block = MemoryPool::Alloc(static_cast<size_t>(length));
    if (block == nullptr) return Fail(ErrorCode::kOutOfMemory, -1);
    // The wait runs without the listener's lock: Stop from another thread
    // must not wait behind a datagram that may never come.
    Address sender;
    if (connected) sender.Assign(connectAddress_.GetAddress());
    const int n = connected ? plat::SocketRecv(socket, DataOf(block), static_cast<uint32_t>(length))
                            : plat::SocketRecvFrom(socket, DataOf(block), static_cast<uint32_t>(length),
                                                   sender.GetAddress());
    if (target != nullptr) target->Assign(sender.GetAddress());
    if (n < 0) {
        const uint32_t error = plat::GetLastError();
        MemoryPool::Free(block);
        if (!IsUnreachable(error)) return Fail(ErrorCode::kClosed, -1);
        plat::SockAddrIn unreachable = *sender.GetAddress();
        TakeReports(&unreachable);
        if (extended_) {
            Address where;
            where.Assign(&unreachable);
            SetCode(ErrorCode::kPortUnreachable);
            ReportUnreachable(where, kResetAtOnce);
        }
        return Fail(ErrorCode::kPortUnreachable, -1);
    }
    Deliver(sender, block, static_cast<uint32_t>(n));
    MemoryPool::Free(block);
    SetCode(ErrorCode::kSuccess);
    return extended_ && connected ? n : 0;
}

void UDPEndpoint::Deliver(Address& sender, _XMemory* block, uint32_t bytes) {
    if (!extended_) {
        if (onReceivedFrom.function != nullptr) {
            onReceivedFrom.function(BasicHandle(), sender.Handle(), block, bytes, onReceivedFrom.user);
        }
        return;
    }
    {
        Guard guard(readStreamLock_);
        OrbalFlow::Write(readStream_, DataOf(block), static_cast<int>(bytes));
    }
    if (onReceivedFromEx.function != nullptr) onReceivedFromEx.function(ExHandle(), sender.Handle(), onReceivedFromEx.user);
}

void UDPEndpoint::CompleteRecv(Address& sender, Address* target, _XMemory* block, uint32_t bytes, uint32_t error) {
    if (extended_ && target != nullptr) target->Assign(sender.GetAddress());
    if (bytes > 0) {
        Deliver(sender, block, bytes);
        MemoryPool::Free(block);
        return;
    }
    const uint32_t size = MemoryPool::GetSize(block);
    MemoryPool::Free(block);
    plat::SockAddrIn unreachable = *sender.GetAddress();
    bool reported = false;
    if (IsUnreachable(error)) {
        Guard guard(lock_);
        reported = socket_ != -1 && TakeReports(&unreachable);
    }
    if (!extended_) {
        // A failed receive (or an empty datagram) is followed by the next
        // one; once the listener is stopped that fails and the chain ends.
        Recv(static_cast<int>(size), false, nullptr);
        return;
    }
    if (IsUnreachable(error)) {
        Address where;
        where.Assign(reported ? &unreachable : sender.GetAddress());
        SetCode(ErrorCode::kPortUnreachable);
        ReportUnreachable(where, kPortUnreachable);
    }
}

void UDPEndpoint::ReportUnreachable(Address& address, int32_t error) {
    SetCode(ErrorCode::kPortUnreachable);
    if (onUnreachable.function != nullptr) onUnreachable.function(ExHandle(), address.Handle(), error, onUnreachable.user);
}

OrbalFlow::_THandle* UDPEndpoint::LockReadStream() {
    SetCode(ErrorCode::kSuccess);
    readStreamLock_.Lock();
    return readStream_;
}

void UDPEndpoint::UnlockReadStream() {
    readStreamLock_.Unlock();
    SetCode(ErrorCode::kSuccess);
}

}  // namespace OrbalWire::Impl
