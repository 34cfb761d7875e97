// Shared by the secure-session tests: a pair of plain sessions in one
// process that pass bytes (TCP) or datagrams (UDP) to each other on a
// delivery thread per side, as the network's workers would, with a filter on
// each side's sends (drop, alter, split or join what goes out) and a tap of
// everything that went out. And the endpoint's side that secure sessions
// need: its timer, service id, cipher library and the accepted sessions.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OrbalFlow/OrbalFlow.h"
#include "VuqBase/VuqTimer.h"
#include "zarik/ZarikSecureInner.h"
#include "zarik/ZarikSecureKeyManager.h"

namespace securetest {

using Bytes = std::vector<uint8_t>;
// What goes out for one send: none (dropped), one, or several chunks.
using SendFilter = std::function<std::vector<Bytes>(const Bytes&)>;

// One serial worker, as a link's events come one at a time.
class Worker {
public:
    Worker() : m_thread([this] { Run(); }) {}
    ~Worker() { Stop(); }

    void Post(std::function<void()> task) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_tasks.push_back(std::move(task));
        m_wake.notify_one();
    }
    // Runs what is queued, then stops.
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_stop) return;
            m_stop = true;
            m_wake.notify_one();
        }
        m_thread.join();
    }
    // Waits until everything queued so far has run.
    void Drain() {
        std::mutex doneLock;
        std::condition_variable doneWake;
        bool done = false;
        Post([&] {
            std::lock_guard<std::mutex> lock(doneLock);
            done = true;
            doneWake.notify_one();
        });
        std::unique_lock<std::mutex> lock(doneLock);
        doneWake.wait(lock, [&] { return done; });
    }

private:
    void Run() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> lock(m_lock);
                m_wake.wait(lock, [this] { return m_stop || !m_tasks.empty(); });
                if (m_tasks.empty()) return;
                task = std::move(m_tasks.front());
                m_tasks.pop_front();
            }
            task();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_tasks;
    bool m_stop = false;
    std::thread m_thread;
};

// What both fakes share: the far side, the worker, the filter and the tap.
template <class Derived>
class FakeSide {
public:
    void SetPeer(Derived* peer) { m_peer = peer; }
    void SetFilter(SendFilter filter) {
        std::lock_guard<std::mutex> lock(m_filterLock);
        m_filter = std::move(filter);
    }
    // Off: nothing is kept (for long runs).
    void SetTapping(bool on) { m_tapping = on; }
    // The chunks that left this side (after the filter).
    std::vector<Bytes> Tapped() {
        std::lock_guard<std::mutex> lock(m_filterLock);
        return m_tap;
    }
    // The bytes that reach an accepting side before it has a receiver: the
    // connect request's first data, which the endpoint wraps.
    void SetAcceptHook(std::function<void(const Bytes&)> hook) { m_acceptHook = std::move(hook); }
    Worker& GetWorker() { return m_worker; }
    void StopWorker() { m_worker.Stop(); }
    long GetRefs() const { return m_refs; }

    // ZarikSecureInnerInfo
    bool ConnectSecure(int serviceKey, const char*, int, int qos, int secureFlag) {
        m_serviceKey = serviceKey;
        m_qos = qos;
        m_secureFlag = secureFlag;
        m_active = true;
        m_connected = true;
        m_peer->m_connected = true;
        m_peer->m_active = true;
        m_peer->m_serviceKey = serviceKey;
        m_worker.Post([this] { static_cast<Derived*>(this)->RaiseConnect(0, "connecting log : direct, "); });
        return true;
    }
    int GetServiceKey() { return m_serviceKey; }
    bool IsActive() { return m_active; }
    bool IsConnected() { return m_connected && !m_closed; }
    std::string GetConnectingLog() {
        std::lock_guard<std::mutex> lock(m_filterLock);
        return m_connectingLog;
    }
    void AppendConnectingLog(const char* text) {
        std::lock_guard<std::mutex> lock(m_filterLock);
        m_connectingLog += text;
    }

