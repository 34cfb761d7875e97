// TCPLink: the object behind a link handle.
//
// Lock order: event lock, then read-stream lock, then receive chain lock,
// then filtered-read lock (and the link lock when a receive is posted from
// there); event lock, then send-queue lock, then link lock, then the engine's
// own lock; send chain lock alone (left before the send-queue lock is taken).
// All locks are recursive.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "Address.h"
#include "FilterChain.h"
#include "Heap.h"
#include "LinkOwner.h"
#include "OrbalCore/MemoryPool.h"
#include "OrbalCore/Threading.h"
#include "OrbalFlow/OrbalFlow.h"
#include "OrbalWire/Link.h"

namespace OrbalWire::Impl {

// A queued buffer: one reference, the bytes still to go and where they start.
struct BufferSpan {
    OrbalCore::_XMemory* buffer = nullptr;
    uint32_t remaining = 0;
    uint32_t offset = 0;
};

class TCPLink : public HeapObject {
public:
    // Takes over `socket` (closed when the link cannot be made). Throws
    // std::invalid_argument for a null owner or the invalid socket, and
    // std::runtime_error when the engine refuses the socket. The count starts
    // at 0.
    static TCPLink* Create(LinkOwner* owner, int socket);

    static TCPLink* From(Link::_THandle* h) { return reinterpret_cast<TCPLink*>(h); }
    Link::_THandle* Handle() { return reinterpret_cast<Link::_THandle*>(this); }

    long AddRef();
    long Release();

    bool Close();
    Address* GetLocalAddress() { return &local_; }
    Address* GetRemoteAddress() { return &remote_; }

    int Send(OrbalCore::_XMemory* buffer, int length);
    int Send(const void* bytes, int length);
    int Recv(int length);

    void* GetData() const { return data_; }
    void SetData(void* data) { data_ = data; }
    void SetData(void* data, Link::DataReleaseCallback release, void* context);
    void SetOnSendFilterError(Link::FilterErrorCallback f, void* c) {
        onSendFilterError_ = {f, c};
        sendChain_.SetOnError(f, c);
    }
    void SetOnRecvFilterError(Link::FilterErrorCallback f, void* c) {
        onRecvFilterError_ = {f, c};
        recvChain_.SetOnError(f, c);
    }
    void SetOnFilteredRecv(Link::FilteredRecvCallback f, void* c) { onFilteredRecv_ = {f, c}; }

    OrbalFlow::_THandle* LockReadStream();
    void UnlockReadStream();
    OrbalCore::_XMemory* GetFilteredReadMemory();

    bool SetBufferSize(bool send, int size);
    int GetBufferSize(bool send);
    bool SetNoDelay(bool noDelay);
    bool GetNoDelay();

    FilterChain* LockChain(bool send);
    void UnlockChain(bool send);

    // Completions (pool workers; see TCPLink.cpp).
    // `spares`: the spare buffers of a receive that had them (the link takes
    // those it keeps, leaving null behind).
    void CompleteRecv(uint64_t number, OrbalCore::_XMemory* buffer, uint32_t bytes,
                      OrbalCore::_XMemory** spares = nullptr, uint32_t spareCount = 0);
    void ServeWaiting();
    void CompleteSend(uint32_t bytes);
    void DeliverDisconnect();
    // A receive whose failure could not be queued: its number is taken as a
    // receive of 0 bytes when its turn comes. Takes a leaf lock only.
    void AbandonRecv(uint64_t number);

    LinkOwner* Owner() const { return owner_; }
    // The owner's connected event runs under it, so that no other event of
    // the link comes first.
    OrbalCore::Threading::CriticalSection& EventLock() { return eventLock_; }

private:
    TCPLink(LinkOwner* owner, int socket);
    ~TCPLink();

