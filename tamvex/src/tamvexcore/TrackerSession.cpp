#include "tamvexcore/TrackerSession.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "VuqBase/Vuq_Log.h"
#include "VuqBase/Vuq_Utf.h"
#include "Zarik.h"
#include "plat/sysinfo.h"
#include "tamvexcore/TamvexMetaFile.h"
#include "tamvexcore/TamvexSettings.h"
#include "wisp/HessianMessage.h"
#include "wisp/MemoryIO.h"
#include "wisp/Table.h"
#include "wisp/VariantList.h"

namespace tamvex {

namespace {

constexpr const char* kVersionText = "1.5.7.0";
constexpr int kLoadBalancerConnectWait = 2000;

const char* CommandName(int command) {
    switch (command) {
    case TrackerSession::kSetActivePeerContent: return "CL2TRSetActivePeerContent";
    case TrackerSession::kGetActivePeerList: return "CL2TRGetActivePeerList";
    case TrackerSession::kSetInactivePeer: return "CL2TRSetInactivePeer";
    case TrackerSession::kReportPeerStatus: return "CL2TRReportPeerStatus";
    default: return "";
    }
}

void PutInt(wisp::VariantMap* map, const char* key, int32_t value) { map->Insert(wisp::Variant(key), wisp::Variant(value)); }
void PutLong(wisp::VariantMap* map, const char* key, int64_t value) {
    wisp::Variant v;
    v.SetLong(value);
    map->Insert(wisp::Variant(key), v);
}
void PutString(wisp::VariantMap* map, const char* key, const std::string& value) {
    map->Insert(wisp::Variant(key), wisp::Variant(value.c_str(), 1));
}
void PutBool(wisp::VariantMap* map, const char* key, bool value) { map->Insert(wisp::Variant(key), wisp::Variant(value)); }

const wisp::Variant* Find(const wisp::VariantMap& map, const char* key) { return map.Find(wisp::Variant(key)); }

int32_t GetInt(const wisp::VariantMap& map, const char* key) {
    const wisp::Variant* v = Find(map, key);
    if (v == nullptr) return 0;
    if (v->GetType() == wisp::Variant::TYPE_LONG) return static_cast<int32_t>(v->GetLong());
    return v->GetInt();
}

// Integers of table cells and lists are taken without a type check.
int64_t AnyInt(const wisp::Variant& v) {
    switch (v.GetType()) {
    case wisp::Variant::TYPE_INT: return v.GetInt();
    case wisp::Variant::TYPE_LONG: return v.GetLong();
    case wisp::Variant::TYPE_CHAR: return v.GetChar();
    case wisp::Variant::TYPE_BOOL: return v.GetBool() ? 1 : 0;
    default: return 0;
    }
}

void CopyCell(char* field, size_t size, const wisp::Variant& v) {
    const char* text = v.GetType() == wisp::Variant::TYPE_STRING ? v.GetString() : nullptr;
    if (text == nullptr && v.GetType() == wisp::Variant::TYPE_BINARY) {
        const size_t n = std::min<size_t>(v.GetDataSize(), size - 1);
        std::memcpy(field, v.GetData(), n);
        field[n] = '\0';
        return;
    }
    if (text == nullptr) return;
    std::snprintf(field, size, "%s", text);
}

// System values as the tracker wants them; 0 where the system gives none.
int64_t CpuValue() {
    static const int64_t value = [] {
        const plat::sysinfo::CpuInfo cpu = plat::sysinfo::GetCpuInfo();
        const uint64_t high = cpu.architecture == 0xFFFF ? 0 : (cpu.architecture & 15u);
        const uint64_t low = (static_cast<uint64_t>(cpu.processorType & 0xFFFF) << 16) | ((cpu.mhz >> 20) & 0xFFFF);
        return static_cast<int64_t>((high << 32) | low);
    }();
    return value;
}

int32_t OsValue() {
    static const int32_t value = [] {
        const plat::sysinfo::OsVersion os = plat::sysinfo::GetOsVersion();
        return static_cast<int32_t>(((os.platformId & 15) << 12) | ((os.productType & 15) << 8) |
                                    ((os.major & 15) << 4) | (os.minor & 15));
    }();
    return value;
}

int32_t MemoryValue() {
    const plat::sysinfo::MemoryInfo memory = plat::sysinfo::GetMemoryInfo();
    // The basic memory status counts in 32 bits.
    const uint64_t total = std::min<uint64_t>(memory.totalPhysical, 0xFFFFFFFFu);
    const uint64_t avail = std::min<uint64_t>(memory.availablePhysical, 0xFFFFFFFFu);
    return static_cast<int32_t>(((total >> 20) << 16) | (avail >> 20));
}

}  // namespace

TrackerSession::TrackerSession() = default;

TrackerSession::~TrackerSession() {
    StopTracker();
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        if (m_state == ERROR_OCCURRED) m_state = STOP;
    }
    for (int i = 0; i < 1000; ++i) {
        {
            std::lock_guard<std::recursive_mutex> hold(m_lock);
            if (m_pTvfpSession == nullptr && m_pQuorSession == nullptr) {
                if (m_state != STOP) m_state = STOP;
                break;
            }
            if (i == 300) {
                // The unregistration has had its time: end the exchange.
                if (m_pTvfpSession != nullptr) m_pTvfpSession->Close();
                if (m_pQuorSession != nullptr) m_pQuorSession->Close();
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void TrackerSession::SetEvents(_ITrackerSessionEvents* events) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    m_pEvents = events;
}

void TrackerSession::SetConnector(IOrbalConnector* connector) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    m_pConnector = connector;
}

int TrackerSession::GetState() {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_state;
}

int TrackerSession::GetLastErrorCode() {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_lastErrorCode;
}

std::string TrackerSession::GetErrorText() {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_errorText;
}

std::vector<std::string> TrackerSession::GetTrackerList() {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_trackers;
}

int TrackerSession::GetRequestInterval() {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_requestInterval;
}

int TrackerSession::AskPeersWithin(int ticks) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (m_state == START && !m_needPeerList) {
        const int at = std::max(ticks, 1);
        if (m_askedAt == 0 || at < m_askedAt) m_askedAt = at;
    }
    return SecondsToPeerList();
}

int TrackerSession::SecondsToPeerList() {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (m_state != START) return -1;
    if (m_needPeerList) return 0;
    int seconds = -1;
    if (m_askedAt > 0) seconds = std::max(m_askedAt - m_listAge, 0);
    // The tracker's own interval asks only while the job wants peers; an
    // asking job does.
    if (m_requestInterval > 0) {
        const int regular = std::max(m_requestInterval - m_intervalTicks, 0);
        if (seconds < 0 || regular < seconds) seconds = regular;
    }
    return seconds;
}

bool TrackerSession::IsPeerListAsked() {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_state == START && (m_askedAt > 0 || m_needPeerList);
}

int TrackerSession::GetRetryBudget() {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_retryBudget;
}

void TrackerSession::SetErrorText(const std::string& text) {
    std::snprintf(m_errorText, sizeof m_errorText, "%s", text.c_str());
}

void TrackerSession::RaiseLocked(int code, const std::string& text) {
    SetErrorText(text);
    m_lastErrorCode = code;
    if (m_pEvents != nullptr) m_pEvents->OnTrackerResult(this, code);
}

bool TrackerSession::ParseLocalAddress(const char* text, LocalAddress* out) {
    if (text == nullptr || text[0] == '\0') return false;
    const std::string s(text);
    const size_t colon = s.find(':');
    const size_t blank1 = s.find(' ');
    if (colon == std::string::npos || blank1 == std::string::npos) return false;
    const size_t blank2 = s.find(' ', blank1 + 1);
    if (blank2 == std::string::npos) return false;
    if (colon > 31) return false;
    const std::string host = s.substr(0, colon);
    const long port = std::strtol(s.c_str() + colon + 1, nullptr, 10);
    if (s.size() < blank2 + 1 + 20) return false;
    LocalAddress a;
    if (std::sscanf(host.c_str(), "%d.%d.%d.%d", &a.a, &a.b, &a.c, &a.d) != 4) return false;
    a.port = static_cast<uint16_t>(port);
    a.peerId = s.substr(blank2 + 1, 20);
    *out = a;
    return true;
}

bool TrackerSession::BuildRequest(int command, wisp::VariantMap* map) {
    int values[6] = {};
    int average = 0;
    if (command == kReportPeerStatus && m_pEvents != nullptr) m_pEvents->GetReportValues(this, values, &average);
    if (command == kSetActivePeerContent && m_pEvents != nullptr) m_pEvents->GetReportValues(this, nullptr, &average);

    LocalAddress local;
    const char* contact = m_pNexus != nullptr ? m_pNexus->GetContactAddress() : nullptr;
    if (!ParseLocalAddress(contact, &local)) {
        m_state = ERROR_OCCURRED;
        RaiseLocked(4, "_ParseZarikAddress_Fail");
        return false;
    }
    PutString(map, "GlobalPeerId", local.peerId);
    PutInt(map, "LocalPeerId", command == kSetActivePeerContent ? 0 : m_localPeerId);
    if (command == kSetActivePeerContent) {
        PutInt(map, "ContactBrokerIpA", local.a);
        PutInt(map, "ContactBrokerIpB", local.b);
        PutInt(map, "ContactBrokerIpC", local.c);
        PutInt(map, "ContactBrokerIpD", local.d);
        PutInt(map, "ContactBrokerPort", local.port);
        PutInt(map, "PeerAccessIpA", local.a);
        PutInt(map, "PeerAccessIpB", local.b);
        PutInt(map, "PeerAccessIpC", local.c);
        PutInt(map, "PeerAccessIpD", local.d);
        PutInt(map, "PeerAccessPort", local.port);
        PutInt(map, "P2PContactType", 68);
    }
    if (command == kSetActivePeerContent || command == kGetActivePeerList) {
        PutInt(map, "ASNs", 0);
        PutInt(map, "ISPs", 0);
        PutString(map, "PeerPublicIp", settings::GetPublicAddress());
        PutString(map, "PeerPrivateIp", settings::GetPrivateAddress());
        PutString(map, "DefaultGateway", settings::GetDefaultGateway());
    }
    if (command == kGetActivePeerList || command == kReportPeerStatus) {
        PutInt(map, "NetType", settings::GetNetworkType());
        PutBool(map, "TCPSymmetric", settings::IsTcpSymmetric());
        PutInt(map, "PeerCount", m_pEvents != nullptr ? m_pEvents->GetPeerCount(this) : 0);
    }
    if (command != kSetInactivePeer) {
        wisp::Variant hash;
        if (m_hasContent) hash.SetBytes(m_infoHash, sizeof m_infoHash, 1);
        map->Insert(wisp::Variant("HashKey"), hash);
        PutString(map, "ContentName", m_contentName);
        PutInt(map, "CurrentVersion", m_currentVersion);
    }
    if (command == kSetActivePeerContent) PutInt(map, "Service", 49);
    if (command == kSetActivePeerContent || command == kReportPeerStatus) {
        PutLong(map, "Cpu", CpuValue());
        PutInt(map, "Os", OsValue());
        PutInt(map, "Memory", MemoryValue());
        PutInt(map, "AverageUploadSpeed", average);
    }
    if (command == kReportPeerStatus) {
        static const char* const kKeys[6] = {"PeerUploadBytes",   "PeerUploadSpeed",  "PeerDownloadBytes",
                                             "PeerDownloadSpeed", "CDNDownloadBytes", "CDNDownloadSpeed"};
        for (int i = 0; i < 6; ++i) PutInt(map, kKeys[i], values[i]);
    }
    if (command == kGetActivePeerList || command == kReportPeerStatus) PutInt(map, "StartUpTime", m_startUpTime);
    return true;
}

bool TrackerSession::SendRequest(int command) {
    const bool allowed = (command == kSetActivePeerContent && m_state == STARTING) ||
                         (command == kGetActivePeerList && m_state == START) ||
                         (command == kReportPeerStatus && (m_state == START || m_state == STOPPING)) ||
                         (command == kSetInactivePeer && m_state == STOPPING);
    if (!allowed) {
        char line[64];
        std::snprintf(line, sizeof line, "m_stateTracker == %d", m_state);
        Vuq_Assert(line, __FILE__, __LINE__);
        return false;
    }
    if (m_pTvfpSession == nullptr) return false;
    TvfpPacket packet;
    packet.SetCommandCode(command);
    packet.GetMessage().SetKind(wisp::HessianMessage::KIND_CALL);
    packet.GetMessage().SetMethod(CommandName(command));
    wisp::Variant body;
    wisp::VariantMap& map = body.SetMap();
    if (!BuildRequest(command, &map)) return false;
    packet.GetValues().Append(body);
    return m_pTvfpSession->Send(packet);
}

bool TrackerSession::StartTracker(const TamvexMetaFile* metaInfo, IZarikNexus* nexus, int currentVersion) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (m_state != STOP || m_pTvfpSession != nullptr) return false;
    static_assert(sizeof m_infoHash == TamvexMetaFile::kInfoHashSize);
    m_hasContent = metaInfo != nullptr;
    if (metaInfo != nullptr) std::memcpy(m_infoHash, metaInfo->GetInfoHash(), sizeof m_infoHash);
    m_contentName = metaInfo != nullptr ? Vuq::WideToUtf8(metaInfo->GetName().c_str()) : std::string();
    m_balancer = metaInfo != nullptr ? metaInfo->GetLoadBalancer() : std::string();
    m_pNexus = nexus;
    m_currentVersion = currentVersion;
    m_state = STARTING;
    m_lastErrorCode = 0;
    m_localPeerId = 0;
    m_needPeerList = true;
    m_needReport = false;
    m_retryBudget = kRetryBudget;
    m_requestInterval = 0;
    m_intervalTicks = 0;
    m_listAge = 0;
    m_askedAt = 0;
    m_trackers = metaInfo != nullptr ? metaInfo->GetTrackerList() : std::vector<std::string>();
    if (!m_balancer.empty()) {
        if (!ConnectToLoadBalancer(m_balancer)) {
            m_state = ERROR_OCCURRED;
            RaiseLocked(6, m_balancer);
        }
    } else if (!ConnectToTracker()) {
        m_state = ERROR_OCCURRED;
        RaiseLocked(1, "StartTracker");
    }
    return true;
}

