#include "MngEvent.h"

#include <chrono>
#include <optional>

#include "SolvaneCommon/SolvaneCommon.h"
#include "mesilo/ZxLogger.h"
#include "plat/thread.h"

namespace {

#ifdef SOLVANE_MNGEVENT_PROXY
MESILO_ZXLOGGER(s_log, "proxy");
#else
MESILO_ZXLOGGER(s_log, "solvaneruntime");
#endif

std::string ThreadTag() { return "[" + std::to_string(plat::CurrentThreadId()) + "]"; }

// Counts a thread inside a wait for as long as it waits.
struct WaitingScope {
    explicit WaitingScope(std::atomic<uint32_t>& count) : count_(count) { ++count_; }
    ~WaitingScope() { --count_; }
    std::atomic<uint32_t>& count_;
};

}  // namespace

// ---------------------------------------------------------------------------
// CProxyEvent

uint64_t CMngEvent::CProxyEvent::Round() {
    std::lock_guard<std::mutex> lock(lock_);
    return round_;
}

bool CMngEvent::CProxyEvent::Signalled(uint64_t round) {
    std::lock_guard<std::mutex> lock(lock_);
    return set_ || round_ != round;
}

SolvaneReturnCode CMngEvent::CProxyEvent::ResetEvent() {
    std::lock_guard<std::mutex> lock(lock_);
    set_ = false;
    ++round_;
    return SOLVANE_RETURN_OK;
}

void CMngEvent::CProxyEvent::Signal() {
    {
        std::lock_guard<std::mutex> lock(lock_);
        set_ = true;
    }
    changed_.notify_all();
}

SolvaneReturnCode CMngEvent::CProxyEvent::WaitRound(uint64_t round, uint32_t milliseconds) {
    std::unique_lock<std::mutex> lock(lock_);
    bool signalled = changed_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                       [&] { return set_ || round_ != round; });
    if (!signalled) {
        lock.unlock();
        MESILO_ZXLOG(s_log, mesilo::Logger::Level::Warn)
            << ThreadTag() << "CMngEvent::CProxyEvent::WaitEvent WAIT_TIMEOUT";
        return SOLVANE_RETURN_TIMEOUT;
    }
    return SOLVANE_RETURN_OK;
}

#ifdef SOLVANE_MNGEVENT_PROXY
SolvaneReturnCode CMngEvent::CProxyEvent::WaitEvent() { return WaitRound(Round(), kReplyWaitMs); }
#else
SolvaneReturnCode CMngEvent::CProxyEvent::WaitEvent(uint32_t milliseconds) {
    return WaitRound(Round(), milliseconds);
}
#endif

void CMngEvent::CProxyEvent::ReleaseEvent() {
    id = 0;
    name.clear();
    Signal();
}

// ---------------------------------------------------------------------------
// The pool

CMngEvent::~CMngEvent() { Destroy(); }

#ifdef SOLVANE_MNGEVENT_PROXY
SolvaneReturnCode CMngEvent::Initialize() {
    {
        std::lock_guard<std::mutex> lock(lock_);
        m_EventPoolSize = 2;
    }
    return CreateEventPool();
}
#else
SolvaneReturnCode CMngEvent::Initialize(uint32_t poolSize) {
    {
        std::lock_guard<std::mutex> lock(lock_);
        m_EventPoolSize = poolSize;
    }
    return CreateEventPool();
}
#endif

SolvaneReturnCode CMngEvent::CreateEventPool() {
    std::lock_guard<std::mutex> lock(lock_);
    m_vecEvent.reserve(m_EventPoolSize);
    while (m_vecEvent.size() < m_EventPoolSize) {
        m_vecEvent.push_back(std::make_unique<CProxyEvent>());
    }
    m_CurCount = 0;
    return SOLVANE_RETURN_OK;
}

CMngEvent::CProxyEvent* CMngEvent::GetNewEventObject() {
    if (m_vecEvent.empty()) {
        // An empty pool (size 0, or emptied at shut-down) still hands out events.
        m_vecEvent.push_back(std::make_unique<CProxyEvent>());
        m_EventPoolSize = 1;
        m_CurCount = 0;
    }
    m_CurCount %= m_EventPoolSize;
    uint32_t tries = 0;
    while (m_vecEvent[m_CurCount]->GetUsing()) {
        ++m_CurCount;
        ++tries;
        if (tries >= m_EventPoolSize) {
            m_vecEvent.push_back(std::make_unique<CProxyEvent>());
            m_CurCount = m_EventPoolSize;
            ++m_EventPoolSize;
        }
        m_CurCount %= m_EventPoolSize;
    }
    MESILO_ZXLOG(s_log, mesilo::Logger::Level::Debug)
        << ThreadTag() << "CMngEvent::GetNewEventObject m_CurCount " << m_CurCount << " events "
        << m_vecEvent.size() << " m_EventPoolSize " << m_EventPoolSize;
    return m_vecEvent[m_CurCount].get();
}

CMngEvent::CProxyEvent* CMngEvent::FindById(int32_t id) const {
    for (const auto& event : m_vecEvent) {
        if (event->id == id) {
            return event.get();
        }
    }
    return nullptr;
}

CMngEvent::CProxyEvent* CMngEvent::FindByName(const std::string& name) const {
    for (const auto& event : m_vecEvent) {
        if (event->name == name) {
            return event.get();
        }
    }
    return nullptr;
}

CMngEvent::CProxyEvent* CMngEvent::GetEventObject(int32_t id) {
    std::lock_guard<std::mutex> lock(lock_);
    return id != 0 ? FindById(id) : nullptr;
}

