// TcpSession and HttpSession: the engine's client TCP connection and its
// HTTP/1.1 client on top of it (CDN byte ranges, metainfo downloads and
// statistics reports).
//
// HttpSession pipelines GET requests on a Keep-Alive connection. HTTP answers
// come back in request order, so each response belongs to the oldest request
// still open; its body is consumed whole (delivered when it is the answer
// asked for, skipped otherwise) so the next header block starts where it
// should. A ranged request accepts 206 with a Content-Range that starts at
// the requested byte and stays within the requested length, or 200 only when
// the range is the whole file; no more than the requested length is ever
// handed to the owner.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "OrbalCore/MemoryPool.h"
#include "vuqorbaladapter/OrbalConnector.h"
#include "vuqorbaladapter/OrbalSession.h"

// The engine's version text as sent in User-Agent.
inline constexpr const char* kTamvexVersionText = "1.5.7.0";

class TcpSession : public _IOrbalSessionEvents, public _IOrbalConnectResultHandler {
public:
    enum TcpState { DISCONNECTED = 0, CONNECTING = 1, CONNECTED = 2, DISCONNECTING = 3 };

    TcpSession();
    TcpSession(const TcpSession&) = delete;
    TcpSession& operator=(const TcpSession&) = delete;
    ~TcpSession() override;

    bool Connect(const char* host, uint16_t port, IOrbalConnector* connector);
    virtual void Disconnect();
    bool Send(const void* bytes, int length);
    OrbalWire::Link::_THandle* GetLink();
    IOrbalSession* GetOrbalSession() { return m_pOrbalSession.load(); }
    void SetAutoDelete(bool on) { m_bAutoDelete = on; }
    int GetTcpState() const { return m_tcpState.load(); }
    int GetTcpLastError() const { return m_nLastError; }

    int OrbalSession_OnRecv(IOrbalSession* session) override;
    void OrbalSession_OnClose(IOrbalSession* session, int error) override;
    void OrbalSession_OnSent(IOrbalSession* session) override;
    void OrbalConnector_OnConnectResult(IOrbalConnector* connector, OrbalConnectItem* item, IOrbalSession* session,
                                        int code) override;

protected:
    virtual void OnConnected(int error);
    virtual bool OnRecvData();
    virtual void OnDisconnected(int error);
    // Waits until no connect-result, receive or close event of this
    // session runs on another thread (a derived destructor calls it, so an
    // event never reaches a destroyed object).
    void WaitForEvents();

    std::recursive_mutex m_tcpLock;

private:
    int m_nLastError = 0;
    IOrbalConnector* m_pConnector = nullptr;
    std::atomic<OrbalConnectItem*> m_hConnectItem{nullptr};
    std::atomic<bool> m_bConnectPending{false};
    std::atomic<IOrbalSession*> m_pOrbalSession{nullptr};
    std::atomic<int> m_tcpState{DISCONNECTED};
    bool m_bAutoDelete = true;
    // Events in progress, and the thread of the latest (a destructor called
    // from inside an event must not wait for itself).
    class EventScope;
    std::atomic<int> m_eventsRunning{0};
    std::atomic<std::thread::id> m_eventThread{};
};

class HttpRequest {
public:
    HttpRequest() = default;
    // scheme "//" host [":" port] [path] ["?" query]; false without "//".
    bool SetUrl(const char* url);
    void SetQuery(const char* query) { m_query = query != nullptr ? query : ""; }
    void SetKeepAlive(bool on) { m_bKeepAlive = on; }
    void SetRange(int64_t start, uint32_t length) {
        m_rangeStart = start;
        m_rangeLength = length;
    }
    void GetRange(int64_t* start, uint32_t* length) const {
        *start = m_rangeStart;
        *length = m_rangeLength;
    }
    // The request text sent on the wire.
    std::string Build() const;

    std::string m_host;
    uint16_t m_port = 0xFFFF;  // 0xFFFF: none given, 80 is used
    std::string m_path = "/";
    std::string m_query;
    bool m_bKeepAlive = false;
    int64_t m_rangeStart = 0;
    uint32_t m_rangeLength = 0;  // 0: no Range header
};

class HttpResponse {
public:
    void Clear() { *this = HttpResponse(); }
    // Parses a complete header block; false when it has no status line.
    bool Parse(const char* block, size_t length);

    std::string m_header;
    int64_t m_contentLength = 0;
    int m_status = 0;
    std::string m_statusText;
    int64_t m_rangeStart = 0;
    int64_t m_rangeEnd = 0;
    int64_t m_rangeTotal = 0;
    bool m_bHasLength = false;
    bool m_bHasRange = false;
};

