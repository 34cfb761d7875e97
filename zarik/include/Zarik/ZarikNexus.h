// The endpoint object of the P2P connection library and the host's side of it.
//
// A host creates one endpoint with CreateZarikNexus, gives it its event
// receiver (SetEvents), calls one Init form and waits for
// ZarikNexus_OnInitComplete or ZarikNexus_OnInitFail; it then creates TCP and
// UDP sessions to peers and receives the sessions peers open to it. The host
// owns the endpoint until SelfDelete. Every interface answers its version in
// GetVersion; the library calls later slots of a host interface only when
// that version allows them.
//
// Failures set the calling thread's error code and message (at most 511
// characters), read with GetLastErrorCode/GetErrorMsg or Zarik_GetLastError/
// Zarik_GetLastErrorMessage on the same thread; nothing is thrown across the
// library boundary. Events run on the endpoint's own worker threads, never on
// the host's calling thread.
//
// Self-contained: needs only the C++ standard library.
#pragma once

#include <cstdint>

#include "Zarik/ZarikSignaling.h"

class IZarikNexus;
class IZarikTcpSession;
class IZarikUdpSession;

// Error codes of the endpoint (the sessions, the NetChecker, the contact
// network, the connector and the secure sessions add their own).
enum ZarikErrorCode : int {
    ZARIK_ERR_INVALID_ARGUMENT = 4,
    ZARIK_ERR_NETCHECKER_FAILED = 8,
    ZARIK_ERR_NO_NETCHECKER_ADDRESS = 9,
    ZARIK_ERR_NO_CRESTPEER_ADDRESS = 64,
    ZARIK_ERR_LISTEN_FAILED = 81,
    ZARIK_ERR_WRONG_STATE = 82,
    ZARIK_ERR_THREAD_POOL = 83,
    ZARIK_ERR_CONNECTOR_START = 84,
    ZARIK_ERR_NETCHECKER_START = 85,
    ZARIK_ERR_USERDATA_NOT_FOUND = 110,
    ZARIK_ERR_DESTINATION_TOO_SMALL = 111,
    ZARIK_ERR_NOT_SECURE = 200,
};

// Network types reported by ZarikNexus_OnNetworkType.
enum : int { ZARIK_NETWORK_TYPE_UNKNOWN = 1000 };

// The host's event receiver.
class _IZarikNexusEvents {
public:
    // 1; 2 for a receiver that also takes ZarikNexus_OnNetworkType
    // (_IZarikNexusEvents2); 3 for one that takes ZarikNexus_OnKicked too.
    virtual int GetVersion() = 0;
    virtual void ZarikNexus_OnInitComplete(IZarikNexus* nexus) = 0;
    virtual void ZarikNexus_OnInitFail(IZarikNexus* nexus, int error, const char* message) = 0;
    // A session a peer opened; the receiver sets the session's events during
    // the call. `data` is what the peer sent first (valid during the call).
    virtual void ZarikNexus_OnAcceptedTcpSession(IZarikNexus* nexus, IZarikTcpSession* session, const char* peerId,
                                                 const uint8_t* data, uint32_t length) = 0;
    virtual void ZarikNexus_OnAcceptedUdpSession(IZarikNexus* nexus, IZarikUdpSession* session, const char* peerId,
                                                 const uint8_t* data, uint32_t length) = 0;

protected:
    virtual ~_IZarikNexusEvents() = default;
};

class _IZarikNexusEvents2 : public _IZarikNexusEvents {
public:
    virtual void ZarikNexus_OnNetworkType(IZarikNexus* nexus, int networkType, bool tcpSymmetric) = 0;
    // Only for a receiver whose GetVersion answers 3 or more: the contact
    // broker ended this endpoint's registration.
    virtual void ZarikNexus_OnKicked() {}
};

// Takes the sessions peers open for one service key (RegisterAcceptedSessionReceiver).
class _IZarikAcceptedSessionHandler {
public:
    virtual int GetVersion() { return 1; }  // not called by the library
    virtual void OnAcceptedTcpSession(int serviceKey, IZarikNexus* nexus, IZarikTcpSession* session,
                                      const char* peerId, const uint8_t* data, uint32_t length) = 0;
    virtual void OnAcceptedUdpSession(int serviceKey, IZarikNexus* nexus, IZarikUdpSession* session,
                                      const char* peerId, const uint8_t* data, uint32_t length) = 0;

protected:
    virtual ~_IZarikAcceptedSessionHandler() = default;
};

