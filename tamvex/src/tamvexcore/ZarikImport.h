// ZarikImport: what the download engine uses of the P2P connection library
// Zarik, declared in one place: the endpoint interface (IZarikNexus up to
// version 5, every slot in table order so the calls land where the library
// put them), the endpoint's event interface that the engine implements, and
// the three exports the engine binds by name at run time.
//
// The engine calls the nexus slots 0 GetVersion, 1 SelfDelete, 2 SetEvents,
// 3 Init, 6 GetContactAddress, 7 CreateZarikTcpSession, 9 GetLastErrorCode,
// 10 GetErrorMsg, 15 GetPublicIP, 16 GetPrivateIP, 30 SetSheafServiceCode
// (version 4 and later), 34 SetNetCheckerMaxRetryNumber and
// 35 GetNetCheckerRetriedNumber (version 5 and later); of a TCP session the
// connect, send, read-stream, close and reference slots. The other slots are
// declared only to keep the tables' order.
#pragma once

#include <cstdint>

namespace OrbalCore {
struct _XMemory;
}

class IZarikUdpSession;
class _IZarikSignalingNetwork;
class _IZarikSignalingNetworkSimpleEvents;
class _IZarikAcceptedSessionHandler;
class IZarikTcpSecureSession;
class IZarikUdpSecureSession;
class IZarikNexus;
class IZarikTcpSession;

// The received bytes of a TCP session, lent between LockReadStream and
// UnlockReadStream.
class IZarikStream {
public:
    virtual int GetVersion() = 0;                                      // 0
    virtual int Read(void* buffer, int n) = 0;                         // 1: bytes copied and removed
    virtual int Write(const void* buffer, int n) = 0;                  // 2
    virtual int Peek(void* buffer, int n) = 0;                         // 3
    virtual int RemoveLeft(int n) = 0;                                 // 4
    virtual int RemoveRight(int n) = 0;                                // 5
    virtual bool Clear() = 0;                                          // 6
    virtual int GetLength() = 0;                                       // 7: bytes held
    virtual OrbalCore::_XMemory* GetXMemory() = 0;         // 8
    virtual uint8_t GetAt(int index) = 0;                              // 9
    virtual OrbalCore::_XMemory* Detach() = 0;             // 10
    virtual bool Attach(OrbalCore::_XMemory* block) = 0;   // 11

protected:
    ~IZarikStream() = default;
};

// A TCP session's events, implemented by its user; they arrive on the
// library's workers. Slot 4 only for a receiver whose slot 0 answers 2 or more.
class _IZarikTcpSessionEvents {
public:
    virtual int GetVersion() = 0;                                                               // 0
    virtual void ZarikTcpSession_OnConnect(IZarikTcpSession* session, int error, const char* text) = 0;  // 1
    virtual void ZarikTcpSession_OnRecv(IZarikTcpSession* session) = 0;                         // 2
    virtual void ZarikTcpSession_OnClose(IZarikTcpSession* session, int error, const char* text) = 0;    // 3

protected:
    ~_IZarikTcpSessionEvents() = default;
};

class _IZarikTcpSessionEvents2 : public _IZarikTcpSessionEvents {
public:
    virtual void ZarikTcpSession_OnSent(IZarikTcpSession* session) = 0;  // 4

protected:
    ~_IZarikTcpSessionEvents2() = default;
};

