#include "zarik/ZarikMain.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "OrbalHost.h"
#include "VuqBase/Vuq_Log.h"
#include "VuqBase/Vuq_Util.h"
#include "vuqudptransport/VuptOrbalSession.h"
#include "zarik/ZarikConfigMgr.h"
#include "zarik/ZarikError.h"
#include "zarik/ZarikModule.h"
#include "zarik/ZarikSheaf.h"

namespace {

bool IsEmpty(const char* text) { return text == nullptr || text[0] == 0; }

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Holds the receivers lock for reading.
class ReadLock {
public:
    explicit ReadLock(OrbalCore::Threading::RWCriticalSection& lock) : m_lock(lock) { m_lock.ReadLock(); }
    ~ReadLock() { m_lock.ReadUnlock(); }
    ReadLock(const ReadLock&) = delete;
    ReadLock& operator=(const ReadLock&) = delete;

private:
    OrbalCore::Threading::RWCriticalSection& m_lock;
};

class WriteLock {
public:
    explicit WriteLock(OrbalCore::Threading::RWCriticalSection& lock) : m_lock(lock) { m_lock.WriteLock(); }
    ~WriteLock() { m_lock.WriteUnlock(); }
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

private:
    OrbalCore::Threading::RWCriticalSection& m_lock;
};

}  // namespace

ZarikMain::ZarikMain() {
    std::strncpy(m_szLogsheafHost, kDefaultLogsheafHost, sizeof(m_szLogsheafHost) - 1);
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

bool ZarikMain::InitEx2(uint16_t, const char*, const char*, const char*, IZarikSignalingNetworkSimple* host, int) {
    if (m_pSignalingNetwork != nullptr) {
        VUQ_ASSERT(m_pSignalingNetwork == NULL);
        Zarik::SetError(ZARIK_ERR_WRONG_STATE, "m_pSignalingNetwork is not NULL.");
        return false;
    }
    if (host == nullptr) {
        Zarik::SetError(ZARIK_ERR_INVALID_ARGUMENT, "pSignalingNetworkSimple is NULL.");
        return false;
    }
    // The text signaling adapter is not part of this build yet.
    Zarik::SetError(ZARIK_ERR_WRONG_STATE, "text signaling is not available");
    return false;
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

bool ZarikMain::LoadCryptoLibrary(const char*) {
    // The cipher library binding is not part of this build yet.
    Zarik::SetError(ZARIK_ERR_NOT_SECURE, "the crypto library is not available");
    return false;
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
    // The NetChecker session is not part of this build yet: the start-up
    // ends here.
    return false;
}

// ---------------------------------------------------------------------------
// Shutdown

void ZarikMain::Shutdown() {
    // 1. The NetChecker session (waits until it has closed).
    {
        Vuq_AutoLock lock(m_netCheckerLock);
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

    // 4. The connect queue and the parts on it; the reliable-UDP timer.
    if (m_pOrbalConnector != nullptr) m_pOrbalConnector->Stop();
    VuptOrbalSession::StopTimerThread();
    if (m_pOrbalConnector != nullptr) {
        m_pOrbalConnector->Release();
        m_pOrbalConnector = nullptr;
    }

    // 5. The alive checker and the pool.
    if (m_pAliveChecker != nullptr) {
        m_pAliveChecker->Release();
        m_pAliveChecker = nullptr;
    }
    if (m_hThreadPool != nullptr) {
        OrbalCore::ThreadPool::DestroyHandle(m_hThreadPool);
        m_hThreadPool = nullptr;
    }

    // 6. The timer service.
    if (m_pVuqTimer != nullptr) {
        m_pVuqTimer->Release();
        m_pVuqTimer = nullptr;
    }

    // 8. The Crestpeer list: the next endpoint starts with an empty one.
    ZarikConfigMgr::DestroyInstance();

    // 9. What is left.
    {
        WriteLock lock(m_receiversLock);
        m_acceptedSessionReceivers.clear();
    }
    m_userData.Clear();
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
    return nullptr;
}

IZarikUdpSession* ZarikMain::CreateZarikUdpSession() {
    if (!IsStarted()) {
        Zarik::SetError(ZARIK_ERR_WRONG_STATE, "ZarikNexus is not initialized.");
        return nullptr;
    }
    return nullptr;
}

IZarikTcpSession* ZarikMain::CreateZarikTcpSecureSession() {
    if (!IsCryptoLibraryLoaded()) {
        Vuq_Assert("IZarikSecureKeyManager::Instance()->IsSecureLibLoaded()", __FILE__, __LINE__);
        Zarik::SetError(ZARIK_ERR_NOT_SECURE, "ZarikNexus is not initialized by using Secure-session mode");
        return nullptr;
    }
    return nullptr;
}

IZarikUdpSession* ZarikMain::CreateZarikUdpSecureSession() {
    if (!IsCryptoLibraryLoaded()) {
        Vuq_Assert("IZarikSecureKeyManager::Instance()->IsSecureLibLoaded()", __FILE__, __LINE__);
        Zarik::SetError(ZARIK_ERR_NOT_SECURE, "ZarikNexus is not initialized by using Secure-session mode");
        return nullptr;
    }
    return nullptr;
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
    if (host != nullptr) std::strncpy(m_szLogsheafHost, host, sizeof(m_szLogsheafHost) - 1);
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
