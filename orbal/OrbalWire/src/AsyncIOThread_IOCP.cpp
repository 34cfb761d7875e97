// The completion-port engine: sockets are bound to the pool's port, and the
// platform port service carries their operations out.
#include "AsyncIOThread.h"
#include "plat/host.h"
#include "plat/ioport.h"

namespace OrbalWire::Impl {

namespace {

class AsyncIOThread_IOCP : public IAsyncIOThread {
public:
    AsyncIOThread_IOCP(OrbalCore::ThreadPool::_THandle* pool, OrbalCore::ThreadPool::IOWorkItemCallback callback)
        : pool_(pool), callback_(callback) {}

    bool Attach(int socket) override {
        return socket != -1 && OrbalCore::ThreadPool::BindCompletionCallback(pool_, socket, callback_);
    }
    bool Detach(int socket) override { return socket != -1; }
    bool Begin(int socket, AsyncResult* record, const IoRequest& request) override {
        return socket != -1 && record != nullptr && request.buffer != nullptr;
    }
    bool Cancel(int socket, AsyncResult* record, IoKind) override { return socket != -1 && record != nullptr; }

    int Issue(int socket, AsyncResult* record, const IoRequest& r) override {
        plat::IoOverlapped* ov = record->Overlapped();
        int result = -1;
        switch (r.kind) {
        case IoKind::kRecv: result = plat::IoRecv(socket, r.buffer, r.length, ov); break;
        case IoKind::kSend: result = plat::IoSend(socket, r.buffer, r.length, ov); break;
        case IoKind::kRecvFrom:
            result = plat::IoRecvFrom(socket, r.buffer, r.length, r.address, r.addressLength, ov);
            break;
        case IoKind::kSendTo:
            result = plat::IoSendTo(socket, r.buffer, r.length, r.address, 16, ov);
            break;
        }
        if (result == 0 || plat::GetLastError() == plat::ioerr::kIoPending) return 0;
        return -1;
    }

private:
    OrbalCore::ThreadPool::_THandle* pool_;
    OrbalCore::ThreadPool::IOWorkItemCallback callback_;
};

}  // namespace

std::unique_ptr<IAsyncIOThread> MakeCompletionPortEngine(OrbalCore::ThreadPool::_THandle* pool,
                                                         OrbalCore::ThreadPool::IOWorkItemCallback callback) {
    return std::make_unique<AsyncIOThread_IOCP>(pool, callback);
}

}  // namespace OrbalWire::Impl
