#include "tamvexcore/TamvexStatistics.h"

#include <cctype>
#include <cstring>

#include "VuqBase/Vuq_Log.h"

namespace {

std::string Kib(int64_t bytes) { return std::to_string(bytes / 1024); }

std::string Field(const char* key, const std::string& escapedValue) {
    return std::string(key) + "=" + escapedValue + "&";
}

}  // namespace

CTamvexStatistics::CTamvexStatistics() {
    m_session.SetAutoDelete(false);
    m_session.SetFlowControl(&m_allowance, &m_flag, &m_flowLock);
}

CTamvexStatistics::~CTamvexStatistics() {
    m_session.SetEvents(nullptr);
    m_session.Disconnect();
}

std::string CTamvexStatistics::HexEncode(const unsigned char* bytes20) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    if (bytes20 == nullptr) return std::string(40, '0');
    for (int i = 0; i < 20; ++i) {
        out.push_back(kDigits[bytes20[i] >> 4]);
        out.push_back(kDigits[bytes20[i] & 15]);
    }
    return out;
}

std::string CTamvexStatistics::UrlEscape(const std::string& value) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : value) {
        if (std::isalnum(c) || std::strchr("@!$()_:,./\\", c) != nullptr) {
            if (c != '\0') {
                out.push_back(static_cast<char>(c));
                continue;
            }
        }
        if (c == ' ') {
            out += "%20";
            continue;
        }
        out.push_back('%');
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

int CTamvexStatistics::ReportTick() {
    ++m_tickCounter;
    if (m_reportPeriod == 0 || m_gatherPeriod == 0) return 0;
    const bool gather = m_tickCounter % m_gatherPeriod == 0;
    const bool report = m_tickCounter % m_reportPeriod == 0;
    return gather && report ? 3 : report ? 2 : gather ? 1 : 0;
}

void CTamvexStatistics::AddEntry() {
    if (!m_bEnabled) return;
    if (m_prevCdnBytes.size() < m_cdnBytes.size()) m_prevCdnBytes.resize(m_cdnBytes.size(), 0);
    std::string cdnSize, cdnDelta;
    int64_t cdnDeltaSum = 0;
    for (size_t i = 0; i < m_cdnBytes.size(); ++i) {
        const int64_t delta = m_cdnBytes[i] - m_prevCdnBytes[i];
        cdnDeltaSum += delta;
        if (i > 0) {
            cdnSize += ":";
            cdnDelta += ":";
        }
        cdnSize += Kib(m_cdnBytes[i]);
        cdnDelta += Kib(delta);
    }
    const int64_t interval = static_cast<int64_t>(m_currentTick - m_lastEntryTick) / 1000;
    const int64_t peerDelta = m_peerBytes - m_prevPeerBytes;
    const int64_t upDelta = m_upBytes - m_prevUpBytes;
    if (cdnDeltaSum + peerDelta < interval * 16384 && Sequence > 0 && !m_bDownloadEnded) ++UnderRateCnt;

    std::string entry;
    entry += Field("Sequence", std::to_string(Sequence));
    entry += Field("Status", UrlEscape(Status));
    entry += Field("TickFromStart", std::to_string(static_cast<int64_t>(m_currentTick - m_startTick) / 1000));
    entry += Field("TickInterval", std::to_string(interval));
    entry += Field("CDNSize", cdnSize);
    entry += Field("PeerSize", Kib(m_peerBytes));
    entry += Field("UpSize", Kib(m_upBytes));
    entry += Field("CDNDelta", UrlEscape(cdnDelta));
    entry += Field("PeerDelta", Kib(peerDelta));
    entry += Field("UpDelta", Kib(upDelta));

    m_prevCdnBytes = m_cdnBytes;
    m_prevPeerBytes = m_peerBytes;
    m_prevUpBytes = m_upBytes;
    m_lastEntryTick = m_currentTick;

    if (m_entries.size() + entry.size() > kEntriesBufferSize) {
        // Full: what was collected goes out now rather than overflowing.
        if (!m_reportUrl.empty()) SendReport();
        if (m_entries.size() + entry.size() > kEntriesBufferSize) {
            VUQ_LOG(VUQ_LOG_ERROR, "CTamvexStatistics: entries buffer full, dropping the oldest entries");
            m_entries.clear();
        }
    }
    m_entries += entry;
}

std::string CTamvexStatistics::BuildReportQuery() const {
    std::string ratios;
    for (size_t i = 0; i < m_cdnRatios.size(); ++i) {
        if (i > 0) ratios += ":";
        ratios += std::to_string(m_cdnRatios[i]);
    }
    std::string q;
    q += Field("Version", UrlEscape(kTamvexVersionText));
    q += Field("ServiceName", UrlEscape(ServiceName));
    q += Field("UserName", UrlEscape(UserName));
    q += Field("PeerId", UrlEscape(PeerId));
    q += Field("PublicIP", UrlEscape(PublicIP));
    q += Field("LocalIP", UrlEscape(LocalIP));
    q += Field("FileName", UrlEscape(FileName));
    q += Field("FileSize", Kib(m_fileSize));
    q += Field("MetaFileUrl", UrlEscape(MetaFileUrl));
    q += Field("MetaFileHash", HexEncode(m_pMetaHash));
    q += Field("DownloadLimit", std::to_string(DownloadLimit));
    q += Field("UploadLimit", std::to_string(UploadLimit));
    q += Field("CDNPeerLimit", std::to_string(CDNPeerLimit));
    q += Field("CDNLimit", std::to_string(CDNLimit));
    q += Field("ContinueDownload", std::to_string(ContinueDownload));
    q += Field("InitialInterval", std::to_string(InitialInterval));
    q += Field("CDNRatio", UrlEscape(ratios));
    q += Field("UnderRateCnt", std::to_string(UnderRateCnt));
    return q + m_entries;
}

void CTamvexStatistics::SendReport() {
    if (!m_bEnabled || m_entries.empty()) return;
    auto request = std::make_unique<HttpRequest>();
    const bool urlOk = request->SetUrl(m_reportUrl.c_str());
    request->SetQuery(BuildReportQuery().c_str());
    request->SetKeepAlive(false);
    m_entries.clear();
    if (!urlOk) return;
    {
        std::lock_guard<std::recursive_mutex> guard(m_requestLock);
        m_waiting.push_back(std::move(request));
        // One report at a time: the connection of each ends with its answer.
        if (m_reportState.load() != REPORT_IDLE) return;
    }
    StartNextReport();
}

void CTamvexStatistics::StartNextReport() {
    for (;;) {
        HttpRequest* raw = nullptr;
        {
            std::lock_guard<std::recursive_mutex> guard(m_requestLock);
            if (m_reportState.load() != REPORT_IDLE || m_waiting.empty()) return;
            m_current = std::move(m_waiting.front());
            m_waiting.pop_front();
            raw = m_current.get();
            m_reportState = REPORT_SENDING;
        }
        // The session's lock is taken outside the request lock: the session
        // calls this object's events while it holds its own.
        const bool busy = m_session.HasCurrentRequest();
        if (m_session.Request(raw) || busy) return;
        // The connect was refused at once: nothing will answer this report.
        m_session.Reset();
        std::lock_guard<std::recursive_mutex> guard(m_requestLock);
        if (m_current.get() == raw) {
            m_current.reset();
            m_reportState = REPORT_IDLE;
        }
    }
}

void CTamvexStatistics::EndReport() {
    if (m_reportState.load() == REPORT_IDLE) return;
    if (m_session.GetHttpState() != HttpSession::HTTP_IDLE) {
        m_reportState = REPORT_CLOSING;
        m_session.Disconnect();
    } else {
        {
            std::lock_guard<std::recursive_mutex> guard(m_requestLock);
            m_current.reset();
            m_reportState = REPORT_IDLE;
        }
        StartNextReport();
    }
}

void CTamvexStatistics::CloseReport() {
    {
        std::lock_guard<std::recursive_mutex> guard(m_requestLock);
        m_waiting.clear();
    }
    EndReport();
}

size_t CTamvexStatistics::GetWaitingReportCount() {
    std::lock_guard<std::recursive_mutex> guard(m_requestLock);
    return m_waiting.size();
}

void CTamvexStatistics::HttpSessionEvent_OnClose(HttpSession*, int) {
    {
        std::lock_guard<std::recursive_mutex> guard(m_requestLock);
        m_current.reset();
        m_reportState = REPORT_IDLE;
    }
    StartNextReport();
}

void CTamvexStatistics::HttpSessionEvent_OnHeader(HttpSession*, HttpRequest*, HttpResponse*) {}

void CTamvexStatistics::HttpSessionEvent_OnData(HttpSession*, HttpRequest*, HttpResponse*, const uint8_t*, int,
                                                int final) {
    if (final) EndReport();
}
