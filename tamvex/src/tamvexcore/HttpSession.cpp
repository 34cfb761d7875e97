#include "tamvexcore/HttpSession.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "OrbalCore/Threading.h"
#include "OrbalFlow/OrbalFlow.h"
#include "OrbalWire/Link.h"
#include "VuqBase/Vuq_Log.h"

// ---------------------------------------------------------------- TcpSession

// Marks an event of the session as running, from before it changes the
// session's state until its handler has returned.
class TcpSession::EventScope {
public:
    explicit EventScope(TcpSession* session) : m_session(session) {
        m_session->m_eventsRunning.fetch_add(1);
        m_session->m_eventThread.store(std::this_thread::get_id());
    }
    ~EventScope() { m_session->m_eventsRunning.fetch_sub(1); }
    EventScope(const EventScope&) = delete;
    EventScope& operator=(const EventScope&) = delete;

private:
    TcpSession* m_session;
};

TcpSession::TcpSession() = default;

void TcpSession::WaitForEvents() {
    while (m_eventsRunning.load() > 0 && m_eventThread.load() != std::this_thread::get_id()) {
        OrbalCore::Threading::Sleep(1);
    }
}

TcpSession::~TcpSession() {
    std::lock_guard<std::recursive_mutex> guard(m_tcpLock);
    if (IOrbalSession* session = m_pOrbalSession.load()) session->SetEvents(nullptr);
    if (m_tcpState.load() != DISCONNECTED) Vuq_Assert("m_tcpState == DISCONNECTED", __FILE__, __LINE__);
}

bool TcpSession::Connect(const char* host, uint16_t port, IOrbalConnector* connector) {
    if (m_hConnectItem.load() != nullptr || m_pOrbalSession.load() != nullptr || m_bConnectPending.load()) {
        return false;
    }
    if (connector == nullptr) {
        Vuq_Assert("connector != NULL", __FILE__, __LINE__);
        return false;
    }
    m_pConnector = connector;
    m_nLastError = 0;
    m_tcpState.store(CONNECTING);
    m_bConnectPending.store(true);
    OrbalConnectItem* item = connector->Connect(host != nullptr ? host : "", port, this, 0, 0, false, -1);
    if (item == nullptr) {
        m_bConnectPending.store(false);
        m_nLastError = connector->GetLastErrorCode();
        return false;
    }
    m_hConnectItem.store(item);
    return true;
}

void TcpSession::OrbalConnector_OnConnectResult(IOrbalConnector*, OrbalConnectItem*, IOrbalSession* session,
                                                int code) {
    // The result can arrive before Connect has stored the item.
    while (m_hConnectItem.load() == nullptr) OrbalCore::Threading::Sleep(1);
    const int error = session != nullptr ? 0 : (code != 0 ? code : -1);
    bool autoDelete = false;
    {
        EventScope running(this);
        // Read while the event counts as running: an owner that deletes the
        // session itself may do so as soon as the event has ended.
        autoDelete = m_bAutoDelete;
        {
        std::lock_guard<std::recursive_mutex> guard(m_tcpLock);
        if (session != nullptr) {
            m_tcpState.store(CONNECTED);
            m_pOrbalSession.store(session);
            session->SetEvents(this);
        } else {
            m_tcpState.store(DISCONNECTED);
        }
            m_hConnectItem.store(nullptr);
            m_bConnectPending.store(false);
        }
        OnConnected(error);
    }
    if (error != 0 && autoDelete) delete this;
}

void TcpSession::Disconnect() {
    OrbalConnectItem* item = m_hConnectItem.load();
    if (item != nullptr || m_bConnectPending.load()) {
        m_tcpState.store(DISCONNECTING);
        if (item != nullptr && m_pConnector != nullptr && m_pConnector->Cancel(item)) return;
        while (m_bConnectPending.load()) OrbalCore::Threading::Sleep(10);
        return;
    }
    std::lock_guard<std::recursive_mutex> guard(m_tcpLock);
    if (IOrbalSession* session = m_pOrbalSession.load()) {
        session->Close();
        if (m_tcpState.load() != DISCONNECTED) m_tcpState.store(DISCONNECTING);
    }
}

