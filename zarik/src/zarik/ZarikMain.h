// ZarikMain: the endpoint object behind IZarikNexus5 (one per
// CreateZarikNexus). It checks and stores the host's settings, starts the
// endpoint's thread pool, connect queue, TCP listener and alive checker, and
// runs the start-up that ends in ZarikNexus_OnInitComplete or
// ZarikNexus_OnInitFail. Start-up steps and the shutdown are methods of
// their own, in the order they run.
//
// Locks: the NetChecker lock, the log-sender lock, the TCP-symmetric lock and
// the connector lock are independent (never nested); the accepted-session
// receivers lock is a reader/writer lock held while a receiver runs.
// The object releases its own locks before it calls the host.
#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
#include <map>
#include <string>

#include "OrbalCore/ThreadPool.h"
#include "OrbalCore/Threading.h"
#include "VuqBase/VuqTimer.h"
#include "VuqBase/Vuq_Lock.h"
#include "Zarik/ZarikNexus.h"
#include "vuqorbaladapter/OrbalConnector.h"
#include "wisp/VariantMap.h"
#include "zarik/LogSender.h"
#include "zarik/NetCheckerSession.h"
#include "zarik/TcpListener.h"
#include "zarik/VuqUPnP.h"
#include "zarik/ZarikAliveChecker.h"
#include "zarik/ZarikSecureInner.h"
#include "zarikconnectorcore/ZarikConnector.h"
#include "zarikcontactnetwork/ZarikContactNetwork.h"

class ZarikContactNetworkMain;
class ZarikConnectorMain;
class ZarikSignalingNetworkImpl;

