#include "tamvexcore/CdnSession.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "VuqBase/Vuq_Log.h"
#include "tamvexcore/TamvexContentFile.h"

namespace tamvex {

std::string CdnSession::EscapeUrl(const std::string& url) {
    size_t keep = 0;
    const size_t slashes = url.find("//");
    if (slashes != std::string::npos) {
        const size_t colon = url.find(':', slashes + 2);
        const size_t slash = url.find('/', slashes + 2);
        keep = colon != std::string::npos ? colon : (slash != std::string::npos ? slash : url.size());
    }
    std::string out = url.substr(0, keep);
    static const char kKept[] = "@!$&()_+=:,./\\";
    for (size_t i = keep; i < url.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(url[i]);
        if (std::isalnum(c) || (c != 0 && std::strchr(kKept, c) != nullptr)) {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out += "%20";
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02x", c);
            out += hex;
        }
    }
    return out;
}

std::string CdnSession::JoinUrl(const std::string& base, const std::string& entry) {
    if (base.empty()) return EscapeUrl(entry);
    if (entry.rfind("http:", 0) == 0) return std::string();
    std::string left = base;
    if (!left.empty() && left.back() == '/') left.pop_back();
    std::string right = entry;
    if (!right.empty() && right.front() == '/') right.erase(0, 1);
    return EscapeUrl(left + "/" + right);
}

CdnSession::CdnSession() {
    m_http.SetAutoDelete(false);
    m_buffer.reserve(kInitialBuffer);
    m_window.SetSize(kStallWindow);
    m_window.Add(1);
}

CdnSession::~CdnSession() {
    m_http.SetEvents(nullptr);
    m_http.Disconnect();
    StopHandOn();
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    m_outstanding.clear();
}

void CdnSession::SetUp(int index, ICdnSessionOwner* owner, IOrbalConnector* connector, const std::string& basePath,
                       const std::string& entry, uint32_t pieceLength) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    m_pieceLength = pieceLength;
    m_index = index;
    m_owner = owner;
    m_connector = connector;
    m_base = basePath;
    m_entry = entry;
}

void CdnSession::Start() {
    if (m_owner == nullptr) Vuq_Assert("pSelector", __FILE__, __LINE__);
    if (m_state.load() != STOP) Vuq_Assert("m_stateCdn == STOP", __FILE__, __LINE__);
    if (m_state.load() == RUNNING) return;
    m_http.SetConnector(m_connector);
    m_http.SetEvents(this);
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        m_dataEvents = 0;
        m_badAnswers = 0;
        m_seconds = 0;
        m_secondBytes.store(0);
        m_window.SetSize(kStallWindow);
        m_window.Add(1);
        m_url = JoinUrl(m_base, m_entry);
        if (m_url.empty()) {
            m_failureText = m_entry;
            m_state.store(FAILED);
            m_failed.store(true);
            m_lastCode.store(kBadUrl);
        } else {
            m_state.store(RUNNING);
            m_lastCode.store(0);
        }
    }
    if (m_state.load() == FAILED && m_owner != nullptr) m_owner->Cdn_OnFailed(this, kBadUrl);
}

bool CdnSession::StartRequest() {
    if (m_owner == nullptr || !m_owner->Cdn_IsEnabled(m_index)) return false;
    if (m_state.load() != RUNNING) return false;
    const uint32_t granted = m_owner->Cdn_TakeQuota(kMaxRequestBytes);
    if (granted == 0) return false;
    uint32_t piece = 0, offset = 0, length = 0;
    if (!m_owner->Cdn_RequireSlice(granted, &piece, &offset, &length)) {
        m_owner->Cdn_GiveBackQuota(granted);
        return false;
    }
    if (length < granted) m_owner->Cdn_GiveBackQuota(granted - length);
    auto request = std::make_unique<HttpRequest>();
    if (!request->SetUrl(m_url.c_str())) {
        m_owner->Cdn_CancelSlice(piece, offset, length);
        m_owner->Cdn_GiveBackQuota(length);
        Fail(kBadUrl, m_url);
        return false;
    }
    request->SetKeepAlive(true);
    // The content is one byte run across its pieces; the piece length is
    // the owner's, so the range is computed from the slice it handed out.
    HttpRequest* raw = request.get();
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        Outstanding item;
        item.request = std::move(request);
        item.piece = piece;
        item.offset = offset;
        item.length = length;
        item.sending = true;
        raw->SetRange(RangeStartOf(piece, offset), length);
        m_outstanding.push_back(std::move(item));
    }
    m_owner->Cdn_RequestsChanged(this, +1);
    m_http.Request(raw);
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        auto it = FindLocked(raw);
        if (it != m_outstanding.end()) it->sending = false;
    }
    return true;
}

