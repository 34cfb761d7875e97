// LinkOwner: the record a connector or acceptor shares with its links and
// completion records: the pool, the I/O context and the owner's events.
#pragma once

#include <cstdint>
#include <memory>

#include "AsyncIOThread.h"
#include "OrbalCore/Threading.h"
#include "OrbalWire/Link.h"
#include "OrbalWire/OrbalWire.h"

namespace OrbalWire::Impl {

// The pairs are filled once while the owner is built and read without a
// lock; an event runs only when its function is set.
struct LinkEvent {
    void (*function)(Link::_THandle* link, void* context) = nullptr;
    void* context = nullptr;
    void Fire(Link::_THandle* link) const {
        if (function != nullptr) function(link, context);
    }
};
struct LinkEventEx {
    void (*function)(Link::_THandle* link, void* context, void* connectContext) = nullptr;
    void* context = nullptr;
};
// Outcome of a connect that made no link: the error is 0 for the
// interrupted and timed-out outcomes.
struct OutcomeEvent {
    void (*function)(void* context, int32_t error, void* connectContext) = nullptr;
    void* context = nullptr;
};

class LinkOwner : public HeapObject {
public:
    // Throws what CreateAsyncIOThread throws (null pool included).
    LinkOwner(OrbalCore::ThreadPool::_THandle* pool, IOModel::Type ioModel);
    ~LinkOwner();
    LinkOwner(const LinkOwner&) = delete;
    LinkOwner& operator=(const LinkOwner&) = delete;

    OrbalCore::ThreadPool::_THandle* pool;
    std::unique_ptr<AsyncIOContext> context;
    IOModel::Type ioModel;

    LinkEvent onConnected;
    LinkEventEx onConnectedEx;
    LinkEvent onDisconnected;
    LinkEvent onReceived;
    LinkEvent onSent;
    OutcomeEvent onInterrupted, onInterruptedEx;
    OutcomeEvent onTimeout, onTimeoutEx;
    OutcomeEvent onConnectError, onConnectErrorEx;
};

}  // namespace OrbalWire::Impl
