// The completion record of every asynchronous operation of the library, and
// the pool callback that runs it.
#pragma once

#include <cstdint>

#include "Heap.h"
#include "OrbalCore/ThreadPool.h"
#include "plat/ioport.h"

namespace OrbalWire::Impl {

class AsyncIOContext;

// Byte count of a disconnect record.
inline constexpr uint32_t kDisconnectBytes = 0xFFFFFFFF;

class AsyncResult : public HeapObject {
public:
    // Throws std::invalid_argument for the invalid socket.
    explicit AsyncResult(int socket);
    virtual ~AsyncResult();
    AsyncResult(const AsyncResult&) = delete;
    AsyncResult& operator=(const AsyncResult&) = delete;

    // Runs once, on a pool worker (or, when nothing could be queued, in the
    // thread that made the record); the record is destroyed right after.
    virtual void Complete(uint32_t bytes) = 0;
    // Runs instead of Complete when the failure of an issued operation could
    // not be queued either: the record is destroyed right after, in the
    // issuing thread (under whatever lock issued it, so only leaf locks may
    // be taken here).
    virtual void Abandon() {}

    plat::IoOverlapped* Overlapped() { return &overlapped_; }
    int Socket() const { return socket_; }
    // The record whose overlapped structure this is; null for null.
    static AsyncResult* FromOverlapped(void* overlapped);

private:
    plat::IoOverlapped overlapped_;
    int socket_;
};

// The pool callback of every record: when `overlapped` is not null, runs its
// record's Complete(bytes), then destroys the record. `error` is not looked at.
void CompleteAsyncResult(uint32_t error, uint32_t bytes, void* overlapped);

// Queues the record to the pool as a completion of `bytes`. False when the
// pool refused it: the record is then still the caller's.
bool PostAsyncResult(OrbalCore::ThreadPool::_THandle* pool, AsyncResult* record, uint32_t bytes);

enum class IoKind : uint32_t { kRecv = 0, kSend = 1, kRecvFrom = 2, kSendTo = 3 };

// One overlapped transfer. The buffer (and the address fields of the
// datagram kinds) must live until the record completes.
struct IoRequest {
    IoKind kind = IoKind::kRecv;
    void* buffer = nullptr;
    uint32_t length = 0;
    void* address = nullptr;            // RecvFrom: sender out; SendTo: target (16 bytes)
    uint32_t* addressLength = nullptr;  // RecvFrom: in/out length
    // Recv: buffers that take what more the socket has at once, after
    // `buffer` (engines that cannot fill them leave them alone).
    const plat::IoSlice* more = nullptr;
    uint32_t moreCount = 0;
};

// Issues an overlapped operation: registers it with the context's engine and
// makes the socket call. Returns 0, or the code of the failure after the
// record was queued with 0 bytes (its Complete(0) then runs on the pool; when
// the pool refuses it, its Abandon() runs here instead):
// 0x03010005 when the engine refused, 0x03010004 when the socket call failed
// at once. The caller keeps a reference on whatever the record points to.
uint32_t IssueOverlapped(AsyncIOContext& context, AsyncResult* record, IoRequest request);

// Sends what the socket takes at once of bytes the caller only lends for
// this call: true when all of them went (the record then completes as an
// issued send does), else false with *sent the bytes that went and the
// record still the caller's. Sends nothing on engines that cannot tell.
bool SendAtOnce(AsyncIOContext& context, AsyncResult* record, const void* bytes, uint32_t length, uint32_t* sent);

// Sends what the socket takes at once of several queued buffers, in order,
// with no record: the bytes that went (0 on engines that cannot, under the
// test hooks that cap or refuse sends, and when the call failed).
uint64_t SendGatheredAtOnce(AsyncIOContext& context, int socket, const plat::IoSlice* slices, uint32_t count);

}  // namespace OrbalWire::Impl
