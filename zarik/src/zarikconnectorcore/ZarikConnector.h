// The connector's interfaces: the object that opens peer-to-peer sessions
// (IZarikConnector), the events it gives the endpoint for sessions peers
// opened, and the result handler of a connect (the public TCP session).
#pragma once

#include <cstdint>

#include "vuqorbaladapter/OrbalSession.h"

class IZarikConnector;
class IVuptOrbalSession;

// Connect results of one connect item, for the session that asked.
class _IZarikTcpConnectResultHandler {
public:
    virtual int GetVersion() { return 1; }
    // Exactly once per item: 0 with the transport, else a code and no transport.
    virtual void OnDirectConnectResult(IZarikConnector* connector, void* item, int error, IOrbalSession* session,
                                       const char* peerId, const char* text) = 0;
    // The peer answered: a relayed attempt may start after `delayMs`.
    virtual void OnRecvREQC_RES(IZarikConnector* connector, void* item, bool peerInbound, uint32_t delayMs) = 0;
    virtual void OnRelayConnectResult(IZarikConnector* connector, void* item, int error, IOrbalSession* session,
                                      const char* peerId, const char* text) = 0;

protected:
    virtual ~_IZarikTcpConnectResultHandler() = default;
};

// Connect results of one UDP connect item, for the session that asked.
class _IZarikUdpConnectResultHandler {
public:
    virtual int GetVersion() { return 1; }
    // Exactly once per started item: 0 with the transport (its reference
    // passes to the handler), else a code and no transport.
    virtual void OnDirectConnectResult(IZarikConnector* connector, void* item, int error, IVuptOrbalSession* session,
                                       const char* peerId, const char* text, const char* ticket) = 0;
    // The peer answered the direct request (its network type, 0 when it did
    // not say).
    virtual void OnRecvREQC_RES(IZarikConnector* connector, void* item, uint16_t peerNetType) = 0;
    virtual void OnRelayConnectResult(IZarikConnector* connector, void* item, int error, IVuptOrbalSession* session,
                                      const char* peerId, const char* text, const char* ticket) = 0;

protected:
    virtual ~_IZarikUdpConnectResultHandler() = default;
};

// The endpoint's side: sessions that peers opened, with the first bytes of
// the host's traffic.
class _IZarikConnectorEvents {
public:
    virtual int GetVersion() { return 1; }
    virtual void ZarikConnector_OnAcceptedTcpSession(IZarikConnector* connector, int serviceKey, int secure,
                                                     IOrbalSession* session, const uint8_t* data, uint32_t length,
                                                     const char* peerId, int qos) = 0;
    // A session a peer opened through a relay server. A receiver that does
    // not take relayed sessions refuses it: the transport is closed.
    virtual void ZarikConnector_OnAcceptedRelayTcpSession(IZarikConnector*, int, int, IOrbalSession* session,
                                                          const uint8_t*, uint32_t, const char*, int) {
        session->Close();
    }
    // A UDP session a peer opened, with its first datagram; the transport's
    // reference passes with the call. A receiver without UDP closes it.
    virtual void ZarikConnector_OnAcceptedUdpSession(IZarikConnector* connector, int serviceKey, int secure,
                                                     IVuptOrbalSession* session, const uint8_t* data,
                                                     uint32_t length, const char* peerId, int qos,
                                                     const char* ticket);
    // A UDP session a peer opened through a relay server, with its first
    // datagram; as above.
    virtual void ZarikConnector_OnAcceptedRelayUdpSession(IZarikConnector* connector, int serviceKey, int secure,
                                                          IVuptOrbalSession* session, const uint8_t* data,
                                                          uint32_t length, const char* peerId, int qos,
                                                          const char* ticket);

protected:
    virtual ~_IZarikConnectorEvents() = default;
};

class IZarikConnector {
public:
    virtual int GetVersion() = 0;  // 1
    virtual void Uninit() = 0;
    virtual int GetLastErrorCode() = 0;
    virtual const char* GetErrorMsg() = 0;
    virtual void SetMyListenAddress(const char* netCheckerUdpAddr, uint16_t netCheckerTcpPort,
                                    uint16_t netCheckerUdpPort) = 0;
    virtual bool GetTcpSymmetric() = 0;
    virtual void SetTcpSymmetric(bool on) = 0;
    virtual void SetNetType(int type) = 0;
    virtual int GetNetType() = 0;

protected:
    virtual ~IZarikConnector() = default;
};