    // A plain session that never connected closes without an event. The
    // far side hears of the close after what was sent before it.
    void CloseSide() {
        if (!m_connected || m_closed.exchange(true)) return;
        m_worker.Post([this] { static_cast<Derived*>(this)->RaiseClose(0, ""); });
        Derived* peer = m_peer;
        peer->m_worker.Post([peer] {
            if (!peer->m_closed.exchange(true)) peer->RaiseClose(0, "");
        });
    }

    // Sends through the filter; each chunk reaches the far side's worker.
    bool SendBytes(const uint8_t* data, size_t length) {
        if (!IsConnected()) return false;
        Bytes chunk(data, data + length);
        std::vector<Bytes> out;
        {
            std::lock_guard<std::mutex> lock(m_filterLock);
            out = m_filter ? m_filter(chunk) : std::vector<Bytes>{chunk};
            if (m_tapping) m_tap.insert(m_tap.end(), out.begin(), out.end());
        }
        Derived* peer = m_peer;
        for (Bytes& piece : out) {
            peer->m_worker.Post([peer, piece = std::move(piece)] {
                if (peer->m_closed) return;
                if (!peer->HasEvents() && peer->m_acceptHook) {
                    auto hook = std::move(peer->m_acceptHook);
                    peer->m_acceptHook = nullptr;
                    hook(piece);
                    return;
                }
                peer->Deliver(piece);
            });
        }
        m_worker.Post([this] { static_cast<Derived*>(this)->RaiseSent(); });
        return true;
    }

    std::atomic<int> m_secureFlag{0};
    std::string m_hisServiceId;
    int m_qos = 0;

protected:
    Derived* m_peer = nullptr;
    Worker m_worker;
    std::mutex m_filterLock;
    SendFilter m_filter;
    std::vector<Bytes> m_tap;
    bool m_tapping = true;
    std::function<void(const Bytes&)> m_acceptHook;
    std::string m_connectingLog;
    std::atomic<int> m_serviceKey{0};
    std::atomic<bool> m_active{false};
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_closed{false};
    std::atomic<long> m_refs{0};
    uint32_t m_userData = 0;
};

class FakeTcpSession final : public ZarikSecureInnerTcpSession, public FakeSide<FakeTcpSession> {
public:
    FakeTcpSession() { m_stream.m_handle = OrbalFlow::CreateHandle(); }
    ~FakeTcpSession() { OrbalFlow::DestroyHandle(m_stream.m_handle); }

    int GetVersion() override { return 4; }
    void PreActiveSelfDelete() override {}
    void SetEvents(_IZarikTcpSessionEvents* events) override { m_events = events; }
    bool Connect(const char* target, int mode) override { return ConnectSecure(0, target, mode, 0, 0); }
    bool Send(const void* bytes, int length) override {
        return SendBytes(static_cast<const uint8_t*>(bytes), static_cast<size_t>(length));
    }
    IZarikStream* LockReadStream() override {
        m_streamLock.lock();
        return &m_stream;
    }
    bool UnlockReadStream() override {
        m_streamLock.unlock();
        return true;
    }
    void Close() override { CloseSide(); }
    int GetLastErrorCode() override { return 0; }
    const char* GetErrorMsg() override { return ""; }
    void SetNoDelay(bool) override {}
    bool GetNoDelay() override { return false; }
    bool SetSendBufferSize(int) override { return true; }
    int GetSendBufferSize() override { return 0; }
    bool SetRecvBufferSize(int) override { return true; }
    int GetRecvBufferSize() override { return 0; }
    bool GetLocalAddress(uint16_t*, char*, int, int*) override { return false; }
    bool GetRemoteAddress(uint16_t*, char*, int, int*) override { return false; }
    bool ConnectEx(const char* target, int mode, int qos) override { return ConnectSecure(0, target, mode, qos, 0); }
    int GetQoS() override { return m_qos; }
    bool IsRelay() override { return false; }
    const char* GetHisServiceId() override { return m_hisServiceId.c_str(); }
    uint32_t GetUserData() override { return m_userData; }
    void SetUserData(uint32_t value) override { m_userData = value; }
    long AddRef() override { return ++m_refs; }
    long Release() override { return --m_refs; }  // the test owns the fake
    bool Send(OrbalCore::_XMemory* block, int length) override {
        return SendBytes(static_cast<const uint8_t*>(OrbalCore::MemoryPool::GetData(block)),
                         static_cast<size_t>(length));
    }
    bool ConnectEx(int key, const char* target, int mode, int qos) override {
        return ConnectSecure(key, target, mode, qos, 0);
    }
    bool IsSecure() override { return false; }

