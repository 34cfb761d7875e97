#include "ConnectorCommon.h"

#include <chrono>
#include <new>
#include <stdexcept>

#include "Errors.h"
#include "plat/socket.h"

namespace OrbalWire::Impl {

using OrbalCore::Threading::ScopedLock;

namespace {
struct WriteGuard {
    explicit WriteGuard(OrbalCore::Threading::RWCriticalSection& l) : lock(l) { lock.WriteLock(); }
    ~WriteGuard() { lock.WriteUnlock(); }
    OrbalCore::Threading::RWCriticalSection& lock;
};
}  // namespace

void OutcomeCount::Raise() {
    std::lock_guard<std::mutex> lock(m_);
    ++count_;
}

void OutcomeCount::Lower() {
    std::lock_guard<std::mutex> lock(m_);
    if (--count_ == 0) idle_.notify_all();
}

void OutcomeCount::WaitIdle() {
    std::unique_lock<std::mutex> lock(m_);
    idle_.wait(lock, [this] { return count_ == 0; });
}

bool OutcomeCount::WaitIdleFor(uint32_t timeoutMs) {
    if (timeoutMs == 0xFFFFFFFFu) {
        WaitIdle();
        return true;
    }
    std::unique_lock<std::mutex> lock(m_);
    return idle_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return count_ == 0; });
}

void Latch::Set() {
    std::lock_guard<std::mutex> lock(m_);
    set_ = true;
    cv_.notify_all();
}

void Latch::Wait() {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [this] { return set_; });
    set_ = false;
}

ActiveLinks::~ActiveLinks() {
    for (TCPLink* link : links_) link->Release();
}

void ActiveLinks::Append(TCPLink* link) {
    links_.push_back(link);
    link->AddRef();
}

bool ActiveLinks::Remove(TCPLink* link, bool* nowEmpty) {
    for (auto it = links_.begin(); it != links_.end(); ++it) {
        if (*it != link) continue;
        links_.erase(it);
        *nowEmpty = links_.empty();
        link->Release();
        return true;
    }
    *nowEmpty = links_.empty();
    return false;
}

OutcomeRecord::OutcomeRecord(int socket, LinkOwner* owner, OutcomeCount* count, Outcome outcome, bool ex,
                             void* connectContext, int32_t error)
    : AsyncResult(socket),
      owner_(owner),
      count_(count),
      outcome_(outcome),
      ex_(ex),
      connectContext_(connectContext),
      error_(error) {
    if (owner == nullptr || count == nullptr) throw std::invalid_argument("OutcomeRecord: no owner");
}

OutcomeRecord::~OutcomeRecord() {
    if (socketOwned_) plat::SocketClose(Socket());
}

void OutcomeRecord::Complete(uint32_t) {
    socketOwned_ = false;
    if (outcome_ == Outcome::kConnected) {
        TCPLink* link = nullptr;
        try {
            link = TCPLink::Create(owner_, Socket());  // takes the socket in every case
        } catch (...) {
            // No link could be made of the connection: reported as a failed
            // connect (acceptors have no such event).
            const OutcomeEvent& failed = ex_ ? owner_->onConnectErrorEx : owner_->onConnectError;
            if (failed.function != nullptr) {
                failed.function(failed.context, static_cast<int32_t>(plat::ioerr::kWsaEnobufs), connectContext_);
            }
        }
        if (link != nullptr) {
            link->AddRef();
            {
                // The link's events wait until the owner has seen it.
                ScopedLock<OrbalCore::Threading::CriticalSection> guard(link->EventLock());
                if (ex_) {
                    const LinkEventEx& e = owner_->onConnectedEx;
                    if (e.function != nullptr) e.function(link->Handle(), e.context, connectContext_);
                } else {
                    owner_->onConnected.Fire(link->Handle());
                }
            }
            link->Release();
        }
    } else {
        plat::SocketClose(Socket());
        const OutcomeEvent* e = nullptr;
        switch (outcome_) {
        case Outcome::kFailed: e = ex_ ? &owner_->onConnectErrorEx : &owner_->onConnectError; break;
        case Outcome::kTimedOut: e = ex_ ? &owner_->onTimeoutEx : &owner_->onTimeout; break;
        case Outcome::kInterrupted: e = ex_ ? &owner_->onInterruptedEx : &owner_->onInterrupted; break;
        case Outcome::kConnected: break;
        }
        if (e != nullptr && e->function != nullptr) e->function(e->context, error_, connectContext_);
    }
    count_->Lower();  // last touch of the owner
}