void TrackerSession::WaitForSessions() {
    for (;;) {
        {
            std::lock_guard<std::recursive_mutex> hold(m_lock);
            if (m_pTvfpSession == nullptr && m_pQuorSession == nullptr) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void TrackerSession::StopTracker() {
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        if (m_pQuorSession != nullptr) m_pQuorSession->Close();
        if (m_pTvfpSession != nullptr) m_pTvfpSession->Close();
    }
    WaitForSessions();
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (m_pTvfpSession != nullptr) return;
    switch (m_state) {
    case ERROR_OCCURRED: m_state = STOP; break;
    case STARTING:
    case START:
        m_needReport = true;
        m_state = STOPPING;
        m_stoppingCount = 0;
        if (!ConnectToTracker()) {
            m_state = ERROR_OCCURRED;
            RaiseLocked(1, "StartTracker");
        }
        break;
    default: break;
    }
}

bool TrackerSession::IsStopped() {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (m_state == ERROR_OCCURRED) m_state = STOP;
    return m_state == STOP && m_pTvfpSession == nullptr;
}

bool TrackerSession::ConnectToTracker() {
    if (m_trackers.empty()) {
        VUQ_LOG(VUQ_LOG_ERROR, "There is no remain tracker addr.");
        return false;
    }
    const std::string& entry = m_trackers.front();
    const std::string rest = entry.size() > 7 ? entry.substr(7) : std::string();
    std::string host = rest;
    long port = 0;
    const size_t colon = rest.find(':');
    if (colon != std::string::npos) {
        host = rest.substr(0, colon);
        port = std::strtol(rest.c_str() + colon + 1, nullptr, 10);
    }
    if (port <= 0 || port > 0xFFFF) port = kDefaultTrackerPort;
    if (m_pTvfpSession != nullptr) {
        Vuq_Assert("m_pTvfpSession == NULL", __FILE__, __LINE__);
        return false;
    }
    auto* session = new TvfpSession();
    session->SetConnector(m_pConnector);
    session->SetEvents(this);
    m_pTvfpSession = session;
    if (!session->Connect(host.c_str(), static_cast<uint16_t>(port))) {
        VUQ_LOG(VUQ_LOG_ERROR,
                "Tracker connect fail. TvfpSession::Connect() return false. m_pTvfpSession->GetLastError()=%d",
                TvfpSession::GetLastError());
        m_pTvfpSession = nullptr;
        if (session->Release() != 0) Vuq_Assert("m_pTvfpSession->Release() == 0", __FILE__, __LINE__);
        return false;
    }
    return true;
}

bool TrackerSession::ConnectToLoadBalancer(const std::string& text) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos || colon > 31) return false;
    const std::string host = text.substr(0, colon);
    const long port = std::strtol(text.c_str() + colon + 1, nullptr, 10);
    if (port <= 0 || port > 0xFFFF) return false;
    if (m_pQuorSession != nullptr) {
        Vuq_Assert("m_pQuorSession == NULL", __FILE__, __LINE__);
        return false;
    }
    IVuqQuorSession* session = VuqQuorSession::Create();
    if (session == nullptr) return false;
    session->SetEvents(this);
    m_pQuorSession = session;
    if (!session->Connect(host.c_str(), static_cast<uint16_t>(port), m_pConnector, 0, 0, false,
                          kLoadBalancerConnectWait)) {
        m_pQuorSession = nullptr;
        session->SetEvents(nullptr);
        if (session->Release() != 0) Vuq_Assert("m_pQuorSession->Release() == 0", __FILE__, __LINE__);
        return false;
    }
    return true;
}

