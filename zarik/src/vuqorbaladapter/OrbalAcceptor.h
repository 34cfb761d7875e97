// OrbalAcceptor: listens on one TCP port of an OrbalWire acceptor and hands
// every accepted link to its sink as a new OrbalSession.
#pragma once

#include <cstdint>

#include "OrbalCore/ThreadPool.h"
#include "OrbalWire/Acceptor.h"
#include "vuqorbaladapter/OrbalSession.h"

class _IOrbalAcceptorEvents {
public:
    virtual ~_IOrbalAcceptorEvents() = default;
    // The session carries the connection's reference; a sink that keeps it
    // beyond the call adds its own. Receives are posted after the call, so
    // the sink sets the session's sink and receive settings here.
    virtual void OrbalAcceptor_OnAccepted(IOrbalSession* session) = 0;
};

class IOrbalAcceptor {
public:
    virtual void Release() = 0;
    virtual void SetEvents(_IOrbalAcceptorEvents* sink) = 0;
    virtual bool StartListen(uint16_t& port, OrbalCore::ThreadPool::_THandle* pool, bool reuse) = 0;
    virtual void Stop() = 0;

protected:
    ~IOrbalAcceptor() = default;
};

class OrbalAcceptor final : public IOrbalAcceptor {
public:
    OrbalAcceptor() = default;
    OrbalAcceptor(const OrbalAcceptor&) = delete;
    OrbalAcceptor& operator=(const OrbalAcceptor&) = delete;

    // Stops and deletes the adapter (made with new).
    void Release() override;
    // Set before StartListen.
    void SetEvents(_IOrbalAcceptorEvents* sink) override { m_pEvents = sink; }
    // Listens on `port`, or on the next port up whose address is free: a
    // port held by someone else moves on (one pass over the port range at
    // most); any other failure ends the search. Port 0 listens on a port the
    // system chooses. True with `port` holding the
    // port listened on. False at once while an acceptor is held (also after a
    // failed call: only Stop clears it).
    bool StartListen(uint16_t& port, OrbalCore::ThreadPool::_THandle* pool, bool reuse) override;
    // Stops listening and closes the accepted links (waits for their close events).
    void Stop() override;

private:
    ~OrbalAcceptor() { Stop(); }
    static void OnAccepted(OrbalWire::Acceptor::_THandle* acceptor, OrbalWire::Link::_THandle* link, void* user);

    OrbalWire::Acceptor::_THandle* m_hAcceptor = nullptr;
    _IOrbalAcceptorEvents* m_pEvents = nullptr;
};