// Operations in the order of their versions.
class IZarikNexus {
public:
    virtual int GetVersion() = 0;  // 5
    // Ends the endpoint and every object it made; the pointer is invalid after it.
    virtual void SelfDelete() = 0;
    virtual void SetEvents(_IZarikNexusEvents* events) = 0;
    // Starts the endpoint: TCP listen port (the next free of ten is taken),
    // NetChecker address "host:port", the host's service code and its own
    // service id, listen type (not 0). False with the error set when a check
    // fails or the start cannot begin; the rest ends in an event.
    virtual bool Init(uint16_t listenPort, const char* netCheckerAddr, const char* serviceCode,
                      const char* serviceId, int listenType) = 0;
    // Init with a signaling network of the host's, an empty service code.
    virtual bool InitEx(uint16_t listenPort, const char* netCheckerAddr, _IZarikSignalingNetwork* network,
                        int listenType) = 0;
    virtual _IZarikSignalingNetwork* Get_IZarikSignalingNetwork() = 0;
    virtual const char* GetContactAddress() = 0;
    virtual IZarikTcpSession* CreateZarikTcpSession() = 0;
    virtual IZarikUdpSession* CreateZarikUdpSession() = 0;
    virtual int GetLastErrorCode() = 0;
    virtual const char* GetErrorMsg() = 0;
    // One event line to the Sheaf collector; levels 0 to 3 (else 0, nothing
    // sent). Bytes sent, or -1.
    virtual int SendToSheaf(const char* tag, int level, const void* data, int length) = 0;
    // False (nothing changed) for a destination that is not a dotted IPv4
    // address; a level outside 0..3 turns the lines off.
    virtual bool SetSheafInfo(const char* ipv4, int port, int minLevel) = 0;
    virtual bool SetSheafTestId(const char* testId) = 0;

protected:
    virtual ~IZarikNexus() = default;
};

class IZarikNexus2 : public IZarikNexus {
public:
    using IZarikNexus::InitEx;
    // Init over the host's own text messaging (the library wraps it).
    virtual bool InitEx2(uint16_t listenPort, const char* netCheckerAddr, const char* ownId,
                         IZarikSignalingNetworkSimple* host, int listenType) = 0;
    virtual const char* GetPublicIP() = 0;
    virtual const char* GetPrivateIP() = 0;
    // Sessions accepted for a non-zero key go to its handler instead of the
    // host's events. False when the key is taken. Unregister returns once no
    // call of that handler runs any more; a handler must not (un)register
    // from inside its own call.
    virtual bool RegisterAcceptedSessionReceiver(int serviceKey, _IZarikAcceptedSessionHandler* handler) = 0;
    virtual bool UnregisterAcceptedSessionReceiver(int serviceKey) = 0;
};

class IZarikNexus3 : public IZarikNexus2 {
public:
    using IZarikNexus::InitEx;
    using IZarikNexus2::InitEx2;
    // The Init forms with enciphered sessions: the cipher library is loaded
    // from the folder first (null: beside this library).
    virtual bool InitSecure(uint16_t listenPort, const char* netCheckerAddr, const char* serviceCode,
                            const char* serviceId, const char* cryptoFolder, int listenType) = 0;
    virtual bool InitSecureEx(uint16_t listenPort, const char* netCheckerAddr, _IZarikSignalingNetwork* network,
                              const char* cryptoFolder, int listenType) = 0;
    virtual bool InitSecureEx2(uint16_t listenPort, const char* netCheckerAddr, const char* ownId,
                               IZarikSignalingNetworkSimple* host, const char* cryptoFolder, int listenType) = 0;
    virtual IZarikTcpSession* CreateZarikTcpSecureSession() = 0;
    virtual IZarikUdpSession* CreateZarikUdpSecureSession() = 0;
    // The TCP port the endpoint listens on (0 when it does not).
    virtual uint16_t GetListenPort() = 0;
};

class IZarikNexus4 : public IZarikNexus3 {
public:
    using IZarikNexus::InitEx;
    using IZarikNexus2::InitEx2;
    using IZarikNexus3::InitSecureEx;
    using IZarikNexus3::InitSecureEx2;
    virtual bool InitEx(uint16_t listenPort, const char* netCheckerAddr, const char* serviceCode,
                        _IZarikSignalingNetwork* network, int listenType) = 0;
    virtual bool InitEx2(uint16_t listenPort, const char* netCheckerAddr, const char* serviceCode, const char* ownId,
                         IZarikSignalingNetworkSimple* host, int listenType) = 0;
    virtual bool InitSecureEx(uint16_t listenPort, const char* netCheckerAddr, const char* serviceCode,
                              _IZarikSignalingNetwork* network, const char* cryptoFolder, int listenType) = 0;
    virtual bool InitSecureEx2(uint16_t listenPort, const char* netCheckerAddr, const char* serviceCode,
                               const char* ownId, IZarikSignalingNetworkSimple* host, const char* cryptoFolder,
                               int listenType) = 0;
    // The service code of the event lines' user field.
    virtual bool SetSheafServiceCode(const char* serviceCode) = 0;
    virtual const char* GetSheafServiceCode() = 0;
};

class IZarikNexus5 : public IZarikNexus4 {
public:
    // Copies the NetChecker's text for (application key, data key) with its
    // zero into the destination of `size` bytes.
    virtual bool GetUserdataFromNC(const char* applKey, const char* dataKey, char* destination, uint32_t size) = 0;
    virtual bool GetTCPInboundable() = 0;
    // Keeps min(count, 10).
    virtual void SetNetCheckerMaxRetryNumber(uint32_t count) = 0;
    virtual int GetNetCheckerRetriedNumber() = 0;
};
