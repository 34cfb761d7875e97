// CdnSession: one CDN server of a download job. It fetches slices of the
// content with HTTP/1.1 range requests on one keep-alive HttpSession, at
// most as many at a time as the job's CDN worker starts, and hands the
// received bytes to the job in batches (every 16 data events or at the end
// of an answer, from one buffer that starts at 128 KB; a large data event
// goes in its received block). The hashing and writing of those bytes run
// on the session's hand-on thread, in order, while the connection goes on
// receiving; an answer's end reaches the job after its bytes.
//
// Failures: a server that cannot be reached fails the session with 406; three
// bad answers in a row (status other than 200 and 206) fail it with that
// status; a base path joined with an absolute CDN address fails it with -1.
// A failed session reports itself usable again every 20 seconds. A server
// that stops sending for 10 seconds while a request is open is "stalled":
// the connection is dropped and the job keeps one CDN request in flight.
//
// Lock order: the HttpSession's lock (held by its events), then this
// session's lock, then the job's locks. Calls into the HttpSession are made
// without this session's lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VuqBase/Vuq_SHA1.h"
#include "tamvexcore/HttpSession.h"
#include "tamvexcore/SerialSumAvg.h"

class TamvexMetaFile;

namespace tamvex {

class CdnSession;

// What a CDN session needs of its job.
class ICdnSessionOwner {
public:
    // The job's enable flag of this CDN.
    virtual bool Cdn_IsEnabled(int index) = 0;
    // Bytes the job's CDN quota allows this second for one request (0: none).
    virtual uint32_t Cdn_TakeQuota(uint32_t wanted) = 0;
    // Gives back quota that a request did not use.
    virtual void Cdn_GiveBackQuota(uint32_t bytes) = 0;
    // A slice of at most `most` bytes; false when nothing is left to ask.
    virtual bool Cdn_RequireSlice(uint32_t most, uint32_t* piece, uint32_t* offset, uint32_t* length) = 0;
    // The slice (or what of it did not arrive) is free for other sources.
    virtual void Cdn_CancelSlice(uint32_t piece, uint32_t offset, uint32_t length) = 0;
    // Received bytes of a slice.
    virtual void Cdn_OnSliceData(CdnSession* session, uint32_t piece, uint32_t offset, uint32_t length,
                                 const uint8_t* data) = 0;
    // The same, from a session that hashes a slice starting at its piece's
    // first byte as it arrives (on its own thread, outside the job's
    // locks): `chain` names that slice's run, `after` is the SHA-1 state
    // up to the end of these bytes.
    virtual void Cdn_OnSliceDataHashed(CdnSession* session, uint32_t piece, uint32_t offset, uint32_t length,
                                       const uint8_t* data, uint64_t chain, const Vuq_SHA1::Context* after) {
        (void)chain;
        (void)after;
        Cdn_OnSliceData(session, piece, offset, length, data);
    }
    // Failure code (0: usable again).
    virtual void Cdn_OnFailed(CdnSession* session, int code) = 0;
    // Requests in flight: +n started, -n ended.
    virtual void Cdn_RequestsChanged(CdnSession* session, int delta) = 0;
    // A request ended: the CDN worker may start another.
    virtual void Cdn_Wake() = 0;

protected:
    ~ICdnSessionOwner() = default;
};

class CdnSession final : public _IHttpSessionEvents {
public:
    enum State { RUNNING = 0, STOPPING = 1, STOP = 2, FAILED = 3 };
    static constexpr int kUnreachable = 406;
    static constexpr int kBadUrl = -1;
    static constexpr int kBadAnswersToFail = 3;
    static constexpr int kRetrySeconds = 20;
    static constexpr int kStallWindow = 10;
    static constexpr int kBatchEvents = 16;
    static constexpr size_t kInitialBuffer = 131072;
    // A data event of at least this size is handed on at once: the
    // batching exists so the file is written in large pieces, which such
    // an event already is.
    static constexpr size_t kDirectBytes = 32768;
    // The largest range asked for in one request: large enough that a
    // loopback or LAN server is kept busy by two requests in flight.
    static constexpr uint32_t kMaxRequestBytes = 4u << 20;
    // The most received bytes the hand-on thread may lag behind by for an
    // answer's end to count at once (the next request then goes out while
    // they are written); beyond it the end waits for them, which bounds
    // what a session holds.
    static constexpr uint64_t kHandOnAhead = 4u << 20;

    CdnSession();
    ~CdnSession() override;
    CdnSession(const CdnSession&) = delete;
    CdnSession& operator=(const CdnSession&) = delete;

    // The base path (empty: the entry as it is) and the CDN's entry of the
    // metainfo; the joined, escaped URL or "" when they cannot be joined.
    static std::string JoinUrl(const std::string& base, const std::string& entry);
    // Escapes the part after the host name: letters, digits and
    // @ ! $ & ( ) _ + = : , . / \ ; stay, a blank is %20, others %xx.
    static std::string EscapeUrl(const std::string& url);