bool TcpSession::Send(const void* bytes, int length) {
    std::lock_guard<std::recursive_mutex> guard(m_tcpLock);
    IOrbalSession* session = m_pOrbalSession.load();
    if (session == nullptr) return false;
    return session->Send(bytes, length);
}

OrbalWire::Link::_THandle* TcpSession::GetLink() {
    std::lock_guard<std::recursive_mutex> guard(m_tcpLock);
    IOrbalSession* session = m_pOrbalSession.load();
    return session != nullptr ? session->GetLink() : nullptr;
}

int TcpSession::OrbalSession_OnRecv(IOrbalSession*) {
    EventScope running(this);
    if (!OnRecvData()) Disconnect();
    return 0;
}

void TcpSession::OrbalSession_OnClose(IOrbalSession*, int error) {
    bool autoDelete = false;
    {
        EventScope running(this);
        autoDelete = m_bAutoDelete;  // as in the connect result
        {
            std::lock_guard<std::recursive_mutex> guard(m_tcpLock);
            m_tcpState.store(DISCONNECTED);
            m_pOrbalSession.store(nullptr);
        }
        OnDisconnected(error);
    }
    if (autoDelete) delete this;
}

void TcpSession::OrbalSession_OnSent(IOrbalSession*) {}
void TcpSession::OnConnected(int) {}

bool TcpSession::OnRecvData() {
    OrbalWire::Link::_THandle* link = GetLink();
    if (link == nullptr) return true;
    OrbalFlow::_THandle* stream = OrbalWire::Link::LockReadStream(link);
    if (stream != nullptr) OrbalFlow::RemoveLeft(stream, OrbalFlow::GetLength(stream));
    OrbalWire::Link::UnlockReadStream(link);
    return true;
}

void TcpSession::OnDisconnected(int) {}

// --------------------------------------------------------------- HttpRequest

bool HttpRequest::SetUrl(const char* url) {
    if (url == nullptr) return false;
    const char* slashes = std::strstr(url, "//");
    if (slashes == nullptr) return false;
    const std::string rest(slashes + 2);
    size_t pathAt;
    const size_t colon = rest.find(':');
    const size_t firstSlash = rest.find('/');
    if (colon != std::string::npos && (firstSlash == std::string::npos || colon < firstSlash)) {
        m_host = rest.substr(0, colon);
        const long port = std::strtol(rest.c_str() + colon + 1, nullptr, 10);
        m_port = (port > 0 && port < 0xFFFF) ? static_cast<uint16_t>(port) : 0xFFFF;
        pathAt = rest.find('/', colon);
    } else {
        m_host = rest.substr(0, firstSlash);
        m_port = 0xFFFF;
        pathAt = firstSlash;
    }
    if (pathAt == std::string::npos) {
        m_path = "/";
        m_query.clear();
        return true;
    }
    const std::string tail = rest.substr(pathAt);
    const size_t question = tail.find('?');
    m_path = tail.substr(0, question);
    m_query = question == std::string::npos ? std::string() : tail.substr(question + 1);
    return true;
}

std::string HttpRequest::Build() const {
    std::string hostPort = m_host;
    if (m_port != 0xFFFF) hostPort += ":" + std::to_string(m_port);
    std::string text = "GET " + m_path;
    if (!m_query.empty()) text += "?" + m_query;
    text += " HTTP/1.1\r\n";
    if (m_rangeLength != 0) {
        char line[96];
        std::snprintf(line, sizeof line, "Range: bytes=%" PRId64 "-%" PRId64 "\r\n", m_rangeStart,
                      m_rangeStart + static_cast<int64_t>(m_rangeLength) - 1);
        text += line;
    }
    text += "Referer: http://" + hostPort + m_path + "\r\n";
    text += "Accept-Language: ko\r\n";
    text += std::string("User-Agent: Tamvex/") + kTamvexVersionText + "\r\n";
    text += "Host: " + hostPort + "\r\n";
    text += m_bKeepAlive ? "Connection: Keep-Alive\r\n" : "Connection: close\r\n";
    text += "\r\n";
    return text;
}

