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
    return state == STOP || state == FAILED;
}

std::string CdnSession::GetFailureText() const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_failureText;
}

int32_t CdnSession::TakeSecondBytes() { return m_secondBytes.load(); }

void CdnSession::HandOnLocked(Outstanding& item, const uint8_t* bytes, uint32_t length) {
    if (length == 0) return;
    if (!item.dead && m_owner != nullptr) {
        // Hashed here, on this session's own thread: the job's write under
        // its locks then only takes the state over.
        if (item.offset == 0 && item.handedOn == 0) {
            item.chain = NewHashRun();
            Vuq_SHA1::Begin(&item.hash);
        }
        const Vuq_SHA1::Context* after = nullptr;
        if (item.chain != 0) {
            Vuq_SHA1::Update(bytes, length, &item.hash);
            after = &item.hash;
        }
        m_owner->Cdn_OnSliceDataHashed(this, item.piece, item.offset + item.handedOn, length, bytes, item.chain,
                                       after);
    }
    item.handedOn += length;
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
                // Already a large piece of the file: written from the
                // receive buffer itself (after what was collected before
                // it), without being collected first.
                HandOnLocked(*it, m_buffer.data(), static_cast<uint32_t>(m_buffer.size()));
                m_buffer.clear();
                HandOnLocked(*it, bytes, static_cast<uint32_t>(length));
            } else {
                m_buffer.insert(m_buffer.end(), bytes, bytes + length);
            }
        }
        if (handing && (final != 0 || m_dataEvents % kBatchEvents == 0)) {
            HandOnLocked(*it, m_buffer.data(), static_cast<uint32_t>(m_buffer.size()));
            m_buffer.clear();
        }
        if (final != 0) {
            m_buffer.clear();
            if (it != m_outstanding.end()) {
                Outstanding item = std::move(*it);
                m_outstanding.erase(it);
                if (!item.dead) {
                    if (m_owner != nullptr) m_owner->Cdn_RequestsChanged(this, -1);
                    // Whatever of the slice did not arrive is free again
                    // (received blocks stay received).
                    if (m_owner != nullptr) m_owner->Cdn_CancelSlice(item.piece, item.offset, item.length);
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
    if (final != 0 && m_owner != nullptr) m_owner->Cdn_Wake();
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
    if (m_owner == nullptr) return;
    bool retry = false;
    bool stall = false;
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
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
