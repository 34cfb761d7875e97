// ZarikUdpSession: the datagram session between two peers that the host
// sees. A session made by CreateZarikUdpSession connects through the
// connector (direct, and relayed through the current Crestpeer); an accepted
// one starts connected and active. Datagrams flow through a reliable-UDP
// session (VuptOrbalSession): QoS 2 sends reliably, 0 and 1 plainly.
//
// Reference counted from 0: each connect item, timer and transport event
// registration holds one; the host takes its own with AddRef.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "VuqBase/VuqTimer.h"
#include "VuqBase/Vuq_Lock.h"
#include "Zarik/ZarikExports.h"
#include "Zarik/ZarikUdpSession.h"
#include "vuqudptransport/IVuptOrbalSession.h"
#include "zarik/ZarikSecureInner.h"
#include "zarikconnectorcore/ZarikConnector.h"

class ZarikMain;
class ZarikConnectorMain;
class UdpDirectConnectItem;
class UdpRelayConnectItem;

class ZarikUdpSession final : public ZarikSecureInnerUdpSession,
                              public _IVuptOrbalSessionEvents,
                              public _IZarikUdpConnectResultHandler,
                              public _IVuqTimerHandler {
public:
    static constexpr uint32_t kConnectTryTimeOutMs = 20000;
    static constexpr uint32_t kRelayConnectStartMs = 700;
    static constexpr int kMaxSendSize = 8192;

    // A session to connect (nexus given), or an accepted one (nexus null,
    // then Accept). `connector`: where connects go when there is no nexus
    // (tests); null takes the nexus's.
    explicit ZarikUdpSession(ZarikMain* nexus, ZarikConnectorMain* connector = nullptr, IVuqTimer* timer = nullptr);
    // Makes the session active over an accepted transport (the session
    // becomes its event receiver, one reference on the session for that).
    // The caller tells the transport to deliver (RequestRecv) once the host
    // has its receiver in place.
    void Accept(IVuptOrbalSession* transport, const char* peerId, int serviceKey, int qos, const char* ticket,
                bool relay);

    // IZarikUdpSession (GetVersion shared with the event tables: 5)
    int GetVersion() override { return 5; }
    void PreActiveSelfDelete() override;
    void SetEvents(_IZarikUdpSessionEvents* events) override;
    bool Connect(const char* target, int mode) override { return ConnectEx(0, target, mode, 0); }
    bool Send(const void* data, int length) override { return Send2(data, length, GetQoS()); }
    void Close() override;
    int GetLastErrorCode() override;
    const char* GetErrorMsg() override;
    bool ConnectEx(const char* target, int mode, int qos) override { return ConnectEx(0, target, mode, qos); }
    int GetQoS() override { return m_nQoS.load(); }
    bool GetWindowSize(uint32_t* send, uint32_t* receive) override;
    bool SetWindowSize(uint32_t size) override;
    bool GetBufferSize(uint32_t* send, uint32_t* receive) override;
    bool SetBufferSize(uint32_t send, uint32_t receive) override;
    bool IsRelay() override;
    const char* GetHisServiceId() override { return m_strPeerId.c_str(); }
    uint32_t GetUserData() override { return m_uUserData; }
    void SetUserData(uint32_t value) override { m_uUserData = value; }
    long AddRef() override { return ++m_nRef; }
    long Release() override;
    bool ConnectEx(int serviceKey, const char* target, int mode, int qos) override;
    bool IsSecure() override { return false; }
    bool Send2(const void* data, int length, int qos) override;
    bool SetReceivePending(uint32_t size) override;
    void GetReceivePending(uint32_t* size) override;

    // The inner side of a secure session.
    bool ConnectSecure(int serviceKey, const char* target, int mode, int qos, int secureFlag) override;
    int GetServiceKey() override { return m_nServiceKey; }
    bool IsActive() override;
    bool IsConnected() override;
    std::string GetConnectingLog() override;
    void AppendConnectingLog(const char* text) override;

    // What the library's exports read.
    bool GetPerformanceInfo(VuptPerformanceInfo* info);
    void GetRecvDGramCount(uint32_t* reliable, uint32_t* plain);
    std::string GetTicket();
    int GetPeerNetType();

    // _IVuptOrbalSessionEvents
    void VuptOrbalSession_OnConnect(IVuptOrbalSession* session, int error) override;
    bool VuptOrbalSession_OnSynVerify(IVuptOrbalSession* session, const void* data, uint32_t length) override;
    void VuptOrbalSession_OnAccept(IVuptOrbalSession* session, int error) override;
    void VuptOrbalSession_OnClose(IVuptOrbalSession* session, int reason) override;
    void VuptOrbalSession_OnRecv(IVuptOrbalSession* session, const void* data, uint32_t length) override;
    void VuptOrbalSession_OnRecvUnreliable(IVuptOrbalSession* session, const void* data, uint32_t length) override;
    void VuptOrbalSession_OnReceiveFromRawUdp(IVuptOrbalSession*, OrbalCore::_XMemory*, uint32_t, const char*,
                                              uint16_t) override {}
    void VuptOrbalSession_OnSendable(IVuptOrbalSession* session) override;
    // _IZarikUdpConnectResultHandler
    void OnDirectConnectResult(IZarikConnector* connector, void* item, int error, IVuptOrbalSession* session,
                               const char* peerId, const char* text, const char* ticket) override;
    void OnRecvREQC_RES(IZarikConnector* connector, void* item, uint16_t peerNetType) override;
    void OnRelayConnectResult(IZarikConnector* connector, void* item, int error, IVuptOrbalSession* session,
                              const char* peerId, const char* text, const char* ticket) override;
    // _IVuqTimerHandler
    void VuqTimer_OnTimeout(VUQ_TIMER_HANDLE timer) override;
    void VuqTimer_OnKilled(VUQ_TIMER_HANDLE timer) override;

    // The close codes' texts of the reliable-UDP transport.
    static const char* CloseText(int code);

private:
    ~ZarikUdpSession() override;
    ZarikConnectorMain* Connector();
    IVuqTimer* Timer();
    void KillTimers();
    // Starts the relayed connect through the current Crestpeer (locked);
    // false with the thread's error.
    bool StartRelayConnect();
    // A result of either item (`relay` tells which).
    void OnConnectResult(bool relay, void* item, int error, IVuptOrbalSession* transport, const char* peerId,
                         const char* text, const char* ticket);
    // The close line for the Sheaf collector (locked).
    void SendCloseLine(IVuptOrbalSession* transport, int error);
    // Takes a successful transport (locked).
    void TakeTransport(IVuptOrbalSession* transport, const char* peerId, const char* ticket);
    void TakeLateTransport(IVuptOrbalSession* transport);
    _IZarikUdpSessionEvents* Events() { return m_pEvents.load(); }

    ZarikMain* m_pNexus;
    ZarikConnectorMain* m_pConnectorOverride;
    IVuqTimer* m_pTimerOverride;
    IVuptOrbalSession* m_pVuptOrbalSession = nullptr;
    IVuptOrbalSession* m_pVuptOrbalSessionForClose = nullptr;
    bool m_bActive = false;
    std::atomic<_IZarikUdpSessionEvents*> m_pEvents{nullptr};
    int m_nServiceKey = 0;
    std::atomic<int> m_nQoS{0};
    int m_nPeerNetType = 1000;
    bool m_bRelay = false;
    std::string m_strTicket;
    std::string m_strPeerId;
    std::string m_strTarget;
    std::string m_strLog;
    bool m_bDirectOnly = false;
    std::atomic<UdpDirectConnectItem*> m_hDirectConnectItem{nullptr};
    std::atomic<UdpRelayConnectItem*> m_hRelayConnectItem{nullptr};
    std::string m_strCrestpeer;  // the relay server of the relayed connect
    int m_nSecure = 0;
    std::atomic<bool> m_bConnecting{false};
    VUQ_TIMER_HANDLE m_hTimer_RelayConnectStart = nullptr;
    VUQ_TIMER_HANDLE m_hTimer_ConnectTryTimeOut = nullptr;
    bool m_bTimedOut = false;
    std::atomic<uint32_t> m_nRecvReliable{0};
    std::atomic<uint32_t> m_nRecvUnreliable{0};
    std::atomic<long> m_nRef{0};
    uint32_t m_uUserData = 0;
    Vuq_CriticalSection m_lock{2000};
};

// What the library's two UDP-session exports do.
namespace ZarikUdpExports {
bool GetPerformanceInfo(IZarikUdpSession* session, ZarikUdpPerformanceInfo* info);
bool GetRecvDGramCountInfo(IZarikUdpSession* session, uint32_t* reliable, uint32_t* plain);
}  // namespace ZarikUdpExports