// -------------------------------------------------------------- HttpResponse

namespace {

// A decimal number of at most 18 digits (no sign): false otherwise.
bool ReadNumber(const std::string& text, size_t* at, int64_t* value) {
    size_t p = *at;
    while (p < text.size() && text[p] == ' ') ++p;
    const size_t begin = p;
    int64_t n = 0;
    while (p < text.size() && text[p] >= '0' && text[p] <= '9' && p - begin < 18) {
        n = n * 10 + (text[p] - '0');
        ++p;
    }
    if (p == begin || (p < text.size() && text[p] >= '0' && text[p] <= '9')) return false;
    *at = p;
    *value = n;
    return true;
}

}  // namespace

bool HttpResponse::Parse(const char* block, size_t length) {
    Clear();
    m_header.assign(block, length);
    bool status = false;
    size_t lineAt = 0;
    while (lineAt < m_header.size()) {
        size_t end = m_header.find('\n', lineAt);
        if (end == std::string::npos) end = m_header.size();
        std::string line = m_header.substr(lineAt, end - lineAt);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lineAt = end + 1;
        if (line.rfind("HTTP/", 0) == 0 && !status) {
            const size_t blank = line.find(' ', 5);
            if (blank == std::string::npos) return false;
            size_t p = blank + 1;
            int64_t code = 0;
            if (!ReadNumber(line, &p, &code) || code > 999) return false;
            m_status = static_cast<int>(code);
            m_statusText = p < line.size() ? line.substr(p + 1) : std::string();
            status = true;
        } else if (line.rfind("Content-Length:", 0) == 0) {
            size_t p = 15;
            int64_t value = 0;
            if (!ReadNumber(line, &p, &value)) return false;
            m_bHasLength = true;
            m_contentLength = value;
            if (!m_bHasRange) {
                m_rangeStart = 0;
                m_rangeEnd = value - 1;
                m_rangeTotal = value;
            }
        } else if (line.rfind("Content-Range:", 0) == 0) {
            const size_t bytes = line.find("bytes ", 14);
            if (bytes == std::string::npos) continue;
            size_t p = bytes + 6;
            int64_t start = 0, end = 0, total = 0;
            if (!ReadNumber(line, &p, &start) || p >= line.size() || line[p] != '-') continue;
            ++p;
            if (!ReadNumber(line, &p, &end) || p >= line.size() || line[p] != '/') continue;
            ++p;
            if (!ReadNumber(line, &p, &total)) continue;
            m_rangeStart = start;
            m_rangeEnd = end;
            m_rangeTotal = total;
            m_bHasRange = true;
        }
    }
    return status;
}

// --------------------------------------------------------------- HttpSession

HttpSession::HttpSession() = default;

HttpSession::~HttpSession() {
    Disconnect();
    // The close event may still be on its way; wait for it so it does not
    // reach a destroyed object.
    for (int i = 0; i < 3000 && GetTcpState() != DISCONNECTED && GetTcpState() != CONNECTING; ++i) {
        OrbalCore::Threading::Sleep(1);
    }
    // The close (or connect-result) event marks the session disconnected
    // before it calls the owner: it may still be running.
    WaitForEvents();
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_pending.clear();
    m_waiting.clear();
}

void HttpSession::SendRequest(HttpRequest* request) {
    const std::string text = request->Build();
    Send(text.data(), static_cast<int>(text.size()));
}