    bool ConnectSecure(int serviceKey, const char* target, int mode, int qos, int secureFlag) override {
        return FakeSide::ConnectSecure(serviceKey, target, mode, qos, secureFlag);
    }
    int GetServiceKey() override { return FakeSide::GetServiceKey(); }
    bool IsActive() override { return FakeSide::IsActive(); }
    bool IsConnected() override { return FakeSide::IsConnected(); }
    std::string GetConnectingLog() override { return FakeSide::GetConnectingLog(); }
    void AppendConnectingLog(const char* text) override { FakeSide::AppendConnectingLog(text); }

private:
    friend class FakeSide<FakeTcpSession>;
    class Stream final : public IZarikStream {
    public:
        int GetVersion() override { return 1; }
        int Read(void* buffer, int n) override { return OrbalFlow::Read(m_handle, buffer, n); }
        int Write(const void* buffer, int n) override { return OrbalFlow::Write(m_handle, buffer, n); }
        int Peek(void* buffer, int n) override { return OrbalFlow::Peek(m_handle, buffer, n); }
        int RemoveLeft(int n) override { return OrbalFlow::RemoveLeft(m_handle, n); }
        int RemoveRight(int n) override { return OrbalFlow::RemoveRight(m_handle, n); }
        bool Clear() override { return OrbalFlow::Clear(m_handle); }
        int GetLength() override { return OrbalFlow::GetLength(m_handle); }
        OrbalCore::_XMemory* GetXMemory() override { return OrbalFlow::GetXMemory(m_handle); }
        uint8_t GetAt(int) override { return 0; }
        OrbalCore::_XMemory* Detach() override { return OrbalFlow::Detach(m_handle); }
        bool Attach(OrbalCore::_XMemory* block) override { return OrbalFlow::Attach(m_handle, block); }
        OrbalFlow::_THandle* m_handle = nullptr;
    };

    bool HasEvents() const { return m_events != nullptr; }
    void Deliver(const Bytes& piece) {
        {
            std::lock_guard<std::recursive_mutex> lock(m_streamLock);
            OrbalFlow::Write(m_stream.m_handle, piece.data(), static_cast<int>(piece.size()));
        }
        if (auto* events = m_events.load()) events->ZarikTcpSession_OnRecv(this);
    }
    void RaiseConnect(int code, const char* text) {
        if (auto* events = m_events.load()) events->ZarikTcpSession_OnConnect(this, code, text);
    }
    void RaiseClose(int code, const char* text) {
        if (auto* events = m_events.load()) events->ZarikTcpSession_OnClose(this, code, text);
    }
    void RaiseSent() {
        auto* events = m_events.load();
        if (events != nullptr && events->GetVersion() >= 2)
            static_cast<_IZarikTcpSessionEvents2*>(events)->ZarikTcpSession_OnSent(this);
    }

    std::atomic<_IZarikTcpSessionEvents*> m_events{nullptr};
    std::recursive_mutex m_streamLock;
    Stream m_stream;
};

