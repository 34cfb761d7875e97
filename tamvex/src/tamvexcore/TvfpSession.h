// TvfpSession: one TCP connection to a tracker carrying TvfpPackets. It
// connects through the engine's Orbal connector, sends one packet per call,
// gathers received bytes, cuts them into packets and hands each one, in a
// fresh record, to its owner.
//
// References: the owner holds one from construction; a started connect holds
// a second, which becomes the connection's when the connect succeeds and is
// dropped by the close event (or at once when the connect fails). Connect,
// Send, Close and Release run on the owner's threads; the connect result,
// receive and close events on the network layer's pool workers, receives of
// one connection one at a time.
//
// A received packet that does not parse, or a run of unparsed bytes longer
// than kMaxPendingBytes, closes the connection: waiting for more bytes would
// keep them for ever and no later packet would arrive.
#pragma once

#include <atomic>
#include <cstdint>

#include "VuqBase/Vuq_Buffer.h"
#include "tamvexcore/TvfpPacket.h"
#include "vuqorbaladapter/OrbalConnector.h"
#include "vuqorbaladapter/OrbalSession.h"

class TvfpSession;

// Implemented by the session's owner (the tracker client), in slot order.
class _ITvfpSessionEvents {
public:
    virtual ~_ITvfpSessionEvents() = default;
    // The connect's outcome: 0 connected; else the connector's error code,
    // or -1 when it gave none (the connect's reference is gone then).
    virtual void TvfpSession_OnConnect(TvfpSession* session, int error) = 0;
    // One received packet, valid during the call; false asks the session to
    // close (no further packet is delivered then).
    virtual bool TvfpSession_OnRecvPacket(TvfpSession* session, TvfpPacket* packet) = 0;
    // The connection ended.
    virtual void TvfpSession_OnClose(TvfpSession* session, int error) = 0;
};

class TvfpSession final : public _IOrbalSessionEvents, public _IOrbalConnectResultHandler {
public:
    // Packets are built in one buffer of this size and sent with one call.
    static constexpr int kSendBufferSize = 4096;
    // The most bytes kept while no packet parses. Tracker answers (peer
    // lists of a few hundred rows) stay far below it; more means a broken
    // or hostile peer.
    static constexpr uint32_t kMaxPendingBytes = 1u << 20;
    static constexpr size_t kHostTextSize = 256;

    // Reference count 1 (the owner's), no connector, no receiver.
    TvfpSession();
    TvfpSession(const TvfpSession&) = delete;
    TvfpSession& operator=(const TvfpSession&) = delete;

    // The connector Connect uses (not owned).
    void SetConnector(IOrbalConnector* connector) { m_pConnector = connector; }
    // The event receiver (not owned).
    void SetEvents(_ITvfpSessionEvents* events) { m_pEvents = events; }

    // Starts an asynchronous connect (its outcome arrives as
    // TvfpSession_OnConnect). False when a connect is pending, no connector
    // is set or the connector refuses; in the last case GetLastError gives
    // the connector's error code on this thread. The host text is kept (at
    // most 255 characters).
    bool Connect(const char* host, uint16_t port);
    // Builds the packet and sends it; the send's result. False without a
    // connection, and for a packet of more than kSendBufferSize bytes
    // (nothing is sent then).
    bool Send(const TvfpPacket& packet);
    // Cancels a pending connect, or closes the connection (its close event
    // follows). Safe from inside TvfpSession_OnConnect.
    void Close();
    long AddRef();
    // Drops one reference; the last one destroys the session. The count left.
    long Release();

    // The error code of this thread's last refused Connect.
    static int GetLastError();
    // The host text of the last Connect ("" before).
    const char* GetHostText() const { return m_szHost; }

    void OrbalConnector_OnConnectResult(IOrbalConnector* connector, OrbalConnectItem* item, IOrbalSession* session,
                                        int code) override;
    int OrbalSession_OnRecv(IOrbalSession* session) override;
    void OrbalSession_OnClose(IOrbalSession* session, int error) override;
    void OrbalSession_OnSent(IOrbalSession* session) override;

private:
    ~TvfpSession() override;
    // Cuts the buffered bytes into packets for the receiver; false when the
    // connection should close.
    bool DeliverPackets();

    char m_szHost[kHostTextSize] = {};
    IOrbalConnector* m_pConnector = nullptr;
    std::atomic<OrbalConnectItem*> m_hConnectItem{nullptr};
    std::atomic<IOrbalSession*> m_pOrbalSession{nullptr};
    _ITvfpSessionEvents* m_pEvents = nullptr;
    Vuq_Buffer m_recvBuffer;
    std::atomic<long> m_nRef{1};
    // Set once the session closed its connection over bad input: bytes that
    // still arrive are dropped.
    std::atomic<bool> m_bRefusing{false};
};