void TrackerSession::VuqQuorSession_OnConnected(IVuqQuorSession* session, int error) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (error == 0) {
        wisp::HessianMessage message;
        message.SetKind(wisp::HessianMessage::KIND_CALL);
        message.SetMethod("CL2LB_GetList");
        wisp::VariantList args;
        wisp::Variant body;
        wisp::VariantMap& map = body.SetMap();
        PutInt(&map, "Protocol-Version", 1);
        PutString(&map, "Client-Version", kVersionText);
        PutString(&map, "Service-Namespace", kServiceNamespace);
        args.Append(body);
        wisp::MemoryWriter writer;
        if (message.Write(writer, args)) {
            session->Send(0, writer.GetData(), static_cast<uint32_t>(writer.GetLength()));
        }
        return;
    }
    if (m_state == STOPPING) {
        m_state = STOP;
    } else {
        m_state = ERROR_OCCURRED;
        RaiseLocked(6, m_balancer);
    }
    if (m_pQuorSession == session) {
        m_pQuorSession = nullptr;
        session->SetEvents(nullptr);
        session->Release();
    }
}

bool TrackerSession::ReadBalancerReply(const uint8_t* body, size_t length, std::vector<std::string>* trackers) {
    trackers->clear();
    wisp::HessianMessage message;
    wisp::VariantList values;
    wisp::MemoryReader reader(body, length);
    const bool read = length > 0 && message.Read(values, reader);
    const wisp::VariantMap* map = read && values.GetCount() > 0 ? values[0].GetMap() : nullptr;
    const wisp::Variant* result = map != nullptr ? Find(*map, "ResultCode") : nullptr;
    // Only the success value '0' names trackers; any other character is the
    // load balancer's refusal.
    if (result == nullptr || result->GetType() != wisp::Variant::TYPE_CHAR || result->GetChar() != '0') return false;
    const wisp::Variant* list = Find(*map, "Server-Addresses");
    if (list != nullptr && list->GetList() != nullptr) {
        for (const wisp::Variant& item : *list->GetList()) {
            const char* text = item.GetType() == wisp::Variant::TYPE_STRING ? item.GetString() : nullptr;
            if (text != nullptr) trackers->emplace_back(text);
        }
    }
    return true;
}

