// OrbalSession: the P2P layers' handle on one connected TCP link. Users see
// it through IOrbalSession and hear its events through _IOrbalSessionEvents;
// sessions are made only by the acceptor and connector adapters.
//
// Reference counted (1 at creation: the connection's reference, dropped right
// after OrbalSession_OnClose); the session keeps its link alive until its
// own count reaches 0. Events run on the pool workers of the adapter that
// made it, one at a time per link.
#pragma once

#include <atomic>
#include <cstdint>

#include "OrbalCore/MemoryPool.h"
#include "OrbalWire/Link.h"

class IOrbalSession;

class _IOrbalSessionEvents {
public:
    virtual ~_IOrbalSessionEvents() = default;
    // The bytes are in GetLink()'s read stream (LockReadStream/UnlockReadStream).
    virtual int OrbalSession_OnRecv(IOrbalSession* session) = 0;
    virtual void OrbalSession_OnClose(IOrbalSession* session, int error) = 0;
    virtual void OrbalSession_OnSent(IOrbalSession* session) = 0;
};

class IOrbalSession {
public:
    virtual void SetEvents(_IOrbalSessionEvents* sink) = 0;
    // True when the link took the close; the close event follows later.
    virtual bool Close() = 0;
    // No reference is added.
    virtual OrbalWire::Link::_THandle* GetLink() = 0;
    virtual bool Send(OrbalCore::_XMemory* block, int length) = 0;
    virtual bool Send(OrbalCore::_XMemory* block) = 0;
    virtual bool Send(const void* bytes, int length) = 0;
    virtual long AddRef() = 0;
    virtual long Release() = 0;
    virtual bool SetNoDelay(bool on) = 0;
    virtual bool GetNoDelay() = 0;
    virtual uintptr_t GetUserData() = 0;
    virtual void SetUserData(uintptr_t value) = 0;
    // Stores the settings of the receives the session posts by itself.
    virtual void SetAutoRecv(bool on, int size) = 0;
    // Posts one receive; the link function's result (0 or -1).
    virtual int Recv(int size) = 0;

protected:
    ~IOrbalSession() = default;
};

class OrbalSession final : public IOrbalSession {
public:
    static constexpr int kDefaultRecvSize = 8192;

    // Takes a link reference and stores the session as the link's data.
    explicit OrbalSession(OrbalWire::Link::_THandle* link);

    void SetEvents(_IOrbalSessionEvents* sink) override { m_pEvents.store(sink); }
    bool Close() override;
    OrbalWire::Link::_THandle* GetLink() override { return m_hLink; }
    bool Send(OrbalCore::_XMemory* block, int length) override;
    bool Send(OrbalCore::_XMemory* block) override;
    bool Send(const void* bytes, int length) override;
    long AddRef() override;
    long Release() override;
    bool SetNoDelay(bool on) override;
    bool GetNoDelay() override;
    uintptr_t GetUserData() override { return m_userData; }
    void SetUserData(uintptr_t value) override { m_userData = value; }
    void SetAutoRecv(bool on, int size) override;
    int Recv(int size) override;

    bool IsAutoRecv() const { return m_bAutoRecv; }
    int GetRecvSize() const { return m_nRecvSize; }

    // The link event handlers shared by the acceptor and connector adapters;
    // each finds its session through the link's data.
    static int OnLinkReceived(OrbalSession* session);
    static void OnLinkReceived(OrbalWire::Link::_THandle* link);
    static void OnLinkSent(OrbalWire::Link::_THandle* link);
    static void OnLinkClosed(OrbalWire::Link::_THandle* link);
    // After the new session was handed to its first user: with automatic
    // receive on, two receives are posted so that one is always in flight.
    void PostFirstReceives();

private:
    ~OrbalSession();
    bool CheckLink() const;

    std::atomic<long> m_nRef{1};
    // Set by the user at any time, read by the receive events.
    std::atomic<bool> m_bAutoRecv{true};
    std::atomic<int> m_nRecvSize{kDefaultRecvSize};
    OrbalWire::Link::_THandle* m_hLink;
    // Set by the user at any time, read by the link's events on pool workers.
    std::atomic<_IOrbalSessionEvents*> m_pEvents{nullptr};
    uintptr_t m_userData = 0;
};