class ZarikMain final : public IZarikNexus5, public _ILogSenderEvents, public _INetCheckerSessionEvents,
                        public _IVuqUPnPEvent {
public:
    static constexpr int kVersion = 5;
    static constexpr uint32_t kMaxNetCheckerRetry = 10;
    // The log-gathering server used until the NetChecker names one.
    static constexpr const char* kDefaultLogsheafHost = "127.0.0.1";

    ZarikMain();

    // IZarikNexus
    int GetVersion() override { return kVersion; }
    void SelfDelete() override;
    void SetEvents(_IZarikNexusEvents* events) override { m_pEvents = events; }
    bool Init(uint16_t listenPort, const char* netCheckerAddr, const char* serviceCode, const char* serviceId,
              int listenType) override;
    bool InitEx(uint16_t listenPort, const char* netCheckerAddr, _IZarikSignalingNetwork* network,
                int listenType) override;
    _IZarikSignalingNetwork* Get_IZarikSignalingNetwork() override { return m_pSignalingNetwork; }
    const char* GetContactAddress() override;
    IZarikTcpSession* CreateZarikTcpSession() override;
    IZarikUdpSession* CreateZarikUdpSession() override;
    int GetLastErrorCode() override;
    const char* GetErrorMsg() override;
    int SendToSheaf(const char* tag, int level, const void* data, int length) override;
    bool SetSheafInfo(const char* ipv4, int port, int minLevel) override;
    bool SetSheafTestId(const char* testId) override;
    // IZarikNexus2
    bool InitEx2(uint16_t listenPort, const char* netCheckerAddr, const char* ownId, IZarikSignalingNetworkSimple* host,
                 int listenType) override;
    const char* GetPublicIP() override { return m_szPublicIP; }
    const char* GetPrivateIP() override { return m_szPrivateIP; }
    bool RegisterAcceptedSessionReceiver(int serviceKey, _IZarikAcceptedSessionHandler* handler) override;
    bool UnregisterAcceptedSessionReceiver(int serviceKey) override;
    // IZarikNexus3
    bool InitSecure(uint16_t listenPort, const char* netCheckerAddr, const char* serviceCode, const char* serviceId,
                    const char* cryptoFolder, int listenType) override;
    bool InitSecureEx(uint16_t listenPort, const char* netCheckerAddr, _IZarikSignalingNetwork* network,
                      const char* cryptoFolder, int listenType) override;
    bool InitSecureEx2(uint16_t listenPort, const char* netCheckerAddr, const char* ownId,
                       IZarikSignalingNetworkSimple* host, const char* cryptoFolder, int listenType) override;
    IZarikTcpSession* CreateZarikTcpSecureSession() override;
    IZarikUdpSession* CreateZarikUdpSecureSession() override;
    uint16_t GetListenPort() override { return m_listener.GetListenPort(); }
    // IZarikNexus4
    bool InitEx(uint16_t listenPort, const char* netCheckerAddr, const char* serviceCode,
                _IZarikSignalingNetwork* network, int listenType) override;
    bool InitEx2(uint16_t listenPort, const char* netCheckerAddr, const char* serviceCode, const char* ownId,
                 IZarikSignalingNetworkSimple* host, int listenType) override;
    bool InitSecureEx(uint16_t listenPort, const char* netCheckerAddr, const char* serviceCode,
                      _IZarikSignalingNetwork* network, const char* cryptoFolder, int listenType) override;
    bool InitSecureEx2(uint16_t listenPort, const char* netCheckerAddr, const char* serviceCode, const char* ownId,
                       IZarikSignalingNetworkSimple* host, const char* cryptoFolder, int listenType) override;
    bool SetSheafServiceCode(const char* serviceCode) override;
    const char* GetSheafServiceCode() override;
    // IZarikNexus5
    bool GetUserdataFromNC(const char* applKey, const char* dataKey, char* destination, uint32_t size) override;
    bool GetTCPInboundable() override { return m_bTcpInboundable; }
    void SetNetCheckerMaxRetryNumber(uint32_t count) override;
    int GetNetCheckerRetriedNumber() override { return m_nNetCheckerRetried; }
    uint32_t GetNetCheckerMaxRetryNumber() const { return m_nMaxNetCheckerRetry; }

    // _ILogSenderEvents
    void LogSender_OnDone() override;

    // _INetCheckerSessionEvents
    void NetChecker_OnJobDone(NetCheckerSession* session, int error) override;
    void NetChecker_OnNatTypeResult(int natType, int hairpin, bool tcpSymmetric, const char* page) override;
    void NetChecker_OnClose(NetCheckerSession* session) override;
    uint16_t NetChecker_OnRequestUPnP(bool advised) override;

    // The longest wait for a UPnP mapping's answer; the start-up goes on
    // without a mapping after it.
    static constexpr uint32_t kUPnPWaitMs = 3000;
    // Starts a UPnP mapping of the listen port whose answer comes through
    // OnUPnPResult; false when none could start. Replaceable for tests.
    using UPnPStarter = std::function<bool(ZarikMain* main, uint16_t listenPort, const char* privateIp)>;
    void SetUPnPStarterForTest(UPnPStarter starter, uint32_t waitMs) {
        m_upnpStarter = std::move(starter);
        m_uUPnPWaitMs = waitMs;
    }
    // The router the default starter maps on (and how often it rechecks
    // the mapping); replaceable for tests.
    using UPnPBackendFactory = std::function<std::unique_ptr<IVuqUPnPBackend>()>;
    void SetUPnPBackendForTest(UPnPBackendFactory factory, uint32_t recheckMs) {
        m_upnpBackendFactory = std::move(factory);
        m_uUPnPRecheckMs = recheckMs;
    }
    // The mapping's answer (0: no mapping).
    void VuqUPnP_OnResult(uint16_t port) override;
    int GetNetworkType() const { return m_nNetworkType; }
    bool GetTcpSymmetric();

    // Module exports on an endpoint.
    const char* GetDefaultGateway() const { return m_szDefaultGW; }
    bool IsUPnPEnabled() const { return m_usUPnPExternalPort != 0; }
    void SetUPnP(bool on);

    // Hands a session a peer opened to the receiver registered for its
    // non-zero service key, else to the host. The receiver runs under the
    // receivers read lock, so UnregisterAcceptedSessionReceiver waits for
    // it to return.
    void DeliverAcceptedTcpSession(int serviceKey, IZarikTcpSession* session, const char* peerId,
                                   const uint8_t* data, uint32_t length);
    void DeliverAcceptedUdpSession(int serviceKey, IZarikUdpSession* session, const char* peerId,
                                   const uint8_t* data, uint32_t length);

    // The NetChecker's user data: application key -> map of data key -> text.
    void SetUserData(const wisp::VariantMap& data);
    // Sends the network report unless one is in flight; false when none started.
    bool SendNetworkReport(const ZarikNetworkReport& report, const char* page);
    void SetLogsheafServer(const char* host, uint16_t port);

    // Parts for the start-up steps.
    TcpListener& GetListener() { return m_listener; }
    ZarikAliveChecker* GetAliveChecker() { return m_pAliveChecker; }
    OrbalCore::ThreadPool::_THandle* GetThreadPool() { return m_hThreadPool; }
    IOrbalConnector* GetOrbalConnector() { return m_pOrbalConnector; }
    IVuqTimer* GetTimer() { return m_pVuqTimer; }
    const std::string& GetMyServiceId() const { return m_strMyServiceId; }
    // What the secure sessions of this endpoint reach it through.
    ZarikSecureHost* GetSecureHost();
    ZarikContactNetworkMain* GetContactNetwork() { return m_pZarikContactNetwork; }
    ZarikConnectorMain* GetConnector() { return m_pZarikConnector; }
    ZarikSignalingNetworkImpl* GetSignalingAdapter() { return m_pSignalingAdapter; }

private:
    ~ZarikMain() override;

    // Init's checks, in order; false with the error set.
    bool CheckInit(const char* netCheckerAddr, const char* serviceCode, const char* serviceId, int listenType);
    // The start after the checks.
    bool Start(uint16_t listenPort, const char* netCheckerAddr, const char* serviceCode, const char* serviceId,
               int listenType);
    bool StartNetChecker();
    bool LoadCryptoLibrary(const char* folder);
    bool IsCryptoLibraryLoaded() const;
    bool IsStarted() const;
    // Reports a failed start: an "ERROR" event line with the thread's message.
    bool FailStart();
    void Shutdown();
    void DestroySignalingAdapter();
    // The default UPnP starter: one mapping object per endpoint (kept until
    // the shutdown destroys it, removing the mapping).
    bool StartUPnPMapping(uint16_t listenPort, const char* privateIp);
    void DestroyUPnP();

    std::string m_strMyServiceId;
    std::string m_strMyServiceCode;
    std::string m_strNetCheckerAddr;
    std::string m_strSheafServiceCode;
    _IZarikNexusEvents* m_pEvents = nullptr;
    OrbalCore::ThreadPool::_THandle* m_hThreadPool = nullptr;
    OrbalConnector* m_pOrbalConnector = nullptr;
    IVuqTimer* m_pVuqTimer = nullptr;
    TcpListener m_listener;
    ZarikAliveChecker* m_pAliveChecker = nullptr;
    // The start-up steps after the NetChecker's job: the connector (and, with
    // no signaling network from the host, the contact network first).
    void ContactNetwork_OnInitComplete();
    void InitFail(int code, const char* message);
    // Starts the contact network (the NetChecker's job is done).
    void StartContactNetwork();

    // The contact network's events, on an object of their own (their
    // GetVersion is not the endpoint's).
    class ContactEvents final : public _IZarikContactNetworkEvents {
    public:
        explicit ContactEvents(ZarikMain* owner) : m_pOwner(owner) {}
        int GetVersion() override { return 1; }
        void ZarikContactNetwork_OnInitComplete() override { m_pOwner->ContactNetwork_OnInitComplete(); }
        void ZarikContactNetwork_OnInitFail(int code, const char* message) override;
        void ZarikContactNetwork_OnKicked() override;

    private:
        ZarikMain* m_pOwner;
    };
    ContactEvents m_contactEvents{this};

    // The connector's events: sessions peers opened.
    class ConnectorEvents final : public _IZarikConnectorEvents {
    public:
        explicit ConnectorEvents(ZarikMain* owner) : m_pOwner(owner) {}
        int GetVersion() override { return 1; }
        void ZarikConnector_OnAcceptedTcpSession(IZarikConnector* connector, int serviceKey, int secure,
                                                 IOrbalSession* session, const uint8_t* data, uint32_t length,
                                                 const char* peerId, int qos) override;
        void ZarikConnector_OnAcceptedRelayTcpSession(IZarikConnector* connector, int serviceKey, int secure,
                                                      IOrbalSession* session, const uint8_t* data, uint32_t length,
                                                      const char* peerId, int qos) override;
        void ZarikConnector_OnAcceptedUdpSession(IZarikConnector* connector, int serviceKey, int secure,
                                                 IVuptOrbalSession* session, const uint8_t* data, uint32_t length,
                                                 const char* peerId, int qos, const char* ticket) override;
        void ZarikConnector_OnAcceptedRelayUdpSession(IZarikConnector* connector, int serviceKey, int secure,
                                                      IVuptOrbalSession* session, const uint8_t* data,
                                                      uint32_t length, const char* peerId, int qos,
                                                      const char* ticket) override;

    private:
        ZarikMain* m_pOwner;
    };
    ConnectorEvents m_connectorEvents{this};
    bool m_bHoldsSharedParts = false;

    NetCheckerSession* m_pNetChecker = nullptr;  // the NetChecker session, once it exists
    UPnPStarter m_upnpStarter;
    uint32_t m_uUPnPWaitMs = kUPnPWaitMs;
    OrbalCore::Threading::AutoResetEvent m_upnpDone;
    IVuqUPnP* m_pUPnP = nullptr;
    UPnPBackendFactory m_upnpBackendFactory;
    uint32_t m_uUPnPRecheckMs = VuqUPnP::kDefaultRecheckMs;
    bool m_bRelayNeeded = false;
    std::atomic<bool> m_bNetCheckerClosed{true};
    std::atomic<bool> m_bJobDone{false};
    uint32_t m_nMaxNetCheckerRetry = 0;
    int m_nNetCheckerRetried = 0;
    ZarikContactNetworkMain* m_pZarikContactNetwork = nullptr;
    _IZarikSignalingNetwork* m_pSignalingNetwork = nullptr;
    // The text signaling adapter over the host's messaging (InitEx2 forms),
    // also m_pSignalingNetwork while it lives.
    ZarikSignalingNetworkImpl* m_pSignalingAdapter = nullptr;
    ZarikConnectorMain* m_pZarikConnector = nullptr;
    int m_nZarikListenType = 0;
    char m_szPublicIP[32] = {};
    char m_szPrivateIP[32] = {};
    char m_szDefaultGW[32] = {};
    bool m_bTcpInboundable = false;
    bool m_bTcpSymmetric = false;
    int m_nNetworkType = ZARIK_NETWORK_TYPE_UNKNOWN;
    std::string m_strNetCheckerUdpAddr;
    uint16_t m_usNetCheckerUdpPort = 0;
    wisp::VariantMap m_userData;
    char m_szLogsheafHost[32] = {};
    uint16_t m_usLogsheafPort = LogSender::kDefaultLogsheafPort;
    LogSender* m_pLogSender = nullptr;
    bool m_bUPnPExplicit = false;
    bool m_bUPnPValue = false;
    uint16_t m_usUPnPExternalPort = 0;
    OrbalCore::Threading::RWCriticalSection m_receiversLock;
    std::map<int, _IZarikAcceptedSessionHandler*> m_acceptedSessionReceivers;
    Vuq_CriticalSection m_netCheckerLock{2000};
    Vuq_CriticalSection m_logSenderLock{2000};
    Vuq_CriticalSection m_tcpSymmetricLock{2000};
    Vuq_CriticalSection m_connectorLock{2000};
    // Secure sessions: whether this endpoint holds a load of the cipher
    // library, and its side of the secure sessions (made on first use).
    bool m_bSecureLibLoaded = false;
    ZarikSecureHost* m_pSecureHost = nullptr;
};