void TrackerSession::VuqQuorSession_OnRecvPacket(IVuqQuorSession* session, _IQuorPacket* packet) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    std::vector<std::string> trackers;
    if (ReadBalancerReply(packet->GetBody(), packet->GetBodyDataLen(), &trackers)) {
        m_trackers = trackers;
        if (m_state == STARTING && !ConnectToTracker()) {
            m_state = ERROR_OCCURRED;
            RaiseLocked(1, "VuqQuorSession_OnRecvPacket");
        }
    } else if (m_state == STARTING) {
        m_state = ERROR_OCCURRED;
        RaiseLocked(6, "VuqQuorSession_OnRecvPacket");
    }
    session->Close();
}

void TrackerSession::VuqQuorSession_OnClose(IVuqQuorSession* session, int) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (m_pQuorSession == session) {
        m_pQuorSession = nullptr;
        session->SetEvents(nullptr);
        session->Release();
    }
}

void TrackerSession::TvfpSession_OnConnect(TvfpSession* session, int error) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (session != m_pTvfpSession) return;
    if (error != 0) {
        if (m_state == STOPPING) {
            m_state = STOP;
        } else {
            m_state = ERROR_OCCURRED;
            VUQ_LOG(VUQ_LOG_ERROR, "tracker connect fail, nError=%d", error);
            RaiseLocked(1, session->GetHostText());
        }
        m_pTvfpSession = nullptr;
        session->Release();
        return;
    }
    switch (m_state) {
    case STOP:
        VUQ_LOG(VUQ_LOG_ERROR, "TrackerSession connected, invalid state(STOP)");
        session->Close();
        break;
    case STARTING:
        if (!SendRequest(kSetActivePeerContent)) Vuq_Assert("_DoSetActivePeerContent()", __FILE__, __LINE__);
        break;
    case START:
        if (!m_needPeerList && !m_needReport) {
            session->Close();
            break;
        }
        if (m_needPeerList) SendRequest(kGetActivePeerList);
        if (m_needReport && m_state == START) SendRequest(kReportPeerStatus);
        break;
    case STOPPING:
        SendRequest(m_needReport ? kReportPeerStatus : kSetInactivePeer);
        break;
    case ERROR_OCCURRED:
        VUQ_LOG(VUQ_LOG_ERROR, "TrackerSession connected, invalid state(ERROR_OCCURRED)");
        session->Close();
        break;
    default: break;
    }
}