// A TCP session between two peers (IZarikTcpSession to IZarikTcpSession4),
// reference counted. Connect modes: 0 direct with a relayed try in
// parallel, 1 direct only, 2 relayed only; the engine connects with
// "%s:%d TAMVEX %s" (address, port, peer id) and mode 1.
class IZarikTcpSession {
public:
    virtual int GetVersion() = 0;                                               // 0
    virtual void PreActiveSelfDelete() = 0;                                     // 1
    virtual void SetEvents(_IZarikTcpSessionEvents* events) = 0;                // 2
    virtual bool Connect(const char* target, int mode) = 0;                     // 3
    virtual bool Send(const void* bytes, int length) = 0;                       // 4
    virtual IZarikStream* LockReadStream() = 0;                                 // 5
    virtual bool UnlockReadStream() = 0;                                        // 6
    virtual void Close() = 0;                                                   // 7
    virtual int GetLastErrorCode() = 0;                                         // 8
    virtual const char* GetErrorMsg() = 0;                                      // 9
    virtual void SetNoDelay(bool on) = 0;                                       // 10
    virtual bool GetNoDelay() = 0;                                              // 11
    virtual bool SetSendBufferSize(int size) = 0;                               // 12
    virtual int GetSendBufferSize() = 0;                                        // 13
    virtual bool SetRecvBufferSize(int size) = 0;                               // 14
    virtual int GetRecvBufferSize() = 0;                                        // 15
    virtual bool GetLocalAddress(uint16_t* port, char* ip, int size, int* family) = 0;   // 16
    virtual bool GetRemoteAddress(uint16_t* port, char* ip, int size, int* family) = 0;  // 17
    virtual bool ConnectEx(const char* target, int mode, int qos) = 0;          // 18
    virtual int GetQoS() = 0;                                                   // 19
    virtual bool IsRelay() = 0;                                                 // 20
    virtual const char* GetHisServiceId() = 0;                                  // 21
    virtual uint32_t GetUserData() = 0;                                         // 22
    virtual void SetUserData(uint32_t value) = 0;                               // 23
    virtual long AddRef() = 0;                                                  // 24
    virtual long Release() = 0;                                                 // 25: destroyed at 0
    virtual bool Send(OrbalCore::_XMemory* block, int length) = 0;  // 26
    virtual bool ConnectEx(int serviceKey, const char* target, int mode, int qos) = 0;  // 27
    virtual bool IsSecure() = 0;                                                // 28

protected:
    ~IZarikTcpSession() = default;
};

// The endpoint's events, implemented by its host. Slot 0 tells the endpoint
// which later slots it may call: 2 or more for slot 5, 3 or more for slot 6.
class _IZarikNexusEvents {
public:
    virtual int GetVersion() = 0;                                                        // 0
    virtual void ZarikNexus_OnInitComplete(IZarikNexus* nexus) = 0;                      // 1
    virtual void ZarikNexus_OnInitFail(IZarikNexus* nexus, int code, const char* text) = 0;  // 2
    virtual void ZarikNexus_OnAcceptedTcpSession(IZarikNexus* nexus, IZarikTcpSession* session,
                                                 const char* peerServiceId, const void* data,
                                                 uint32_t length) = 0;                  // 3
    virtual void ZarikNexus_OnAcceptedUdpSession(IZarikNexus* nexus, IZarikUdpSession* session,
                                                 const char* peerServiceId, const void* data,
                                                 uint32_t length) = 0;                  // 4

protected:
    ~_IZarikNexusEvents() = default;
};

class _IZarikNexusEvents2 : public _IZarikNexusEvents {
public:
    virtual void ZarikNexus_OnNetworkType(IZarikNexus* nexus, int netType, bool tcpSymmetric) = 0;  // 5

protected:
    ~_IZarikNexusEvents2() = default;
};