std::list<CdnSession::Outstanding>::iterator CdnSession::FindLocked(HttpRequest* request) {
    return std::find_if(m_outstanding.begin(), m_outstanding.end(),
                        [request](const Outstanding& o) { return o.request.get() == request; });
}

void CdnSession::CancelAllLocked() {
    int ended = 0;
    for (Outstanding& item : m_outstanding) {
        if (item.dead) continue;
        item.dead = true;
        item.run->dead.store(true);
        ++ended;
        if (m_owner != nullptr) m_owner->Cdn_CancelSlice(item.piece, item.offset, item.length);
    }
    m_buffer.clear();
    if (ended > 0 && m_owner != nullptr) m_owner->Cdn_RequestsChanged(this, -ended);
}

void CdnSession::SweepDeadLocked() {
    // Only from the close event: the HttpSession has dropped every request
    // then, so none of these is still in its hands.
    m_outstanding.remove_if([](const Outstanding& o) { return o.dead && !o.sending; });
}

void CdnSession::Fail(int code, const std::string& text) {
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        m_state.store(FAILED);
        m_failed.store(true);
        m_lastCode.store(code);
        m_failureText = text.substr(0, 255);
        CancelAllLocked();
    }
    if (m_owner != nullptr) m_owner->Cdn_OnFailed(this, code);
}

void CdnSession::Stop() {
    if (m_state.load() == STOP) return;
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        m_state.store(STOPPING);
        m_url.clear();
    }
    const int tcp = m_http.GetTcpState();
    if (tcp == TcpSession::CONNECTED || tcp == TcpSession::CONNECTING) {
        m_http.Disconnect();  // the close event finishes the stop
        if (m_http.GetTcpState() != TcpSession::DISCONNECTED) return;
    }
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    CancelAllLocked();
    m_state.store(STOP);
}

bool CdnSession::IsStopped() const {
    const int state = m_state.load();
    if (state != STOP && state != FAILED) return false;
    // Queued bytes and request ends still reach the job.
    std::lock_guard<std::mutex> hold(m_handOnLock);
    return m_handOn.empty() && !m_handOnBusy;
}

std::string CdnSession::GetFailureText() const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_failureText;
}

int32_t CdnSession::TakeSecondBytes() { return m_secondBytes.load(); }

void CdnSession::HandOnLocked(Outstanding& item, const uint8_t* bytes, uint32_t length,
                              OrbalCore::MemoryPool::XMemoryPtr block, std::vector<uint8_t> owned) {
    if (length == 0) return;
    if (!item.dead && m_owner != nullptr) {
        HandOnTask task;
        task.owner = m_owner;
        task.run = item.run;
        task.piece = item.piece;
        task.offset = item.offset + item.handedOn;
        task.length = length;
        task.first = item.offset == 0 && item.handedOn == 0;
        if (block.GetXMemory() == nullptr && owned.empty()) owned.assign(bytes, bytes + length);
        task.bytes = owned.empty() ? bytes : owned.data();
        task.block = block;
        task.owned = std::move(owned);
        QueueLocked(std::move(task));
    }
    item.handedOn += length;
}

void CdnSession::QueueLocked(HandOnTask task) {
    std::lock_guard<std::mutex> hold(m_handOnLock);
    if (m_handOnStop) return;
    if (!m_handOnThread.joinable()) m_handOnThread = std::thread([this] { RunHandOn(); });
    if (task.run) m_handOnBytes += task.length;
    m_handOn.push_back(std::move(task));
    m_handOnWake.notify_one();
}