SolvaneReturnCode CMngEvent::MakeEvent(int32_t id) {
    if (id == 0) {
        return SOLVANE_RETURN_NOTEXISTEVENT;
    }
    std::lock_guard<std::mutex> lock(lock_);
    if (FindById(id) != nullptr) {
        return SOLVANE_RETURN_DUPLICATEID;
    }
    CProxyEvent* event = GetNewEventObject();
    event->id = id;
    event->ResetEvent();
    return SOLVANE_RETURN_OK;
}

SolvaneReturnCode CMngEvent::WaitEvent(int32_t id) {
    // Counted as waiting only once it holds its round, so a release seen
    // after the count rose always ends this wait.
    std::optional<WaitingScope> waiting;
    CProxyEvent* event = nullptr;
    uint64_t round = 0;
    {
        std::lock_guard<std::mutex> lock(lock_);
        event = id != 0 ? FindById(id) : nullptr;
        if (event == nullptr) {
            MESILO_ZXLOG(s_log, mesilo::Logger::Level::Warn) << ThreadTag() << "NotExistEvent: " << id;
            return SOLVANE_RETURN_NOTEXISTEVENT;
        }
        round = event->Round();
        waiting.emplace(waiting_);
    }
    if (event->WaitRound(round, replyWaitMs_.load()) == SOLVANE_RETURN_OK) {
        return SOLVANE_RETURN_OK;
    }
    // Timed out: free the event unless its release came in the meantime, so
    // an answer that never comes does not hold an event for good.
    std::lock_guard<std::mutex> lock(lock_);
    if (event->Signalled(round)) {
        return SOLVANE_RETURN_OK;
    }
    if (event->id == id) {
        event->id = 0;
    }
    return SOLVANE_RETURN_TIMEOUT;
}

SolvaneReturnCode CMngEvent::ReleaseEvent(int32_t id) {
    std::lock_guard<std::mutex> lock(lock_);
    CProxyEvent* event = id != 0 ? FindById(id) : nullptr;
    if (event == nullptr) {
        MESILO_ZXLOG(s_log, mesilo::Logger::Level::Warn) << ThreadTag() << "CMngEvent::ReleaseEvent ID Not Found : " << id;
        return SOLVANE_RETURN_IDNOTFOUND;
    }
    event->ReleaseEvent();
    return SOLVANE_RETURN_OK;
}

#ifndef SOLVANE_MNGEVENT_PROXY

CMngEvent::CProxyEvent* CMngEvent::GetEventObject(const char* name) {
    std::lock_guard<std::mutex> lock(lock_);
    return name != nullptr && name[0] != '\0' ? FindByName(name) : nullptr;
}

SolvaneReturnCode CMngEvent::MakeEvent(const char* name) {
    if (name == nullptr || name[0] == '\0') {
        return SOLVANE_RETURN_NOTEXISTEVENT;
    }
    std::lock_guard<std::mutex> lock(lock_);
    if (FindByName(name) != nullptr) {
        return SOLVANE_RETURN_DUPLICATEID;
    }
    CProxyEvent* event = GetNewEventObject();
    event->name = name;
    event->ResetEvent();
    return SOLVANE_RETURN_OK;
}

SolvaneReturnCode CMngEvent::WaitEvent(const char* name, uint32_t milliseconds) {
    std::optional<WaitingScope> waiting;  // counted once it holds its round
    CProxyEvent* event = nullptr;
    uint64_t round = 0;
    {
        std::lock_guard<std::mutex> lock(lock_);
        event = name != nullptr && name[0] != '\0' ? FindByName(name) : nullptr;
        if (event == nullptr) {
            MESILO_ZXLOG(s_log, mesilo::Logger::Level::Warn)
                << ThreadTag() << "CMngEvent::WaitEvent SOLVANE_RETURN_NOTEXISTEVENT";
            return SOLVANE_RETURN_NOTEXISTEVENT;
        }
        round = event->Round();
        waiting.emplace(waiting_);
    }
    // Several threads may wait for one service on the same event; the event
    // keeps its label after a time-out so later waiters share it too.
    SolvaneReturnCode status = event->WaitRound(round, milliseconds);
    if (status != SOLVANE_RETURN_OK) {
        ShowSolvaneErrorMessage(status);
    }
    return status;
}

SolvaneReturnCode CMngEvent::ReleaseEvent(const char* name) {
    std::lock_guard<std::mutex> lock(lock_);
    CProxyEvent* event = name != nullptr && name[0] != '\0' ? FindByName(name) : nullptr;
    if (event == nullptr) {
        MESILO_ZXLOG(s_log, mesilo::Logger::Level::Warn)
            << ThreadTag() << "CMngEvent::ReleaseEvent ID Not Found : " << (name != nullptr ? name : "");
        return SOLVANE_RETURN_IDNOTFOUND;
    }
    event->ReleaseEvent();
    return SOLVANE_RETURN_OK;
}

#else

void CMngEvent::ReleaseAllEvent() {
    std::lock_guard<std::mutex> lock(lock_);
    for (auto& event : m_vecEvent) {
        event->ReleaseEvent();
        retired_.push_back(std::move(event));
    }
    m_vecEvent.clear();
    m_EventPoolSize = 0;
    m_CurCount = 0;
}

#endif

void CMngEvent::Destroy() {
    std::lock_guard<std::mutex> lock(lock_);
    m_vecEvent.clear();
    retired_.clear();
    m_EventPoolSize = 0;
    m_CurCount = 0;
}

uint32_t CMngEvent::GetEventPoolSize() const {
    std::lock_guard<std::mutex> lock(lock_);
    return m_EventPoolSize;
}

uint32_t CMngEvent::GetUsingCount() const {
    std::lock_guard<std::mutex> lock(lock_);
    uint32_t count = 0;
    for (const auto& event : m_vecEvent) {
        count += event->GetUsing() ? 1 : 0;
    }
    return count;
}
