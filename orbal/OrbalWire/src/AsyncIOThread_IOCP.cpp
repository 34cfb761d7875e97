// The completion-port engine: sockets are bound to the pool's port, and the
// platform port service carries their operations out.
#include "AsyncIOThread.h"
#include "plat/host.h"
#include "plat/ioport.h"

namespace OrbalWire::Impl {

namespace {

class AsyncIOThread_IOCP : public IAsyncIOThread {
public:
    explicit AsyncIOThread_IOCP(const CompletionSink& sink) : sink_(sink) {}

    bool Attach(int socket) override { return socket != -1 && sink_.Bind(socket); }
    bool Detach(int socket) override { return socket != -1; }
    bool Begin(int socket, AsyncResult* record, const IoRequest& request) override {
        return socket != -1 && record != nullptr && request.buffer != nullptr;
    }
    bool Cancel(int socket, AsyncResult* record, IoKind) override { return socket != -1 && record != nullptr; }

    int Issue(int socket, AsyncResult* record, const IoRequest& r) override {
        plat::IoOverlapped* ov = record->Overlapped();
        int result = -1;
        switch (r.kind) {
        case IoKind::kRecv:
            result = r.moreCount != 0 ? plat::IoRecvMore(socket, r.buffer, r.length, r.more, r.moreCount, ov)
                                      : plat::IoRecv(socket, r.buffer, r.length, ov);
            break;
        case IoKind::kSend: result = plat::IoSend(socket, r.buffer, r.length, ov); break;
        case IoKind::kRecvFrom:
            result = plat::IoRecvFrom(socket, r.buffer, r.length, r.address, r.addressLength, ov);
            break;
        case IoKind::kSendTo:
            result = plat::IoSendTo(socket, r.buffer, r.length, r.address, 16, ov);
            break;
        }
        if (result == 0 || plat::GetLastError() == plat::ioerr::kIoPending) return 0;
        // A datagram longer than the buffer that was waiting already has
        // filled it and left the socket: it finishes as one that arrived
        // later does (cut, with kMoreData), not as a failure that would lose
        // it and the receive with it.
        if (plat::GetLastError() == plat::ioerr::kWsaEmsgsize &&
            (r.kind == IoKind::kRecv || r.kind == IoKind::kRecvFrom) &&
            sink_.Queue(plat::ioerr::kMoreData, ov->bytes, ov)) {
            return 0;
        }
        return -1;
    }

    int SendDatagramNow(int socket, const void* bytes, uint32_t length, const plat::SockAddrIn* to) override {
        return plat::IoSendToNow(socket, bytes, length, to, to != nullptr ? sizeof(*to) : 0);
    }

    bool SendNow(int socket, AsyncResult* record, const void* bytes, uint32_t length, uint32_t* sent) override {
        plat::IoOverlapped* ov = record->Overlapped();
        if (plat::IoSendNow(socket, bytes, length, ov) == 0) return true;
        *sent = ov->bytes;
        return false;
    }

    int64_t SendGatherNow(int socket, const plat::IoSlice* slices, uint32_t count) override {
        return plat::IoSendGatherNow(socket, slices, count);
    }

private:
    CompletionSink sink_;
};

}  // namespace

int IAsyncIOThread::SendDatagramNow(int, const void*, uint32_t, const plat::SockAddrIn*) {
    plat::SetLastError(plat::ioerr::kWsaEwouldblock);
    return -1;
}

std::unique_ptr<IAsyncIOThread> MakeCompletionPortEngine(const CompletionSink& sink) {
    return std::make_unique<AsyncIOThread_IOCP>(sink);
}

CompletionSink PoolSink(OrbalCore::ThreadPool::_THandle* pool, OrbalCore::ThreadPool::IOWorkItemCallback callback) {
    CompletionSink sink;
    sink.pool = pool;
    sink.callback = callback;
    sink.bind = [](void* p, int socket, OrbalCore::ThreadPool::IOWorkItemCallback cb) {
        return OrbalCore::ThreadPool::BindCompletionCallback(static_cast<OrbalCore::ThreadPool::_THandle*>(p), socket,
                                                             cb);
    };
    sink.queue = [](void* p, OrbalCore::ThreadPool::IOWorkItemCallback cb, uint32_t error, uint32_t bytes,
                    void* overlapped) {
        return OrbalCore::ThreadPool::QueueWorkItem(static_cast<OrbalCore::ThreadPool::_THandle*>(p), cb, error, bytes,
                                                    overlapped);
    };
    return sink;
}

}  // namespace OrbalWire::Impl
