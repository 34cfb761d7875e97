// I/O engines: what carries a socket's overlapped operations to completion
// and delivers them to the context's pool callback.
//
// AsyncIOThread_IOCP (current systems) binds sockets to the pool's completion
// port; AsyncIOThread_AsyncEvent (legacy generation) runs one thread per
// context that polls the sockets of its registered operations.
#pragma once

#include <cstdint>
#include <memory>

#include "AsyncResult.h"
#include "OrbalCore/ThreadPool.h"
#include "plat/socket.h"

namespace OrbalWire::Impl {

class IAsyncIOThread {
public:
    virtual ~IAsyncIOThread() = default;

    // Makes the socket's later operations reach the context's callback.
    virtual bool Attach(int socket) = 0;
    // Called before the socket is closed: no later completion of it may
    // touch the descriptor.
    virtual bool Detach(int socket) = 0;
    // Registers an operation before its socket call is made (false: refused).
    virtual bool Begin(int socket, AsyncResult* record, const IoRequest& request) = 0;
    // Drops a registration whose socket call failed at once.
    virtual bool Cancel(int socket, AsyncResult* record, IoKind kind) = 0;
    // Makes the socket call of a registered operation: 0 when it finished or
    // will finish later (either way its completion comes to the callback),
    // -1 with the Winsock code in plat::GetLastError when refused at once.
    virtual int Issue(int socket, AsyncResult* record, const IoRequest& request) = 0;
    // Sends one datagram at once when it can go without waiting and with no
    // completion to deliver (`to` null: to the connected peer). 0 when it
    // went; -1 with plat::ioerr::kWsaEwouldblock when it must go as a
    // registered operation instead (nothing was sent), else with the
    // Winsock code of the failure. Engines without the service answer the
    // former.
    virtual int SendDatagramNow(int socket, const void* bytes, uint32_t length, const plat::SockAddrIn* to);
    // Sends what the socket takes at once of bytes lent for this call only:
    // true when all of them went (the record then completes as an issued
    // send does), else false with *sent the bytes that went, the record
    // still the caller's. Engines that cannot tell send nothing here.
    virtual bool SendNow(int, AsyncResult*, const void*, uint32_t, uint32_t* sent) {
        *sent = 0;
        return false;
    }

    // Sends what a stream socket takes at once of several buffers, in order,
    // with no record and no completion: the bytes that went, or -1 when
    // earlier sends still wait or the call failed (nothing more to learn
    // here: the caller's next registered send meets the failure). Engines
    // without the service send nothing.
    virtual int64_t SendGatherNow(int, const plat::IoSlice*, uint32_t) { return 0; }

    bool BeginRecv(int socket, AsyncResult* record, void* buffer, uint32_t length) {
        return Begin(socket, record, IoRequest{IoKind::kRecv, buffer, length});
    }
    bool CancelRecv(int socket, AsyncResult* record) { return Cancel(socket, record, IoKind::kRecv); }
    bool BeginSend(int socket, AsyncResult* record, void* buffer, uint32_t length) {
        return Begin(socket, record, IoRequest{IoKind::kSend, buffer, length});
    }
    bool CancelSend(int socket, AsyncResult* record) { return Cancel(socket, record, IoKind::kSend); }
};

// Where an engine delivers its completions: a pool with its bind and queue
// calls, so that the old generation's pools can run the same engines.
struct CompletionSink {
    void* pool = nullptr;
    OrbalCore::ThreadPool::IOWorkItemCallback callback = nullptr;
    // Routes the socket's later overlapped operations to `callback`.
    bool (*bind)(void* pool, int socket, OrbalCore::ThreadPool::IOWorkItemCallback callback) = nullptr;
    // Queues callback(error, bytes, overlapped) on the pool.
    bool (*queue)(void* pool, OrbalCore::ThreadPool::IOWorkItemCallback callback, uint32_t error, uint32_t bytes,
                  void* overlapped) = nullptr;

    bool Bind(int socket) const { return bind(pool, socket, callback); }
    bool Queue(uint32_t error, uint32_t bytes, void* overlapped) const {
        return queue(pool, callback, error, bytes, overlapped);
    }
};

// The sink of an OrbalCore::ThreadPool.
CompletionSink PoolSink(OrbalCore::ThreadPool::_THandle* pool, OrbalCore::ThreadPool::IOWorkItemCallback callback);

// One per connector, acceptor and UDP listener.
class AsyncIOContext : public HeapObject {
public:
    AsyncIOContext(OrbalCore::ThreadPool::_THandle* pool, OrbalCore::ThreadPool::IOWorkItemCallback callback,
                   std::unique_ptr<IAsyncIOThread> engine)
        : pool_(pool), callback_(callback), engine_(std::move(engine)) {}

    OrbalCore::ThreadPool::_THandle* Pool() const { return pool_; }
    OrbalCore::ThreadPool::IOWorkItemCallback Callback() const { return callback_; }
    IAsyncIOThread& Engine() { return *engine_; }

private:
    OrbalCore::ThreadPool::_THandle* pool_;
    OrbalCore::ThreadPool::IOWorkItemCallback callback_;
    std::unique_ptr<IAsyncIOThread> engine_;
};

// The context with the completion-port engine when OrbalHost::IsWindows2000
// is true, else the event-select engine. Throws std::invalid_argument for a
// null pool or callback, or what starting the engine throws.
std::unique_ptr<AsyncIOContext> CreateAsyncIOThread(OrbalCore::ThreadPool::_THandle* pool,
                                                    OrbalCore::ThreadPool::IOWorkItemCallback callback);

std::unique_ptr<IAsyncIOThread> MakeCompletionPortEngine(const CompletionSink& sink);
std::unique_ptr<IAsyncIOThread> MakeEventSelectEngine(const CompletionSink& sink);
inline std::unique_ptr<IAsyncIOThread> MakeCompletionPortEngine(OrbalCore::ThreadPool::_THandle* pool,
                                                                OrbalCore::ThreadPool::IOWorkItemCallback callback) {
    return MakeCompletionPortEngine(PoolSink(pool, callback));
}
inline std::unique_ptr<IAsyncIOThread> MakeEventSelectEngine(OrbalCore::ThreadPool::_THandle* pool,
                                                             OrbalCore::ThreadPool::IOWorkItemCallback callback) {
    return MakeEventSelectEngine(PoolSink(pool, callback));
}

}  // namespace OrbalWire::Impl
