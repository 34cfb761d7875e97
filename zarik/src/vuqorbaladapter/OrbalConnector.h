// OrbalConnector: the P2P layers' way to open outgoing TCP sessions. Each
// request is resolved and connected on a thread of its own and reported once
// through _IOrbalConnectResultHandler, with a new OrbalSession on success.
//
// Requests are queued by connect class: at most a class limit of different
// hosts per queue are being connected at a time (the two server classes share
// one queue); further hosts wait in host-text order and start as places free
// up, while a further request for a host already being connected starts at
// once. On legacy systems there is no queueing.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <thread>

#include "OrbalCore/ThreadPool.h"
#include "OrbalWire/Connector.h"
#include "OrbalWire/Interrupter.h"
#include "VuqBase/Vuq_Lock.h"
#include "vuqorbaladapter/OrbalSession.h"

class IOrbalConnector;
struct OrbalConnectItem;  // a request; its address is the caller's connect handle

// Connect classes of a request.
enum ConnectPriority : int {
    NORMAL_SERVER = 0,     // log and network-check servers
    P2P_SERVER = 1,        // contact brokers
    CONNECTABLE_PEER = 2,
    UNKNOWN_PEER = 3,
};

class _IOrbalConnectResultHandler {
public:
    virtual ~_IOrbalConnectResultHandler() = default;
    // Once per accepted request, without the connector's lock. Code 0 comes
    // with a new session (carrying the connection's reference), every other
    // code with null: 2 cancelled, else the resolver's error, the OrbalWire
    // code (0x03010001 failed, 0x03010002 timed out, 0x03010006
    // interrupted) or 1. It may run before Connect has returned.
    virtual void OrbalConnector_OnConnectResult(IOrbalConnector* connector, OrbalConnectItem* item,
                                                IOrbalSession* session, int code) = 0;
};

class IOrbalConnector {
public:
    virtual void Release() = 0;
    virtual bool Start(OrbalCore::ThreadPool::_THandle* pool, int unused = 0) = 0;
    virtual void Stop() = 0;
    virtual OrbalConnectItem* Connect(const char* host, uint16_t port, _IOrbalConnectResultHandler* handler,
                                      int priority, uint16_t localPort = 0, bool reuse = false, int unused = 0) = 0;
    virtual bool Cancel(OrbalConnectItem* item) = 0;
    virtual OrbalCore::ThreadPool::_THandle* GetThreadPool() = 0;
    virtual int GetLastErrorCode() = 0;

protected:
    ~IOrbalConnector() = default;
};

class OrbalConnector : public IOrbalConnector {
public:
    static constexpr int kConnectTimeoutMs = 20100;

    OrbalConnector() = default;
    OrbalConnector(const OrbalConnector&) = delete;
    OrbalConnector& operator=(const OrbalConnector&) = delete;

    // Stop, then deletes the connector (made with new). Never from a worker
    // of its pool.
    void Release() override;
    // Makes the OrbalWire connector on the pool and decides the class limits;
    // false when started before (also after Stop).
    bool Start(OrbalCore::ThreadPool::_THandle* pool, int unused = 0) override;
    // Cancels every request and returns once all of them have been reported.
    void Stop() override;
    // The handle, or null with the base layer's last error: -2 when not
    // started, the system error when no thread can be made; null also for an
    // unknown class while queueing.
    OrbalConnectItem* Connect(const char* host, uint16_t port, _IOrbalConnectResultHandler* handler, int priority,
                              uint16_t localPort = 0, bool reuse = false, int unused = 0) override;
    // A waiting request is reported with 2 by a pool task; a running one
    // with 2 when its connect ends (a connection made meanwhile is closed).
    // False for a handle that is nowhere; true when not active.
    bool Cancel(OrbalConnectItem* item) override;
    OrbalCore::ThreadPool::_THandle* GetThreadPool() override { return m_hThreadPool; }
    int GetLastErrorCode() override;

    // Whether requests are queued by class, and the host limits per queue
    // (index 0 servers, 1 connectable peers, 2 unknown peers). Start sets them.
    bool IsLimitingConcurrentConnects() const { return m_bLimitConcurrentConnect; }
    int GetConcurrentConnectLimit(int priority) const;
    void SetConcurrentConnectLimits(int server, int connectablePeer, int unknownPeer);

    // Of a request, for the connect step.
    static const char* GetItemHost(const OrbalConnectItem* item);
    static uint16_t GetItemPort(const OrbalConnectItem* item);
    static bool IsItemCanceled(const OrbalConnectItem* item);
    // Test hook: the pool refuses the next cancel task.
    static void RefuseNextCancelTaskForTest();

protected:
    virtual ~OrbalConnector();
    // Runs on the request's thread: resolves the host and connects, blocking.
    // True when connected (the connected event follows on the pool, and the
    // item may be gone already); false with `resolverError` set when the host
    // did not resolve, the OrbalWire code in the OrbalHost last error otherwise.
    virtual bool ConnectItem(OrbalConnectItem* item, int* resolverError);

private:
    using HostMap = std::map<std::string, std::list<OrbalConnectItem*>>;
    enum Queue { kServerQueue = 0, kConnectablePeerQueue = 1, kUnknownPeerQueue = 2, kQueueCount = 3 };
    static int QueueOf(int priority);

    bool StartItemThread(OrbalConnectItem* item);
    void RunItem(OrbalConnectItem* item);
    void Complete(OrbalConnectItem* item, IOrbalSession* session, int code);
    void Promote(Queue queue);
    void ToCancelPath(OrbalConnectItem* item);
    bool RemoveRunning(OrbalConnectItem* item);
    void FreeItem(OrbalConnectItem* item);
    static unsigned int CancelTask(void* self);
    // After the lock was left: reports the cancelled requests here when the
    // pool refused the task that reports them.
    void ReportCancelsIfRefused();
    static void OnConnectedEx(OrbalWire::Connector::_THandle* connector, OrbalWire::Link::_THandle* link, void* user,
                              void* context);

    bool m_bActive = false;
    bool m_bLimitConcurrentConnect = false;
    OrbalCore::ThreadPool::_THandle* m_hThreadPool = nullptr;
    Vuq_CriticalSection m_lock;
    std::list<OrbalConnectItem*> m_listRunningItem;
    OrbalWire::Connector::_THandle* m_hConnector = nullptr;
    std::list<OrbalConnectItem*> m_listCancelItem;
    bool m_bCancelThreadTaskActive = false;
    bool m_bCancelHere = false;  // the pool refused the task: the caller reports
    HostMap m_mapConnectItem[kQueueCount];
    HostMap m_mapWaitItem[kQueueCount];
    int m_nConcurrentConnectLimit[kQueueCount] = {0, 0, 0};
    // Requests accepted and not yet freed: Stop waits for none.
    int m_nLiveItems = 0;
};