void TrackerSession::TvfpSession_OnClose(TvfpSession* session, int) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (session != m_pTvfpSession) return;
    m_pTvfpSession = nullptr;
    session->Release();
    if (m_state == STOPPING) m_state = STOP;
}

void TrackerSession::RefusedLocked(int code) {
    --m_retryBudget;
    if (m_retryBudget >= 0) {
        m_requestInterval = std::rand() % 13 + 2;
        m_intervalTicks = 0;
        return;
    }
    m_state = ERROR_OCCURRED;
    RaiseLocked(code, m_pTvfpSession != nullptr ? m_pTvfpSession->GetHostText() : "");
    m_state = STOP;
    m_retryBudget = kRetryBudget;
}

void TrackerSession::HandleRegistration(const wisp::VariantMap& map, int result) {
    if (result != 0) {
        RefusedLocked(2);
        return;
    }
    m_localPeerId = GetInt(map, "LocalPeerId");
    m_asns = GetInt(map, "ASNs");
    m_isps = GetInt(map, "ISPs");
    const wisp::Variant* url = Find(map, "LogReportUrl");
    const std::string reportUrl =
        url != nullptr && url->GetType() == wisp::Variant::TYPE_STRING && url->GetString() != nullptr ? url->GetString()
                                                                                                   : "";
    const bool hasUrl = !reportUrl.empty();
    const int reportInterval = Find(map, "LogReportInterval") != nullptr ? GetInt(map, "LogReportInterval") : (hasUrl ? 600 : 0);
    const int gatherInterval = Find(map, "LogsheafInterval") != nullptr ? GetInt(map, "LogsheafInterval") : (hasUrl ? 60 : 0);
    m_requestInterval = 1;
    m_intervalTicks = 0;
    if (m_state == STARTING) {
        m_state = START;
        m_retryBudget = kRetryBudget;
        m_startUpTime = GetInt(map, "StartUpTime");
        if (m_pEvents != nullptr) m_pEvents->OnTrackerStarted(this, reportUrl, reportInterval, gatherInterval);
    }
}