    void SetUp(int index, ICdnSessionOwner* owner, IOrbalConnector* connector, const std::string& basePath,
               const std::string& entry, uint32_t pieceLength);
    void Start();
    // Starts one range request; false when not running, disabled, out of
    // quota or out of slices.
    bool StartRequest();
    void Stop();
    bool IsStopped() const;
    void TickB();
    // Bytes of the current second (this CDN's speed) and the total; the job
    // reads them once a second before the ticks.
    int32_t TakeSecondBytes();
    uint64_t GetTotalBytes() const { return m_totalBytes.load(); }

    int GetIndex() const { return m_index; }
    int GetState() const { return m_state.load(); }
    int GetLastCode() const { return m_lastCode.load(); }
    bool IsFailed() const { return m_failed.load(); }
    void ClearFailed() { m_failed.store(false); }
    bool IsStalled() const { return m_stalled.load(); }
    std::string GetFailureText() const;
    const std::string& GetUrl() const { return m_url; }

    // _IHttpSessionEvents
    void HttpSessionEvent_OnClose(HttpSession* session, int error) override;
    void HttpSessionEvent_OnHeader(HttpSession* session, HttpRequest* request, HttpResponse* response) override;
    void HttpSessionEvent_OnData(HttpSession* session, HttpRequest* request, HttpResponse* response,
                                 const uint8_t* bytes, int length, int final) override;

private:
    // What the hand-on thread keeps of a request: its run of hashed bytes.
    struct HandOnRun {
        // A slice from its piece's first byte is hashed as it is handed on.
        uint64_t chain = 0;  // 0: not hashed here
        Vuq_SHA1::Context hash{};
        // The slice was given back: bytes still queued are dropped.
        std::atomic<bool> dead{false};
    };
    struct Outstanding {
        std::unique_ptr<HttpRequest> request;
        uint32_t piece = 0, offset = 0, length = 0;
        uint32_t handedOn = 0;  // queued for the hand-on thread
        // Being handed to the HttpSession by StartRequest: not deleted yet.
        bool sending = false;
        // Its connection ended: the slice was given back, later bytes are
        // dropped; deleted once the HttpSession holds no request.
        bool dead = false;
        std::shared_ptr<HandOnRun> run = std::make_shared<HandOnRun>();
    };
    // Received bytes on their way to the job, or (run empty) the end of a
    // request that had some: its slice's rest is given back, the count of
    // requests in flight drops and the CDN worker wakes, after its bytes.
    struct HandOnTask {
        ICdnSessionOwner* owner = nullptr;
        std::shared_ptr<HandOnRun> run;
        uint32_t piece = 0, offset = 0, length = 0;
        bool first = false;  // the run's first bytes: its hashing starts
        bool ended = false;  // an end whose request was counted as ended at once
        const uint8_t* bytes = nullptr;
        OrbalCore::MemoryPool::XMemoryPtr block;  // holds `bytes`, or
        std::vector<uint8_t> owned;               // this does
    };

    void Fail(int code, const std::string& text);
    // Gives every outstanding slice back; the requests are deleted.
    void CancelAllLocked();
    std::list<Outstanding>::iterator FindLocked(HttpRequest* request);
    // Queues bytes of the item's answer for the hand-on thread: hashing and
    // writing them there lets this session's receives go on meanwhile.
    // `bytes` lie in the received block (`block`) or in `owned`.
    void HandOnLocked(Outstanding& item, const uint8_t* bytes, uint32_t length,
                      OrbalCore::MemoryPool::XMemoryPtr block, std::vector<uint8_t> owned);
    // Hands on what m_buffer collected of small data events.
    void HandOnCollectedLocked(Outstanding& item);
    void QueueLocked(HandOnTask task);
    void RunHandOn();
    void DoHandOn(HandOnTask& task);
    void StopHandOn();
    uint64_t HandOnBytes();
    int64_t RangeStartOf(uint32_t piece, uint32_t offset) const {
        return static_cast<int64_t>(piece) * m_pieceLength + offset;
    }
    // Deletes dead requests (the HttpSession no longer holds any).
    void SweepDeadLocked();

    int m_index = -1;
    ICdnSessionOwner* m_owner = nullptr;
    IOrbalConnector* m_connector = nullptr;
    std::string m_base, m_entry, m_url;
    uint32_t m_pieceLength = 0;
    std::atomic<int> m_state{STOP};
    std::atomic<int> m_lastCode{0};
    std::atomic<bool> m_failed{false};
    std::atomic<bool> m_stalled{false};
    std::string m_failureText;
    mutable std::recursive_mutex m_lock;
    HttpSession m_http;
    std::list<Outstanding> m_outstanding;
    std::vector<std::unique_ptr<HttpRequest>> m_finished;  // answered; freed at the next tick
    std::vector<uint8_t> m_buffer;
    // The hand-on thread (started with the first bytes) and its queue,
    // under m_handOnLock, which is taken after m_lock and before nothing.
    mutable std::mutex m_handOnLock;
    std::condition_variable m_handOnWake;
    std::deque<HandOnTask> m_handOn;
    uint64_t m_handOnBytes = 0;  // received bytes queued
    bool m_handOnBusy = false;
    bool m_handOnStop = false;
    std::thread m_handOnThread;
    int m_dataEvents = 0;
    int m_badAnswers = 0;
    int m_seconds = 0;
    std::atomic<int32_t> m_secondBytes{0};
    std::atomic<uint64_t> m_totalBytes{0};
    SerialSumAvg m_window;
};

}  // namespace tamvex