bool HttpSession::Request(HttpRequest* request) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (request == nullptr) return false;
    if (m_pCurrent != nullptr) {
        if (m_httpState == HTTP_WAIT_HEADER || m_httpState == HTTP_RECV_BODY) {
            if (m_pCurrent != request && std::find(m_pending.begin(), m_pending.end(), request) == m_pending.end()) {
                m_pending.push_back(request);
                SendRequest(request);
            }
        } else if (m_pCurrent != request &&
                   std::find(m_waiting.begin(), m_waiting.end(), request) == m_waiting.end()) {
            m_waiting.push_back(request);
        }
        return false;
    }
    m_pCurrent = request;
    if (m_httpState == HTTP_WAIT_HEADER || m_httpState == HTTP_RECV_BODY) {
        SendRequest(request);
        return true;
    }
    m_httpState = HTTP_CONNECTING;
    return Connect(request->m_host.c_str(), request->m_port == 0xFFFF ? 80 : request->m_port, m_pConnector);
}

void HttpSession::Reset() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_httpState = HTTP_IDLE;
    m_headerBuffer.clear();
    m_nLastError = 0;
    m_pCurrent = nullptr;
    m_pending.clear();
    m_remaining = -1;
    m_bBroken = false;
}

void HttpSession::ResumeRecv() {
    if (m_pFlowLock == nullptr) return;
    std::lock_guard<std::recursive_mutex> flow(*m_pFlowLock);
    std::lock_guard<std::recursive_mutex> guard(m_tcpLock);
    IOrbalSession* session = GetOrbalSession();
    if (session == nullptr) return;
    session->SetAutoRecv(false, kRecvSize);
    if (*m_pAllowance >= 0) {
        session->Recv(kRecvSize);
        session->Recv(kRecvSize);
    }
}

void HttpSession::Disconnect() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    TcpSession::Disconnect();
}

void HttpSession::OnConnected(int error) {
    // The quota is read before this session's lock: the receive path takes
    // the limiter's lock first.
    int size = kLargeRecvSize;
    int ahead = kRecvsAhead;
    if (m_pFlowLock != nullptr) {
        // A paced session keeps its two receives: the quota holds them back.
        std::lock_guard<std::recursive_mutex> flow(*m_pFlowLock);
        if (*m_pAllowance < kLargeRecvSize) size = kRecvSize;
        ahead = 2;
    }
    {
        std::lock_guard<std::recursive_mutex> tcp(m_tcpLock);
        if (IOrbalSession* session = GetOrbalSession()) {
            session->SetAutoRecv(false, kRecvSize);
            for (int i = 0; i < ahead; ++i) session->Recv(size);
        }
    }
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (error != 0) {
        m_nLastError = error;
        m_httpState = HTTP_CONNECT_FAILED;
        m_pCurrent = nullptr;
        m_pending.clear();
        m_waiting.clear();
        if (m_pEvents != nullptr) m_pEvents->HttpSessionEvent_OnClose(this, error);
        return;
    }
    m_httpState = HTTP_WAIT_HEADER;
    m_headerBuffer.clear();
    m_bBroken = false;
    if (m_pCurrent != nullptr) SendRequest(m_pCurrent);
    while (!m_waiting.empty()) {
        HttpRequest* next = m_waiting.front();
        m_waiting.pop_front();
        m_pending.push_back(next);
        SendRequest(next);
    }
}