class FakeUdpSession final : public ZarikSecureInnerUdpSession, public FakeSide<FakeUdpSession> {
public:
    int GetVersion() override { return 5; }
    void PreActiveSelfDelete() override {}
    void SetEvents(_IZarikUdpSessionEvents* events) override { m_events = events; }
    bool Connect(const char* target, int mode) override { return ConnectSecure(0, target, mode, 0, 0); }
    bool Send(const void* data, int length) override { return Send2(data, length, m_qos); }
    void Close() override { CloseSide(); }
    int GetLastErrorCode() override { return 0; }
    const char* GetErrorMsg() override { return ""; }
    bool ConnectEx(const char* target, int mode, int qos) override { return ConnectSecure(0, target, mode, qos, 0); }
    int GetQoS() override { return m_qos; }
    bool GetWindowSize(uint32_t*, uint32_t*) override { return false; }
    bool SetWindowSize(uint32_t) override { return false; }
    bool GetBufferSize(uint32_t*, uint32_t*) override { return false; }
    bool SetBufferSize(uint32_t, uint32_t) override { return false; }
    bool IsRelay() override { return false; }
    const char* GetHisServiceId() override { return m_hisServiceId.c_str(); }
    uint32_t GetUserData() override { return m_userData; }
    void SetUserData(uint32_t value) override { m_userData = value; }
    long AddRef() override { return ++m_refs; }
    long Release() override { return --m_refs; }
    bool ConnectEx(int key, const char* target, int mode, int qos) override {
        return ConnectSecure(key, target, mode, qos, 0);
    }
    bool IsSecure() override { return false; }
    bool Send2(const void* data, int length, int qos) override {
        // The reliable-UDP transport's limit on one datagram.
        if (length > 8192) return false;
        m_lastQoS = qos;
        return SendBytes(static_cast<const uint8_t*>(data), static_cast<size_t>(length));
    }
    bool SetReceivePending(uint32_t) override { return true; }
    void GetReceivePending(uint32_t* size) override { *size = 0; }

    bool ConnectSecure(int serviceKey, const char* target, int mode, int qos, int secureFlag) override {
        return FakeSide::ConnectSecure(serviceKey, target, mode, qos, secureFlag);
    }
    int GetServiceKey() override { return FakeSide::GetServiceKey(); }
    bool IsActive() override { return FakeSide::IsActive(); }
    bool IsConnected() override { return FakeSide::IsConnected(); }
    std::string GetConnectingLog() override { return FakeSide::GetConnectingLog(); }
    void AppendConnectingLog(const char* text) override { FakeSide::AppendConnectingLog(text); }

    std::atomic<int> m_lastQoS{-1};

private:
    friend class FakeSide<FakeUdpSession>;
    bool HasEvents() const { return m_events != nullptr; }
    void Deliver(const Bytes& piece) {
        if (auto* events = m_events.load()) events->ZarikUdpSession_OnRecv(this, piece.data(), piece.size());
    }
    void RaiseConnect(int code, const char* text) {
        if (auto* events = m_events.load()) events->ZarikUdpSession_OnConnect(this, code, text);
    }
    void RaiseClose(int code, const char* text) {
        if (auto* events = m_events.load()) events->ZarikUdpSession_OnClose(this, code, text);
    }
    void RaiseSent() {}

    std::atomic<_IZarikUdpSessionEvents*> m_events{nullptr};
};

