// AsyncConnectThread: the connector's thread that watches its background
// connects. It polls (no descriptor limit) the connecting sockets, the
// descriptors of their interrupters and its own wake-up pair, posts each
// outcome to the pool, and times connects out.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "ConnectorCommon.h"
#include "Interrupter.h"
#include "OrbalCore/Thread.h"
#include "OrbalCore/Threading.h"

namespace OrbalWire::Impl {

// One background connect (PendingConnet / PendingConnetEx).
struct PendingConnect {
    int socket = -1;        // owned; closed when the record is dropped unposted
    int interrupter = -1;   // the interrupter's descriptor, readable while set; -1 for none
    int32_t timeoutMs = 0;
    uint32_t startTick = 0; // stamped by AddPending
    bool ex = false;
    void* connectContext = nullptr;
    ~PendingConnect();
};

class AsyncConnectThread : public OrbalCore::Threading::Thread {
public:
    // Throws when the wake-up pair cannot be made.
    AsyncConnectThread(LinkOwner* owner, OutcomeCount* outcomes);
    // Stops the thread; pending connects end without any event.
    ~AsyncConnectThread() override;

    bool Begin();
    void End();
    void AddPending(std::unique_ptr<PendingConnect> pending);

protected:
    void Run() override;

private:
    // Posts the outcome; the record's socket goes with it.
    void Post(PendingConnect& pending, Outcome outcome, int32_t error);

    LinkOwner* owner_;
    OutcomeCount* outcomes_;
    Interrupter wake_;
    OrbalCore::Threading::CriticalSection listLock_{4000};
    std::deque<std::unique_ptr<PendingConnect>> waiting_;
};

}  // namespace OrbalWire::Impl