void CdnSession::RunHandOn() {
    std::unique_lock<std::mutex> hold(m_handOnLock);
    for (;;) {
        m_handOnWake.wait(hold, [this] { return m_handOnStop || !m_handOn.empty(); });
        if (m_handOnStop) return;
        HandOnTask task = std::move(m_handOn.front());
        m_handOn.pop_front();
        m_handOnBusy = true;
        if (task.run) m_handOnBytes -= task.length;
        hold.unlock();
        DoHandOn(task);
        task = HandOnTask();  // the received block goes back before the next wait
        hold.lock();
        m_handOnBusy = false;
    }
}

void CdnSession::DoHandOn(HandOnTask& task) {
    ICdnSessionOwner* owner = task.owner;
    if (!task.run) {
        if (!task.ended) owner->Cdn_RequestsChanged(this, -1);
        // Whatever of the slice did not arrive is free again (received
        // blocks stay received).
        owner->Cdn_CancelSlice(task.piece, task.offset, task.length);
        if (!task.ended) owner->Cdn_Wake();
        return;
    }
    HandOnRun& run = *task.run;
    if (run.dead.load()) return;
    // Hashed here, outside the job's locks: the job's write under them
    // then only takes the state over.
    if (task.first) {
        run.chain = NewHashRun();
        Vuq_SHA1::Begin(&run.hash);
    }
    const Vuq_SHA1::Context* after = nullptr;
    if (run.chain != 0) {
        Vuq_SHA1::Update(task.bytes, task.length, &run.hash);
        after = &run.hash;
    }
    owner->Cdn_OnSliceDataHashed(this, task.piece, task.offset, task.length, task.bytes, run.chain, after);
}

uint64_t CdnSession::HandOnBytes() {
    std::lock_guard<std::mutex> hold(m_handOnLock);
    return m_handOnBytes;
}

void CdnSession::StopHandOn() {
    std::thread ending;
    {
        std::lock_guard<std::mutex> hold(m_handOnLock);
        m_handOnStop = true;
        m_handOn.clear();
        m_handOnBytes = 0;
        ending = std::move(m_handOnThread);
        m_handOnWake.notify_one();
    }
    if (!ending.joinable()) return;
    if (ending.get_id() == std::this_thread::get_id()) {
        ending.detach();
    } else {
        ending.join();
    }
}

void CdnSession::HttpSessionEvent_OnHeader(HttpSession*, HttpRequest*, HttpResponse*) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    m_buffer.clear();
}

