#include "TCPLink.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "Errors.h"
#include "plat/socket.h"

namespace OrbalWire::Impl {

using OrbalCore::_XMemory;
using OrbalCore::Threading::CriticalSection;
using OrbalCore::Threading::ScopedLock;
namespace MemoryPool = OrbalCore::MemoryPool;
using Guard = ScopedLock<CriticalSection>;

namespace {

// Base of the link's records: one reference on the link for the record's life.
class LinkRecord : public AsyncResult {
public:
    LinkRecord(int socket, TCPLink* link) : AsyncResult(socket), link_(link) {
        if (link == nullptr || link->Owner() == nullptr) throw std::invalid_argument("link record: no link");
        link_->AddRef();
    }
    ~LinkRecord() override { link_->Release(); }

protected:
    TCPLink* link_;
};

// A record that also holds one buffer reference.
class BufferRecord : public LinkRecord {
public:
    BufferRecord(int socket, TCPLink* link, _XMemory* buffer) : LinkRecord(socket, link), buffer_(buffer) {}
    ~BufferRecord() override { MemoryPool::Free(buffer_); }

protected:
    _XMemory* buffer_;
};

class AsyncResultRecv : public BufferRecord {
public:
    static constexpr uint32_t kMaxSpares = 63;

    AsyncResultRecv(int socket, TCPLink* link, _XMemory* buffer, uint64_t number)
        : BufferRecord(socket, link, buffer), number_(number) {}
    ~AsyncResultRecv() override {
        for (uint32_t i = 0; i < spareCount_; ++i) MemoryPool::Free(spares_[i]);
    }
    // Gives the receive up to `count` spare buffers of `size` bytes; how many
    // it got.
    uint32_t AddSpares(uint32_t count, uint32_t size) {
        for (uint32_t i = 0; i < count && spareCount_ < kMaxSpares; ++i) {
            _XMemory* spare = MemoryPool::Alloc(size);
            if (spare == nullptr) break;
            spares_[spareCount_] = spare;
            slices_[spareCount_] = plat::IoSlice{MemoryPool::GetData(spare), size};
            ++spareCount_;
        }
        return spareCount_;
    }
    const plat::IoSlice* Slices() const { return slices_; }
    void Complete(uint32_t bytes) override {
        _XMemory* buffer = buffer_;
        buffer_ = nullptr;  // the link takes the reference over
        link_->CompleteRecv(number_, buffer, bytes, spares_, spareCount_);
    }
    void Abandon() override { link_->AbandonRecv(number_); }

private:
    uint64_t number_;
    _XMemory* spares_[kMaxSpares] = {};
    plat::IoSlice slices_[kMaxSpares] = {};
    uint32_t spareCount_ = 0;
};

// Hands the pieces received ahead to the receives waiting for them.
class AsyncResultServe : public LinkRecord {
public:
    using LinkRecord::LinkRecord;
    void Complete(uint32_t) override { link_->ServeWaiting(); }
};

// Receives this large or larger take spare buffers (smaller ones are message
// reads that rarely find more behind them); with the spares, one system call
// takes up to kAheadBytes (a quarter of a megabyte: at 8 KB a receive, the
// syscalls and acknowledgements per megabyte, not the copies, bounded the
// rate).
constexpr uint32_t kAheadMinimum = 4096;
constexpr uint32_t kAheadBytes = 262144;

class AsyncResultSend : public BufferRecord {
public:
    using BufferRecord::BufferRecord;
    void Complete(uint32_t bytes) override { link_->CompleteSend(bytes); }
};

class AsyncResultDisconnect : public LinkRecord {
public:
    using LinkRecord::LinkRecord;
    void Complete(uint32_t) override { link_->DeliverDisconnect(); }
};

void ReleaseSpans(std::deque<BufferSpan>& spans) {
    for (BufferSpan& span : spans) MemoryPool::Free(span.buffer);
    spans.clear();
}

char* DataOf(_XMemory* buffer) { return static_cast<char*>(MemoryPool::GetData(buffer)); }

}  // namespace

TCPLink* TCPLink::Create(LinkOwner* owner, int socket) {
    if (owner == nullptr || socket == -1) {
        if (socket != -1) plat::SocketClose(socket);
        throw std::invalid_argument("TCPLink: no owner or socket");
    }
    TCPLink* link;
    try {
        link = new TCPLink(owner, socket);
    } catch (...) {
        plat::SocketClose(socket);
        throw;
    }
    if (!owner->context->Engine().Attach(socket)) {
        delete link;  // closes the socket
        throw std::runtime_error("TCPLink: the engine refused the socket");
    }
    return link;
}

TCPLink::TCPLink(LinkOwner* owner, int socket) : owner_(owner), ioModel_(owner->ioModel), socket_(socket) {
    readStream_ = OrbalFlow::CreateHandle();
    if (ioModel_ == IOModel::kSynchronous) plat::SocketSetBlocking(socket, true);
    local_.GetAddress()->family = plat::kAfInet;
    remote_.GetAddress()->family = plat::kAfInet;
    plat::SocketLocalName(socket, local_.GetAddress());
    plat::SocketPeerName(socket, remote_.GetAddress());
}

TCPLink::~TCPLink() {
    ReleaseSpans(sendQueue_);
    {
        Guard guard(readStreamLock_);
        OrbalFlow::Clear(readStream_);
        for (auto& [number, parked] : reorder_) MemoryPool::Free(parked.buffer);
        reorder_.clear();
    }
    ReleaseSpans(filteredQueue_);
    for (uint32_t i = 0; i < aheadCount_; ++i) MemoryPool::Free(ahead_[(aheadFirst_ + i) % kMaxSpares].buffer);
    aheadCount_ = 0;
    // A link nobody holds any more has no pending record left: it is closed
    // without a disconnect notice, which could only reach a freed link.
    {
        Guard guard(linkLock_);
        if (!closed_) {
            closed_ = true;
            closedEvent_.Set();
            owner_->context->Engine().Detach(socket_);
            CloseSocket();
        }
    }
    if (dataRelease_.function != nullptr) dataRelease_.function(Handle(), dataRelease_.context);
    OrbalFlow::DestroyHandle(readStream_);
}

long TCPLink::AddRef() { return ++refs_; }

long TCPLink::Release() {
    const long count = --refs_;
    if (count == 0) delete this;
    return count;
}

void TCPLink::CloseSocket() {
    if (socket_ == -1) return;
    plat::SocketShutdown(socket_);
    plat::SocketClose(socket_);
    socket_ = -1;
}

bool TCPLink::Close() {
    AsyncResultDisconnect* undelivered = nullptr;
    bool deliverHere = false;
    sendQueueLock_.Enter();
    {
        Guard guard(linkLock_);
        if (closed_) {
            sendQueueLock_.Leave();
            return Fail(ErrorCode::kClosed, false);
        }
        FlushQueuedSpans();
        // Let go before the disconnect is posted: its completion may free
        // the link, whose destructor waits only for the link lock.
        sendQueueLock_.Leave();
        closedEvent_.Set();
        closed_ = true;
        owner_->context->Engine().Detach(socket_);
        try {
            auto* record = new AsyncResultDisconnect(socket_, this);
            if (!PostAsyncResult(owner_->pool, record, kDisconnectBytes)) undelivered = record;
        } catch (...) {
            deliverHere = true;
        }
        CloseSocket();
    }
    // The notice could not be queued: it is delivered here, so that the owner
    // still sees the link go (and its destroy does not wait for ever).
    if (undelivered != nullptr) {
        undelivered->Complete(kDisconnectBytes);
        delete undelivered;
    } else if (deliverHere) {
        DeliverDisconnect();
    }
    SetCode(ErrorCode::kSuccess);
    return true;
}

// Data sent before Close is not dropped for want of a completion: when the
// front span is wholly with the system, the spans queued behind it go now,
// as far as the socket takes them without waiting. (Behind a span still in
// flight nothing can go: its rest would be missing from the stream.)
void TCPLink::FlushQueuedSpans() {
    if (!frontSent_ || sendQueue_.size() < 2 || socket_ == -1) return;
    for (auto it = sendQueue_.begin() + 1; it != sendQueue_.end(); ++it) {
        if (it->buffer == nullptr) return;
        const char* bytes = DataOf(it->buffer) + it->offset;
        for (uint32_t sent = 0; sent < it->remaining;) {
            const int n = plat::SocketSend(socket_, bytes + sent, it->remaining - sent, false);
            if (n <= 0) return;
            sent += static_cast<uint32_t>(n);
        }
    }
}

void TCPLink::DeliverDisconnect() {
    Guard guard(eventLock_);
    if (disconnectDelivered_) return;
    disconnectDelivered_ = true;
    owner_->onDisconnected.Fire(Handle());
}

void TCPLink::SetData(void* data, Link::DataReleaseCallback release, void* context) {
    data_ = data;
    dataRelease_ = {release, context};
}

// ---------------------------------------------------------------------------
// Sending

int TCPLink::Send(_XMemory* buffer, int length) {
    if (buffer == nullptr || length <= 0 || static_cast<uint32_t>(length) > MemoryPool::GetSize(buffer)) {
        return Fail(ErrorCode::kInvalidArgument, -1);
    }
    const uint32_t n = static_cast<uint32_t>(length);
    return ioModel_ == IOModel::kSynchronous ? SendModel1(buffer, n) : SendModel0(buffer, n);
}

int TCPLink::Send(const void* bytes, int length) {
    if (bytes == nullptr || length <= 0) return Fail(ErrorCode::kInvalidArgument, -1);
    int lent = 0;
    if (ioModel_ == IOModel::kOverlapped && SendLent(static_cast<const char*>(bytes), static_cast<uint32_t>(length), &lent)) {
        return lent;
    }
    _XMemory* buffer = MemoryPool::Alloc(static_cast<size_t>(length));
    if (buffer == nullptr) return Fail(ErrorCode::kOutOfMemory, -1);
    std::memcpy(DataOf(buffer), bytes, static_cast<size_t>(length));
    const int result = Send(buffer, length);
    const uint32_t code = OrbalHost::GetLastError();
    MemoryPool::Free(buffer);
    SetCode(code);
    return result;
}

bool TCPLink::SendLent(const char* bytes, uint32_t length, int* result) {
    {
        Guard chainGuard(sendChain_.Lock());
        if (!sendChain_.Empty()) return false;
    }
    Guard queueGuard(sendQueueLock_);
    {
        Guard linkGuard(linkLock_);
        if (closed_) {
            *result = Fail(ErrorCode::kClosed, -1);
            return true;
        }
    }
    // Behind a send in flight the bytes must wait, so they are copied.
    if (!sendQueue_.empty()) return false;
    AsyncResultSend* record;
    try {
        record = new AsyncResultSend(socket_, this, nullptr);
        // The span holds no buffer while its bytes are the caller's.
        sendQueue_.push_back(BufferSpan{nullptr, length, 0});
    } catch (const std::bad_alloc&) {
        return false;
    }
    uint32_t sent = 0;
    {
        Guard linkGuard(linkLock_);
        // The completion (which needs the send-queue lock) comes after this
        // returns; OnSent fires from it as for any other send.
        if (SendAtOnce(*owner_->context, record, bytes, length, &sent)) {
            frontSent_ = true;
            SetCode(ErrorCode::kSuccess);
            *result = 0;
            return true;
        }
    }
    delete record;
    // Only the rest waits for room, in a buffer of its own.
    _XMemory* rest = MemoryPool::Alloc(length - sent);
    if (rest == nullptr) {
        sendQueue_.pop_front();
        // Part of the bytes went out: the stream cannot go on without the rest.
        if (sent > 0) Close();
        *result = Fail(ErrorCode::kOutOfMemory, -1);
        return true;
    }
    std::memcpy(DataOf(rest), bytes + sent, length - sent);
    sendQueue_.front() = BufferSpan{rest, length - sent, 0};
    const uint32_t code = StartFrontSpan();
    if (code != ErrorCode::kSuccess) {
        MemoryPool::Free(sendQueue_.front().buffer);
        sendQueue_.pop_front();
        *result = Fail(code, -1);
        return true;
    }
    SetCode(ErrorCode::kSuccess);
    *result = 0;
    return true;
}

uint32_t TCPLink::FilterSend(_XMemory* buffer, uint32_t length, _XMemory** out) {
    Guard chainGuard(sendChain_.Lock());
    if (sendChain_.Empty()) {
        *out = MemoryPool::Copy(buffer);
        return ErrorCode::kSuccess;
    }
    _XMemory* result = nullptr;
    const uint32_t code = sendChain_.Run(Handle(), DataOf(buffer), length, [&](_XMemory* produced) {
        MemoryPool::Free(result);
        result = produced;
    });
    if (code != ErrorCode::kSuccess) {
        MemoryPool::Free(result);
        return code;
    }
    // An empty output queues the buffer as it was.
    if (MemoryPool::GetSize(result) == 0) {
        MemoryPool::Free(result);
        result = MemoryPool::Copy(buffer);
    }
    *out = result;
    return ErrorCode::kSuccess;
}

int TCPLink::SendModel0(_XMemory* buffer, uint32_t length) {
    _XMemory* data = nullptr;
    const uint32_t filtered = FilterSend(buffer, length, &data);
    if (filtered != ErrorCode::kSuccess) return Fail(filtered, -1);
    if (data != buffer) length = MemoryPool::GetSize(data);
    Guard queueGuard(sendQueueLock_);
    {
        // A closed link takes nothing more: queued behind spans that will
        // never go out, the data would be dropped while the caller was told
        // it was sent.
        Guard linkGuard(linkLock_);
        if (closed_) {
            MemoryPool::Free(data);
            return Fail(ErrorCode::kClosed, -1);
        }
    }
    const bool wasEmpty = sendQueue_.empty();
    sendQueue_.push_back(BufferSpan{data, length, 0});
    if (wasEmpty) {
        const uint32_t code = StartFrontSpan();
        if (code != ErrorCode::kSuccess) {
            MemoryPool::Free(sendQueue_.front().buffer);
            sendQueue_.pop_front();
            return Fail(code, -1);
        }
    }
    SetCode(ErrorCode::kSuccess);
    return 0;
}

uint32_t TCPLink::StartFrontSpan() {
    if (sendQueue_.empty() || sendQueue_.front().remaining == 0) return ErrorCode::kInvalidArgument;
    BufferSpan& span = sendQueue_.front();
    Guard linkGuard(linkLock_);
    if (closed_) return ErrorCode::kClosed;
    AsyncResultSend* record;
    try {
        record = new AsyncResultSend(socket_, this, MemoryPool::Copy(span.buffer));
    } catch (const std::bad_alloc&) {
        return ErrorCode::kOutOfMemory;
    }
    // A span the socket takes whole at once only waits for its completion.
    uint32_t sent = 0;
    frontSent_ = SendAtOnce(*owner_->context, record, DataOf(span.buffer) + span.offset, span.remaining, &sent);
    if (frontSent_) return ErrorCode::kSuccess;
    // The record is still ours: it carries the rest.
    span.offset += sent;
    span.remaining -= sent;
    return IssueOverlapped(*owner_->context, record,
                           IoRequest{IoKind::kSend, DataOf(span.buffer) + span.offset, span.remaining});
}

void TCPLink::CompleteSend(uint32_t bytes) {
    Guard eventGuard(eventLock_);
    if (disconnectDelivered_) return;
    if (bytes == 0) {
        Close();
        return;
    }
    uint32_t spansDone = 0;
    {
        Guard queueGuard(sendQueueLock_);
        if (sendQueue_.empty()) return;
        BufferSpan& front = sendQueue_.front();
        frontSent_ = false;
        if (bytes < front.remaining) {
            front.offset += bytes;
            front.remaining -= bytes;
        } else {
            MemoryPool::Free(front.buffer);
            sendQueue_.pop_front();
            spansDone = 1;
        }
        spansDone += SendQueuedAtOnce();
        if (!sendQueue_.empty() && StartFrontSpan() != ErrorCode::kSuccess) {
            MemoryPool::Free(sendQueue_.front().buffer);
            sendQueue_.pop_front();
        }
    }
    // One sent event per span, in order, as if each had completed alone.
    for (uint32_t i = 0; i < spansDone; ++i) owner_->onSent.Fire(Handle());
}

// The spans that queued while one was in flight go to the socket together,
// as far as it takes them now: one system call, and no record or completion
// for each. The spans wholly gone are dropped from the queue; their count.
uint32_t TCPLink::SendQueuedAtOnce() {
    constexpr uint32_t kMaxSlices = 64;
    if (sendQueue_.empty()) return 0;
    Guard linkGuard(linkLock_);
    if (closed_) return 0;
    plat::IoSlice slices[kMaxSlices];
    uint32_t count = 0;
    for (auto it = sendQueue_.begin(); it != sendQueue_.end() && count < kMaxSlices; ++it) {
        if (it->buffer == nullptr) break;  // a lent span is never queued behind others
        slices[count++] = plat::IoSlice{DataOf(it->buffer) + it->offset, it->remaining};
    }
    uint64_t sent = count != 0 ? SendGatheredAtOnce(*owner_->context, socket_, slices, count) : 0;
    uint32_t done = 0;
    while (sent > 0 && !sendQueue_.empty()) {
        BufferSpan& span = sendQueue_.front();
        if (sent < span.remaining) {
            span.offset += static_cast<uint32_t>(sent);
            span.remaining -= static_cast<uint32_t>(sent);
            break;
        }
        sent -= span.remaining;
        MemoryPool::Free(span.buffer);
        sendQueue_.pop_front();
        ++done;
    }
    return done;
}

int TCPLink::SendModel1(_XMemory* buffer, uint32_t length) {
    int socket;
    {
        Guard linkGuard(linkLock_);
        if (closed_) return Fail(ErrorCode::kClosed, -1);
        socket = socket_;
    }
    _XMemory* data = nullptr;
    const uint32_t filtered = FilterSend(buffer, length, &data);
    if (filtered != ErrorCode::kSuccess) return Fail(filtered, -1);
    if (data != buffer) length = MemoryPool::GetSize(data);
    for (uint32_t sent = 0; sent < length;) {
        const int n = plat::SocketSend(socket, DataOf(data) + sent, length - sent);
        if (n < 0) {
            MemoryPool::Free(data);
            return Fail(ErrorCode::kSocketCall, -1);
        }
        sent += static_cast<uint32_t>(n);
    }
    MemoryPool::Free(data);
    AddRef();
    owner_->onSent.Fire(Handle());
    Release();
    SetCode(ErrorCode::kSuccess);
    return 0;
}

// ---------------------------------------------------------------------------
// Receiving

int TCPLink::Recv(int length) {
    if (length <= 0) return Fail(ErrorCode::kInvalidArgument, -1);
    return ioModel_ == IOModel::kSynchronous ? RecvModel1(length) : RecvModel0(length);
}

int TCPLink::RecvModel0(int length) {
    bool post = false;
    {
        Guard linkGuard(linkLock_);
        if (closed_) return Fail(ErrorCode::kClosed, -1);
        if (aheadInFlight_ || aheadCount_ != 0 || !waiting_.empty()) {
            // Bytes before this receive's are held here, or are being
            // received with spares: it waits for its turn among them.
            try {
                waiting_.push_back(static_cast<uint32_t>(length));
            } catch (const std::bad_alloc&) {
                return Fail(ErrorCode::kOutOfMemory, -1);
            }
            if (aheadCount_ != 0 && !serving_ && !servePosted_) post = servePosted_ = true;
            // With nothing held and nothing on the way, the waiting ones go now.
            if (aheadCount_ == 0 && !aheadInFlight_ && !serving_) IssueWaitingLocked();
        } else {
            const uint32_t code =
                IssueRecvLocked(static_cast<uint32_t>(length), MayReceiveAheadLocked(static_cast<uint32_t>(length)));
            if (code != ErrorCode::kSuccess) return Fail(code, -1);
        }
    }
    if (post) PostServe();
    SetCode(ErrorCode::kSuccess);
    return 0;
}

bool TCPLink::MayReceiveAheadLocked(uint32_t length) const {
    return length >= kAheadMinimum && length <= kAheadBytes / 2 && nextRecv_ == expectedRecv_.load();
}

uint32_t TCPLink::IssueRecvLocked(uint32_t length, bool ahead) {
    _XMemory* buffer = MemoryPool::Alloc(length);
    if (buffer == nullptr) return ErrorCode::kOutOfMemory;
    AsyncResultRecv* record;
    try {
        record = new AsyncResultRecv(socket_, this, buffer, nextRecv_++);
    } catch (const std::bad_alloc&) {
        MemoryPool::Free(buffer);
        return ErrorCode::kOutOfMemory;
    }
    IoRequest request{IoKind::kRecv, DataOf(buffer), length};
    if (ahead) {
        const uint32_t spares = std::min<uint32_t>({kMaxSpares, kAheadBytes / length - 1, sparesWanted_});
        request.moreCount = record->AddSpares(spares, length);
        request.more = record->Slices();
        aheadInFlight_ = request.moreCount != 0;
    }
    const uint32_t code = IssueOverlapped(*owner_->context, record, request);
    // A failed receive completes (or was abandoned) with nothing received.
    if (code != ErrorCode::kSuccess) aheadInFlight_ = false;
    return code;
}

void TCPLink::IssueWaitingLocked() {
    if (waiting_.empty() || closed_) return;
    if (MayReceiveAheadLocked(waiting_.front())) {
        const uint32_t length = waiting_.front();
        waiting_.pop_front();
        IssueRecvLocked(length, true);
        return;
    }
    // Without spares, the receives go to the socket each as posted.
    while (!waiting_.empty()) {
        const uint32_t length = waiting_.front();
        waiting_.pop_front();
        IssueRecvLocked(length, false);
    }
}

void TCPLink::PostServe() {
    AsyncResultServe* record = nullptr;
    try {
        record = new AsyncResultServe(socket_, this);
    } catch (...) {
    }
    if (record != nullptr && PostAsyncResult(owner_->pool, record, 0)) return;
    delete record;
    // Nothing could be queued: the receives are served here.
    ServeWaiting();
}

void TCPLink::ServeWaiting() {
    Guard eventGuard(eventLock_);
    {
        Guard linkGuard(linkLock_);
        servePosted_ = false;
    }
    if (disconnectDelivered_) return;
    Guard streamGuard(readStreamLock_);
    ServeWaitingLocked();
}

void TCPLink::ServeWaitingLocked() {
    for (;;) {
        _XMemory* piece = nullptr;
        uint32_t bytes = 0;
        {
            Guard linkGuard(linkLock_);
            if (closed_ || disconnectDelivered_ || waiting_.empty() || aheadCount_ == 0) {
                serving_ = false;
                if (!closed_ && aheadCount_ == 0 && !aheadInFlight_) IssueWaitingLocked();
                return;
            }
            serving_ = true;
            const uint32_t want = waiting_.front();
            AheadPiece& front = ahead_[aheadFirst_];
            if (front.offset == 0 && front.bytes <= want) {
                // The spare buffer itself becomes the receive's.
                piece = front.buffer;
                bytes = front.bytes;
                front = AheadPiece{};
            } else {
                // A smaller receive than the spares takes a copy of its part.
                bytes = std::min(want, front.bytes);
                piece = MemoryPool::Alloc(bytes);
                if (piece == nullptr) {
                    serving_ = false;
                    return;
                }
                std::memcpy(DataOf(piece), DataOf(front.buffer) + front.offset, bytes);
                front.offset += bytes;
                front.bytes -= bytes;
                if (front.bytes == 0) {
                    MemoryPool::Free(front.buffer);
                    front = AheadPiece{};
                }
            }
            waiting_.pop_front();
            if (front.buffer == nullptr) {
                aheadFirst_ = (aheadFirst_ + 1) % kMaxSpares;
                --aheadCount_;
            }
        }
        if (!DeliverInOrder(piece, bytes)) return;
    }
}

void TCPLink::CompleteRecv(uint64_t number, _XMemory* buffer, uint32_t bytes, _XMemory** spares,
                           uint32_t spareCount) {
    Guard eventGuard(eventLock_);
    if (disconnectDelivered_) {
        MemoryPool::Free(buffer);
        return;
    }
    Guard streamGuard(readStreamLock_);
    {
        // An abandoned receive keeps its place as a failed one would have.
        Guard abandonedGuard(abandonedLock_);
        for (uint64_t lost : abandoned_) reorder_[lost] = Parked{nullptr, 0};
        abandoned_.clear();
    }
    if (spareCount != 0) {
        // The receive with spares was the only one outstanding: what went
        // past its own buffer is held for the receives posted after it.
        const uint32_t own = std::min(bytes, MemoryPool::GetSize(buffer));
        uint32_t rest = bytes - own;
        bytes = own;
        Guard linkGuard(linkLock_);
        aheadInFlight_ = false;
        const uint64_t spareBytes = static_cast<uint64_t>(spareCount) * MemoryPool::GetSize(spares[0]);
        if (rest == spareBytes) {
            sparesWanted_ = std::min(kMaxSpares, sparesWanted_ * 2);
        } else if (rest == 0) {
            sparesWanted_ = std::max(1u, sparesWanted_ / 2);
        }
        for (uint32_t i = 0; i < spareCount && rest != 0; ++i) {
            const uint32_t n = std::min(rest, MemoryPool::GetSize(spares[i]));
            ahead_[(aheadFirst_ + aheadCount_) % kMaxSpares] = AheadPiece{spares[i], 0, n};
            ++aheadCount_;
            spares[i] = nullptr;
            rest -= n;
        }
        // The receives its delivery posts wait for the pieces, served below.
        if (aheadCount_ != 0) serving_ = true;
    }
    // An end of the stream (0 bytes) waits for its turn as data does: the
    // receives posted before it may still carry the peer's last bytes.
    if (number != expectedRecv_) {
        reorder_[number] = Parked{buffer, bytes};
        return;
    }
    ++expectedRecv_;
    if (!DeliverInOrder(buffer, bytes)) return;
    while (!reorder_.empty() && reorder_.begin()->first == expectedRecv_) {
        const Parked next = reorder_.begin()->second;
        reorder_.erase(reorder_.begin());
        ++expectedRecv_;
        if (!DeliverInOrder(next.buffer, next.bytes)) return;
    }
    bool serve;
    {
        Guard linkGuard(linkLock_);
        serve = serving_ || !waiting_.empty();
    }
    if (serve) ServeWaitingLocked();
}

void TCPLink::AbandonRecv(uint64_t number) {
    Guard abandonedGuard(abandonedLock_);
    try {
        abandoned_.push_back(number);
    } catch (const std::bad_alloc&) {
        // Nothing more can be done; later receives of this link then wait.
    }
}

bool TCPLink::DeliverInOrder(_XMemory* buffer, uint32_t bytes) {
    if (bytes == 0) {
        MemoryPool::Free(buffer);
        Close();
        return false;
    }
    Guard chainGuard(recvChain_.Lock());
    DeliverBytes(buffer, bytes);
    return true;
}

uint32_t TCPLink::DeliverBytes(_XMemory* buffer, uint32_t bytes) {
    if (recvChain_.Empty()) {
        AppendToReadStream(buffer, bytes);
        owner_->onReceived.Fire(Handle());
        return ErrorCode::kSuccess;
    }
    // With filters, every delivered receive posts the next one itself.
    if (ioModel_ == IOModel::kOverlapped) RecvModel0(1024);
    const uint32_t code = recvChain_.Run(Handle(), DataOf(buffer), bytes, [&](_XMemory* produced) {
        {
            Guard filteredGuard(filteredLock_);
            filteredQueue_.push_back(BufferSpan{produced, MemoryPool::GetSize(produced), 0});
        }
        if (onFilteredRecv_.function != nullptr) onFilteredRecv_.function(Handle(), onFilteredRecv_.context);
    });
    MemoryPool::Free(buffer);
    return code;
}

void TCPLink::AppendToReadStream(_XMemory* buffer, uint32_t bytes) {
    Guard streamGuard(readStreamLock_);
    // An empty stream takes the receive buffer itself (cut to the bytes
    // received) instead of a copy of it.
    if (OrbalFlow::GetLength(readStream_) == 0) {
        _XMemory* exact = bytes == MemoryPool::GetSize(buffer) ? buffer : MemoryPool::Realloc(buffer, bytes);
        if (exact != nullptr) {
            OrbalFlow::Attach(readStream_, exact);
            return;
        }
    }
    OrbalFlow::Write(readStream_, DataOf(buffer), static_cast<int>(bytes));
    MemoryPool::Free(buffer);
}

int TCPLink::RecvModel1(int length) {
    int socket;
    {
        Guard linkGuard(linkLock_);
        if (closed_) return Fail(ErrorCode::kClosed, -1);
        socket = socket_;
    }
    _XMemory* buffer = MemoryPool::Alloc(static_cast<size_t>(length));
    if (buffer == nullptr) return Fail(ErrorCode::kOutOfMemory, -1);
    const int n = plat::SocketRecv(socket, DataOf(buffer), static_cast<uint32_t>(length));
    if (n <= 0) {
        MemoryPool::Free(buffer);
        if (n < 0) return Fail(ErrorCode::kSocketCall, -1);
        Close();
        return -1;
    }
    AddRef();
    uint32_t code;
    {
        Guard chainGuard(recvChain_.Lock());
        code = DeliverBytes(buffer, static_cast<uint32_t>(n));
    }
    Release();
    // A chain that held the bytes, failed or answered a result no filter may
    // give delivered nothing: the caller must not take that for a receive.
    if (code != ErrorCode::kSuccess) return Fail(ErrorCode::kSocketCall, -1);
    SetCode(ErrorCode::kSuccess);
    return 0;
}

OrbalFlow::_THandle* TCPLink::LockReadStream() {
    readStreamLock_.Lock();
    return readStream_;
}

void TCPLink::UnlockReadStream() { readStreamLock_.Unlock(); }

_XMemory* TCPLink::GetFilteredReadMemory() {
    Guard filteredGuard(filteredLock_);
    if (filteredQueue_.empty()) return nullptr;
    _XMemory* buffer = filteredQueue_.front().buffer;
    filteredQueue_.pop_front();
    return buffer;
}

// ---------------------------------------------------------------------------
// Options

bool TCPLink::SetBufferSize(bool send, int size) {
    Guard linkGuard(linkLock_);
    if (closed_) return Fail(ErrorCode::kClosed, false);
    const auto option = send ? plat::SockOption::kSendBuffer : plat::SockOption::kRecvBuffer;
    if (plat::SocketSetOption(socket_, option, size) != 0) return Fail(ErrorCode::kSocketCall, false);
    SetCode(ErrorCode::kSuccess);
    return true;
}

int TCPLink::GetBufferSize(bool send) {
    Guard linkGuard(linkLock_);
    if (closed_) return Fail(ErrorCode::kClosed, -1);
    int value = 0;
    const auto option = send ? plat::SockOption::kSendBuffer : plat::SockOption::kRecvBuffer;
    if (plat::SocketGetOption(socket_, option, &value) != 0) return Fail(ErrorCode::kSocketCall, -1);
    SetCode(ErrorCode::kSuccess);
    return value;
}

bool TCPLink::SetNoDelay(bool noDelay) {
    Guard linkGuard(linkLock_);
    if (closed_) return Fail(ErrorCode::kClosed, false);
    if (plat::SocketSetOption(socket_, plat::SockOption::kNoDelay, noDelay ? 1 : 0) != 0) {
        return Fail(ErrorCode::kSocketCall, false);
    }
    noDelay_ = noDelay;
    SetCode(ErrorCode::kSuccess);
    return true;
}

bool TCPLink::GetNoDelay() {
    Guard linkGuard(linkLock_);
    if (closed_) return Fail(ErrorCode::kClosed, false);
    SetCode(ErrorCode::kSuccess);
    return noDelay_;
}

FilterChain* TCPLink::LockChain(bool send) {
    FilterChain& chain = send ? sendChain_ : recvChain_;
    chain.Lock().Lock();
    return &chain;
}

void TCPLink::UnlockChain(bool send) { (send ? sendChain_ : recvChain_).Lock().Unlock(); }

}  // namespace OrbalWire::Impl