bool HttpSession::OnRecvData() {
    OrbalWire::Link::_THandle* link = GetLink();
    if (link == nullptr) return true;
    // The stream's block is taken over whole (the link attaches each receive
    // buffer itself to an empty stream), so the bytes reach the owner
    // without being copied again.
    OrbalCore::_XMemory* block = nullptr;
    OrbalFlow::_THandle* stream = OrbalWire::Link::LockReadStream(link);
    if (stream != nullptr && OrbalFlow::GetLength(stream) > 0) block = OrbalFlow::Detach(stream);
    OrbalWire::Link::UnlockReadStream(link);
    const size_t length = block != nullptr ? OrbalCore::MemoryPool::GetSize(block) : 0;
    m_received = block;
    const bool keep =
        ProcessBytes(block != nullptr ? static_cast<const uint8_t*>(OrbalCore::MemoryPool::GetData(block)) : nullptr,
                     length);
    m_received = nullptr;
    if (block != nullptr) OrbalCore::MemoryPool::Free(block);
    if (!keep) return false;

    bool post = true;
    int size = kLargeRecvSize;
    if (m_pFlowLock != nullptr) {
        std::lock_guard<std::recursive_mutex> flow(*m_pFlowLock);
        *m_pAllowance -= static_cast<int32_t>(length);
        bool current;
        {
            std::lock_guard<std::recursive_mutex> guard(m_lock);
            current = m_pCurrent != nullptr;
        }
        post = *m_pAllowance > kRecvSize || (*m_pFlag && current);
        // Large receives only while the quota has room for them, so that a
        // limit is still kept to within a small receive.
        if (*m_pAllowance < kLargeRecvSize) size = kRecvSize;
    }
    // Without flow control nothing paces the session: it keeps receiving.
    if (post) {
        std::lock_guard<std::recursive_mutex> tcp(m_tcpLock);
        if (IOrbalSession* session = GetOrbalSession()) session->Recv(size);
    }
    return true;
}

void HttpSession::NextRequest() {
    m_httpState = HTTP_WAIT_HEADER;
    m_headerBuffer.clear();
    m_remaining = 0;
    m_deliverLeft = 0;
    if (m_pending.empty()) {
        m_pCurrent = nullptr;
    } else {
        m_pCurrent = m_pending.front();
        m_pending.pop_front();
    }
}

void HttpSession::FinishEmpty() {
    if (m_pEvents != nullptr) m_pEvents->HttpSessionEvent_OnData(this, m_pCurrent, &m_response, nullptr, 0, 1);
}

void HttpSession::StartBody() {
    const HttpResponse& r = m_response;
    // Body length: Content-Length, else the Content-Range span of a 206,
    // else unknown (the body runs until the close).
    if (r.m_status == 204 || r.m_status == 304 || (r.m_status >= 100 && r.m_status < 200)) {
        m_remaining = 0;
    } else if (r.m_bHasLength) {
        m_remaining = r.m_contentLength;
    } else if (r.m_status == 206 && r.m_bHasRange && r.m_rangeEnd >= r.m_rangeStart) {
        m_remaining = r.m_rangeEnd - r.m_rangeStart + 1;
    } else {
        m_remaining = -1;
    }

    int64_t start = 0;
    uint32_t wanted = 0;
    m_pCurrent->GetRange(&start, &wanted);
    bool accept = false;
    if (wanted == 0) {
        accept = r.m_status == 200;
    } else if (r.m_status == 206) {
        const int64_t span = r.m_rangeEnd - r.m_rangeStart + 1;
        accept = r.m_bHasRange && r.m_rangeStart == start && span > 0 && span <= static_cast<int64_t>(wanted) &&
                 (!r.m_bHasLength || r.m_contentLength == span);
    } else if (r.m_status == 200) {
        // A server that ignores the Range sends the whole file: usable only
        // when the range asked for is the whole file.
        accept = start == 0 && r.m_bHasLength && r.m_contentLength == static_cast<int64_t>(wanted);
    }
    m_bodyMode = accept ? BODY_DELIVER : BODY_SKIP;
    m_deliverLeft = wanted == 0 ? INT64_MAX : static_cast<int64_t>(wanted);
    m_httpState = HTTP_RECV_BODY;
}