// The endpoint object (IZarikNexus to IZarikNexus5 in one table). Ended by
// SelfDelete, never by delete.
class IZarikNexus {
public:
    virtual int GetVersion() = 0;                                                        // 0
    virtual void SelfDelete() = 0;                                                       // 1
    virtual void SetEvents(_IZarikNexusEvents* events) = 0;                              // 2
    virtual bool Init(uint16_t listenPort, const char* netCheckerAddr, const char* serviceCode,
                      const char* serviceId, int listenType) = 0;                        // 3
    virtual bool InitEx(uint16_t listenPort, const char* netCheckerAddr, _IZarikSignalingNetwork* network,
                        int listenType) = 0;                                             // 4
    virtual _IZarikSignalingNetwork* Get_IZarikSignalingNetwork() = 0;                   // 5
    virtual const char* GetContactAddress() = 0;                                         // 6
    virtual IZarikTcpSession* CreateZarikTcpSession() = 0;                               // 7
    virtual IZarikUdpSession* CreateZarikUdpSession() = 0;                               // 8
    virtual int GetLastErrorCode() = 0;                                                  // 9
    virtual const char* GetErrorMsg() = 0;                                               // 10
    virtual int SendToSheaf(const char* tag, int level, const void* data, uint32_t length) = 0;  // 11
    virtual bool SetSheafInfo(const char* address, int port, int minLevel) = 0;          // 12
    virtual bool SetSheafTestId(const char* testId) = 0;                                 // 13
    virtual bool InitEx2(uint16_t listenPort, const char* netCheckerAddr, const char* ownId,
                         _IZarikSignalingNetworkSimpleEvents* events, int listenType) = 0;  // 14
    virtual const char* GetPublicIP() = 0;                                               // 15
    virtual const char* GetPrivateIP() = 0;                                              // 16
    virtual bool RegisterAcceptedSessionReceiver(int serviceKey, _IZarikAcceptedSessionHandler* handler) = 0;  // 17
    virtual bool UnregisterAcceptedSessionReceiver(int serviceKey) = 0;                  // 18
    virtual bool InitSecure(uint16_t listenPort, const char* netCheckerAddr, const char* serviceCode,
                            const char* serviceId, const char* cryptoFolder, int listenType) = 0;  // 19
    virtual bool InitSecureEx(uint16_t listenPort, const char* netCheckerAddr, _IZarikSignalingNetwork* network,
                              const char* cryptoFolder, int listenType) = 0;             // 20
    virtual bool InitSecureEx2(uint16_t listenPort, const char* netCheckerAddr, const char* ownId,
                               _IZarikSignalingNetworkSimpleEvents* events, const char* cryptoFolder,
                               int listenType) = 0;                                      // 21
    virtual IZarikTcpSecureSession* CreateZarikTcpSecureSession() = 0;                   // 22
    virtual IZarikUdpSecureSession* CreateZarikUdpSecureSession() = 0;                   // 23
    virtual uint16_t GetListenPort() = 0;                                                // 24
    virtual uint16_t GetListenPort2() = 0;                                               // 25 (same body)
    virtual bool InitEx(uint16_t listenPort, const char* netCheckerAddr, const char* serviceCode,
                        _IZarikSignalingNetwork* network, int listenType) = 0;           // 26
    virtual bool InitEx2(uint16_t listenPort, const char* netCheckerAddr, const char* serviceCode,
                         const char* ownId, _IZarikSignalingNetworkSimpleEvents* events, int listenType) = 0;  // 27
    virtual bool InitSecureEx(uint16_t listenPort, const char* netCheckerAddr, const char* serviceCode,
                              _IZarikSignalingNetwork* network, const char* cryptoFolder, int listenType) = 0;  // 28
    virtual bool InitSecureEx2(uint16_t listenPort, const char* netCheckerAddr, const char* serviceCode,
                               const char* ownId, _IZarikSignalingNetworkSimpleEvents* events,
                               const char* cryptoFolder, int listenType) = 0;            // 29
    virtual bool SetSheafServiceCode(const char* serviceCode) = 0;                       // 30
    virtual const char* GetSheafServiceCode() = 0;                                       // 31
    virtual bool GetUserdataFromNC(const char* applKey, const char* dataKey, char* destination,
                                   uint32_t size) = 0;                                   // 32
    virtual bool GetTCPInboundable() = 0;                                                // 33
    virtual void SetNetCheckerMaxRetryNumber(uint32_t count) = 0;                        // 34
    virtual int GetNetCheckerRetriedNumber() = 0;                                        // 35

protected:
    ~IZarikNexus() = default;
};

// The exports the engine binds, by their names (the library has no ordinals
// on this system).
extern "C" {
typedef IZarikNexus* (*PFN_CreateZarikNexus)();
typedef bool (*PFN_Zarik_ModuleUninit)();
typedef const char* (*PFN_Zarik_GetDefaultGW)(IZarikNexus* nexus);
}

inline constexpr const char* kZarikModuleName = "Zarik.dll";
inline constexpr const char* kZarikCreateNexusName = "CreateZarikNexus";
inline constexpr const char* kZarikModuleUninitName = "Zarik_ModuleUninit";
inline constexpr const char* kZarikGetDefaultGWName = "Zarik_GetDefaultGW";
