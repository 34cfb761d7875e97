// TcpListener: the endpoint's TCP port. Every accepted connection is wrapped
// in a Quor session and held until its first packet; the packet's command
// word then chooses the receiver that takes the session. A connection whose
// first word nobody registered is closed; one that closes before its first
// packet is dropped.
//
// Lock order: the receivers lock, then the pending-list lock, then any lock
// of a receiver. A receiver's OnAcceptedSession runs with the receivers lock
// held (it is re-entrant, so the receiver may register or unregister words
// from inside the call), which also keeps a receiver from going while it is
// called. So a receiver calls RegisterReceiver and UnregisterReceiver with
// none of its own locks held: holding one, it would wait for the receivers
// lock while a first packet handed to it waits for its lock.
#pragma once

#include <cstdint>
#include <list>
#include <map>

#include "OrbalCore/ThreadPool.h"
#include "VuqBase/VuqQuorSession.h"
#include "VuqBase/Vuq_Lock.h"
#include "vuqorbaladapter/OrbalAcceptor.h"
#include "zarik/ZarikAcceptedSessionDispatcher.h"

class TcpListener final : public _IZarikAcceptedSessionDispatcher,
                          public _IVuqQuorSessionEvents,
                          public _IOrbalAcceptorEvents {
public:
    // Consecutive ports tried by StartListen.
    static constexpr int kListenTries = 10;

    TcpListener() = default;
    ~TcpListener() override;
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    // Listens on `port` or one of the nine above it (an acceptor on a busy
    // port moves further up by itself). False with the Winsock code and a
    // message when no port could be listened on; false with an assertion
    // line when listening already.
    bool StartListen(uint16_t port, OrbalCore::ThreadPool::_THandle* pool);
    // Stops listening (and closes the connections still pending); port 0.
    void StopListen();
    uint16_t GetListenPort() const { return m_usListenPort; }
    bool IsListening() const { return m_pOrbalAcceptor != nullptr; }
    size_t GetPendingCount();
    // Holds a new connection's session (taking over one reference) until
    // its first packet or its close.
    void AdoptPending(IVuqQuorSession* session);

    bool RegisterReceiver(uint16_t command, _IZarikAcceptedSessionReceiver* receiver) override;
    bool UnregisterReceiver(uint16_t command, _IZarikAcceptedSessionReceiver* receiver) override;

    void OrbalAcceptor_OnAccepted(IOrbalSession* session) override;
    void VuqQuorSession_OnConnected(IVuqQuorSession*, int) override {}
    uint32_t VuqQuorSession_OnRecvRawData(IVuqQuorSession*, const uint8_t*, uint32_t) override { return 0; }
    void VuqQuorSession_OnRecvPacket(IVuqQuorSession* session, _IQuorPacket* packet) override;
    void VuqQuorSession_OnClose(IVuqQuorSession* session, int error) override;

private:
    bool RemovePending(IVuqQuorSession* session);

    Vuq_CriticalSection m_listLock{2000};
    std::list<IVuqQuorSession*> m_pendingSessions;  // one reference each
    OrbalAcceptor* m_pOrbalAcceptor = nullptr;
    uint16_t m_usListenPort = 0;
    Vuq_CriticalSection m_receiversLock{2000};
    std::map<uint16_t, _IZarikAcceptedSessionReceiver*> m_receivers;
};