    int SendModel0(OrbalCore::_XMemory* buffer, uint32_t length);
    int SendModel1(OrbalCore::_XMemory* buffer, uint32_t length);
    // Model 0 without send filters and with nothing queued: sends the lent
    // bytes straight from the caller's memory and copies only what the socket
    // does not take at once. False when it does not apply (nothing done).
    bool SendLent(const char* bytes, uint32_t length, int* result);
    int RecvModel0(int length);
    // Under the link lock: issues a receive of `length` bytes, with spare
    // buffers when `ahead`. 0 or the code.
    uint32_t IssueRecvLocked(uint32_t length, bool ahead);
    // Under the link lock: whether a receive of `length` may take spare
    // buffers now (nothing else outstanding).
    bool MayReceiveAheadLocked(uint32_t length) const;
    // Under the link lock, with no piece left and no receive with spares
    // issued: issues what waits.
    void IssueWaitingLocked();
    // Under the event and read-stream locks: hands the pieces received
    // ahead to the waiting receives, in order, one delivery each.
    void ServeWaitingLocked();
    // Queues a record that serves the waiting receives on the pool (a
    // receive posted from outside while pieces are held).
    void PostServe();
    int RecvModel1(int length);
    // Under the send-queue lock: issues the front span. 0 or the code.
    uint32_t StartFrontSpan();
    void FlushQueuedSpans();
    // Under the send-queue lock, from a send completion: hands the queued
    // spans to the socket together as far as it takes them now; the number
    // of spans that went whole (dropped from the queue).
    uint32_t SendQueuedAtOnce();
    // Under the event and read-stream locks: one receive in its turn.
    // False when it ended the link (0 bytes).
    bool DeliverInOrder(OrbalCore::_XMemory* buffer, uint32_t bytes);
    // Under the receive chain lock: filters or appends, then the event.
    // 0, or the code that stopped the receive chain.
    uint32_t DeliverBytes(OrbalCore::_XMemory* buffer, uint32_t bytes);
    // Appends a receive's bytes to the read stream; takes the buffer's reference.
    void AppendToReadStream(OrbalCore::_XMemory* buffer, uint32_t bytes);
    // Runs the send chain over the bytes; 0 with *out the buffer to queue
    // (a new reference) or the code that stopped it.
    uint32_t FilterSend(OrbalCore::_XMemory* buffer, uint32_t length, OrbalCore::_XMemory** out);
    // Shuts down and closes the socket under the link lock.
    void CloseSocket();

    template <class F>
    struct Pair {
        F function = nullptr;
        void* context = nullptr;
    };

    // The owner may be gone once the link is closed (a caller can keep a
    // link past its connector or acceptor): nothing reached after the closed
    // check may touch it, so the model is copied here.
    LinkOwner* const owner_;
    const IOModel::Type ioModel_;
    void* data_ = nullptr;
    std::atomic<long> refs_{0};
    bool closed_ = false;
    bool disconnectDelivered_ = false;
    bool noDelay_ = false;
    uint64_t nextRecv_ = 0;  // under the link lock
    // Under the event and read-stream locks; read under the link lock alone
    // to learn whether every receive issued has been delivered.
    std::atomic<uint64_t> expectedRecv_{0};
    struct Parked {
        OrbalCore::_XMemory* buffer;
        uint32_t bytes;
    };
    std::map<uint64_t, Parked> reorder_;
    // Receive numbers abandoned while the link lock was held; moved into the
    // re-order map by the next receive completion. A leaf lock.
    std::vector<uint64_t> abandoned_;
    OrbalCore::Threading::CriticalSection abandonedLock_{4000};

    // Receiving ahead (model 0). A large receive with nothing else
    // outstanding also fills spare buffers of its size with what more the
    // socket has at once; those pieces are handed whole, in stream order, to
    // the receives posted after it, which wait here meanwhile and complete
    // one by one as they would have from the socket. Under the link lock.
    struct AheadPiece {
        OrbalCore::_XMemory* buffer = nullptr;
        uint32_t offset = 0;
        uint32_t bytes = 0;
    };
    static constexpr uint32_t kMaxSpares = 63;
    AheadPiece ahead_[kMaxSpares];
    uint32_t aheadFirst_ = 0;
    uint32_t aheadCount_ = 0;
    std::deque<uint32_t> waiting_;  // lengths of posted receives not issued
    bool aheadInFlight_ = false;    // a receive with spare buffers is issued
    bool serving_ = false;          // a thread hands pieces to waiting receives
    bool servePosted_ = false;      // a record that will do so is queued
    // Spare buffers the next such receive takes: doubled while they all
    // fill, halved when none does, so that a link that gets little at a
    // time does not allocate spares for nothing.
    uint32_t sparesWanted_ = 3;

    OrbalCore::Threading::CriticalSection eventLock_{4000};
    OrbalCore::Threading::CriticalSection linkLock_{4000};
    int socket_;
    Address local_;
    Address remote_;

    std::deque<BufferSpan> sendQueue_;
    OrbalCore::Threading::CriticalSection sendQueueLock_{4000};
    // Under the send-queue lock: the front span went to the system whole and
    // only its completion is awaited, so what queues behind it may go on the
    // wire before the socket closes.
    bool frontSent_ = false;
    OrbalFlow::_THandle* readStream_;
    OrbalCore::Threading::CriticalSection readStreamLock_{4000};
    std::deque<BufferSpan> filteredQueue_;
    OrbalCore::Threading::CriticalSection filteredLock_{4000};

    Pair<Link::DataReleaseCallback> dataRelease_;
    Pair<Link::FilterErrorCallback> onSendFilterError_;
    Pair<Link::FilterErrorCallback> onRecvFilterError_;
    Pair<Link::FilteredRecvCallback> onFilteredRecv_;
    FilterChain sendChain_{FilterChain::Direction::kSend, &closedEvent_};
    FilterChain recvChain_{FilterChain::Direction::kRecv, &closedEvent_};
    OrbalCore::Threading::ManualResetEvent closedEvent_{false};
};

}  // namespace OrbalWire::Impl
