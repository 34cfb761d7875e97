// IncomingP2PTcpSessionHandler: holds a peer session that the P2P endpoint
// accepted until the first 48 bytes of the peer's handshake have arrived,
// finds the job of the handshake's info hash and hands the session over.
//
//   offset 0   1 byte   19, the length of the protocol name
//          1   19       "Tamvex     protocol"
//         20   8        reserved (not read here)
//         28   20       info hash of the download
//         48   ...      peer id and what follows: passed to the job
//
// The engine keeps every handler that still holds its session in its
// incoming list. Lock order: the job registry's lock, then the incoming
// lock, then the job's peer lock. The accept (which reads a handshake that
// came with it) and the receives of other sessions run on different pool
// workers, so both keep this order: ReadHandshake takes the registry and
// then the list, and the accept takes both before its handler reads.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Zarik/ZarikTcpSession.h"

namespace tamvex {

class IncomingList;
class JobRegistry;

class IncomingP2PTcpSessionHandler final : public _IZarikTcpSessionEvents {
public:
    static constexpr size_t kPrefixSize = 48;
    static constexpr const char kProtocolName[20] = "Tamvex     protocol";
    // A peer gets this many bytes to name its download; more without a
    // complete prefix cannot happen (the prefix is 48 bytes).
    static constexpr size_t kMaxBuffered = 4096;

    // Makes itself the session's event receiver and holds one reference.
    IncomingP2PTcpSessionHandler(IncomingList* list, JobRegistry* registry, IZarikTcpSession* session,
                                 const char* peerServiceId);
    ~IncomingP2PTcpSessionHandler();

    // First data delivered with the accept (not acted on when refused: the
    // session is closed at its next data).
    void OnAccepted(const uint8_t* data, uint32_t length);
    void Close();
    IZarikTcpSession* GetSession() const { return m_session; }

    // false: refuse (close); true: wait for more or handed over.
    bool ReadHandshake();

    int GetVersion() override { return 1; }
    void ZarikTcpSession_OnConnect(IZarikTcpSession* session, int error, const char* text) override;
    void ZarikTcpSession_OnRecv(IZarikTcpSession* session) override;
    void ZarikTcpSession_OnClose(IZarikTcpSession* session, int error, const char* text) override;

private:
    IncomingList* m_list;
    JobRegistry* m_registry;
    IZarikTcpSession* m_session;
    std::string m_peerServiceId;
    std::vector<uint8_t> m_buffer;
};

// The engine's list of handlers that still hold their sessions.
class IncomingList {
public:
    void Add(IncomingP2PTcpSessionHandler* handler);
    // True when the handler was in the list (it is no longer).
    bool Remove(IncomingP2PTcpSessionHandler* handler);
    bool Contains(IncomingP2PTcpSessionHandler* handler);
    // Closes every session (handlers leave as their close events come).
    void CloseAll();
    size_t Count();
    std::recursive_mutex& Lock() { return m_lock; }

private:
    std::recursive_mutex m_lock;
    std::vector<IncomingP2PTcpSessionHandler*> m_handlers;
};

}  // namespace tamvex
