// What connectors and acceptors share: the count of posted outcomes, the
// active-link list, the outcome records that turn a connected socket into a
// link (or report a connect that made none), and the keeper that ties them
// to one LinkOwner.
//
// Lock order: a link's event lock, then the active list's lock. User
// callbacks run with no lock of the owner held (OnConnected/OnAccepted with
// the new link's event lock).
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "AsyncResult.h"
#include "Heap.h"
#include "LinkOwner.h"
#include "OutcomeCount.h"
#include "OrbalCore/Threading.h"
#include "OrbalWire/Connector.h"
#include "TCPLink.h"

namespace OrbalWire::Impl {

// The object behind an ActiveLinkList handle: links in the order they came,
// each holding one reference.
class ActiveLinks {
public:
    ~ActiveLinks();
    void ReadLock() { lock_.ReadLock(); }
    void ReadUnlock() { lock_.ReadUnlock(); }
    // Under the write lock: appends (one reference).
    void Append(TCPLink* link);
    // Under the write lock: erases the link; *nowEmpty tells whether the list
    // is empty afterwards. False when the link was not there.
    bool Remove(TCPLink* link, bool* nowEmpty);
    uint32_t Size() const { return static_cast<uint32_t>(links_.size()); }
    TCPLink* At(uint32_t index) const { return index < links_.size() ? links_[index] : nullptr; }
    OrbalCore::Threading::RWCriticalSection& Lock() { return lock_; }

    static ActiveLinks* From(ActiveLinkList::_THandle* h) { return reinterpret_cast<ActiveLinks*>(h); }
    ActiveLinkList::_THandle* Handle() { return reinterpret_cast<ActiveLinkList::_THandle*>(this); }

private:
    std::vector<TCPLink*> links_;
    OrbalCore::Threading::RWCriticalSection lock_;
};

enum class Outcome { kConnected, kFailed, kTimedOut, kInterrupted };

// AsyncResultConnect, AsyncResultConnectError, AsyncResultTimeout and
// AsyncResultInterrupt in one class; `ex` picks the Ex events, which carry
// the connect context. Owns the socket until Complete hands it on; a record
// deleted unrun closes it.
class OutcomeRecord : public AsyncResult {
public:
    // Throws for the invalid socket or a null owner.
    OutcomeRecord(int socket, LinkOwner* owner, OutcomeCount* count, Outcome outcome, bool ex, void* connectContext,
                  int32_t error);
    ~OutcomeRecord() override;
    void Complete(uint32_t bytes) override;

private:
    LinkOwner* owner_;
    OutcomeCount* count_;
    Outcome outcome_;
    bool ex_;
    bool socketOwned_ = true;
    void* connectContext_;
    int32_t error_;
};

// Raises the count and queues an outcome record over `socket` to the owner's
// pool. False when the record could not be made or queued: the count is
// lowered again and the socket closed.
bool PostOutcome(LinkOwner& owner, OutcomeCount& count, Outcome outcome, bool ex, int socket, void* connectContext,
                 int32_t error);

// The part of a connector or acceptor that its links and outcome records
// reach: the LinkOwner whose connected, disconnected, received and sent pairs
// lead to the owner's handlers, the active links and the outcome count.
class LinkKeeper {
public:
    LinkKeeper(OrbalCore::ThreadPool::_THandle* pool, IOModel::Type ioModel) : owner_(pool, ioModel) {}

    LinkOwner& Owner() { return owner_; }
    OutcomeCount& Outcomes() { return outcomes_; }
    ActiveLinks& Links() { return links_; }

    // Connected handler, first half: the list takes the link; a link that
    // comes while stopping is closed at once.
    void Admit(TCPLink* link);
    // Disconnected handler, first half: true when the link was in the list;
    // the caller then runs the owner's handler and calls Forgotten.
    bool Forget(TCPLink* link);
    // Disconnected handler, second half and last touch of the owner: the
    // destroy sequence goes on once the list is empty and no handler of a
    // forgotten link is still running.
    void Forgotten();

    // LockActiveLinks / UnlockActiveLinks of the owner: the list under its
    // read lock. Both store code 0.
    ActiveLinkList::_THandle* LendLinks();
    bool ReturnLinks();

    // The destroy sequence after the owner's threads have stopped: waits for
    // every posted outcome, closes the active links newest first and waits
    // until the last of them has been reported closed.
    void Shutdown();

private:
    LinkOwner owner_;
    OutcomeCount outcomes_;
    ActiveLinks links_;
    bool stopping_ = false;
    uint32_t forgetting_ = 0;  // disconnected handlers between Forget and Forgotten
    Latch lastLink_;
};

// A user callback with its data.
template <class F>
struct CallbackPair {
    F function = nullptr;
    void* user = nullptr;
};

}  // namespace OrbalWire::Impl