bool HttpSession::ProcessBytes(const uint8_t* bytes, size_t length) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    size_t p = 0;
    for (;;) {
        if (m_httpState == HTTP_WAIT_HEADER) {
            if (p >= length) return true;
            if (m_pCurrent == nullptr) {
                // An answer nobody asked for: the connection is out of step.
                VUQ_LOG(VUQ_LOG_ERROR, "HttpSession: %zu bytes without a request, closing", length - p);
                m_bBroken = true;
                return false;
            }
            const size_t old = m_headerBuffer.size();
            const size_t room = kHeaderBufferSize - 1 - old;
            const size_t take = std::min(room, length - p);
            m_headerBuffer.append(reinterpret_cast<const char*>(bytes) + p, take);
            // Search from a little before the new bytes: a terminator may
            // straddle two receives.
            const size_t from = old > 3 ? old - 3 : 0;
            size_t end = std::string::npos;
            const size_t crlf = m_headerBuffer.find("\r\n\r\n", from);
            if (crlf != std::string::npos) {
                end = crlf + 4;
            } else {
                const size_t lflf = m_headerBuffer.find("\n\n", from > 0 ? from + 1 : 0);
                if (lflf != std::string::npos) end = lflf + 2;
            }
            if (end == std::string::npos) {
                p += take;
                if (m_headerBuffer.size() >= kHeaderBufferSize - 1) {
                    VUQ_LOG(VUQ_LOG_ERROR, "HttpSession: header block longer than %zu bytes, closing",
                            kHeaderBufferSize - 1);
                    m_bBroken = true;
                    return false;
                }
                return true;
            }
            p += end - old;
            const bool parsed = m_response.Parse(m_headerBuffer.data(), end);
            m_headerBuffer.clear();
            if (!parsed) {
                VUQ_LOG(VUQ_LOG_ERROR, "HttpSession: answer without a status line, closing");
                m_bBroken = true;
                return false;
            }
            StartBody();
            if (m_pEvents != nullptr) m_pEvents->HttpSessionEvent_OnHeader(this, m_pCurrent, &m_response);
            continue;
        }
        if (m_httpState != HTTP_RECV_BODY) return true;  // not connected: dropped

        const size_t avail = length - p;
        if (m_remaining == 0) {
            // The body is complete (or there is none).
            if (m_bodyMode == BODY_SKIP || m_response.m_contentLength == 0) FinishEmpty();
            NextRequest();
            continue;
        }
        if (avail == 0) return true;
        const size_t chunk = m_remaining < 0 ? avail : static_cast<size_t>(std::min<int64_t>(m_remaining, avail));
        const bool last = m_remaining > 0 && static_cast<int64_t>(chunk) == m_remaining;
        if (m_bodyMode == BODY_DELIVER) {
            const size_t give = static_cast<size_t>(std::min<int64_t>(m_deliverLeft, static_cast<int64_t>(chunk)));
            m_deliverLeft -= static_cast<int64_t>(give);
            if ((give > 0 || last) && m_pEvents != nullptr) {
                m_pEvents->HttpSessionEvent_OnData(this, m_pCurrent, &m_response, give > 0 ? bytes + p : nullptr,
                                                   static_cast<int>(give), last ? 1 : 0);
            }
        } else if (last) {
            FinishEmpty();
        }
        p += chunk;
        if (m_remaining > 0) m_remaining -= static_cast<int64_t>(chunk);
        if (last) NextRequest();
    }
}

void HttpSession::OnDisconnected(int error) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_nLastError = error;
    int reported = error;
    if (m_httpState == HTTP_RECV_BODY && m_pCurrent != nullptr) {
        if (m_remaining < 0) {
            // A body without a length ends at the close.
            if (error == 0) {
                if (m_pEvents != nullptr) {
                    m_pEvents->HttpSessionEvent_OnData(this, m_pCurrent, &m_response, nullptr, 0, 1);
                }
            } else {
                reported = error;
            }
        } else if (m_remaining > 0 && reported == 0) {
            reported = kErrorBrokenAnswer;
        }
    } else if (m_httpState == HTTP_WAIT_HEADER && m_pCurrent != nullptr && reported == 0) {
        // A request is still unanswered: it did not succeed.
        reported = kErrorBrokenAnswer;
    }
    if (m_bBroken && reported == 0) reported = kErrorBrokenAnswer;
    m_httpState = HTTP_IDLE;
    m_pCurrent = nullptr;
    m_pending.clear();
    m_waiting.clear();
    m_headerBuffer.clear();
    m_remaining = -1;
    m_bBroken = false;
    if (m_pEvents != nullptr) m_pEvents->HttpSessionEvent_OnClose(this, reported);
}
