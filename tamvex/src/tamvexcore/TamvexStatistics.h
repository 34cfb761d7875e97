// CTamvexStatistics: a download job's statistics reports. The job stores its
// facts and current figures in the public fields, makes entries at its
// milestones and gather periods, and sends the collected entries behind one
// header of job facts as the query of one HTTP GET to the report server.
//
// Every value is percent-encoded on its own, so a user or file name holding
// "&", "=" or "+" stays one value. The entries buffer is bounded: an entry
// that no longer fits sends the collected ones first.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tamvexcore/HttpSession.h"

class CTamvexStatistics : public _IHttpSessionEvents {
public:
    enum ReportState { REPORT_SENDING = 1, REPORT_CLOSING = 3, REPORT_IDLE = 4 };
    static constexpr size_t kEntriesBufferSize = 65536;

    CTamvexStatistics();
    ~CTamvexStatistics() override;

    // Ticks of the job's one-second alarm: 0 nothing, 1 gather, 2 report,
    // 3 both.
    int ReportTick();
    void AddEntry();
    // A report made while the one before is still in transfer or closing
    // waits and goes out when that one's connection has closed.
    void SendReport();
    // Gives up the report in transfer and every report still waiting.
    void CloseReport();
    bool IsReportIdle() const { return m_reportState.load() == REPORT_IDLE; }
    int GetReportState() const { return m_reportState.load(); }
    size_t GetWaitingReportCount();
    HttpSession& Session() { return m_session; }

    // The query text a report would carry now (header and entries).
    std::string BuildReportQuery() const;
    const std::string& GetEntries() const { return m_entries; }

    // 40 upper-case hexadecimal digits.
    static std::string HexEncode(const unsigned char* bytes20);
    // Percent-encoding of one query value: letters, digits and @ ! $ ( ) _
    // : , . / \ stay, a blank becomes %20, every other byte %xx (lower case).
    static std::string UrlEscape(const std::string& value);

    void HttpSessionEvent_OnClose(HttpSession* session, int error) override;
    void HttpSessionEvent_OnHeader(HttpSession* session, HttpRequest* request, HttpResponse* response) override;
    void HttpSessionEvent_OnData(HttpSession* session, HttpRequest* request, HttpResponse* response,
                                 const uint8_t* bytes, int length, int final) override;

    // The job's facts and figures.
    int m_bEnabled = 0;
    int m_bDownloadEnded = 0;
    int m_reportPeriod = 0;
    int m_gatherPeriod = 0;
    std::string m_reportUrl;
    int UnderRateCnt = 0;
    int m_tickCounter = 0;
    int Sequence = 0;
    int DownloadLimit = 0, UploadLimit = 0, CDNPeerLimit = 0, CDNLimit = 0;
    std::string PeerId, PublicIP, LocalIP, Status, ServiceName, UserName, FileName, MetaFileUrl;
    const unsigned char* m_pMetaHash = nullptr;
    int ContinueDownload = 0, InitialInterval = 0;
    uint32_t m_startTick = 0, m_currentTick = 0, m_lastEntryTick = 0;
    int64_t m_fileSize = 0;
    std::vector<int> m_cdnRatios;
    std::vector<int64_t> m_cdnBytes, m_prevCdnBytes;
    int64_t m_peerBytes = 0, m_prevPeerBytes = 0;
    int64_t m_upBytes = 0, m_prevUpBytes = 0;

private:
    void EndReport();
    // Hands the next waiting report to the session, when there is one;
    // called in REPORT_IDLE.
    void StartNextReport();

    std::atomic<int> m_reportState{REPORT_IDLE};
    HttpSession m_session;
    std::string m_entries;
    // The report in transfer, and those made meanwhile, oldest first.
    std::unique_ptr<HttpRequest> m_current;
    std::deque<std::unique_ptr<HttpRequest>> m_waiting;
    int32_t m_allowance = INT32_MAX;
    bool m_flag = false;
    std::recursive_mutex m_flowLock;
    std::recursive_mutex m_requestLock;
};
