// CMngEvent: the reply-wait event pool.
//
// A thread that must wait for an answer (the reply to a request, or another
// service coming up) takes an event from this pool labelled with what it
// waits for: a message id, or (runtime build) a service name. Whoever
// brings the answer releases the event by the same label: the label is
// cleared and the event signalled. Events are reused round-robin; when a
// whole round finds none free the pool grows by one. It never shrinks while
// in service.
//
// Two builds share this source:
// - the runtime's (communication manager: ids, 5 events; service table:
//   names, 2 events);
// - the proxy's (SOLVANE_MNGEVENT_PROXY): ids only, 2 events, and
//   ReleaseAllEvent for the proxy's shut-down.
//
// Waits run side by side: the pool's lock covers only its list and the
// labels, never a wait. An id wait that times out frees its event, so a
// reply that never comes costs nothing (its late release then gives
// IDNOTFOUND); a name wait that times out keeps its label, so later waiters
// for that service share the event until the service comes.
//
// Lock order: the pool's lock, then an event's own lock; never the reverse.
// Events are deleted only by Destroy (the destructor), never while a wait
// may still use them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SolvaneReturnCode.h"

class CMngEvent {
public:
    // One wait event. Its labels are guarded by the owning pool's lock; its
    // signalled state by its own.
    class CProxyEvent {
    public:
        CProxyEvent() = default;
        CProxyEvent(const CProxyEvent&) = delete;
        CProxyEvent& operator=(const CProxyEvent&) = delete;

        // True while labelled (id not 0 or name not empty). Pool lock held.
        bool GetUsing() const { return id != 0 || !name.empty(); }
        // Makes the event non-signalled for a new wait; OK.
        SolvaneReturnCode ResetEvent();
#ifdef SOLVANE_MNGEVENT_PROXY
        // Waits for the event up to the reply wait time (5000 ms): OK or TIMEOUT.
        SolvaneReturnCode WaitEvent();
#else
        // Waits for the event up to `milliseconds`: OK or TIMEOUT.
        SolvaneReturnCode WaitEvent(uint32_t milliseconds);
#endif
        // Clears the labels (pool lock held) and signals the event.
        void ReleaseEvent();

        int32_t id = 0;    // the message id waited for; 0 none
        std::string name;  // the service waited for; "" none

    private:
        friend class CMngEvent;
        // Each reset starts a new round; a wait belongs to one round and
        // ends when that round is signalled or a later round has begun.
        uint64_t Round();
        bool Signalled(uint64_t round);
        SolvaneReturnCode WaitRound(uint64_t round, uint32_t milliseconds);
        void Signal();

        std::mutex lock_;
        std::condition_variable changed_;
        bool set_ = false;    // under lock_
        uint64_t round_ = 0;  // under lock_
    };

    // How long an id wait lasts: the framework's reply time.
    static constexpr uint32_t kReplyWaitMs = 5000;

    CMngEvent() = default;
    virtual ~CMngEvent();
    CMngEvent(const CMngEvent&) = delete;
    CMngEvent& operator=(const CMngEvent&) = delete;

#ifdef SOLVANE_MNGEVENT_PROXY
    // A pool of 2 free events.
    SolvaneReturnCode Initialize();
#else
    // A pool of `poolSize` free events (the runtime uses 5 and 2).
    SolvaneReturnCode Initialize(uint32_t poolSize);
#endif
    // Creates m_EventPoolSize free events.
    SolvaneReturnCode CreateEventPool();

    // OK: a free event now carries the label and is non-signalled.
    // DUPLICATEID: an event with that label exists (nothing changes).
    // NOTEXISTEVENT: the label is "none" (id 0, empty name).
    SolvaneReturnCode MakeEvent(int32_t id);
    // Waits up to the reply time for the event of `id`: OK when released,
    // TIMEOUT (the event is freed), NOTEXISTEVENT when no event has the id.
    SolvaneReturnCode WaitEvent(int32_t id);
    // OK: the first event with `id` is released; IDNOTFOUND when none.
    SolvaneReturnCode ReleaseEvent(int32_t id);
    // The first event in pool order labelled `id`, or null.
    CProxyEvent* GetEventObject(int32_t id);

#ifndef SOLVANE_MNGEVENT_PROXY
    SolvaneReturnCode MakeEvent(const char* name);
    // As the id wait with the given time; a time-out shows the user the
    // text of TIMEOUT and keeps the event labelled.
    SolvaneReturnCode WaitEvent(const char* name, uint32_t milliseconds);
    SolvaneReturnCode ReleaseEvent(const char* name);
    CProxyEvent* GetEventObject(const char* name);
#else
    // Releases every event (every waiter wakes with OK) and empties the
    // pool; the events themselves live on until the pool is destroyed, as a
    // woken waiter may still be returning. Used only while the proxy ends.
    void ReleaseAllEvent();
#endif

    // Deletes every event and empties the pool (the destructor runs it).
    void Destroy();

    // Diagnostics: events in the pool, and how many are labelled.
    uint32_t GetEventPoolSize() const;
    uint32_t GetUsingCount() const;
    // Threads inside WaitEvent right now.
    uint32_t GetWaitingCount() const { return waiting_.load(); }

    // Shortens the id wait for tests; kReplyWaitMs otherwise.
    void SetReplyWaitMs(uint32_t milliseconds) { replyWaitMs_ = milliseconds; }

protected:
    // A free event, growing the pool by one when a whole round finds none.
    // Pool lock held.
    CProxyEvent* GetNewEventObject();

private:
    CProxyEvent* FindById(int32_t id) const;           // pool lock held
    CProxyEvent* FindByName(const std::string& name) const;  // pool lock held

    mutable std::mutex lock_;  // the list, the counters and every label
    std::vector<std::unique_ptr<CProxyEvent>> m_vecEvent;
    std::vector<std::unique_ptr<CProxyEvent>> retired_;  // taken out by ReleaseAllEvent
    uint32_t m_CurCount = 0;
    uint32_t m_EventPoolSize = 0;
    std::atomic<uint32_t> waiting_{0};
    std::atomic<uint32_t> replyWaitMs_{kReplyWaitMs};
};
