#include "zarik/ZarikMain.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <cstring>
#include <thread>

#include "OrbalHost.h"
#include "VuqBase/Vuq_Log.h"
#include "VuqBase/Vuq_Util.h"
#include "vuqudptransport/VuptOrbalSession.h"
#include "zarik/ZarikConfigMgr.h"
#include "zarik/ZarikError.h"
#include "zarik/ZarikText.h"
#include "zarik/ZarikModule.h"
#include "zarik/ZarikSecureEndpoint.h"
#include "zarik/ZarikSecureKeyManager.h"
#include "zarik/ZarikSheaf.h"
#include "zarik/ZarikTcpSecureSession.h"
#include "zarik/ZarikUdpSecureSession.h"
#include "zarik/ZarikUdpSession.h"
#include "zarik/ZarikTcpSession.h"
#include "zarikconnectorcore/ZarikConnectorMain.h"
#include "zarikcontactnetwork/ZarikContactNetworkMain.h"
#include "zariksignalingnetwork/ZarikSignalingNetworkImpl.h"

namespace {

bool IsEmpty(const char* text) { return text == nullptr || text[0] == 0; }

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

using ReadLock = OrbalCore::Threading::ScopedReadLock;
using WriteLock = OrbalCore::Threading::ScopedWriteLock;

}  // namespace

ZarikMain::ZarikMain() {
    ZarikModule::HoldSharedParts();
    m_bHoldsSharedParts = true;
    ZarikCopyText(m_szLogsheafHost, sizeof(m_szLogsheafHost), kDefaultLogsheafHost);
    ZarikSheaf::ResetDestination();
}

ZarikMain::~ZarikMain() { Shutdown(); }

void ZarikMain::SelfDelete() { delete this; }

// ---------------------------------------------------------------------------
// Init and its forms

