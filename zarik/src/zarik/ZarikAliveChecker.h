// ZarikAliveChecker: a ping/pong prober on one UDP port. It sends a ping to
// an address, answers the pings of others with a pong, and hands each pong to
// the handler that sent the matching ping. Both packets are Quor headers
// without payload:
//
//   ping  command 0x0501, field 6 sender's service id, field 7 target's
//         service id, transaction id from the checker's counter;
//   pong  command 0x8501, field 6 the answering endpoint's service id,
//         field 7 the ping's field 6, the ping's transaction id.
//
// There is no time-out: a ping whose pong never comes stays until CancelPing.
// Handlers run on pool workers with the handler lock held; a handler may call
// CancelPing (the lock is re-entrant) but must not wait for another thread
// that does.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "OrbalCore/ThreadPool.h"
#include "VuqBase/Vuq_Lock.h"
#include "vuqorbaladapter/IOrbalUdpSession.h"

class _IZarikAliveChecker_ResultHandler {
public:
    virtual void ZarikAliveChecker_OnReceivePong(int transactionId, const char* peerServiceId, const char* ip,
                                                 uint16_t port) = 0;

protected:
    virtual ~_IZarikAliveChecker_ResultHandler() = default;
};

class IZarikAliveChecker {
public:
    virtual int GetVersion() = 0;  // 1
    virtual long AddRef() = 0;
    virtual long Release() = 0;
    // The transaction id of the ping; the handler is kept under it until its
    // pong arrives or CancelPing.
    virtual int SendPing(const char* targetServiceId, const char* ip, uint16_t port,
                         _IZarikAliveChecker_ResultHandler* handler) = 0;
    // After it returns the handler of that id is never called.
    virtual void CancelPing(int transactionId) = 0;

protected:
    virtual ~IZarikAliveChecker() = default;
};

class ZarikAliveChecker final : public IZarikAliveChecker, public _IOrbalUdpSessionEvents {
public:
    static constexpr uint16_t kCommandPing = 0x0501;
    static constexpr uint16_t kCommandPong = 0x8501;

    ZarikAliveChecker() = default;

    // Binds a new UDP session on the pool to `port`, 0 for any free port (an
    // earlier session is released first); the result of the bind.
    bool Start(OrbalCore::ThreadPool::_THandle* pool, const char* serviceId, uint16_t port);
    uint16_t GetPort();

    int GetVersion() override { return 1; }
    long AddRef() override;
    long Release() override;
    int SendPing(const char* targetServiceId, const char* ip, uint16_t port,
                 _IZarikAliveChecker_ResultHandler* handler) override;
    void CancelPing(int transactionId) override;
    size_t GetPendingPingCount();

    void OrbalUdpSession_OnRecvFrom(IOrbalUdpSession* session, OrbalCore::_XMemory* block, uint32_t bytes,
                                    const char* fromIp, uint16_t fromPort) override;
    // One received datagram: answers a ping, hands a pong to its handler,
    // ignores anything else.
    void OnDatagram(const uint8_t* data, uint32_t length, const char* fromIp, uint16_t fromPort);

    // The datagram of a ping or pong.
    static std::string BuildPacket(uint16_t command, const char* text6, const char* text7, uint32_t trid);

private:
    ~ZarikAliveChecker() override;
    void StopSession();

    Vuq_CriticalSection m_lock{2000};  // the handler map
    IOrbalUdpSession* m_pUdpSession = nullptr;
    std::string m_strServiceId;
    std::atomic<long> m_lRefCount{1};
    std::atomic<int> m_lTransaction{0};
    std::map<int, _IZarikAliveChecker_ResultHandler*> m_handlers;
};
