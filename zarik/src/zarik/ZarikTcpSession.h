// ZarikTcpSession: the TCP connection between two peers that the host sees.
// A session made by CreateZarikTcpSession connects through the connector
// directly, through a relay server, or directly with a relayed attempt
// started once the peer answered, and keeps the transport that arrives
// first; an accepted one starts connected and active. Data flows through an
// OrbalSession; received bytes are read in place through ZarikStream.
//
// Reference counted from 0: each connect item, timer and transport event
// registration holds one; the host takes its own with AddRef.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "OrbalFlow/OrbalFlow.h"
#include "VuqBase/VuqTimer.h"
#include "VuqBase/Vuq_Lock.h"
#include "Zarik/ZarikTcpSession.h"
#include "vuqorbaladapter/OrbalSession.h"
#include "zarik/ZarikSecureInner.h"
#include "zarikconnectorcore/ZarikConnector.h"

class ZarikMain;
class ZarikConnectorMain;
class TcpDirectConnectItem;
class TcpRelayConnectItem;

class ZarikStream final : public IZarikStream {
public:
    int GetVersion() override { return 1; }
    int Read(void* buffer, int n) override;
    int Write(const void* buffer, int n) override;
    int Peek(void* buffer, int n) override;
    int RemoveLeft(int n) override;
    int RemoveRight(int n) override;
    bool Clear() override;
    int GetLength() override;
    OrbalCore::_XMemory* GetXMemory() override;
    uint8_t GetAt(int index) override;
    OrbalCore::_XMemory* Detach() override;
    bool Attach(OrbalCore::_XMemory* block) override;
    OrbalFlow::_THandle* m_hOrbalFlow = nullptr;
};

class ZarikTcpSession final : public ZarikSecureInnerTcpSession,
                              public _IOrbalSessionEvents,
                              public _IZarikTcpConnectResultHandler,
                              public _IVuqTimerHandler {
public:
    static constexpr uint32_t kConnectTryTimeOutMs = 20000;

    // A session to connect (nexus given), or an accepted one (nexus null,
    // then Accept).
    explicit ZarikTcpSession(ZarikMain* nexus);
    // Makes the session active over an accepted transport (one reference on
    // the transport, one on the session for its events); `relay` when the
    // transport runs through a relay server.
    void Accept(IOrbalSession* transport, const char* peerId, int serviceKey, int qos, bool relay = false);

    int GetVersion() override { return 4; }
    void PreActiveSelfDelete() override;
    void SetEvents(_IZarikTcpSessionEvents* events) override { m_pEvents = events; }
    bool Connect(const char* target, int mode) override { return ConnectEx(0, target, mode, 0); }
    bool Send(const void* bytes, int length) override;
    IZarikStream* LockReadStream() override;
    bool UnlockReadStream() override;
    void Close() override;
    int GetLastErrorCode() override;
    const char* GetErrorMsg() override;
    void SetNoDelay(bool on) override;
    bool GetNoDelay() override;
    bool SetSendBufferSize(int size) override;
    int GetSendBufferSize() override;
    bool SetRecvBufferSize(int size) override;
    int GetRecvBufferSize() override;
    bool GetLocalAddress(uint16_t* port, char* ip, int size, int* family) override;
    bool GetRemoteAddress(uint16_t* port, char* ip, int size, int* family) override;
    bool ConnectEx(const char* target, int mode, int qos) override { return ConnectEx(0, target, mode, qos); }
    int GetQoS() override { return m_nQoS; }
    bool IsRelay() override { return m_bRelay; }
    const char* GetHisServiceId() override { return m_strPeerId.c_str(); }
    uint32_t GetUserData() override { return m_uUserData; }
    void SetUserData(uint32_t value) override { m_uUserData = value; }
    long AddRef() override { return ++m_nRef; }
    long Release() override;
    bool Send(OrbalCore::_XMemory* block, int length) override;
    bool ConnectEx(int serviceKey, const char* target, int mode, int qos) override;
    bool IsSecure() override { return false; }

    // The inner side of a secure session (the secure session wraps this one).
    bool ConnectSecure(int serviceKey, const char* target, int mode, int qos, int secureFlag) override;
    int GetServiceKey() override { return m_nServiceKey; }
    bool IsActive() override;
    bool IsConnected() override;
    std::string GetConnectingLog() override;
    void AppendConnectingLog(const char* text) override;

    // _IOrbalSessionEvents
    int OrbalSession_OnRecv(IOrbalSession* session) override;
    void OrbalSession_OnClose(IOrbalSession* session, int error) override;
    void OrbalSession_OnSent(IOrbalSession* session) override;
    // _IZarikTcpConnectResultHandler (GetVersion shared: the handler's slot 0)
    void OnDirectConnectResult(IZarikConnector* connector, void* item, int error, IOrbalSession* session,
                               const char* peerId, const char* text) override;
    void OnRecvREQC_RES(IZarikConnector* connector, void* item, bool peerInbound, uint32_t delayMs) override;
    void OnRelayConnectResult(IZarikConnector* connector, void* item, int error, IOrbalSession* session,
                              const char* peerId, const char* text) override;
    // _IVuqTimerHandler
    void VuqTimer_OnTimeout(VUQ_TIMER_HANDLE timer) override;
    void VuqTimer_OnKilled(VUQ_TIMER_HANDLE timer) override;

private:
    ~ZarikTcpSession() override;
    void KillTimers();
    // Arms the connect-try time-out unless it runs (one reference).
    void ArmConnectTryTimeOut();
    // Starts the relayed connect through the current Crestpeer (under the
    // lock); null with the connector's error.
    TcpRelayConnectItem* StartRelay(ZarikConnectorMain* connector);
    // The result of either item (`relay` says which).
    void OnConnectResult(bool relay, void* item, int error, IOrbalSession* transport, const char* peerId,
                         const char* text);

    ZarikMain* m_pNexus;
    IOrbalSession* m_pOrbalSession = nullptr;
    // Transports that arrived too late, each being closed (one reference).
    std::vector<IOrbalSession*> m_listOrbalSessionForClose;
    bool m_bActive = false;
    _IZarikTcpSessionEvents* m_pEvents = nullptr;
    int m_nServiceKey = 0;
    int m_nQoS = 0;
    bool m_bRelay = false;
    std::string m_strPeerId;
    std::string m_strTarget;
    std::string m_strCrestpeer;
    int m_nSecure = 0;
    bool m_bPeerInbound = false;
    std::string m_strLog;
    bool m_bDirectOnly = false;
    std::atomic<TcpDirectConnectItem*> m_hDirectConnectItem{nullptr};
    std::atomic<TcpRelayConnectItem*> m_hRelayConnectItem{nullptr};
    bool m_bConnecting = false;
    VUQ_TIMER_HANDLE m_hTimer_RelayConnectStart = nullptr;
    VUQ_TIMER_HANDLE m_hTimer_ConnectTryTimeOut = nullptr;
    bool m_bTimedOut = false;
    std::atomic<long> m_nRef{0};
    uint32_t m_uUserData = 0;
    ZarikStream m_stream;
    Vuq_CriticalSection m_lock{2000};
};