bool ZarikMain::CheckInit(const char* netCheckerAddr, const char* serviceCode, const char* serviceId,
                          int listenType) {
    constexpr int kState = ZARIK_ERR_WRONG_STATE;
    constexpr int kArgument = ZARIK_ERR_INVALID_ARGUMENT;
    if (m_pEvents == nullptr) {
        Zarik::SetError(kState, "m_pEvents is NULL. Before call Init(), you must set event receiver by SetEvents().");
        return false;
    }
    if (m_hThreadPool != nullptr) {
        Zarik::SetError(kState, "m_hThreadPool is not null. You cannot call Init() in this state.");
        return false;
    }
    if (m_pNetChecker != nullptr) {
        Zarik::SetError(kState, "m_pNetChecker is not null. You cannot call Init() in this state.");
        return false;
    }
    if (m_pOrbalConnector != nullptr) {
        Zarik::SetError(kState, "m_pOrbalConnector is not null. You cannot call Init() in this state.");
        return false;
    }
    if (m_pZarikConnector != nullptr) {
        Zarik::SetError(kState, "m_pZarikConnector is not null. You cannot call Init() in this state.");
        return false;
    }
    if (!m_strMyServiceCode.empty()) {
        Zarik::SetError(kState, "m_strMyServiceCode is not empty. You cannot call Init() in this state.");
        return false;
    }
    if (!m_strNetCheckerAddr.empty()) {
        Zarik::SetError(kState, "m_strNetCheckerAddr is not empty. You cannot call Init() in this state.");
        return false;
    }
    if (!m_strMyServiceId.empty()) {
        Zarik::SetError(kState, "m_strMyServiceId is not empty. You cannot call Init() in this state.");
        return false;
    }
    if (m_nZarikListenType != 0) {
        Zarik::SetError(kState, "m_nZarikListenType is not zero. You cannot call Init() in this state.");
        return false;
    }
    if (m_pVuqTimer != nullptr) {
        Zarik::SetError(kState, "m_pVuqTimer is not zero. You cannot call Init() in this state.");
        return false;
    }
    if (m_listener.IsListening()) {
        Zarik::SetError(kState, "Internal tcp listener is listening. You cannot call Init() in this state.");
        return false;
    }
    if (m_pSignalingNetwork == nullptr && IsEmpty(serviceCode)) {
        Zarik::SetError(kArgument, "szMyServiceCode is empty.");
        return false;
    }
    if (IsEmpty(netCheckerAddr)) {
        Zarik::SetError(ZARIK_ERR_NO_NETCHECKER_ADDRESS, "NetChecker Address is not assigned");
        return false;
    }
    const std::string address = netCheckerAddr;
    const std::string host = address.substr(0, address.find(':'));
    const char first = netCheckerAddr[0];
    const bool letter = (first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z');
    if (!Vuq::Util::IsIPv4Address(host.c_str()) && !letter) {
        Zarik::SetError(kArgument, "szNetCheckerAddr is empty.");
        return false;
    }
    if (IsEmpty(serviceId)) {
        Zarik::SetError(kArgument, "szMyServiceId is empty.");
        return false;
    }
    if (listenType == 0) {
        Zarik::SetError(kArgument, "nZarikListenType is zero.");
        return false;
    }
    return true;
}

bool ZarikMain::Init(uint16_t listenPort, const char* netCheckerAddr, const char* serviceCode, const char* serviceId,
                     int listenType) {
    VUQ_TRACE_API("ZarikMain::Init", this);
    ZarikSheaf::SetUser(serviceCode, serviceId);
    std::string version;
    if (ZarikModule::ReadModuleVersion(&version)) ZarikSheaf::SetVersionText(version.c_str());
    if (!CheckInit(netCheckerAddr, serviceCode, serviceId, listenType)) return false;
    return Start(listenPort, netCheckerAddr, serviceCode, serviceId, listenType);
}

bool ZarikMain::InitEx(uint16_t listenPort, const char* netCheckerAddr, _IZarikSignalingNetwork* network,
                       int listenType) {
    return InitEx(listenPort, netCheckerAddr, "", network, listenType);
}

bool ZarikMain::InitEx(uint16_t listenPort, const char* netCheckerAddr, const char* serviceCode,
                       _IZarikSignalingNetwork* network, int listenType) {
    if (m_pSignalingNetwork != nullptr) {
        VUQ_ASSERT(m_pSignalingNetwork == NULL);
        Zarik::SetError(ZARIK_ERR_WRONG_STATE, "m_pSignalingNetwork is not NULL.");
        return false;
    }
    if (network == nullptr) {
        Zarik::SetError(ZARIK_ERR_INVALID_ARGUMENT, "pSignalingNetwork is NULL.");
        return false;
    }
    m_pSignalingNetwork = network;
    if (Init(listenPort, netCheckerAddr, serviceCode, network->GetMyServiceId(), listenType)) return true;
    m_pSignalingNetwork = nullptr;
    return false;
}

bool ZarikMain::InitEx2(uint16_t listenPort, const char* netCheckerAddr, const char* ownId,
                        IZarikSignalingNetworkSimple* host, int listenType) {
    return InitEx2(listenPort, netCheckerAddr, "", ownId, host, listenType);
}

bool ZarikMain::InitEx2(uint16_t listenPort, const char* netCheckerAddr, const char* serviceCode, const char* ownId,
                        IZarikSignalingNetworkSimple* host, int listenType) {
    if (m_pSignalingNetwork != nullptr) {
        VUQ_ASSERT(m_pSignalingNetwork == NULL);
        Zarik::SetError(ZARIK_ERR_WRONG_STATE, "m_pSignalingNetwork is not NULL.");
        return false;
    }
    if (host == nullptr) {
        Zarik::SetError(ZARIK_ERR_INVALID_ARGUMENT, "pSignalingNetworkSimple is NULL.");
        return false;
    }
    // The host's messaging stands in for the contact network.
    m_pSignalingAdapter = new ZarikSignalingNetworkImpl(ownId, host);
    m_pSignalingNetwork = m_pSignalingAdapter;
    if (Init(listenPort, netCheckerAddr, serviceCode, m_pSignalingAdapter->GetMyServiceId(), listenType)) return true;
    m_pSignalingNetwork = nullptr;
    DestroySignalingAdapter();
    return false;
}

void ZarikMain::DestroySignalingAdapter() {
    ZarikSignalingNetworkImpl* adapter = m_pSignalingAdapter;
    if (adapter == nullptr) return;
    if (m_pSignalingNetwork == adapter) m_pSignalingNetwork = nullptr;
    m_pSignalingAdapter = nullptr;
    adapter->Shutdown();
    delete adapter;
}

bool ZarikMain::InitSecure(uint16_t listenPort, const char* netCheckerAddr, const char* serviceCode,
                           const char* serviceId, const char* cryptoFolder, int listenType) {
    if (!LoadCryptoLibrary(cryptoFolder)) return FailStart();
    return Init(listenPort, netCheckerAddr, serviceCode, serviceId, listenType);
}

bool ZarikMain::InitSecureEx(uint16_t listenPort, const char* netCheckerAddr, _IZarikSignalingNetwork* network,
                             const char* cryptoFolder, int listenType) {
    return InitSecureEx(listenPort, netCheckerAddr, "", network, cryptoFolder, listenType);
}

bool ZarikMain::InitSecureEx(uint16_t listenPort, const char* netCheckerAddr, const char* serviceCode,
                             _IZarikSignalingNetwork* network, const char* cryptoFolder, int listenType) {
    if (!LoadCryptoLibrary(cryptoFolder)) return FailStart();
    return InitEx(listenPort, netCheckerAddr, serviceCode, network, listenType);
}

bool ZarikMain::InitSecureEx2(uint16_t listenPort, const char* netCheckerAddr, const char* ownId,
                              IZarikSignalingNetworkSimple* host, const char* cryptoFolder, int listenType) {
    return InitSecureEx2(listenPort, netCheckerAddr, "", ownId, host, cryptoFolder, listenType);
}

bool ZarikMain::InitSecureEx2(uint16_t listenPort, const char* netCheckerAddr, const char* serviceCode,
                              const char* ownId, IZarikSignalingNetworkSimple* host, const char* cryptoFolder,
                              int listenType) {
    if (!LoadCryptoLibrary(cryptoFolder)) return FailStart();
    return InitEx2(listenPort, netCheckerAddr, serviceCode, ownId, host, listenType);
}

bool ZarikMain::LoadCryptoLibrary(const char* folder) {
    if (m_bSecureLibLoaded) return true;  // a repeated Init form keeps the one load
    if (!ZarikSecureKeyManager::Instance().Load(nullptr, folder)) return false;
    m_bSecureLibLoaded = true;
    return true;
}

bool ZarikMain::IsCryptoLibraryLoaded() const { return ZarikSecureKeyManager::Instance().IsSecureLibLoaded(); }

ZarikSecureHost* ZarikMain::GetSecureHost() {
    Vuq_AutoLock lock(m_connectorLock);
    if (m_pSecureHost == nullptr) m_pSecureHost = new ZarikSecureEndpoint(this);
    return m_pSecureHost;
}

bool ZarikMain::FailStart() {
    const char* message = Zarik::GetErrorMessage();
    ZarikSheaf::SendEventLine("ZARIK", 3, message, static_cast<int>(std::strlen(message)));
    return false;
}

// ---------------------------------------------------------------------------
// Start-up

bool ZarikMain::Start(uint16_t listenPort, const char* netCheckerAddr, const char* serviceCode,
                      const char* serviceId, int listenType) {
    // 1. The timer service (it stays when a later step fails).
    m_pVuqTimer = new VuqTimer();

    // 2. The thread pool, one worker per processor.
    m_hThreadPool = OrbalCore::ThreadPool::CreateHandle(OrbalHost::GetProcessorCount());
    if (m_hThreadPool == nullptr) {
        Zarik::SetError(ZARIK_ERR_THREAD_POOL, "fail to call OrbalCore::ThreadPool::CreateHandle(), OrbalHost error=%d",
                        static_cast<int>(OrbalHost::GetLastError()));
        return FailStart();
    }

    // 3. The connect queue.
    m_pOrbalConnector = new OrbalConnector();
    if (!m_pOrbalConnector->Start(m_hThreadPool)) {
        Zarik::SetError(ZARIK_ERR_CONNECTOR_START, "OrbalConnector Init fail. internal last error code=%d",
                        m_pOrbalConnector->GetLastErrorCode());
        m_pOrbalConnector->Release();
        m_pOrbalConnector = nullptr;
        OrbalCore::ThreadPool::DestroyHandle(m_hThreadPool);
        m_hThreadPool = nullptr;
        return FailStart();
    }

    // 4. The TCP listener (the first free of ten ports).
    if (!m_listener.StartListen(listenPort, m_hThreadPool)) {
        Zarik::SetError(ZARIK_ERR_LISTEN_FAILED, "m_listener.StartListen() fail. internal last error code=%d",
                        Zarik::GetErrorCode());
        m_pOrbalConnector->Release();
        m_pOrbalConnector = nullptr;
        OrbalCore::ThreadPool::DestroyHandle(m_hThreadPool);
        m_hThreadPool = nullptr;
        return FailStart();
    }

    // 5. The settings.
    m_strMyServiceCode = serviceCode != nullptr ? serviceCode : "";
    m_strNetCheckerAddr = netCheckerAddr;
    m_strMyServiceId = serviceId;
    m_nZarikListenType = listenType;
    {
        Vuq_AutoLock lock(m_logSenderLock);
        m_strSheafServiceCode = m_strMyServiceCode;
    }

    // 6. The alive checker on the listen port's number (its result is not
    // needed: connect items only lose the ping shortcut).
    m_pAliveChecker = new ZarikAliveChecker();
    m_pAliveChecker->Start(m_hThreadPool, m_strMyServiceId.c_str(), m_listener.GetListenPort());

    // 7. The NetChecker session.
    if (!StartNetChecker()) {
        m_bNetCheckerClosed = true;
        Zarik::SetError(ZARIK_ERR_NETCHECKER_START, "m_pNetChecker.Start() fail");
        return FailStart();
    }
    return true;
}

bool ZarikMain::StartNetChecker() {
    NetCheckerSession* session = new NetCheckerSession(this);
    Vuq_AutoLock lock(m_netCheckerLock);
    m_pNetChecker = session;
    m_bNetCheckerClosed = false;
    m_bJobDone = false;
    if (!session->Start(&m_listener, m_listener.GetListenPort(), m_pOrbalConnector, m_pVuqTimer,
                        m_strNetCheckerAddr.c_str(), m_nMaxNetCheckerRetry)) {
        session->Release();
        m_pNetChecker = nullptr;
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// The NetChecker's results

void ZarikMain::InitFail(int code, const char* message) {
    Zarik::SetError(code, "%s", message);
    if (m_pEvents != nullptr) m_pEvents->ZarikNexus_OnInitFail(this, code, message);
}

uint16_t ZarikMain::NetChecker_OnRequestUPnP(bool advised) {
    const bool tryIt = m_bUPnPExplicit ? m_bUPnPValue : advised;
    if (!tryIt) return 0;
    VUQ_LOG(VUQ_LOG_INFO, "UPnP Enable");
    const char* privateIp = m_pNetChecker != nullptr ? m_pNetChecker->GetPrivateIP() : "";
    const uint16_t listenPort = m_listener.GetListenPort();
    if (m_upnpStarter ? m_upnpStarter(this, listenPort, privateIp) : StartUPnPMapping(listenPort, privateIp)) {
        // The router may never answer: the start-up goes on without a
        // mapping after a bounded wait.
        if (!m_upnpDone.Wait(m_uUPnPWaitMs)) {
            VUQ_LOG(VUQ_LOG_ERROR, "UPnP mapping gave no answer within %u ms", m_uUPnPWaitMs);
            return 0;
        }
    }
    return m_usUPnPExternalPort;
}

void ZarikMain::VuqUPnP_OnResult(uint16_t port) {
    m_usUPnPExternalPort = port;
    m_upnpDone.Set();
}

void ZarikMain::NetChecker_OnJobDone(NetCheckerSession* session, int error) {
    VUQ_LOG(VUQ_LOG_INFO, "NetChecker_OnJobDone(nError = %d)", error);
    if (session != m_pNetChecker) Vuq_Assert("pNetChecker == m_pNetChecker", __FILE__, __LINE__);
    m_bJobDone = true;
    m_nNetCheckerRetried = static_cast<int>(session->GetRetriedNumber());
    if (error != 0) {
        m_bNetCheckerClosed = true;
        char message[64];
        std::snprintf(message, sizeof(message), "NetChecker fail. nError=%d", error);
        InitFail(ZARIK_ERR_NETCHECKER_FAILED, message);
        return;
    }
    ZarikCopyText(m_szPublicIP, sizeof(m_szPublicIP), session->GetPublicIP());
    ZarikCopyText(m_szPrivateIP, sizeof(m_szPrivateIP), session->GetPrivateIP());
    ZarikCopyText(m_szDefaultGW, sizeof(m_szDefaultGW), session->GetDefaultGW());
    const NetCheckerInfo& info = session->GetInfo();
    SetUserData(info.applData);
    VUQ_ASSERT(strlen(m_pNetChecker->GetPublicIP()) > 0);
    VUQ_ASSERT(strlen(m_pNetChecker->GetPrivateIP()) > 0);

    if (NetCheckerCmd::IsDottedIPv4(info.szSheafIP) && info.usSheafPort > 1024)
        ZarikSheaf::SetDestination(info.szSheafIP, info.usSheafPort);
    if (NetCheckerCmd::IsDottedIPv4(info.szLogsheafIP)) SetLogsheafServer(info.szLogsheafIP, info.usLogsheafPort);

    m_bTcpInboundable = session->GetTcpInboundable();
    m_bRelayNeeded = !m_bTcpInboundable;
    m_usNetCheckerUdpPort = session->GetUdpPort();
    m_strNetCheckerUdpAddr = session->GetUdpAddress();

    if (std::strcmp(m_szPublicIP, m_szPrivateIP) != 0 || NetCheckerCmd::IsPrivateRange(m_szPrivateIP)) {
        m_nNetworkType = 3;
        m_bRelayNeeded = true;
    } else {
        m_nNetworkType = 7;
    }

    session->StartNatTypeCheck(m_hThreadPool);

    if (ZarikModule::GetCrestpeerForce()) m_bRelayNeeded = true;
    const std::string override = ZarikModule::GetCrestpeerOverride();
    const size_t colon = override.find(':');
    if (colon != std::string::npos) {
        const int port = std::atoi(override.c_str() + colon + 1);
        if (NetCheckerCmd::IsDottedIPv4(override.substr(0, colon).c_str()) && port >= 1 && port <= 65534)
            ZarikConfigMgr::GetInstance()->AddCrestpeerOverride();
    }
    ZarikConfigMgr* config = ZarikConfigMgr::GetInstance();
    if (config->GetCrestpeerCount() == 0) config->SetCrestpeerList(info.crestpeerList);
    if (config->GetCrestpeerCount() == 0) {
        InitFail(ZARIK_ERR_NO_CRESTPEER_ADDRESS, "Cannot get Crestpeer Address from NetChecker");
        return;
    }
    {
        static std::atomic<uint32_t> seed{static_cast<uint32_t>(std::time(nullptr))};
        std::minstd_rand random(seed++);
        config->SetCurrentIndex(static_cast<uint16_t>(random() % config->GetCrestpeerCount()));
    }
    VUQ_LOG(VUQ_LOG_INFO, "MyInfo_NetCheckerOnJobDone : PublicIP=%s, PrivateIP=%s, TcpInboundable=%d", m_szPublicIP,
            m_szPrivateIP, m_bTcpInboundable ? 1 : 0);

    if (m_pSignalingNetwork != nullptr) {
        ContactNetwork_OnInitComplete();
        return;
    }
    StartContactNetwork();
}

void ZarikMain::StartContactNetwork() {
    if (m_pZarikContactNetwork != nullptr) Vuq_Assert("m_pZarikContactNetwork == NULL", __FILE__, __LINE__);
    char localListenAddr[64];
    char publicListenAddr[64];
    const uint16_t publicPort = m_usUPnPExternalPort != 0 ? m_usUPnPExternalPort : m_listener.GetListenPort();
    std::snprintf(localListenAddr, sizeof(localListenAddr), "%s:%u", m_szPrivateIP, m_listener.GetListenPort());
    std::snprintf(publicListenAddr, sizeof(publicListenAddr), "%s:%u", m_szPublicIP, publicPort);
    VUQ_LOG(VUQ_LOG_INFO, "MyInfo_ListenAddr : LocalListenAddr=%s, PublicListenAddr=%s", localListenAddr,
            publicListenAddr);
    auto* network = new ZarikContactNetworkMain();
    network->SetEvents(&m_contactEvents);
    m_pZarikContactNetwork = network;
    bool started = false;
    if (m_bRelayNeeded) {
        // Bound through a broker: the result comes as an event.
        started = network->Init(m_strMyServiceId.c_str(), m_strMyServiceCode.c_str(), &m_listener,
                                m_pOrbalConnector, localListenAddr, true, "", m_pVuqTimer);
        if (started) return;
    } else {
        started = network->Init(m_strMyServiceId.c_str(), m_strMyServiceCode.c_str(), &m_listener,
                                m_pOrbalConnector, localListenAddr, false, publicListenAddr, m_pVuqTimer);
        if (started) {
            m_pSignalingNetwork = network->Get_IZarikSignalingNetwork();
            ContactNetwork_OnInitComplete();
            return;
        }
    }
    const int code = network->GetLastErrorCode();
    char message[600];
    std::snprintf(message, sizeof(message), "ZarikContactNetwork::Init() fail, internal msg=[%s]",
                  network->GetErrorMsg());
    m_pZarikContactNetwork = nullptr;
    network->SelfDelete();
    InitFail(code, message);
}

void ZarikMain::ContactEvents::ZarikContactNetwork_OnInitFail(int code, const char* message) {
    m_pOwner->InitFail(code, message != nullptr ? message : "");
}

void ZarikMain::ContactEvents::ZarikContactNetwork_OnKicked() {
    VUQ_LOG(VUQ_LOG_ERROR, "ZarikContactNetwork_OnKicked()");
    _IZarikNexusEvents* events = m_pOwner->m_pEvents;
    if (events != nullptr && events->GetVersion() >= 3) static_cast<_IZarikNexusEvents2*>(events)->ZarikNexus_OnKicked();
}

void ZarikMain::ContactNetwork_OnInitComplete() {
    VUQ_LOG(VUQ_LOG_INFO, "ZarikContactNetwork_OnInitComplete()");
    if (m_pSignalingNetwork == nullptr && m_pZarikContactNetwork != nullptr)
        m_pSignalingNetwork = m_pZarikContactNetwork->Get_IZarikSignalingNetwork();
    VUQ_LOG(VUQ_LOG_INFO, "MyInfo_ContactNetwork : ContactAddr=%s", GetContactAddress());
    if (m_pZarikConnector != nullptr) Vuq_Assert("m_pZarikConnector == NULL", __FILE__, __LINE__);
    // The connector, with the NetChecker's UDP address from its address when
    // the reply named none.
    {
        Vuq_AutoLock lock(m_connectorLock);
        auto* connector = new ZarikConnectorMain();
        ZarikConnectorMain::Settings settings;
        settings.events = &m_connectorEvents;
        settings.network = m_pSignalingNetwork;
        settings.dispatcher = &m_listener;
        settings.connector = m_pOrbalConnector;
        settings.privateIp = m_szPrivateIP;
        settings.publicIp = m_szPublicIP;
        settings.listenPort = m_usUPnPExternalPort != 0 ? m_usUPnPExternalPort : m_listener.GetListenPort();
        settings.timer = m_pVuqTimer;
        settings.listenType = m_nZarikListenType;
        settings.tcpInboundable = m_bTcpInboundable;
        settings.netType = m_nNetworkType;
        settings.aliveChecker = m_pAliveChecker;
        // A peer's relay request is followed only to a relay server of this
        // endpoint's own list.
        settings.isKnownRelay = [](const std::string& host, uint16_t port) {
            return ZarikConfigMgr::GetInstance()->IsCrestpeer(host.c_str(), port);
        };
        settings.isKnownRelayHost = [](const std::string& host) {
            return ZarikConfigMgr::GetInstance()->IsCrestpeerHost(host.c_str());
        };
        connector->Init(settings);
        m_pZarikConnector = connector;
        const size_t cut = m_strNetCheckerAddr.find_first_of(":, ");
        const uint16_t tcpPort =
            cut != std::string::npos ? static_cast<uint16_t>(std::atoi(m_strNetCheckerAddr.c_str() + cut + 1)) : 0;
        if (m_usNetCheckerUdpPort == 0) m_usNetCheckerUdpPort = tcpPort;
        if (m_strNetCheckerUdpAddr.empty()) m_strNetCheckerUdpAddr = m_strNetCheckerAddr.substr(0, cut);
        connector->SetTcpSymmetric(GetTcpSymmetric());
        connector->SetMyListenAddress(m_strNetCheckerUdpAddr.c_str(), tcpPort, m_usNetCheckerUdpPort);
    }
    if (m_pEvents != nullptr) m_pEvents->ZarikNexus_OnInitComplete(this);
}

bool ZarikMain::GetTcpSymmetric() {
    Vuq_AutoLock lock(m_tcpSymmetricLock);
    return m_bTcpSymmetric;
}

void ZarikMain::NetChecker_OnNatTypeResult(int natType, int hairpin, bool tcpSymmetric, const char* page) {
    if (m_pNetChecker == nullptr) Vuq_Assert("m_pNetChecker != NULL", __FILE__, __LINE__);
    const bool differs = std::strcmp(m_szPublicIP, m_szPrivateIP) != 0 || NetCheckerCmd::IsPrivateRange(m_szPrivateIP);
    if (!differs) {
        switch (natType) {
        case 10: natType = 60; break;
        case 20: natType = 90; break;
        case 30: natType = 80; break;
        case 40: natType = 70; break;
        default: break;
        }
    }
    ZarikNetworkReport report;
    report.udpNat = natType;
    report.hairpin = hairpin;
    report.tcpInbound = m_bTcpInboundable;
    report.upnpEnabled = IsUPnPEnabled();
    report.tcpSymmetric = tcpSymmetric;
    report.privateIp = m_szPrivateIP;
    report.defaultGateway = m_szDefaultGW;
    report.privatePort = m_pNetChecker != nullptr ? m_pNetChecker->GetPrivatePort() : 0;
    report.publicPort = m_pNetChecker != nullptr ? m_pNetChecker->GetPublicPort() : 0;
    {
        Vuq_AutoLock lock(m_tcpSymmetricLock);
        m_bTcpSymmetric = tcpSymmetric;
    }
    {
        Vuq_AutoLock lock(m_connectorLock);
        if (m_pZarikConnector != nullptr) m_pZarikConnector->SetTcpSymmetric(tcpSymmetric);
    }
    // While a report is in flight, a later result changes nothing.
    if (!SendNetworkReport(report, page)) {
        Vuq_AutoLock lock(m_logSenderLock);
        if (m_pLogSender != nullptr) return;
    }
    int type = 0;
    switch (natType) {
    case 10: type = 1; break;
    case 20: type = 4; break;
    case 40: type = 2; break;
    case 50: type = 9; break;
    case 60: type = 0; break;
    case 70: type = 6; break;
    case 80: type = 7; break;
    case 90: type = 8; break;
    default: type = differs ? 3 : 7; break;
    }
    {
        Vuq_AutoLock lock(m_connectorLock);
        m_nNetworkType = type;
        if (m_pZarikConnector != nullptr) m_pZarikConnector->SetNetType(type);
    }
    if (m_pEvents != nullptr && m_pEvents->GetVersion() >= 2)
        static_cast<_IZarikNexusEvents2*>(m_pEvents)->ZarikNexus_OnNetworkType(this, type, tcpSymmetric);
}

void ZarikMain::NetChecker_OnClose(NetCheckerSession* session) {
    if (!m_bJobDone) {
        NetChecker_OnJobDone(session, 1);
        m_bJobDone = true;
    } else {
        m_bNetCheckerClosed = true;
    }
}

// ---------------------------------------------------------------------------
// Shutdown

void ZarikMain::Shutdown() {
    // 1. The NetChecker session (waits until it has closed).
    NetCheckerSession* netChecker = nullptr;
    {
        Vuq_AutoLock lock(m_netCheckerLock);
        netChecker = m_pNetChecker;
        if (netChecker != nullptr && !m_bNetCheckerClosed) netChecker->Stop();
    }
    if (netChecker != nullptr) {
        while (!m_bNetCheckerClosed) SleepMs(1);
        Vuq_AutoLock lock(m_netCheckerLock);
        m_pNetChecker->Release();
        m_pNetChecker = nullptr;
    }

    // 2. The report in flight: cancel its connect or close its connection,
    // then wait for its end.
    bool waitReport = false;
    {
        Vuq_AutoLock lock(m_logSenderLock);
        if (m_pLogSender != nullptr) {
            waitReport = true;
            OrbalConnectItem* item = m_pLogSender->GetItem();
            if (item == nullptr || !m_pOrbalConnector->Cancel(item)) {
                while (m_pLogSender->GetItem() != nullptr) SleepMs(10);
                m_pLogSender->CloseSession();
            }
        }
    }
    while (waitReport) {
        {
            Vuq_AutoLock lock(m_logSenderLock);
            if (m_pLogSender == nullptr) break;
        }
        SleepMs(1);
    }

    // 3. The listener.
    m_listener.StopListen();

    // 4. The connect queue and the parts on it (the contact network waits for
    // its sessions to go); this endpoint's hold on the shared parts (the
    // reliable-UDP timer and the Crestpeer list end with the last endpoint).
    if (m_pOrbalConnector != nullptr) m_pOrbalConnector->Stop();
    {
        ZarikConnectorMain* connector = nullptr;
        {
            Vuq_AutoLock lock(m_connectorLock);
            connector = m_pZarikConnector;
            m_pZarikConnector = nullptr;
        }
        if (connector != nullptr) {
            connector->Uninit();
            delete connector;
        }
    }
    if (m_pZarikContactNetwork != nullptr) {
        ZarikContactNetworkMain* network = m_pZarikContactNetwork;
        if (m_pSignalingNetwork == network->Get_IZarikSignalingNetwork()) m_pSignalingNetwork = nullptr;
        network->Uninit();
        m_pZarikContactNetwork = nullptr;
        network->SelfDelete();
    }
    if (m_bHoldsSharedParts) {
        m_bHoldsSharedParts = false;
        ZarikModule::ReleaseSharedParts();
    }
    if (m_pOrbalConnector != nullptr) {
        m_pOrbalConnector->Release();
        m_pOrbalConnector = nullptr;
    }

    // 5. The text signaling adapter (its thread reports the last channel
    // closes), the alive checker and the pool.
    DestroySignalingAdapter();
    if (m_pAliveChecker != nullptr) {
        m_pAliveChecker->Release();
        m_pAliveChecker = nullptr;
    }
    if (m_hThreadPool != nullptr) {
        OrbalCore::ThreadPool::DestroyHandle(m_hThreadPool);
        m_hThreadPool = nullptr;
    }

    // 6. The UPnP mapping (removed on the router), the timer service.
    DestroyUPnP();
    if (m_pVuqTimer != nullptr) {
        m_pVuqTimer->Release();
        m_pVuqTimer = nullptr;
    }

    // 9. What is left.
    {
        WriteLock lock(m_receiversLock);
        m_acceptedSessionReceivers.clear();
    }
    m_userData.Clear();

    // 10. The cipher library, when this endpoint loaded it.
    if (m_bSecureLibLoaded) {
        ZarikSecureKeyManager& manager = ZarikSecureKeyManager::Instance();
        if (manager.IsSecureLibLoaded()) manager.Release();
        m_bSecureLibLoaded = false;
    }
    delete static_cast<ZarikSecureEndpoint*>(m_pSecureHost);
    m_pSecureHost = nullptr;
}

// ---------------------------------------------------------------------------
// Sessions

bool ZarikMain::IsStarted() const {
    return m_hThreadPool != nullptr && m_pOrbalConnector != nullptr && !m_strNetCheckerAddr.empty() &&
           !m_strMyServiceId.empty() && m_nZarikListenType != 0 && m_listener.IsListening() &&
           m_pSignalingNetwork != nullptr && m_pZarikConnector != nullptr;
}

IZarikTcpSession* ZarikMain::CreateZarikTcpSession() {
    if (!IsStarted()) {
        Zarik::SetError(ZARIK_ERR_WRONG_STATE, "ZarikNexus is not initialized.");
        return nullptr;
    }
    return new ZarikTcpSession(this);
}

void ZarikMain::ConnectorEvents::ZarikConnector_OnAcceptedTcpSession(IZarikConnector*, int serviceKey, int secure,
                                                                     IOrbalSession* transport, const uint8_t* data,
                                                                     uint32_t length, const char* peerId, int qos) {
    if (secure != 0 && !m_pOwner->IsCryptoLibraryLoaded()) {
        // Secure sessions need the cipher library, which this endpoint did
        // not load: the connection is refused.
        Vuq_Assert("IZarikSecureKeyManager::Instance()->IsSecureLibLoaded() == true", __FILE__, __LINE__);
        transport->Close();
        return;
    }
    auto* session = new ZarikTcpSession(nullptr);
    session->Accept(transport, peerId, serviceKey, qos);
    if (secure == 0) {
        m_pOwner->DeliverAcceptedTcpSession(serviceKey, session, peerId, data, length);
        return;
    }
    // The first bytes are the peer's negotiation; the secure session answers
    // it and hands itself to the host once the key is agreed.
    if (ZarikTcpSecureSession::Create(0, session, data, length, m_pOwner->GetSecureHost()) == nullptr) {
        session->Close();  // the transport's close releases the plain session
    }
}

void ZarikMain::ConnectorEvents::ZarikConnector_OnAcceptedRelayTcpSession(IZarikConnector*, int serviceKey,
                                                                          int secure, IOrbalSession* transport,
                                                                          const uint8_t* data, uint32_t length,
                                                                          const char* peerId, int qos) {
    if (secure != 0 && !m_pOwner->IsCryptoLibraryLoaded()) {
        Vuq_Assert("IZarikSecureKeyManager::Instance()->IsSecureLibLoaded() == true", __FILE__, __LINE__);
        transport->Close();
        return;
    }
    auto* session = new ZarikTcpSession(nullptr);
    session->Accept(transport, peerId, serviceKey, qos, true);
    if (secure == 0) {
        m_pOwner->DeliverAcceptedTcpSession(serviceKey, session, peerId, data, length);
        return;
    }
    if (ZarikTcpSecureSession::Create(0, session, data, length, m_pOwner->GetSecureHost()) == nullptr) {
        session->Close();  // the transport's close releases the plain session
    }
}

IZarikUdpSession* ZarikMain::CreateZarikUdpSession() {
    if (!IsStarted()) {
        Zarik::SetError(ZARIK_ERR_WRONG_STATE, "ZarikNexus is not initialized.");
        return nullptr;
    }
    return new ZarikUdpSession(this);
}

void ZarikMain::ConnectorEvents::ZarikConnector_OnAcceptedUdpSession(IZarikConnector*, int serviceKey, int secure,
                                                                     IVuptOrbalSession* transport,
                                                                     const uint8_t* data, uint32_t length,
                                                                     const char* peerId, int qos,
                                                                     const char* ticket) {
    if (secure != 0 && !m_pOwner->IsCryptoLibraryLoaded()) {
        // Secure sessions need the cipher library, which this endpoint did
        // not load: the session is refused.
        Vuq_Assert("IZarikSecureKeyManager::Instance()->IsSecureLibLoaded() == true", __FILE__, __LINE__);
        transport->SetEvents(nullptr);
        transport->Close();
        transport->Release();
        return;
    }
    auto* session = new ZarikUdpSession(nullptr);
    session->AddRef();  // held across the hand-over
    session->Accept(transport, peerId, serviceKey, qos, ticket, false);
    if (secure == 0) {
        m_pOwner->DeliverAcceptedUdpSession(serviceKey, session, peerId, data, length);
    } else if (ZarikUdpSecureSession::Create(0, session, data, length, m_pOwner->GetSecureHost()) == nullptr) {
        // The first datagram is the peer's negotiation; without a secure
        // session to answer it the transport is closed.
        session->Close();
    }
    // Whatever arrived meanwhile may be delivered now.
    transport->RequestRecv();
    session->Release();
}

void ZarikMain::ConnectorEvents::ZarikConnector_OnAcceptedRelayUdpSession(IZarikConnector*, int serviceKey,
                                                                          int secure, IVuptOrbalSession* transport,
                                                                          const uint8_t* data, uint32_t length,
                                                                          const char* peerId, int qos,
                                                                          const char* ticket) {
    if (secure != 0 && !m_pOwner->IsCryptoLibraryLoaded()) {
        Vuq_Assert("IZarikSecureKeyManager::Instance()->IsSecureLibLoaded() == true", __FILE__, __LINE__);
        transport->SetEvents(nullptr);
        transport->Close();
        transport->Release();
        return;
    }
    auto* session = new ZarikUdpSession(nullptr);
    session->AddRef();  // held across the hand-over
    session->Accept(transport, peerId, serviceKey, qos, ticket, true);
    if (secure == 0) {
        m_pOwner->DeliverAcceptedUdpSession(serviceKey, session, peerId, data, length);
    } else if (ZarikUdpSecureSession::Create(0, session, data, length, m_pOwner->GetSecureHost()) == nullptr) {
        session->Close();
    }
    transport->RequestRecv();
    session->Release();
}

IZarikTcpSession* ZarikMain::CreateZarikTcpSecureSession() {
    if (!IsCryptoLibraryLoaded()) {
        Vuq_Assert("IZarikSecureKeyManager::Instance()->IsSecureLibLoaded()", __FILE__, __LINE__);
        Zarik::SetError(ZARIK_ERR_NOT_SECURE, "ZarikNexus is not initialized by using Secure-session mode");
        return nullptr;
    }
    IZarikTcpSession* plain = CreateZarikTcpSession();
    auto* inner = dynamic_cast<ZarikSecureInnerTcpSession*>(plain);
    if (inner == nullptr) {
        // No plain session that can carry a secure one: nothing is kept.
        if (plain != nullptr) {
            plain->PreActiveSelfDelete();
            Zarik::SetError(ZARIK_ERR_WRONG_STATE, "Secure sessions are not available over this session kind.");
        }
        return nullptr;
    }
    return ZarikTcpSecureSession::Create(1, inner, nullptr, 0, GetSecureHost());
}

IZarikUdpSession* ZarikMain::CreateZarikUdpSecureSession() {
    if (!IsCryptoLibraryLoaded()) {
        Vuq_Assert("IZarikSecureKeyManager::Instance()->IsSecureLibLoaded()", __FILE__, __LINE__);
        Zarik::SetError(ZARIK_ERR_NOT_SECURE, "ZarikNexus is not initialized by using Secure-session mode");
        return nullptr;
    }
    IZarikUdpSession* plain = CreateZarikUdpSession();
    auto* inner = dynamic_cast<ZarikSecureInnerUdpSession*>(plain);
    if (inner == nullptr) {
        // No plain session that can carry a secure one: nothing is kept.
        if (plain != nullptr) {
            plain->PreActiveSelfDelete();
            Zarik::SetError(ZARIK_ERR_WRONG_STATE, "Secure sessions are not available over this session kind.");
        }
        return nullptr;
    }
    return ZarikUdpSecureSession::Create(1, inner, nullptr, 0, GetSecureHost());
}

bool ZarikMain::RegisterAcceptedSessionReceiver(int serviceKey, _IZarikAcceptedSessionHandler* handler) {
    WriteLock lock(m_receiversLock);
    return m_acceptedSessionReceivers.emplace(serviceKey, handler).second;
}

bool ZarikMain::UnregisterAcceptedSessionReceiver(int serviceKey) {
    WriteLock lock(m_receiversLock);
    return m_acceptedSessionReceivers.erase(serviceKey) > 0;
}

void ZarikMain::DeliverAcceptedTcpSession(int serviceKey, IZarikTcpSession* session, const char* peerId,
                                          const uint8_t* data, uint32_t length) {
    {
        ReadLock lock(m_receiversLock);
        auto found = serviceKey != 0 ? m_acceptedSessionReceivers.find(serviceKey) : m_acceptedSessionReceivers.end();
        if (found != m_acceptedSessionReceivers.end() && found->second != nullptr) {
            found->second->OnAcceptedTcpSession(serviceKey, this, session, peerId, data, length);
            return;
        }
    }
    if (m_pEvents != nullptr) m_pEvents->ZarikNexus_OnAcceptedTcpSession(this, session, peerId, data, length);
}

void ZarikMain::DeliverAcceptedUdpSession(int serviceKey, IZarikUdpSession* session, const char* peerId,
                                          const uint8_t* data, uint32_t length) {
    {
        ReadLock lock(m_receiversLock);
        auto found = serviceKey != 0 ? m_acceptedSessionReceivers.find(serviceKey) : m_acceptedSessionReceivers.end();
        if (found != m_acceptedSessionReceivers.end() && found->second != nullptr) {
            found->second->OnAcceptedUdpSession(serviceKey, this, session, peerId, data, length);
            return;
        }
    }
    if (m_pEvents != nullptr) m_pEvents->ZarikNexus_OnAcceptedUdpSession(this, session, peerId, data, length);
}

// ---------------------------------------------------------------------------
// Errors, Sheaf, settings

int ZarikMain::GetLastErrorCode() { return Zarik::GetErrorCode(); }

const char* ZarikMain::GetErrorMsg() { return Zarik::GetErrorMessage(); }

const char* ZarikMain::GetContactAddress() {
    if (m_pSignalingNetwork == nullptr) return "";
    return m_pSignalingNetwork->GetMyContactAddress();
}

int ZarikMain::SendToSheaf(const char* tag, int level, const void* data, int length) {
    if (level < 0 || level > 3) return 0;
    return ZarikSheaf::SendEventLine(tag, level, data, length);
}

bool ZarikMain::SetSheafInfo(const char* ipv4, int port, int minLevel) {
    return ZarikSheaf::SetInfo(ipv4, port, minLevel);
}

bool ZarikMain::SetSheafTestId(const char* testId) {
    ZarikSheaf::SetTestId(testId);
    return true;
}

bool ZarikMain::SetSheafServiceCode(const char* serviceCode) {
    if (IsEmpty(serviceCode)) {
        Zarik::SetError(ZARIK_ERR_INVALID_ARGUMENT, "szServiceCode is empty.");
        return false;
    }
    Vuq_AutoLock lock(m_logSenderLock);
    m_strSheafServiceCode = serviceCode;
    ZarikSheaf::SetUser(serviceCode, m_strMyServiceId.c_str());
    return true;
}

const char* ZarikMain::GetSheafServiceCode() {
    Vuq_AutoLock lock(m_logSenderLock);
    return m_strSheafServiceCode.c_str();
}

void ZarikMain::SetNetCheckerMaxRetryNumber(uint32_t count) {
    m_nMaxNetCheckerRetry = count < kMaxNetCheckerRetry ? count : kMaxNetCheckerRetry;
}

void ZarikMain::SetUPnP(bool on) {
    m_bUPnPExplicit = true;
    m_bUPnPValue = on;
}

void ZarikMain::SetUserData(const wisp::VariantMap& data) { m_userData = data; }

bool ZarikMain::GetUserdataFromNC(const char* applKey, const char* dataKey, char* destination, uint32_t size) {
    if (IsEmpty(applKey)) {
        Zarik::SetError(ZARIK_ERR_INVALID_ARGUMENT, "applKey is empty.");
        return false;
    }
    if (IsEmpty(dataKey)) {
        Zarik::SetError(ZARIK_ERR_INVALID_ARGUMENT, "dataKey is empty.");
        return false;
    }
    if (destination == nullptr) {
        Zarik::SetError(ZARIK_ERR_INVALID_ARGUMENT, "destination is empty.");
        return false;
    }
    wisp::Variant application;
    if (!m_userData.Get(wisp::Variant(applKey), application) || application.GetMap() == nullptr) {
        Zarik::SetError(ZARIK_ERR_USERDATA_NOT_FOUND, "cannot find data with the application key");
        return false;
    }
    wisp::Variant value;
    if (!application.GetMap()->Get(wisp::Variant(dataKey), value) || value.GetType() != wisp::Variant::TYPE_STRING) {
        Zarik::SetError(ZARIK_ERR_USERDATA_NOT_FOUND, "cannot find data with the data key");
        return false;
    }
    const uint32_t length = value.GetDataSize();
    if (length >= size) {
        Zarik::SetError(ZARIK_ERR_DESTINATION_TOO_SMALL, "Destination buffer size is too small");
        return false;
    }
    std::memcpy(destination, value.GetString(), length);
    destination[length] = 0;
    return true;
}

// ---------------------------------------------------------------------------
// The network report

void ZarikMain::SetLogsheafServer(const char* host, uint16_t port) {
    Vuq_AutoLock lock(m_logSenderLock);
    std::memset(m_szLogsheafHost, 0, sizeof(m_szLogsheafHost));
    if (host != nullptr) ZarikCopyText(m_szLogsheafHost, sizeof(m_szLogsheafHost), host);
    m_usLogsheafPort = port;
}

bool ZarikMain::SendNetworkReport(const ZarikNetworkReport& report, const char* page) {
    Vuq_AutoLock lock(m_logSenderLock);
    if (m_pLogSender != nullptr || m_pOrbalConnector == nullptr) return false;
    wisp::VariantMap map;
    LogSender::BuildReport(report, ZarikSheaf::GetUser(), &map);
    m_pLogSender = new LogSender(this);
    if (!m_pLogSender->Start(m_pOrbalConnector, map, m_szLogsheafHost, m_usLogsheafPort,
                             page != nullptr ? page : LogSender::kDefaultPage)) {
        m_pLogSender->Release();
        m_pLogSender = nullptr;
        return false;
    }
    return true;
}

void ZarikMain::LogSender_OnDone() {
    Vuq_AutoLock lock(m_logSenderLock);
    VUQ_ASSERT(m_pLogSender != NULL);
    if (m_pLogSender == nullptr) return;
    m_pLogSender->Release();
    m_pLogSender = nullptr;
}