bool TrackerSession::ReadPeerList(const wisp::VariantMap& map, std::vector<TrackerPeer>* peers, SwarmSettings* s,
                                  std::vector<int>* cdnRates) {
    peers->clear();
    cdnRates->clear();
    *s = SwarmSettings{};
    const wisp::Variant* tableValue = Find(map, "PeerInfoTable");
    const wisp::Table* table = tableValue != nullptr ? tableValue->GetTable() : nullptr;
    if (table == nullptr) return false;
    const wisp::Variant* rates = Find(map, "CDNRateList");
    if (rates != nullptr && rates->GetList() != nullptr) {
        for (const wisp::Variant& item : *rates->GetList()) cdnRates->push_back(static_cast<int>(AnyInt(item)));
    }
    for (size_t r = 0; r < table->GetRowCount(); ++r) {
        const wisp::Table::Row& row = table->GetRow(r);
        TrackerPeer peer;
        CopyCell(peer.GlobalPeerId, sizeof peer.GlobalPeerId, row.GetCell("GlobalPeerId"));
        CopyCell(peer.PeerAccessIp, sizeof peer.PeerAccessIp, row.GetCell("PeerAccessIp"));
        peer.PeerAccessPort = static_cast<uint16_t>(AnyInt(row.GetCell("PeerAccessPort")));
        CopyCell(peer.ContactBrokerIp, sizeof peer.ContactBrokerIp, row.GetCell("ContactBrokerIp"));
        peer.ContactBrokerPort = static_cast<uint16_t>(AnyInt(row.GetCell("ContactBrokerPort")));
        peer.P2PContactType = static_cast<uint8_t>(AnyInt(row.GetCell("P2PContactType")));
        peer.ASNs = static_cast<int32_t>(AnyInt(row.GetCell("ASNs")));
        peer.ISPs = static_cast<int32_t>(AnyInt(row.GetCell("ISPs")));
        peers->push_back(peer);
    }
    s->MaxUploadPeerCount = static_cast<uint16_t>(GetInt(map, "MaxUploadPeerCount"));
    s->MinPeerCount = static_cast<uint16_t>(GetInt(map, "MinPeerCount"));
    s->MaxPeerCount = static_cast<uint16_t>(GetInt(map, "MaxPeerCount"));
    s->MinContentDownloadSpeed = GetInt(map, "MinContentDownloadSpeed");
    s->MinPeerReqQLength = static_cast<uint16_t>(GetInt(map, "MinPeerReqQLength"));
    s->MaxPeerReqQLength = static_cast<uint16_t>(GetInt(map, "MaxPeerReqQLength"));
    s->RecommendedPeerSliceSize = GetInt(map, "RecommendedPeerSliceSize");
    return true;
}