// Waits for a condition (events come on other threads); false after 20 s.
inline bool WaitFor(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace securetest

namespace securetest {

// The endpoint of one side: its own key manager (standing for the
// process's), service id and timer; accepted sessions are kept here.
class FakeEndpoint final : public ZarikSecureHost {
public:
    FakeEndpoint(IVuqTimer* timer, std::string serviceId) : m_timer(timer), m_serviceId(std::move(serviceId)) {}
    ~FakeEndpoint() {
        if (m_manager.IsSecureLibLoaded()) m_manager.Release();
    }

    // Loads the cipher library (null: the one beside the program).
    bool Load(const char* path = nullptr) { return m_manager.Load(nullptr, path); }

    IVuqTimer* GetSecureTimer() override { return m_timer; }
    std::string GetMyServiceId() override { return m_serviceId; }
    IZarikSecureKeyManager* GetKeyManager() override { return &m_manager; }
    void DeliverAcceptedTcpSession(int serviceKey, IZarikTcpSession* session, const char* peerId,
                                   const uint8_t* data, uint32_t length) override {
        m_acceptedKey = serviceKey;
        m_acceptedPeerId = peerId;
        m_acceptedData.assign(data, data + length);
        if (m_onTcp) m_onTcp(session);
        m_accepted = true;
    }
    void DeliverAcceptedUdpSession(int serviceKey, IZarikUdpSession* session, const char* peerId,
                                   const uint8_t* data, uint32_t length) override {
        m_acceptedKey = serviceKey;
        m_acceptedPeerId = peerId;
        m_acceptedData.assign(data, data + length);
        if (m_onUdp) m_onUdp(session);
        m_accepted = true;
    }

    ZarikSecureKeyManager m_manager;
    // Sets the accepted session's events (the host must, inside the call).
    std::function<void(IZarikTcpSession*)> m_onTcp;
    std::function<void(IZarikUdpSession*)> m_onUdp;
    std::atomic<bool> m_accepted{false};
    int m_acceptedKey = -1;
    std::string m_acceptedPeerId;
    Bytes m_acceptedData;

private:
    IVuqTimer* m_timer;
    std::string m_serviceId;
};

// A host's receiver of one session's events: what arrived, in order.
struct EventLog {
    std::mutex lock;
    std::vector<int> connects;  // codes
    std::string connectText;
    std::vector<int> closes;
    std::string closeText;
    Bytes received;
    std::atomic<int> recvEvents{0};
    std::atomic<int> sentEvents{0};

    void Connect(int code, const char* text) {
        std::lock_guard<std::mutex> guard(lock);
        connects.push_back(code);
        connectText = text != nullptr ? text : "";
    }
    void Close(int code, const char* text) {
        std::lock_guard<std::mutex> guard(lock);
        closes.push_back(code);
        closeText = text != nullptr ? text : "";
    }
    size_t ConnectCount() {
        std::lock_guard<std::mutex> guard(lock);
        return connects.size();
    }
    size_t CloseCount() {
        std::lock_guard<std::mutex> guard(lock);
        return closes.size();
    }
    size_t ReceivedSize() {
        std::lock_guard<std::mutex> guard(lock);
        return received.size();
    }
};

class TcpEvents final : public _IZarikTcpSessionEvents2 {
public:
    int GetVersion() override { return 2; }
    void ZarikTcpSession_OnConnect(IZarikTcpSession*, int error, const char* text) override { log.Connect(error, text); }
    void ZarikTcpSession_OnRecv(IZarikTcpSession* session) override {
        IZarikStream* stream = session->LockReadStream();
        Bytes bytes(static_cast<size_t>(stream->GetLength()));
        if (!bytes.empty()) stream->Read(bytes.data(), static_cast<int>(bytes.size()));
        session->UnlockReadStream();
        ++log.recvEvents;
        {
            std::lock_guard<std::mutex> guard(log.lock);
            log.received.insert(log.received.end(), bytes.begin(), bytes.end());
        }
        if (echo && !bytes.empty()) session->Send(bytes.data(), static_cast<int>(bytes.size()));
    }
    void ZarikTcpSession_OnClose(IZarikTcpSession*, int error, const char* text) override { log.Close(error, text); }
    void ZarikTcpSession_OnSent(IZarikTcpSession*) override { ++log.sentEvents; }

    EventLog log;
    bool echo = false;
};

class UdpEvents final : public _IZarikUdpSessionEvents2 {
public:
    int GetVersion() override { return 2; }
    void ZarikUdpSession_OnConnect(IZarikUdpSession*, int error, const char* text) override { log.Connect(error, text); }
    void ZarikUdpSession_OnRecv(IZarikUdpSession* session, const uint8_t* data, uint32_t length) override {
        ++log.recvEvents;
        {
            std::lock_guard<std::mutex> guard(log.lock);
            log.received.insert(log.received.end(), data, data + length);
        }
        if (echo) session->Send(data, static_cast<int>(length));
    }
    void ZarikUdpSession_OnClose(IZarikUdpSession*, int error, const char* text) override { log.Close(error, text); }
    void ZarikUdpSession_OnSent(IZarikUdpSession*) override { ++log.sentEvents; }

    EventLog log;
    bool echo = false;
};

}  // namespace securetest
