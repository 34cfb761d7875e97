// The old TCP link, its completion record and the TCP completion dispatch.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>

#include "AsyncResult.h"
#include "OrbalFlow/XMemoryStream.h"
#include "OwCommon.h"
#include "OwPeer.h"

class OwTCPLink;

// Completion record of the old TCP link; pooled.
class OwAsyncResultTCP : public OrbalWire::Impl::AsyncResult {
public:
    enum Kind : uint32_t { kAccepted = 1, kConnect = 2, kSend = 4, kRecv = 5 };

    OwAsyncResultTCP(Kind kind, int socket, OwTCPContext* context, OwTCPLink* link = nullptr)
        : AsyncResult(socket), kind(kind), socket(socket), context(context), link(link) {}
    // Runs through OwTCPDispatch, never through CompleteAsyncResult.
    void Complete(uint32_t) override {}

    Kind kind;
    int socket;
    XMemory block;
    IOwPeer* peer = nullptr;  // kConnect: the target (destroyed with the record's work)
    OwTCPContext* context;
    OwTCPLink* link;
    uint64_t number = 0;  // kRecv: the receive number
};

// The pool callback of every OwAsyncResultTCP.
void OwTCPDispatch(uint32_t error, uint32_t bytes, void* overlapped);

class OwTCPLink : public IOwLink {
public:
    // Takes the socket (bound to the context already); reads both addresses.
    OwTCPLink(OwTCPContext* context, int socket);
    ~OwTCPLink() override;

    long AddRef() override;
    long Release() override;
    bool Close() override;
    IOwPeer* GetLocalAddress() override { return &local_; }
    IOwPeer* GetRemoteAddress() override { return &remote_; }
    int Send(XMemory block) override;
    int Send(const void* bytes, int length) override;
    int Recv(XMemory block) override;
    void SetData(void* data) override { data_ = data; }
    void* GetData() override { return data_; }
    OrbalFlow::IOrbalFlow* LockReadStream() override;
    void UnlockReadStream() override;
    bool SetSendBufferSize(int size) override;
    int GetSendBufferSize() override;
    bool SetRecvBufferSize(int size) override;
    int GetRecvBufferSize() override;
    bool SetNoDelay(bool noDelay) override;
    bool GetNoDelay() override;

    // Completion work, on pool workers.
    void CompleteSend(OwAsyncResultTCP* record, uint32_t bytes);
    void CompleteRecv(OwAsyncResultTCP* record, uint32_t bytes);
    // Takes back the hold of one finished operation; the last one after Close
    // queues the disconnect.
    void DropPending();
    void Disconnect();

    // Test aid: holding it keeps a finished send from being handed on.
    XCriticalSection& SendStreamLock() { return sendStream_.lock; }

private:
    int SocketOption(plat::SockOption option, int* value, bool set, int setValue);
    int Fail(OwAsyncResultTCP* record, uint32_t code);
    void Deliver(XMemory& block, uint32_t bytes);

    OwTCPContext* context_;
    void* data_ = nullptr;
    // Operations in flight, plus one while the link is open: the disconnect
    // is queued exactly once, when the link is closed and nothing is pending.
    std::atomic<int32_t> pending_{1};
    std::atomic<int32_t> references_{0};
    std::atomic<bool> closed_{false};
    uint64_t posted_ = 0;
    uint64_t expected_ = 0;
    std::map<uint64_t, XMemory> reorder_;
    XCriticalSection lock_{4000};
    int socket_;
    OwPeer local_, remote_;
    bool noDelay_ = false;
    XThreadSafeObject<XMemoryStream> sendStream_;
    XThreadSafeObject<XMemoryStream> readStream_;
};

// A new link over `socket`, bound to the context, holding the reference
// that its disconnect gives back; null (socket closed) when a step failed.
OwTCPLink* OwMakeLink(OwTCPContext* context, int socket);

// Test aid: the next receive completion of an old link is held back until
// another record of the dispatch has run.
namespace OwTestHooks {
void HoldNextRecv();
// True once the held receive has finished and waits.
bool HeldRecvWaiting();
}
