// What a secure session needs beyond the public tables: of the plain session
// it wraps (the inner session) and of the endpoint that made it. The plain
// TCP and UDP sessions implement the inner forms; the endpoint hands the
// secure sessions a ZarikSecureHost.
#pragma once

#include <cstdint>
#include <string>

#include "Zarik/ZarikTcpSession.h"
#include "Zarik/ZarikUdpSession.h"

class IVuqTimer;
class IZarikSecureKeyManager;

// The inner session's side shared by TCP and UDP.
class ZarikSecureInnerInfo {
public:
    // The plain connect with the secure flag (1: the connect request
    // announces a secure session). False with the thread's error set.
    virtual bool ConnectSecure(int serviceKey, const char* target, int mode, int qos, int secureFlag) = 0;
    // The service key of the connect or of the accepted request (0: none).
    virtual int GetServiceKey() = 0;
    // Whether a connect was started or the session was accepted.
    virtual bool IsActive() = 0;
    // Whether a transport is in place.
    virtual bool IsConnected() = 0;
    // The text gathered while connecting, which the connect event carries.
    virtual std::string GetConnectingLog() = 0;
    virtual void AppendConnectingLog(const char* text) = 0;

protected:
    ~ZarikSecureInnerInfo() = default;
};

class ZarikSecureInnerTcpSession : public IZarikTcpSession, public ZarikSecureInnerInfo {
protected:
    ~ZarikSecureInnerTcpSession() = default;
};

class ZarikSecureInnerUdpSession : public IZarikUdpSession, public ZarikSecureInnerInfo {
protected:
    ~ZarikSecureInnerUdpSession() = default;
};

// The endpoint as the secure sessions see it.
class ZarikSecureHost {
public:
    virtual IVuqTimer* GetSecureTimer() = 0;
    // The service id this endpoint was started with.
    virtual std::string GetMyServiceId() = 0;
    virtual IZarikSecureKeyManager* GetKeyManager() = 0;
    // An accepted session, negotiated: to the receiver of its service key,
    // else to the host's events.
    virtual void DeliverAcceptedTcpSession(int serviceKey, IZarikTcpSession* session, const char* peerId,
                                           const uint8_t* data, uint32_t length) = 0;
    virtual void DeliverAcceptedUdpSession(int serviceKey, IZarikUdpSession* session, const char* peerId,
                                           const uint8_t* data, uint32_t length) = 0;

protected:
    ~ZarikSecureHost() = default;
};