bool TrackerSession::HandlePeerList(const wisp::VariantMap& map, int result) {
    if (result == 1) return false;
    if (result == 2) {
        m_state = ERROR_OCCURRED;
        SetErrorText(m_pTvfpSession != nullptr ? m_pTvfpSession->GetHostText() : "");
        m_lastErrorCode = 3;
        return false;
    }
    if (result != 0) {
        RefusedLocked(3);
        return false;  // asked again when the back-off has passed
    }
    std::vector<TrackerPeer> peers;
    SwarmSettings s;
    std::vector<int> rates;
    if (!ReadPeerList(map, &peers, &s, &rates)) {
        // An answer without peers is a refusal like any other: it spends the
        // retry budget, so a tracker that keeps answering so is given up.
        RefusedLocked(3);
        return false;  // asked again when the back-off has passed
    }
    m_needPeerList = false;
    if (m_pEvents != nullptr) {
        for (size_t i = 0; i < rates.size(); ++i) m_pEvents->OnCdnWeight(this, static_cast<int>(i), rates[i]);
    }
    m_requestInterval = static_cast<int16_t>(GetInt(map, "RequestInterval"));
    m_reportInterval = static_cast<int16_t>(GetInt(map, "DynamicReportInterval"));
    m_intervalTicks = 0;
    m_listAge = 0;
    m_askedAt = 0;
    if (m_pEvents != nullptr) m_pEvents->OnPeerList(this, peers, s);
    return true;
}

bool TrackerSession::HandleReport(int result) {
    m_needReport = false;
    m_reportTicks = 0;
    if (result == 2 && m_state == START) {
        m_state = ERROR_OCCURRED;
        SetErrorText(m_pTvfpSession != nullptr ? m_pTvfpSession->GetHostText() : "");
        m_lastErrorCode = 3;
        return false;
    }
    if (result == 2 && m_state == STOPPING) {
        m_state = STOP;
        return false;
    }
    return true;
}