bool PostOutcome(LinkOwner& owner, OutcomeCount& count, Outcome outcome, bool ex, int socket, void* connectContext,
                 int32_t error) {
    OutcomeRecord* record;
    try {
        record = new OutcomeRecord(socket, &owner, &count, outcome, ex, connectContext, error);
    } catch (...) {
        plat::SocketClose(socket);
        return false;
    }
    count.Raise();
    if (PostAsyncResult(owner.pool, record, kDisconnectBytes)) return true;
    count.Lower();
    delete record;  // closes the socket
    return false;
}

void LinkKeeper::Admit(TCPLink* link) {
    bool stopping;
    {
        WriteGuard guard(links_.Lock());
        links_.Append(link);
        stopping = stopping_;
    }
    // Closed outside the lock, as Shutdown does.
    if (stopping) link->Close();
}

bool LinkKeeper::Forget(TCPLink* link) {
    WriteGuard guard(links_.Lock());
    bool empty = false;
    const bool found = links_.Remove(link, &empty);
    if (found) ++forgetting_;
    return found;
}

void LinkKeeper::Forgotten() {
    bool last;
    {
        WriteGuard guard(links_.Lock());
        --forgetting_;
        last = stopping_ && forgetting_ == 0 && links_.Size() == 0;
    }
    if (last) lastLink_.Set();  // the owner may be gone from here on
}

ActiveLinkList::_THandle* LinkKeeper::LendLinks() {
    SetCode(ErrorCode::kSuccess);
    links_.ReadLock();
    return links_.Handle();
}

bool LinkKeeper::ReturnLinks() {
    links_.ReadUnlock();
    SetCode(ErrorCode::kSuccess);
    return true;
}

void LinkKeeper::Shutdown() {
    outcomes_.WaitIdle();
    // The links are closed outside the list's lock: a close whose disconnect
    // record cannot be queued runs the disconnected handler in this thread,
    // and that handler takes the list's write lock.
    std::vector<TCPLink*> closing;
    bool hadLinks;
    {
        WriteGuard guard(links_.Lock());
        // A handler still running for a link already out of the list
        // counts too: the owner must outlive it.
        hadLinks = links_.Size() != 0 || forgetting_ != 0;
        if (hadLinks) {
            stopping_ = true;
            closing.reserve(links_.Size());
            for (uint32_t i = links_.Size(); i-- > 0;) {
                TCPLink* link = links_.At(i);
                link->AddRef();
                closing.push_back(link);
            }
        }
    }
    for (TCPLink* link : closing) {
        link->Close();
        link->Release();
    }
    if (hadLinks) lastLink_.Wait();
}

}  // namespace OrbalWire::Impl

namespace OrbalWire::ActiveLinkList {

uint32_t GetSize(_THandle* list) {
    if (list == nullptr) return Impl::Fail(ErrorCode::kNullHandle, 0xFFFFFFFFu);
    return Impl::ActiveLinks::From(list)->Size();
}

Link::_THandle* GetLink(_THandle* list, uint32_t index) {
    if (list == nullptr) return Impl::Fail(ErrorCode::kNullHandle, static_cast<Link::_THandle*>(nullptr));
    Impl::TCPLink* link = Impl::ActiveLinks::From(list)->At(index);
    return link != nullptr ? link->Handle() : nullptr;
}

}  // namespace OrbalWire::ActiveLinkList