class HttpSession;

class _IHttpSessionEvents {
public:
    virtual ~_IHttpSessionEvents() = default;
    virtual void HttpSessionEvent_OnClose(HttpSession* session, int error) = 0;
    virtual void HttpSessionEvent_OnHeader(HttpSession* session, HttpRequest* request, HttpResponse* response) = 0;
    virtual void HttpSessionEvent_OnData(HttpSession* session, HttpRequest* request, HttpResponse* response,
                                         const uint8_t* bytes, int length, int final) = 0;
};

class HttpSession : public TcpSession {
public:
    enum HttpState { HTTP_IDLE = 0, HTTP_CONNECTING = 1, HTTP_WAIT_HEADER = 2, HTTP_RECV_BODY = 3,
                     HTTP_CONNECT_FAILED = 5 };
    static constexpr int kRecvSize = 8192;
    // Receive size while the quota has room: one large receive costs the
    // I/O engine and the pool as much as an 8 KB one, so a fast server is
    // read with a thirty-second of the events (and the file written in
    // pieces as large).
    static constexpr int kLargeRecvSize = 262144;
    // Receives posted when an unpaced connection comes up; each delivered
    // one posts the next, so this many stay ahead of the data.
    static constexpr int kRecvsAhead = 4;
    static constexpr size_t kHeaderBufferSize = 65536;
    // The close error reported for a broken answer (incomplete body, header
    // block too long, no status line).
    static constexpr int kErrorBrokenAnswer = 1;

    HttpSession();
    ~HttpSession() override;

    void SetConnector(IOrbalConnector* connector) { m_pConnector = connector; }
    // Under the lock, which the events hold: an owner that takes its events
    // away (before it is deleted) waits for one in progress.
    void SetEvents(_IHttpSessionEvents* events) {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        m_pEvents = events;
    }
    void SetFlowControl(int32_t* allowance, bool* flag, std::recursive_mutex* lock) {
        m_pAllowance = allowance;
        m_pFlag = flag;
        m_pFlowLock = lock;
    }
    bool Request(HttpRequest* request);
    bool IsIdle() const {
        const int state = m_httpState.load();
        return state == HTTP_IDLE || state == HTTP_CONNECT_FAILED;
    }
    int GetHttpState() const { return m_httpState.load(); }
    bool HasCurrentRequest() {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        return m_pCurrent != nullptr;
    }
    int GetLastError() const { return m_nLastError; }
    void Reset();
    void ResumeRecv();
    void Disconnect() override;

    // Feeds received bytes through the response parser (the receive path;
    // also used by tests and the fuzzer). False when the connection must be
    // closed because the answer is broken.
    bool ProcessBytes(const uint8_t* bytes, size_t length);
    // Inside a data event: one more reference to the received block that
    // holds the event's bytes, so that the receiver can keep them past the
    // event without copying them; empty when they are in no such block.
    OrbalCore::MemoryPool::XMemoryPtr ShareReceived() const {
        return OrbalCore::MemoryPool::XMemoryPtr(OrbalCore::MemoryPool::Copy(m_received));
    }
    // The connection ended: finishes an answer that ran until the close and
    // reports the close.
    void OnDisconnected(int error) override;
    // The connection is up (error 0) or the connect failed.
    void OnConnected(int error) override;

protected:
    bool OnRecvData() override;

private:
    enum BodyMode { BODY_DELIVER, BODY_SKIP };
    void SendRequest(HttpRequest* request);
    void NextRequest();
    void FinishEmpty();
    bool HeaderComplete(bool* ok);
    void StartBody();

    std::recursive_mutex m_lock;
    IOrbalConnector* m_pConnector = nullptr;
    _IHttpSessionEvents* m_pEvents = nullptr;
    HttpRequest* m_pCurrent = nullptr;
    HttpResponse m_response;
    std::atomic<int> m_httpState{HTTP_IDLE};  // changed under m_lock; owners read it from other threads
    std::deque<HttpRequest*> m_pending;
    std::deque<HttpRequest*> m_waiting;
    int64_t m_remaining = -1;    // body bytes still expected; -1 until the close
    int64_t m_deliverLeft = 0;   // body bytes still to hand to the owner
    BodyMode m_bodyMode = BODY_DELIVER;
    bool m_bBroken = false;
    int m_nLastError = 0;
    int32_t* m_pAllowance = nullptr;
    bool* m_pFlag = nullptr;
    std::recursive_mutex* m_pFlowLock = nullptr;
    std::string m_headerBuffer;
    // The block OnRecvData feeds through the parser, while it does.
    OrbalCore::_XMemory* m_received = nullptr;
};