bool TrackerSession::TvfpSession_OnRecvPacket(TvfpSession* session, TvfpPacket* packet) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (session != m_pTvfpSession) return false;
    const wisp::VariantMap* map =
        packet->GetValueCount() == 1 ? packet->GetValues()[0].GetMap() : nullptr;
    bool goOn = true;
    if (map != nullptr) {
        const wisp::Variant* code = Find(*map, "ResultCode");
        const int result = code != nullptr && code->GetType() == wisp::Variant::TYPE_CHAR ? code->GetChar() - '0' : 0;
        if (m_lastErrorCode != 0) {
            m_lastErrorCode = 0;
            if (m_pEvents != nullptr) m_pEvents->OnTrackerResult(this, 0);
        }
        switch (packet->GetCommandCode()) {
        case kSetActivePeerContent: HandleRegistration(*map, result); break;
        case kGetActivePeerList: goOn = HandlePeerList(*map, result); break;
        case kSetInactivePeer: m_state = STOP; break;
        case kReportPeerStatus: goOn = HandleReport(result); break;
        default: break;
        }
    }
    if (m_pTvfpSession == nullptr) return true;
    if (!goOn) {
        // The exchange ends here: no connection stays open.
        m_pTvfpSession->Close();
        return true;
    }
    ContinueExchange();
    return true;
}

void TrackerSession::ContinueExchange() {
    TvfpSession* session = m_pTvfpSession;
    if (m_state == START) {
        if (!m_needPeerList && !m_needReport) {
            session->Close();
            return;
        }
        if (m_needPeerList) SendRequest(kGetActivePeerList);
        if (m_needReport && m_state == START) SendRequest(kReportPeerStatus);
    } else if (m_state == STOPPING) {
        SendRequest(kSetInactivePeer);
    } else if (m_state == STARTING) {
        // A refused registration waits for its back-off with the connection
        // closed; the timer connects again.
        session->Close();
    } else {
        session->Close();
    }
}

void TrackerSession::OnTimerAlarm() {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    ++m_tickCount;
    switch (m_state) {
    case STOP: return;
    case STOPPING:
        if (m_stoppingCount == 0) {
            m_stoppingCount = 1;
        } else if (m_pTvfpSession != nullptr) {
            m_pTvfpSession->Close();
        } else {
            m_state = STOP;
        }
        return;
    case ERROR_OCCURRED:
        if (m_tickCount % kErrorRetryTicks == 0 && m_pTvfpSession == nullptr && m_pQuorSession == nullptr) {
            m_state = STARTING;
            m_needPeerList = true;
            const std::string balancer = m_balancer;
            if (!balancer.empty()) {
                if (!ConnectToLoadBalancer(balancer)) {
                    m_state = ERROR_OCCURRED;
                    RaiseLocked(6, balancer);
                }
            } else if (!ConnectToTracker()) {
                m_state = ERROR_OCCURRED;
                RaiseLocked(1, "OnTimerAlarm");
            }
        }
        return;
    default: break;
    }
    ++m_intervalTicks;
    if (m_state == STARTING) {
        // A registration retry that falls due while the refused exchange's
        // connection is still closing waits for the close: spending it
        // without a connect left the session starting for ever.
        if (m_requestInterval >= 1 && m_intervalTicks >= m_requestInterval && m_pTvfpSession == nullptr) {
            if (!ConnectToTracker()) {
                m_state = ERROR_OCCURRED;
                RaiseLocked(1, "OnTimerAlarm");
            }
            m_requestInterval = 0;
            m_intervalTicks = 0;
        }
        return;
    }
    if (m_state != START) return;
    ++m_listAge;
    if (m_askedAt > 0 && m_listAge >= m_askedAt) {
        m_askedAt = 0;
        m_needPeerList = true;
        m_intervalTicks = 0;
    }
    if (m_requestInterval > 0 && m_intervalTicks >= m_requestInterval) {
        m_intervalTicks = 0;
        if (m_requestInterval == 1) {
            m_requestInterval = 0;
            m_needPeerList = true;
        } else {
            bool need = false;
            if (m_pEvents != nullptr) m_pEvents->NeedPeers(this, &need);
            if (need) m_needPeerList = true;
        }
    }
    if (m_reportInterval > 0) {
        if (++m_reportTicks >= m_reportInterval) {
            m_reportTicks = 0;
            m_needReport = true;
        }
    }
    if ((m_needPeerList || m_needReport) && m_pTvfpSession == nullptr && !ConnectToTracker()) {
        m_state = ERROR_OCCURRED;
        RaiseLocked(1, "OnTimerAlarm");
    }
}

}  // namespace tamvex