void CdnSession::HttpSessionEvent_OnData(HttpSession*, HttpRequest* request, HttpResponse* response,
                                         const uint8_t* bytes, int length, int final) {
    bool failNow = false;
    int failCode = 0;
    bool stopHttp = false;
    bool endLater = false;  // the hand-on thread ends the request and wakes the worker
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        ++m_dataEvents;
        auto it = FindLocked(request);
        const int status = response != nullptr ? response->m_status : 0;
        const bool good = status == 200 || status == 206;
        const bool handing = it != m_outstanding.end() && good;
        if (length > 0 && bytes != nullptr) {
            m_secondBytes.fetch_add(length);
            m_totalBytes.fetch_add(static_cast<uint64_t>(length));
            if (handing && length >= static_cast<int>(kDirectBytes)) {
                // Already a large piece of the file: handed on in the
                // received block itself (after what was collected before
                // it), without being collected first.
                HandOnCollectedLocked(*it);
                HandOnLocked(*it, bytes, static_cast<uint32_t>(length), m_http.ShareReceived(), {});
            } else {
                m_buffer.insert(m_buffer.end(), bytes, bytes + length);
            }
        }
        if (handing && (final != 0 || m_dataEvents % kBatchEvents == 0)) HandOnCollectedLocked(*it);
        if (final != 0) {
            m_buffer.clear();
            if (it != m_outstanding.end()) {
                Outstanding item = std::move(*it);
                m_outstanding.erase(it);
                if (!item.dead) {
                    if (item.handedOn > 0 && m_owner != nullptr) {
                        // Its end follows its bytes to the job. While little
                        // waits for the hand-on thread, the request counts as
                        // ended now, so that the next one is under way while
                        // these bytes are written.
                        HandOnTask end;
                        end.owner = m_owner;
                        end.piece = item.piece;
                        end.offset = item.offset;
                        end.length = item.length;
                        end.ended = HandOnBytes() <= kHandOnAhead;
                        if (end.ended) m_owner->Cdn_RequestsChanged(this, -1);
                        endLater = !end.ended;
                        QueueLocked(std::move(end));
                    } else if (m_owner != nullptr) {
                        m_owner->Cdn_RequestsChanged(this, -1);
                        // Whatever of the slice did not arrive is free again
                        // (received blocks stay received).
                        m_owner->Cdn_CancelSlice(item.piece, item.offset, item.length);
                    }
                    if (good && item.handedOn > 0) {
                        m_badAnswers = 0;
                    } else {
                        ++m_badAnswers;
                        stopHttp = true;
                        if (m_badAnswers >= kBadAnswersToFail) {
                            m_badAnswers = 0;
                            failNow = true;
                            failCode = status != 0 ? status : kUnreachable;
                        }
                    }
                }
                // The HttpSession is done with the request once this returns.
                item.request.release();
                m_finished.push_back(std::unique_ptr<HttpRequest>(request));
            }
        }
    }
    if (failNow) {
        m_state.store(FAILED);
        m_failed.store(true);
        m_lastCode.store(failCode);
        {
            std::lock_guard<std::recursive_mutex> hold(m_lock);
            m_failureText = m_url.substr(0, 255);
            CancelAllLocked();
        }
        if (m_owner != nullptr) m_owner->Cdn_OnFailed(this, failCode);
    }
    if (stopHttp) m_http.Disconnect();
    if (final != 0 && !endLater && m_owner != nullptr) m_owner->Cdn_Wake();
}

void CdnSession::HandOnCollectedLocked(Outstanding& item) {
    if (m_buffer.empty()) return;
    std::vector<uint8_t> collected;
    collected.swap(m_buffer);
    m_buffer.reserve(kInitialBuffer);
    const auto length = static_cast<uint32_t>(collected.size());
    const uint8_t* bytes = collected.data();
    HandOnLocked(item, bytes, length, {}, std::move(collected));
}

void CdnSession::HttpSessionEvent_OnClose(HttpSession* session, int) {
    bool unreachable = false;
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        m_dataEvents = 0;
        CancelAllLocked();
        SweepDeadLocked();
        if (m_state.load() == STOPPING) {
            m_state.store(STOP);
        } else if (m_state.load() == RUNNING && session->GetHttpState() == HttpSession::HTTP_CONNECT_FAILED) {
            unreachable = true;
            m_state.store(FAILED);
            m_failed.store(true);
            m_lastCode.store(kUnreachable);
            HttpRequest probe;
            probe.SetUrl(m_url.c_str());
            m_failureText = probe.m_host.substr(0, 255);
        }
    }
    if (unreachable && m_owner != nullptr) m_owner->Cdn_OnFailed(this, kUnreachable);
    if (m_owner != nullptr) m_owner->Cdn_Wake();
}

void CdnSession::TickB() {
    bool retry = false;
    bool stall = false;
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        // Read under the lock: the job's clock may tick a session that the
        // metainfo load is still setting up.
        if (m_owner == nullptr) return;
        ++m_seconds;
        m_finished.clear();
        if (m_state.load() == FAILED) {
            if (m_seconds % kRetrySeconds != 0) return;
            m_state.store(RUNNING);
            retry = true;
        } else {
            m_window.Add(m_secondBytes.load());
            bool open = false;
            for (const Outstanding& o : m_outstanding) open = open || !o.dead;
            if (m_window.GetSum() == 0 && open) {
                m_stalled.store(true);
                stall = true;
            }
        }
        m_secondBytes.store(0);
    }
    if (retry) {
        m_owner->Cdn_OnFailed(this, 0);
        return;
    }
    if (stall) m_http.Disconnect();
}

}  // namespace tamvex
