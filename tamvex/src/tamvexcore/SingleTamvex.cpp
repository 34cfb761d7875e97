#include "tamvexcore/SingleTamvex.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "VuqBase/Vuq_Log.h"
#include "VuqBase/Vuq_Util.h"
#include "VuqBase/Vuq_Utf.h"
#include "tamvexcore/JobRegistry.h"
#include "tamvexcore/TamvexSettings.h"
#include "tamvexcore/ZarikImport.h"
#include "plat/inet.h"

namespace tamvex {

namespace {

void CopyText(char* field, size_t size, const std::string& text) {
    size_t n = std::min(text.size(), size - 1);
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

bool IsUsableAddress(const char* text) {
    if (text == nullptr || text[0] == '\0' || std::strcmp(text, "0.0.0.0") == 0) return false;
    int a, b, c, d;
    char tail;
    if (std::sscanf(text, "%d.%d.%d.%d%c", &a, &b, &c, &d, &tail) != 4) return false;
    return a >= 0 && a < 256 && b >= 0 && b < 256 && c >= 0 && c < 256 && d >= 0 && d < 256;
}

// Milliseconds of a monotonic clock, as the statistics count them.
uint32_t TickMs() {
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

}  // namespace

SingleTamvex::SingleTamvex(IZarikNexus* nexus, JobRegistry* registry) : m_pNexus(nexus), m_pRegistry(registry) {
    m_metaHttp.SetAutoDelete(false);  // a member, not a heap object of its own
    for (auto& flag : m_cdnEnabled) flag.store(1);
    m_randomTable.resize(kRandomTableSize);
    for (int& value : m_randomTable) value = std::rand() % 100 + 1;
}

SingleTamvex::~SingleTamvex() {
    StopCdnWorker();
    if (m_worker.joinable()) m_worker.join();
    m_metaHttp.SetEvents(nullptr);
    m_metaHttp.Disconnect();
    m_tracker.SetEvents(nullptr);
    for (auto& cdn : m_cdns) cdn.reset();
    m_cdns.clear();
    m_retiredCdns.clear();
    m_limiter.Detach();
    SettleResumeRecord();
    m_content.Close();
    m_record.Close();
    std::lock_guard<std::recursive_mutex> hold(m_peerLock);
    for (PeerSessionHandler* handler : m_closed) delete handler;
    for (PeerSessionHandler* handler : m_closedPrev) delete handler;
    // Orphans (and sessions never closed) stay with their Zarik sessions,
    // which may still call them.
}

void SingleTamvex::Init(_ISingleTamvexEvents* events, IOrbalConnector* connector, MultiRateLimiter* limiter,
                        const char* peerId) {
    {
        std::lock_guard<std::recursive_mutex> hold(m_peerLock);
        m_pEvents = events;
        m_pConnector = connector;
        m_peerId = peerId != nullptr ? peerId : "";
        m_complete = false;
        m_completionReported = false;
        m_limiter.Attach(limiter);
    }
    // Outside the peer lock: the tracker session asks for the peer count
    // under its own lock.
    m_metaHttp.SetConnector(connector);
    m_metaHttp.SetEvents(this);
    m_tracker.SetConnector(connector);
    m_tracker.SetEvents(this);
}

// ------------------------------------------------------------ start and stop

bool SingleTamvex::Start(const char* metaFileUrl, const char* cdnBasePath, const char* saveFolder, bool seedOnly) {
    std::unique_lock<std::recursive_mutex> hold(m_peerLock);
    if (m_state.load() != kIdle || metaFileUrl == nullptr) return false;
    auto request = std::make_unique<HttpRequest>();
    if (!request->SetUrl(EscapeUrl(metaFileUrl).c_str())) return false;
    if (m_worker.joinable()) {
        StopCdnWorker();
        m_worker.join();
    }
    m_seedOnly = seedOnly;
    m_state = kFetching;
    m_metaStatus = 0;
    m_trackerStatus = 0;
    m_diskStatus = 0;
    for (auto& status : m_cdnStatus) status.store(0);
    {
        std::lock_guard<std::mutex> codes(m_codesLock);
        ComputeCodes();
    }
    m_config.ResetToDefaults();
    m_config.SetStartText(cdnBasePath != nullptr ? cdnBasePath : "");
    m_config.SetSaveFolder(Vuq::Utf8ToWide(saveFolder != nullptr ? saveFolder : "").c_str());
    {
        // A new run: the sessions and byte counts of an earlier one go.
        std::lock_guard<std::recursive_mutex> cdns(m_cdnLock);
        for (auto& cdn : m_cdns) m_retiredCdns.push_back(std::move(cdn));
        m_cdns.clear();
        m_cdnCount = 0;
        m_cdnCarry = 0;
        m_lastCdnTotal = 0;
        m_totalCdn = 0;
        m_totalPeerDown = 0;
        m_totalUp = 0;
    }
    m_metaUrl = metaFileUrl;
    m_startTime = std::chrono::steady_clock::now();
    m_metaRequest = std::move(request);
    m_metaLoaded = false;
    m_complete = false;
    m_completionReported = false;
    m_isPackage = false;
    m_nextItem = 0;
    m_metaRetries = 0;
    {
        std::lock_guard<std::mutex> worker(m_workerLock);
        m_workerStop = false;
        m_workerSignal = false;
    }
    m_workerEnded = false;
    m_worker = std::thread([this] { CdnWorker(); });
    // The request is made with the peer lock let go: the metainfo session's
    // events start the tracker session, whose events take the peer lock.
    // Start and Stop come under the engine's map lock, so no Stop runs in
    // between.
    hold.unlock();
    SendMetainfoRequest();
    return true;
}

void SingleTamvex::SendMetainfoRequest() {
    m_metaBuffer.clear();
    m_packageBuffer.clear();
    m_metaPending = true;
    m_metaHttp.Reset();
    if (!m_metaHttp.Request(m_metaRequest.get()) && m_metaHttp.GetHttpState() == HttpSession::HTTP_CONNECTING &&
        m_metaHttp.GetTcpState() == TcpSession::DISCONNECTED) {
        // The connect could not even be started.
        m_metaPending = false;
        m_metaStatus = 1;
    }
}

void SingleTamvex::StopCdnWorker() {
    std::lock_guard<std::mutex> hold(m_workerLock);
    m_workerStop = true;
    m_workerWake.notify_all();
}

const char* SingleTamvex::StopStatusText(bool complete, uint8_t shutdownReason) {
    // "W": the engine stops because the user's session is ending.
    const bool sessionEnd = shutdownReason == settings::kShutdownSessionEnd;
    if (complete) return sessionEnd ? "StopAW" : "StopA";
    return sessionEnd ? "StopBW" : "StopB";
}

void SingleTamvex::Stop() {
    int state;
    {
        std::lock_guard<std::recursive_mutex> hold(m_peerLock);
        state = m_state.load();
        if (state == kIdle || state == kStopping) return;
        m_state = kStopping;
    }
    StatisticsEntry(StopStatusText(m_complete.load() || state == kComplete, settings::GetShutdownReason()), true);
    if (m_pRegistry != nullptr && !m_registeredHash.empty()) {
        JobRegistry::InfoHash hash;
        std::memcpy(hash.data(), m_registeredHash.data(), hash.size());
        std::lock_guard<std::recursive_mutex> registry(m_pRegistry->Lock());
        if (m_pRegistry->Find(hash) == this) m_pRegistry->Remove(hash);
        m_registeredHash.clear();
    }
    StopCdnWorker();
    m_metaHttp.Disconnect();
    CloseAllPeers();
    m_trackerStartDue = false;
    m_tracker.StopTracker();
    for (auto& cdn : m_cdns) cdn->Stop();
    SettleResumeRecord();
    m_record.Close();
    m_state = kIdle;
}

void SingleTamvex::CloseAllPeers() {
    std::vector<PeerSessionHandler*> all;
    {
        std::lock_guard<std::recursive_mutex> hold(m_peerLock);
        all.assign(m_notInited.begin(), m_notInited.end());
        all.insert(all.end(), m_peers.begin(), m_peers.end());
    }
    for (PeerSessionHandler* handler : all) handler->Close();
}

// ------------------------------------------------------------------ metainfo

// A metainfo is a small file: held in memory, it stops at the cap for such
// files, announced or not, and fails as one that does not load (not retried).
void SingleTamvex::RefuseMetainfo(HttpSession* session, uint64_t size) {
    VUQ_LOG(VUQ_LOG_ERROR, "metainfo %s: %llu bytes or more, past the %llu a metainfo may hold", m_metaUrl.c_str(),
            static_cast<unsigned long long>(size), static_cast<unsigned long long>(plat::inet::kSmallFileCap));
    m_metaPending = false;
    m_metaBuffer.clear();
    m_packageBuffer.clear();
    m_metaStatus = 3;
    RaiseCodes();
    session->Disconnect();
}

void SingleTamvex::HttpSessionEvent_OnHeader(HttpSession* session, HttpRequest*, HttpResponse* response) {
    if (response != nullptr && response->m_status == 200 && response->m_bHasLength && m_metaPending.load() &&
        static_cast<uint64_t>(response->m_contentLength) > plat::inet::kSmallFileCap) {
        RefuseMetainfo(session, static_cast<uint64_t>(response->m_contentLength));
    }
}

void SingleTamvex::HttpSessionEvent_OnData(HttpSession* session, HttpRequest*, HttpResponse* response,
                                           const uint8_t* bytes, int length, int final) {
    if (!m_metaPending.load()) return;  // refused, or already ended
    if (length > 0 && bytes != nullptr) {
        if (m_metaBuffer.size() + static_cast<size_t>(length) > plat::inet::kSmallFileCap) {
            RefuseMetainfo(session, m_metaBuffer.size() + static_cast<size_t>(length));
            return;
        }
        m_metaBuffer.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
        m_packageBuffer.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
    }
    if (final == 0) return;
    m_metaPending = false;
    if (response != nullptr && response->m_status == 200 && m_state.load() == kFetching) {
        LoadMetainfo(m_metaBuffer);
        if (m_metaLoaded && m_pEvents != nullptr && m_state.load() == kDownloading) {
            BitField bits;
            m_picker.CopyBitField(&bits);
            const uint32_t count = bits.GetBitLength();
            const uint32_t present = count - std::min(count, bits.GetNumFalse());
            const int percent = count > 0 ? static_cast<int>(uint64_t(present) * 100 / count) : 100;
            m_pEvents->OnInitComplete(this, percent);
        }
        session->Disconnect();
        return;
    }
    m_metaStatus = 2;
    session->Disconnect();
}

void SingleTamvex::HttpSessionEvent_OnClose(HttpSession* session, int error) {
    if (!m_metaPending.exchange(false)) return;
    if (session->GetHttpState() == HttpSession::HTTP_CONNECT_FAILED) {
        m_metaStatus = 1;
    } else {
        m_metaStatus = error == 0 ? 2 : 2;
    }
}

void SingleTamvex::LoadMetainfo(const std::string& buffer) {
    if (!m_meta.Load(buffer.data(), buffer.size())) {
        m_metaStatus = 3;
        RaiseCodes();
        return;
    }
    if (m_meta.IsPackage() || m_isPackage) {
        m_isPackage = true;
        m_packageItems = static_cast<int>(m_meta.GetFileList().size());
        m_complete = false;
        if (m_nextItem >= m_packageItems) {
            m_complete = true;
            return;
        }
        if (!m_meta.LoadPackageFile(buffer.data(), buffer.size(), m_nextItem)) {
            m_metaStatus = 3;
            RaiseCodes();
            return;
        }
        ++m_nextItem;
    }
    if (m_pNexus != nullptr && m_pNexus->GetVersion() > 3 && !m_meta.GetServiceName().empty()) {
        const std::string code = "TAMVEX_" + Vuq::WideToUtf8(m_meta.GetServiceName().c_str());
        static_cast<IZarikNexus4*>(m_pNexus)->SetSheafServiceCode(code.c_str());
    }
    m_metaLoaded = true;
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        m_name = Vuq::WideToUtf8(m_meta.GetName().c_str());
    }
    if (m_pRegistry != nullptr) {
        // A package's earlier item leaves the registry to the next one.
        std::lock_guard<std::recursive_mutex> registry(m_pRegistry->Lock());
        if (!m_registeredHash.empty()) {
            JobRegistry::InfoHash old;
            std::memcpy(old.data(), m_registeredHash.data(), old.size());
            if (m_pRegistry->Find(old) == this) m_pRegistry->Remove(old);
        }
        m_registeredHash.assign(reinterpret_cast<const char*>(m_meta.GetInfoHash()), 20);
        JobRegistry::InfoHash hash;
        std::memcpy(hash.data(), m_meta.GetInfoHash(), hash.size());
        m_pRegistry->Add(hash, this);
    }

    // Content and resume record.
    SettleResumeRecord();
    m_content.Close();
    m_record.Close();
    {
        // A package's earlier item and its CDN slices are forgotten first.
        std::lock_guard<std::recursive_mutex> cdns(m_cdnLock);
        m_cdnSlices.clear();
    }
    m_picker.Reset();
    // The resume record fills the picker's own bit set, sized first.
    m_picker.SizeBitField(static_cast<uint32_t>(std::max<int32_t>(m_meta.GetPieceCount(), 0)));
    m_record.Bind(&m_meta, &m_picker.GetBitField());
    int resume = -1;
    if (!m_content.Open(ContentJob{&m_record, &resume}, &m_meta, m_config.GetSaveFolder())) {
        m_diskStatus = 1;
        RaiseCodes();
        return;
    }
    m_contentCheck = resume;
    // After each flush of the write-behind the record may claim the flushed
    // data at once rather than at the next tick: a download killed within
    // its first seconds then resumes from there.
    m_content.GetWriteBehind().SetOnSync([this] { StartRecordWrite(true); });
    {
        std::lock_guard<std::mutex> hold(m_recordWriterLock);
        m_recordLive = true;
    }

    // Continue check: a kept file without a valid record is only reported.
    if ((settings::GetPartFileCheckMode() == 0 && resume == kResumePartNewRecord) ||
        (settings::GetFinalFileCheckMode() == 0 && resume == kResumeFinalNewRecord)) {
        m_state = kFetching;
        m_completionCode = resume == kResumePartNewRecord ? TAMVEX_COMPLETE_PART_UNCHECKED
                                                          : TAMVEX_COMPLETE_FINAL_UNCHECKED;
        m_completionReported = true;
        if (m_pEvents != nullptr) m_pEvents->OnDownloadComplete(this, m_completionCode);
        return;
    }
    m_picker.Init(this, &m_meta, &m_config, &m_content);
    m_stalled = false;
    m_stallTicks = 0;
    m_settledStallTicks = 0;
    const int state = m_state.load();
    if (state == kIdle || state == kStopping) return;

    // CDN sessions.
    const int n = static_cast<int>(std::min<size_t>(m_meta.GetCdnList().size(), kMaxCdnCount));
    {
        std::lock_guard<std::recursive_mutex> hold(m_cdnLock);
        for (auto& cdn : m_cdns) {
            cdn->Stop();
            m_cdnCarry += cdn->GetTotalBytes();  // earlier items count in the job's total
            m_retiredCdns.push_back(std::move(cdn));
        }
        m_cdns.clear();
        for (int i = 0; i < n; ++i) {
            m_cdns.push_back(std::make_unique<CdnSession>());
            m_cdnWeight[static_cast<size_t>(i)] = 0;
            m_cdnSpeed[static_cast<size_t>(i)] = 0;
            m_cdnBytes[static_cast<size_t>(i)] = 0;
            m_cdnStatus[static_cast<size_t>(i)] = 0;
        }
        m_cdnCount = n;
        m_picker.SetCdnUsable(HasUsableCdn());
        m_selectedCdn = 0;
        m_cdnInFlight = 0;
        m_maxInFlight = kMaxCdnRequestsInFlight;
    }
    m_lastReport = std::chrono::steady_clock::now();
    // The first (partial) second is held to the limits as well, also to a
    // limit set since the engine's last tick.
    m_limiter.NewSecond(0);
    {
        int64_t first = kQuotaMax;
        for (int32_t limit : {m_limiter.GetParentDownloadLimit(), m_limiter.GetJobLimit(), m_limiter.GetCdnLimit()}) {
            if (limit >= 0) first = std::min<int64_t>(first, limit);
        }
        if (first < m_limiter.CdnQuota().load()) m_limiter.CdnQuota().store(static_cast<int32_t>(first));
    }
    m_state = kDownloading;
    FillStatistics();
    StatisticsEntry("Start", true);

    m_trackerStartDue = !m_tracker.StartTracker(&m_meta, m_pNexus, 0);
    for (int i = 0; i < n; ++i) {
        m_cdns[static_cast<size_t>(i)]->SetUp(i, this, m_pConnector, m_config.GetStartText(), m_meta.GetCdnUrl(i),
                                              static_cast<uint32_t>(std::max<int32_t>(m_meta.GetPieceLength(), 0)));
        m_cdns[static_cast<size_t>(i)]->Start();
    }
    CompleteIfDone();
    Cdn_Wake();
}

void SingleTamvex::CompleteIfDone() {
    if (m_state.load() == kDownloading && m_picker.IsDownloadCompleted()) MarkComplete();
}

void SingleTamvex::MarkComplete() {
    int expected = kDownloading;
    if (!m_state.compare_exchange_strong(expected, kComplete)) return;
    if (!m_isPackage && m_pEvents != nullptr) {
        m_complete = true;
        if (m_completedNotice) m_completedNotice();
    }
}

void SingleTamvex::FinishContent() {
    SettleResumeRecord();
    if (!m_content.Finish()) {
        VUQ_LOG(VUQ_LOG_ERROR, "the finished content could not take its final name");
    }
    {
        std::lock_guard<std::recursive_mutex> hold(m_statsLock);
        m_stats.m_bDownloadEnded = 1;
    }
    StatisticsEntry("End", true);
}

void SingleTamvex::UpdateCdnTotal() {
    uint64_t cdnTotal = m_cdnCarry;
    const int n = m_cdnCount.load();
    for (int i = 0; i < n; ++i) cdnTotal += m_cdns[static_cast<size_t>(i)]->GetTotalBytes();
    m_totalCdn = cdnTotal;
}

void SingleTamvex::FillStatistics() {
    std::lock_guard<std::recursive_mutex> hold(m_statsLock);
    CTamvexStatistics& s = m_stats;
    s.m_bEnabled = 0;
    s.m_bDownloadEnded = 0;
    s.PeerId = Vuq::ToHexString(reinterpret_cast<const unsigned char*>(m_peerId.data()), static_cast<int>(m_peerId.size()));
    s.PublicIP = settings::GetPublicAddress();
    s.LocalIP = settings::GetPrivateAddress();
    s.ServiceName = Vuq::WideToUtf8(m_meta.GetServiceName().c_str());
    s.UserName = settings::GetUserName();
    s.FileName = Vuq::WideToUtf8(m_meta.GetName().c_str());
    s.MetaFileUrl = m_metaUrl;
    s.m_pMetaHash = m_meta.GetInfoHash();
    s.m_fileSize = std::max<int64_t>(m_meta.GetTotalLength(), 0);
    s.ContinueDownload = std::max(0, m_contentCheck.load());
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_startTime);
    s.InitialInterval = static_cast<int>(std::min<int64_t>(elapsed.count(), INT32_MAX));
    const size_t n = static_cast<size_t>(m_cdnCount.load());
    s.m_cdnRatios.assign(n, 0);
    s.m_cdnBytes.assign(n, 0);
    s.m_prevCdnBytes.assign(n, 0);
    s.m_peerBytes = s.m_prevPeerBytes = 0;
    s.m_upBytes = s.m_prevUpBytes = 0;
    s.m_startTick = s.m_currentTick = s.m_lastEntryTick = TickMs();
    s.Sequence = 0;
    s.m_tickCounter = 0;
    s.Session().SetConnector(m_pConnector);
    s.Session().SetEvents(&m_stats);
    s.m_bEnabled = 1;
}

void SingleTamvex::StatisticsEntry(const char* status, bool report) {
    std::lock_guard<std::recursive_mutex> hold(m_statsLock);
    CTamvexStatistics& s = m_stats;
    if (!s.m_bEnabled) return;
    s.Status = status;
    s.m_currentTick = TickMs();
    s.CDNLimit = m_limiter.GetCdnLimit();
    s.CDNPeerLimit = m_limiter.GetJobLimit();
    s.DownloadLimit = m_limiter.GetParentDownloadLimit();
    s.UploadLimit = m_limiter.GetParentUploadLimit();
    const size_t n = std::min(s.m_cdnBytes.size(), static_cast<size_t>(m_cdnCount.load()));
    for (size_t i = 0; i < n; ++i) {
        s.m_cdnBytes[i] = static_cast<int64_t>(m_cdns[i]->GetTotalBytes());
        s.m_cdnRatios[i] = m_cdnWeight[i];
    }
    s.m_peerBytes = static_cast<int64_t>(m_totalPeerDown.load());
    s.m_upBytes = static_cast<int64_t>(m_totalUp.load());
    s.AddEntry();
    ++s.Sequence;
    if (report) SendStatisticsReport();
}

void SingleTamvex::SendStatisticsReport() {
    std::lock_guard<std::recursive_mutex> hold(m_statsLock);
    if (m_stats.m_reportUrl.empty() || !settings::HasMode(settings::kModeStatistics)) return;
    m_stats.SendReport();
}

// ------------------------------------------------------------------ the tick

void SingleTamvex::TickTracker() {
    // Only one registration at a time: the content loaded while the one
    // before still unregistered registers once that has ended.
    if (m_trackerStartDue.load() && m_tracker.IsStopped() && m_tracker.StartTracker(&m_meta, m_pNexus, 0)) {
        m_trackerStartDue = false;
    }
    m_tracker.OnTimerAlarm();
}

void SingleTamvex::Tick() {
    if (!m_metaLoaded) {
        if (m_metaRequest == nullptr || m_state.load() != kFetching) return;
        const int status = m_metaStatus.load();
        if (status != 1 && status != 2) return;
        ++m_metaRetries;
        if ((status == 2 && m_metaRetries > kNotFoundRetries) || (status == 1 && m_metaRetries > kUnreachableRetries)) {
            RaiseCodes();
            return;
        }
        for (int i = 0; i < 30 && !m_metaHttp.IsIdle(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        m_metaStatus = 0;
        m_state = kFetching;
        SendMetainfoRequest();
        return;
    }
    const int state = m_state.load();
    if (state == kIdle || state == kStopping) return;
    if (state == kFetching) {
        m_tracker.OnTimerAlarm();
        return;
    }

    // Accounting of the second that ended.
    const int64_t peerDown = m_secondPeerDown.exchange(0);
    const int64_t up = m_secondUp.exchange(0);
    m_limiter.NewSecond(static_cast<int32_t>(std::min<int64_t>(peerDown, INT32_MAX)));
    m_peerSpeed = static_cast<int32_t>(std::min<int64_t>(peerDown, INT32_MAX));
    m_upSpeed = static_cast<int32_t>(std::min<int64_t>(up, INT32_MAX));
    int64_t cdnSum = 0;
    uint64_t cdnTotal = m_cdnCarry;
    const int n = m_cdnCount.load();
    for (int i = 0; i < n; ++i) {
        CdnSession& cdn = *m_cdns[static_cast<size_t>(i)];
        m_cdnSpeed[static_cast<size_t>(i)] = cdn.TakeSecondBytes();
        m_cdnBytes[static_cast<size_t>(i)] = cdn.GetTotalBytes();
        cdnSum += m_cdnSpeed[static_cast<size_t>(i)];
        cdnTotal += cdn.GetTotalBytes();
    }
    m_cdnSpeedSum = static_cast<int32_t>(std::min<int64_t>(cdnSum, INT32_MAX));
    m_totalCdn = cdnTotal;
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        m_reportPeerDown += peerDown;
        m_reportUp += up;
        m_reportCdn += static_cast<int64_t>(cdnTotal - m_lastCdnTotal);
        m_lastCdnTotal = cdnTotal;
    }

    // (A package item may have been marked complete by its last slice.)
    if ((state == kDownloading || (state == kComplete && m_isPackage)) && m_picker.IsDownloadCompleted()) {
        MarkComplete();
        if (m_isPackage) {
            // The next item of the package: its own content, the same sessions' job.
            FinishContent();
            m_state = kFetching;
            for (auto& cdn : m_cdns) cdn->Stop();
            m_trackerStartDue = false;
            m_tracker.StopTracker();
            LoadMetainfo(m_packageBuffer);
            return;
        }
    }

    // Peers: their own tick, the table of the status functions.
    {
        std::lock_guard<std::recursive_mutex> hold(m_peerLock);
        if (m_peers.size() > 100) Vuq_Assert("m_setPeerSessionHandlers.size() <= 100", __FILE__, __LINE__);
        for (PeerSessionHandler* handler : m_closedPrev) delete handler;
        m_closedPrev.swap(m_closed);
        m_closed.clear();
        RunChokeStep();
        // Under an upload limit the first peer served takes the second's
        // quota (or the savings for a whole slice): the peer served last
        // goes last, so that peers asking at once are served in turn, not
        // one while it keeps asking and the others never (they would be
        // silent to their downloads, which then end).
        // A peer whose slice waits for our upload limit to save up is told
        // the connection is alive: it would take a long wait (a low limit
        // shared by several peers) for a stopped source. A limit of 0 saves
        // nothing up, and says nothing.
        const bool uploadsGo = settings::HasMode(settings::kModeUpload) && m_limiter.GetParentUploadLimit() != 0;
        auto next = m_peers.upper_bound(m_lastServed);
        for (size_t n = m_peers.size(); n > 0; --n, ++next) {
            if (next == m_peers.end()) next = m_peers.begin();
            PeerSessionHandler* handler = *next;
            if (handler->GetPeerState() != PeerSessionHandler::AUTH_COMPLETE) continue;
            if (handler->ProcessRecvRequests()) m_lastServed = handler;
            if (uploadsGo && !handler->IsAmChoking() && handler->GetPendingUploadCount() > 0) handler->SendKeepAlive();
            m_picker.NotePeerLink(handler, handler->IsPeerChoking(), handler->TakeBytesArrived() > 0);
        }
        RebuildPeerTable();
    }

    for (int i = 0; i < n; ++i) {
        CdnSession& cdn = *m_cdns[static_cast<size_t>(i)];
        cdn.TickB();
        if (cdn.IsStalled()) m_maxInFlight = 1;
    }
    CheckSources();
    Cdn_Wake();
    TickTracker();
    const uint64_t syncs = m_content.GetWriteBehind().GetSyncCount();
    if ((++m_recordTicks >= kRecordPeriodTicks || syncs != m_recordSyncs) && StartRecordWrite()) {
        m_recordTicks = 0;
        m_recordSyncs = syncs;
    }

    int due;
    {
        std::lock_guard<std::recursive_mutex> hold(m_statsLock);
        due = m_stats.m_bEnabled ? m_stats.ReportTick() : 0;
    }
    if (due == 1 || due == 3) StatisticsEntry(m_state.load() == kComplete ? "Up" : "Down", false);
    if (due == 2 || due == 3) SendStatisticsReport();
}

void SingleTamvex::RebuildPeerTable() {
    m_peerTable.clear();
    for (PeerSessionHandler* handler : m_peers) {
        PeerCounters& counters = m_peerCounters[handler];
        counters.downSpeed = static_cast<int32_t>(std::min<int64_t>(counters.downBytes, INT32_MAX));
        counters.upSpeed = static_cast<int32_t>(std::min<int64_t>(counters.upBytes, INT32_MAX));
        counters.downBytes = 0;
        counters.upBytes = 0;
        PeerInfo info;
        const PeerRecord& remote = handler->GetRemotePeer();
        info.peerId.assign(remote.m_peerId, strnlen(remote.m_peerId, 20));
        info.address1 = remote.m_address;
        info.address2 = counters.address;
        info.accepted = counters.accepted;
        info.downloadSpeed = counters.downSpeed;
        info.uploadSpeed = counters.upSpeed;
        if (static_cast<int>(m_peerTable.size()) < kMaxPeers) m_peerTable.push_back(info);
    }
}

// ------------------------------------------------------------ state accessors

bool SingleTamvex::IsComplete() const { return m_complete.load(); }
bool SingleTamvex::IsCompletionReported() const { return m_completionReported.load(); }
void SingleTamvex::SetCompletionReported(bool reported) { m_completionReported = reported; }
int SingleTamvex::GetCompletionCode() const { return m_completionCode.load(); }
void SingleTamvex::SetCompletionCode(int code) { m_completionCode = code; }
int SingleTamvex::GetContentCheckResult() const { return m_contentCheck.load(); }

bool SingleTamvex::IsStopRequested() const {
    const int state = m_state.load();
    return state == kIdle || state == kStopping;
}

void SingleTamvex::UpdateResumeRecord() { m_record.Refresh(); }

bool SingleTamvex::CommitResumeRecord() {
    return m_record.Commit([this] { return m_content.FlushData(); });
}

bool SingleTamvex::StartRecordWrite(bool afterSync) {
    std::lock_guard<std::mutex> hold(m_recordWriterLock);
    if (afterSync && !m_recordLive) return false;
    // Still writing: the next tick tries again.
    if (m_recordWriting.load()) return false;
    if (!m_record.HasPendingRefresh()) return true;
    if (m_recordWriter.joinable()) m_recordWriter.join();
    m_recordWriting = true;
    m_recordWriter = std::thread([this] {
        CommitResumeRecord();
        m_recordWriting = false;
    });
    return true;
}

void SingleTamvex::WaitRecordWrite() {
    std::lock_guard<std::mutex> hold(m_recordWriterLock);
    if (m_recordWriter.joinable()) m_recordWriter.join();
}

void SingleTamvex::SettleResumeRecord() {
    std::lock_guard<std::mutex> hold(m_recordWriterLock);
    m_recordLive = false;
    if (m_recordWriter.joinable()) m_recordWriter.join();
    CommitResumeRecord();
}

std::set<PeerSessionHandler*> SingleTamvex::GetUnchokedSessions() const {
    std::lock_guard<std::recursive_mutex> hold(m_peerLock);
    return m_unchoked;
}

void SingleTamvex::RunChokeStep() {
    std::lock_guard<std::recursive_mutex> hold(m_peerLock);
    m_picker.UpdatePeerRates();
    PiecePicker::SessionSet toChoke, toUnchoke;
    if (!m_picker.GetUnchokeChanges(m_unchoked, &toChoke, &toUnchoke)) return;
    for (PeerSessionHandler* handler : toChoke) {
        if (m_peers.count(handler) == 0 || handler->GetPeerState() != PeerSessionHandler::AUTH_COMPLETE) continue;
        handler->SendChoke();
        m_unchoked.erase(handler);
    }
    for (PeerSessionHandler* handler : toUnchoke) {
        if (m_peers.count(handler) == 0 || handler->GetPeerState() != PeerSessionHandler::AUTH_COMPLETE) continue;
        handler->SendUnchoke();
        m_unchoked.insert(handler);
    }
}

void SingleTamvex::ResetDeletionCheck() {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    m_deletionChecks = 0;
}

bool SingleTamvex::MayDelete() {
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        ++m_deletionChecks;
        if (m_deletionChecks >= kMaxDeletionChecks) {
            m_deletionChecks = 0;
            std::lock_guard<std::recursive_mutex> peers(m_peerLock);
            for (PeerSessionHandler* handler : m_notInited) {
                handler->SetDetached(true);
                m_orphans.push_back(handler);
            }
            for (PeerSessionHandler* handler : m_peers) {
                handler->SetDetached(true);
                m_orphans.push_back(handler);
            }
            m_notInited.clear();
            m_peers.clear();
            m_lastServed = nullptr;
            return m_hashChecksRunning == 0 || true;
        }
        if (m_hashChecksRunning > 0) return false;
    }
    if (!m_workerEnded.load()) return false;
    {
        // A report still in transfer is waited for a few checks, then dropped.
        std::lock_guard<std::recursive_mutex> hold(m_statsLock);
        if (!m_stats.IsReportIdle()) {
            if (m_deletionChecks > 5) m_stats.CloseReport();
            return false;
        }
    }
    for (auto& cdn : m_cdns) {
        if (!cdn->IsStopped()) return false;
    }
    if (!m_metaHttp.IsIdle() && m_metaHttp.GetTcpState() != TcpSession::DISCONNECTED) return false;
    // Asked before the peer lock: the tracker session calls into the job
    // (peer counts) under its own lock.
    const bool trackerStopped = m_tracker.IsStopped();
    std::lock_guard<std::recursive_mutex> peers(m_peerLock);
    for (PeerSessionHandler* handler : m_closedPrev) delete handler;
    m_closedPrev.swap(m_closed);
    m_closed.clear();
    return m_notInited.empty() && m_peers.empty() && trackerStopped;
}

bool SingleTamvex::IsSettled() {
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        if (m_hashChecksRunning > 0) return false;
    }
    if (!m_workerEnded.load()) return false;
    {
        std::lock_guard<std::recursive_mutex> hold(m_statsLock);
        if (!m_stats.IsReportIdle()) return false;
    }
    for (auto& cdn : m_cdns) {
        if (!cdn->IsStopped()) return false;
    }
    if (!m_metaHttp.IsIdle() && m_metaHttp.GetTcpState() != TcpSession::DISCONNECTED) return false;
    if (!m_tracker.IsStopped()) return false;  // before the peer lock, as in MayDelete
    std::lock_guard<std::recursive_mutex> peers(m_peerLock);
    return m_notInited.empty() && m_peers.empty();
}

void SingleTamvex::EnableCdn(int index, int on) {
    if (index < 0 || index >= kMaxCdnCount) return;
    m_cdnEnabled[static_cast<size_t>(index)] = static_cast<uint8_t>(on & 0xFF);
}

bool SingleTamvex::IsCdnEnabled(int index) const {
    if (index < 0 || index >= kMaxCdnCount) return false;
    return m_cdnEnabled[static_cast<size_t>(index)].load() != 0;
}

void SingleTamvex::SetCdnRateLimit(int32_t cdnLimit, int32_t jobLimit) {
    m_limiter.SetCdnLimit(cdnLimit < 0 ? kUnlimited : cdnLimit);
    m_limiter.SetJobLimit(jobLimit < 0 ? kUnlimited : jobLimit);
}

bool SingleTamvex::GetStatus(JobStatus& status) {
    status = JobStatus{};
    {
        // Let go before the peer lock: neither is needed under the other,
        // so the two stay out of each other's order.
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        status.name = m_name.c_str();
        if (m_metaLoaded) {
            status.total = static_cast<uint64_t>(std::max<int64_t>(m_meta.GetTotalLength(), 0));
            const uint64_t missing = m_picker.GetRemainingBytesOr(status.total);
            status.present = status.total - std::min(status.total, missing);
        }
    }
    {
        // The CDN bytes as they arrive, not as the last tick counted them:
        // the present bytes (pieces complete) and the peer bytes are live,
        // and a count up to a second old put them out of step (a first
        // status with pieces present but no CDN byte at all).
        std::lock_guard<std::recursive_mutex> cdns(m_cdnLock);
        uint64_t cdnTotal = m_cdnCarry;
        for (const auto& cdn : m_cdns) cdnTotal += cdn->GetTotalBytes();
        status.cdnBytes = cdnTotal;
    }
    status.peerBytes = m_totalPeerDown.load();
    status.cdnSpeed = m_cdnSpeedSum.load();
    status.peerSpeed = m_peerSpeed.load();
    status.uploaded = m_totalUp.load();
    status.uploadSpeed = m_upSpeed.load();
    {
        // Peers the test or the host put in the table count as well.
        std::lock_guard<std::recursive_mutex> peers(m_peerLock);
        if (m_peers.empty()) {
            for (const PeerInfo& peer : m_peerTable) {
                status.peerSpeed += peer.downloadSpeed;
                status.uploadSpeed += peer.uploadSpeed;
            }
        }
    }
    return true;
}

void SingleTamvex::GetCdnStatus(int index, uint64_t* bytes, int* speed) {
    const int state = m_state.load();
    const bool loaded = m_metaLoaded && (state == kDownloading || state == kComplete || state == kStopping);
    if (index >= 0 && index < m_cdnCount.load() && loaded) {
        if (bytes != nullptr) *bytes = m_cdnBytes[static_cast<size_t>(index)].load();
        if (speed != nullptr) *speed = m_cdnSpeed[static_cast<size_t>(index)].load();
        return;
    }
    if (bytes != nullptr) *bytes = 0;
    if (speed != nullptr) *speed = 0;
}

int SingleTamvex::CollectPeerStatus(TamvexPeerStatus* out, int capacity) {
    std::lock_guard<std::recursive_mutex> hold(m_peerLock);
    int count = static_cast<int>(m_peerTable.size());
    int written = out != nullptr ? std::min(count, std::max(capacity, 0)) : 0;
    for (int i = 0; i < written; ++i) {
        const PeerInfo& peer = m_peerTable[static_cast<size_t>(i)];
        TamvexPeerStatus& record = out[i];
        // The last 8 bytes are left as the caller had them.
        std::memset(&record, 0, offsetof(TamvexPeerStatus, unused));
        CopyText(record.peerId, sizeof record.peerId, peer.peerId);
        CopyText(record.address1, sizeof record.address1, peer.address1);
        CopyText(record.address2, sizeof record.address2, peer.address2);
        CopyText(record.origin, sizeof record.origin, peer.accepted ? "Incomming" : "GetPeer");
        record.downloadKBps = peer.downloadSpeed / 1024;
        record.uploadKBps = peer.uploadSpeed / 1024;
    }
    return count;
}

bool SingleTamvex::UpdatePeer(const PeerInfo& peer) {
    std::lock_guard<std::recursive_mutex> hold(m_peerLock);
    for (PeerInfo& known : m_peerTable) {
        if (known.peerId == peer.peerId) {
            known = peer;
            return true;
        }
    }
    if (static_cast<int>(m_peerTable.size()) >= kMaxPeers) return false;
    m_peerTable.push_back(peer);
    return true;
}

void SingleTamvex::RemovePeer(const std::string& peerId) {
    std::lock_guard<std::recursive_mutex> hold(m_peerLock);
    m_peerTable.erase(std::remove_if(m_peerTable.begin(), m_peerTable.end(),
                                     [&](const PeerInfo& p) { return p.peerId == peerId; }),
                      m_peerTable.end());
}

void SingleTamvex::HoldForHashCheck() {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    ++m_hashChecksRunning;
}

int SingleTamvex::RunHashCheck(int pauseMs) {
    int result = 0;
    if (m_metaLoaded) {
        // The picker answers the share of pieces present.
        result = static_cast<int>(m_picker.RecheckPieces(pauseMs));
        m_completionReported = false;
        const int state = m_state.load();
        if (state == kDownloading || state == kComplete) {
            m_state = kDownloading;
            m_complete = false;
            CompleteIfDone();
            Cdn_Wake();
        }
    }
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (m_hashChecksRunning > 0) --m_hashChecksRunning;
    return result;
}

// --------------------------------------------------------------------- codes

bool SingleTamvex::HasUsableCdn() {
    if (!settings::HasMode(settings::kModeCdn)) return false;
    const int n = m_cdnCount.load();
    for (int i = 0; i < n; ++i) {
        if (IsCdnEnabled(i) && !m_picker.IsCdnGivenUp(i) && m_cdnStatus[static_cast<size_t>(i)].load() == 0) return true;
    }
    return false;
}

void SingleTamvex::CheckSources() {
    const int n = m_cdnCount.load();
    bool statusChanged = false;
    for (int i = 0; i < n; ++i) {
        if (!m_picker.IsCdnGivenUp(i)) continue;
        // Given up for damaged pieces: a failed CDN for the codes.
        if (m_cdnStatus[static_cast<size_t>(i)].exchange(1) != 1) statusChanged = true;
    }
    m_picker.SetCdnUsable(HasUsableCdn());

    PiecePicker::SessionList drop;
    m_picker.TakePeersToDrop(&drop);
    for (PeerSessionHandler* handler : drop) {
        {
            std::lock_guard<std::recursive_mutex> hold(m_peerLock);
            if (m_peers.count(handler) == 0) continue;
            const PeerRecord& remote = handler->GetRemotePeer();
            const std::string id(remote.m_peerId, strnlen(remote.m_peerId, 20));
            m_droppedPeerIds.insert(id);
            VUQ_LOG(VUQ_LOG_ERROR, "peer %s sent damaged pieces: closed and not connected again", id.c_str());
        }
        handler->Close();
    }

    // A peer that has us unchoked, owes us a slice and sent nothing for the
    // silence limit is no source, whatever it announces (it may be stopped,
    // or upload nothing); one that keeps us choked is waiting to give us a
    // turn. While the job itself asks peers for nothing (suspended too),
    // their quiet does not count.
    m_picker.SetSilenceLimit(settings::GetPeerSilenceSeconds());
    if (!IsAskingPeers()) m_picker.RestartSilence();

    // Stuck: no CDN left, and no missing piece can come from a connected
    // peer (every piece a peer that is not silent can deliver has arrived).
    // Raised once nothing more is awaited that could bring a source, or at
    // the latest after StallTickLimit ticks.
    const int32_t piece =
        m_state.load() == kDownloading && !HasCdnLeft() ? m_picker.FindPieceNoPeerCanDeliver() : -1;
    bool stalled = false;
    if (piece < 0) {
        m_stallTicks = 0;
        m_settledStallTicks = 0;
        if (m_stuck.exchange(false)) VUQ_LOG(VUQ_LOG_INFO, "download goes on: a source can deliver again");
        // Holders that keep us choked for long: said, and waited for while
        // they stay connected (their turn comes with their choker's round).
        int holders = 0;
        const int64_t waited = m_state.load() == kDownloading && !HasCdnLeft() && IsAskingPeers()
                                   ? m_picker.ChokedWaitSeconds(&holders)
                                   : -1;
        if (waited >= settings::GetPeerSilenceSeconds()) {
            if (!m_waiting.exchange(true)) {
                VUQ_LOG(VUQ_LOG_WARN, "%s",
                        WaitingWarning(static_cast<int>(m_picker.GetMissingPieceCount()), holders,
                                       static_cast<int>(waited)).c_str());
            }
            m_waitingHolders = holders;
            m_waitingSeconds = static_cast<int>(waited);
        } else if (m_waiting.exchange(false)) {
            VUQ_LOG(VUQ_LOG_INFO, "download goes on: a holder gave us a turn");
        }
    } else {
        m_waiting = false;
        if (m_stallTicks++ == 0) {
            m_peerListsAtStall = m_peerLists.load();
            // New sources come only with a peer list: asked for now, not
            // after the tracker's whole interval.
            m_tracker.AskPeersWithin(kStuckPeerListTicks);
        }
        // Said once the sources known had their chance: not while a peer
        // session still connects, nor before the download's first peer list
        // (a download without a CDN has no source before its peers come).
        if (!m_stuck.load() && HaveSourcesHadTheirChance()) {
            m_stuckMissing = static_cast<int>(m_picker.GetMissingPieceCount());
            m_stuck = true;
            const std::string warning = StuckWarning(m_stuckMissing.load(), m_tracker.SecondsToPeerList());
            VUQ_LOG(VUQ_LOG_WARN, "%s", warning.c_str());
        }
        m_settledStallTicks = IsSourceSearchSettled() ? m_settledStallTicks + 1 : 0;
        stalled = m_settledStallTicks >= kStallTicks || m_stallTicks >= StallTickLimit();
    }
    if (stalled && !m_stalled.load()) {
        std::string cdns;
        if (!settings::HasMode(settings::kModeCdn)) {
            cdns = "CDN downloads are switched off";
        } else if (n == 0) {
            cdns = "the metainfo names no CDN";
        } else {
            cdns = "every CDN was given up or switched off";
        }
        const std::string peers = DescribeHolders(m_picker.DescribeHolders(piece), settings::GetPeerSilenceSeconds());
        const std::string reason = "piece " + std::to_string(piece) + " cannot be delivered: " + cdns +
                                   ", and no other source can deliver it (" + peers + ")";
        VUQ_LOG(VUQ_LOG_ERROR, "%s", reason.c_str());
        std::lock_guard<std::mutex> hold(m_codesLock);
        m_stallReason = reason;
    }
    if (stalled != m_stalled.exchange(stalled)) statusChanged = true;
    if (statusChanged) RaiseCodes();
}

bool SingleTamvex::IsAskingPeers() {
    // A limit of 0 lets no request out (negative limits are unlimited).
    return settings::HasMode(settings::kModePeer) && !m_seedOnly.load() && !settings::IsSuspended() &&
           m_limiter.GetParentDownloadLimit() != 0 && m_limiter.GetJobLimit() != 0;
}

bool SingleTamvex::HasCdnLeft() {
    if (!settings::HasMode(settings::kModeCdn)) return false;
    const int n = m_cdnCount.load();
    for (int i = 0; i < n; ++i) {
        if (IsCdnEnabled(i) && !m_picker.IsCdnGivenUp(i)) return true;
    }
    return false;
}

std::string SingleTamvex::DescribeHolders(const PiecePicker::PieceHolders& h, int silenceSeconds) {
    // "1 peer had" / "2 peers had": the count and its noun.
    auto peers = [](int n) { return std::to_string(n) + (n == 1 ? " peer" : " peers"); };
    std::vector<std::string> parts;
    if (h.sentItDamaged > 0) parts.push_back(peers(h.sentItDamaged) + " had it and sent it damaged");
    if (h.silent > 0) {
        parts.push_back(peers(h.silent) + " had it but sent nothing for " + std::to_string(silenceSeconds) + " s");
    }
    if (h.connected > h.sentItDamaged + h.silent) {
        // Connected and offering it, yet nothing can come: it sent other
        // pieces damaged past the limit and is about to be dropped.
        parts.push_back(peers(h.connected - h.sentItDamaged - h.silent) + " had it but sent other pieces damaged");
    }
    if (h.droppedSentItDamaged > 0) {
        parts.push_back(peers(h.droppedSentItDamaged) + " had it, sent it damaged and " +
                        (h.droppedSentItDamaged == 1 ? "was" : "were") + " dropped");
    }
    if (h.droppedHadIt > 0) {
        parts.push_back(peers(h.droppedHadIt) + " had it but " + (h.droppedHadIt == 1 ? "was" : "were") +
                        " dropped for sending other pieces damaged");
    }
    if (parts.empty()) return "no connected peer has it";
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i) text += (i == 0 ? "" : "; ") + parts[i];
    return text;
}

std::string SingleTamvex::StuckWarning(int missing, int nextListSeconds) {
    std::string text = "stuck: " + std::to_string(missing) + (missing == 1 ? " piece" : " pieces") +
                       " missing and no connected source can deliver " + (missing == 1 ? "it" : "them") + "; ";
    if (nextListSeconds < 0) return text + "no source list is expected from the tracker";
    if (nextListSeconds == 0) return text + "next source list from the tracker now";
    return text + "next source list from the tracker in " + std::to_string(nextListSeconds) + " s";
}

std::string SingleTamvex::WaitingWarning(int missing, int holders, int seconds) {
    return "waiting for a turn: " + std::to_string(missing) + (missing == 1 ? " piece" : " pieces") +
           " missing; " + (holders == 1 ? "the 1 peer that has" : "the " + std::to_string(holders) + " peers that have") +
           (missing == 1 ? " it" : " them") + " kept us choked for " + std::to_string(seconds) + " s";
}

std::string SingleTamvex::GetStuckWarning() {
    if (m_stalled.load()) return std::string();
    if (m_stuck.load()) return StuckWarning(m_stuckMissing.load(), m_tracker.SecondsToPeerList());
    if (m_waiting.load()) {
        return WaitingWarning(static_cast<int>(m_picker.GetMissingPieceCount()), m_waitingHolders.load(),
                              m_waitingSeconds.load());
    }
    return std::string();
}

bool SingleTamvex::HaveSourcesHadTheirChance() {
    {
        std::lock_guard<std::recursive_mutex> hold(m_peerLock);
        if (!m_notInited.empty()) return false;
    }
    return m_peerLists.load() != 0 ||
           !(m_trackerStartDue.load() || m_tracker.GetState() == TrackerSession::STARTING);
}

bool SingleTamvex::IsSourceSearchSettled() {
    // The count first: a list counted has its sessions among the connecting.
    const bool listed = m_peerLists.load() != m_peerListsAtStall;
    {
        std::lock_guard<std::recursive_mutex> hold(m_peerLock);
        if (!m_notInited.empty()) return false;
    }
    if (listed) return true;
    // A registration still due (the one before is unregistering) brings a
    // peer list too.
    if (m_trackerStartDue.load()) return false;
    // Peer lists still to come: while it registers, when asked for, and on
    // its timer (every request interval, while the job lacks peers).
    const int state = m_tracker.GetState();
    return !(state == TrackerSession::STARTING || m_tracker.IsPeerListAsked() ||
             (state == TrackerSession::START && m_tracker.GetRequestInterval() > 0));
}

int SingleTamvex::StallTickLimit() {
    // The next peer list comes when asked for (kStuckPeerListTicks at most)
    // or on the tracker's interval, whichever is sooner.
    int wait = m_tracker.GetRequestInterval();
    if (m_tracker.IsPeerListAsked() && (wait <= 0 || wait > kStuckPeerListTicks)) wait = kStuckPeerListTicks;
    const int interval = std::clamp(wait, TrackerSession::kErrorRetryTicks, kMaxTrackerWaitTicks);
    return kStallTicks + kPeerConnectTicks + interval;
}

std::string SingleTamvex::GetErrorReason() {
    std::lock_guard<std::mutex> hold(m_codesLock);
    return m_stalled.load() ? m_stallReason : std::string();
}

int SingleTamvex::ComputeCodes() {
    m_errorCode = 0;
    m_warningCode = 0;
    const int n = m_cdnCount.load();
    bool allCdnFailed = n > 0;
    bool anyCdnFailed = false;
    for (int i = 0; i < n; ++i) {
        const bool failed = m_cdnStatus[static_cast<size_t>(i)].load() != 0;
        allCdnFailed = allCdnFailed && failed;
        anyCdnFailed = anyCdnFailed || failed;
    }
    const int meta = m_metaStatus.load();
    const int disk = m_diskStatus.load();
    const int tracker = m_trackerStatus.load();
    if (meta != 0 || disk != 0 || (tracker != 0 && allCdnFailed) || m_stalled.load()) {
        if (meta == 1) {
            m_errorCode = METAFILE_HOST_NOT_FOUND;
        } else if (meta == 2) {
            m_errorCode = METAFILE_NOT_FOUND;
        } else if (meta == 3) {
            m_errorCode = 12;
        } else if (disk == 1) {
            m_errorCode = 30;
        } else {
            // A download stuck without a failed CDN (none, or switched
            // off) lacks content as a CDN that does not have it.
            const int first = m_cdnStatus[0].load();
            if (first == 2) m_errorCode = tracker == 2 ? 23 : 21;
            else m_errorCode = tracker == 2 ? 22 : 20;
        }
        return 1;
    }
    if (tracker != 0 || anyCdnFailed) {
        if (tracker == 1) {
            m_warningCode = 10;
        } else if (tracker == 2) {
            m_warningCode = 11;
        } else {
            for (int i = 0; i < n; ++i) {
                const int status = m_cdnStatus[static_cast<size_t>(i)].load();
                if (status == 1) {
                    m_warningCode = 20;
                    break;
                }
                if (status == 2) {
                    m_warningCode = 21;
                    break;
                }
            }
        }
        return 2;
    }
    return 0;
}

void SingleTamvex::RaiseCodes() {
    int raiseError = 0;
    int raiseWarning = 0;
    {
        std::lock_guard<std::mutex> hold(m_codesLock);
        const int lastError = m_errorCode.load();
        const int lastWarning = m_warningCode.load();
        const int result = ComputeCodes();
        if (m_pEvents == nullptr) return;
        if (result == 1 && m_errorCode.load() != lastError) raiseError = m_errorCode.load();
        if (result == 2 && m_warningCode.load() != lastWarning) raiseWarning = m_warningCode.load();
    }
    if (raiseError != 0) {
        m_pEvents->OnError(this, raiseError);
        SendCodeReport("Error", raiseError);
    }
    if (raiseWarning != 0) {
        m_pEvents->OnWarning(this, raiseWarning);
        SendCodeReport("Warning", raiseWarning);
    }
}

void SingleTamvex::SendCodeReport(const char* statusText, int code) {
    if (settings::GetLogServerAddress()[0] == '\0') return;
    int sequence;
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        sequence = ++m_reportSequence;
    }
    using settings::EscapeReportValue;
    std::string cdns;
    for (const std::string& cdn : m_meta.GetCdnList()) cdns += (cdns.empty() ? "" : ",") + cdn;
    std::string name;
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        name = m_name;
    }
    char line[1024];
    const int length = std::snprintf(
        line, sizeof line,
        "Version=%s&Sequence=%d&Status=%s&Code=%d&PeerId=%s&PublicIP=%s&LocalIP=%s&ServiceName=%s&UserName=%s&"
        "FileName=%s&MetaFileHash=%s&MetaFileUrl=%s&CDN=%s&LB=%s&Tracker=%s&",
        TAMVEX_VERSION_TEXT, sequence, statusText, code,
        Vuq::ToHexString(reinterpret_cast<const unsigned char*>(m_peerId.data()), static_cast<int>(m_peerId.size())).c_str(),
        EscapeReportValue(settings::GetPublicAddress()).c_str(), EscapeReportValue(settings::GetPrivateAddress()).c_str(),
        EscapeReportValue(Vuq::WideToUtf8(m_meta.GetServiceName().c_str()).c_str()).c_str(),
        EscapeReportValue(settings::GetUserName()).c_str(), EscapeReportValue(name.c_str()).c_str(),
        Vuq::ToHexString(m_meta.GetInfoHash(), TamvexMetaFile::kInfoHashSize).c_str(),
        EscapeReportValue(m_metaUrl.c_str()).c_str(), EscapeReportValue(cdns.c_str()).c_str(),
        EscapeReportValue(m_meta.GetLoadBalancer().c_str()).c_str(),
        EscapeReportValue(m_tracker.GetErrorText().c_str()).c_str());
    if (length > 0) settings::SendReportDatagram(line, std::min<int>(length, sizeof line - 1));
}

// ----------------------------------------------------------------- tracker

void SingleTamvex::OnTrackerResult(TrackerSession*, int code) {
    m_trackerStatus = code == 0 ? 0 : (code == 6 ? 2 : 1);
    RaiseCodes();
}

void SingleTamvex::NeedPeers(TrackerSession*, bool* need) {
    std::lock_guard<std::recursive_mutex> hold(m_peerLock);
    // A stuck download wants any new source.
    *need = m_state.load() == kDownloading &&
            (m_peers.size() < m_config.GetPeerTarget() || m_stuck.load() || m_waiting.load());
}

int SingleTamvex::GetPeerCount(TrackerSession*) {
    std::lock_guard<std::recursive_mutex> hold(m_peerLock);
    return static_cast<int>(m_peers.size());
}

void SingleTamvex::OnCdnWeight(TrackerSession*, int index, int weight) {
    std::lock_guard<std::recursive_mutex> hold(m_cdnLock);
    if (index >= 0 && index < m_cdnCount.load()) m_cdnWeight[static_cast<size_t>(index)] = weight;
}

void SingleTamvex::OnTrackerStarted(TrackerSession*, const std::string& reportUrl, int reportInterval,
                                    int gatherInterval) {
    {
        std::lock_guard<std::recursive_mutex> hold(m_statsLock);
        m_stats.m_reportUrl = reportUrl;
        m_stats.m_reportPeriod = std::max(0, reportInterval);
        m_stats.m_gatherPeriod = std::max(0, gatherInterval);
    }
    SendStatisticsReport();
}

void SingleTamvex::GetReportValues(TrackerSession*, int* values6, int* averageUploadSpeed) {
    if (averageUploadSpeed != nullptr) *averageUploadSpeed = m_upSpeed.load();
    if (values6 == nullptr) return;
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    const auto now = std::chrono::steady_clock::now();
    const int64_t seconds =
        std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(now - m_lastReport).count());
    auto clamp = [](int64_t v) { return static_cast<int>(std::min<int64_t>(v, INT32_MAX)); };
    values6[0] = clamp(m_reportUp / 1024);
    values6[1] = clamp(m_reportUp / seconds);
    values6[2] = clamp(m_reportPeerDown / 1024);
    values6[3] = clamp(m_reportPeerDown / seconds);
    values6[4] = clamp(m_reportCdn / 1024);
    values6[5] = clamp(m_reportCdn / seconds);
    m_reportUp = m_reportPeerDown = m_reportCdn = 0;
    m_lastReport = now;
}

void SingleTamvex::OnPeerList(TrackerSession*, const std::vector<TrackerPeer>& peers, const SwarmSettings& s) {
    m_config.SetPeerTarget(s.MinPeerCount);
    m_config.SetPeerLimit(s.MaxPeerCount);
    m_config.SetLeastOutstanding(s.MinPeerReqQLength);
    m_config.SetMostOutstanding(s.MaxPeerReqQLength);
    m_config.SetSliceSize(static_cast<uint32_t>(std::max<int32_t>(s.RecommendedPeerSliceSize, 0)));
    m_config.SetUploadSlots(s.MaxUploadPeerCount);
    if (s.MinContentDownloadSpeed != 0) m_limiter.SetJobLimit(s.MinContentDownloadSpeed);

    std::vector<TrackerPeer> kept;
    {
        std::lock_guard<std::recursive_mutex> hold(m_peerLock);
        std::set<std::string> listed;
        const size_t active = m_peers.size() + m_notInited.size();
        const size_t limit = std::min<size_t>(m_config.GetPeerLimit(), 100);
        for (const TrackerPeer& peer : peers) {
            const std::string id(peer.GlobalPeerId, strnlen(peer.GlobalPeerId, 20));
            if (m_peerIds.count(id) != 0 || id == m_peerId || m_droppedPeerIds.count(id) != 0 ||
                !listed.insert(id).second) {
                continue;
            }
            // No more sessions than the configured most (and never past 100).
            if (active + kept.size() >= limit) break;
            kept.push_back(peer);
        }
    }
    for (const TrackerPeer& peer : kept) {
        if (!IsUsableAddress(peer.PeerAccessIp) || peer.PeerAccessPort == 0) continue;
        const int state = m_state.load();
        if (state != kDownloading && state != kComplete) continue;
        StartPeerSession(peer);
    }
    // Counted once its sessions are connecting: a stuck download waits for them.
    ++m_peerLists;
}

// -------------------------------------------------------------------- peers

void SingleTamvex::StartPeerSession(const TrackerPeer& peer) {
    if (m_pNexus == nullptr) return;
    IZarikTcpSession* session = m_pNexus->CreateZarikTcpSession();
    if (session == nullptr) return;
    auto* handler = new PeerSessionHandler(this, &m_meta, &m_config, this, m_peerId.c_str());
    {
        std::lock_guard<std::recursive_mutex> hold(m_peerLock);
        m_notInited.insert(handler);
        m_peerCounters[handler] = PeerCounters{};
    }
    PeerRecord record;
    CopyText(record.m_peerId, sizeof record.m_peerId, std::string(peer.GlobalPeerId, strnlen(peer.GlobalPeerId, 20)));
    CopyText(record.m_address, sizeof record.m_address, peer.PeerAccessIp);
    record.m_port = peer.PeerAccessPort;
    // A new Zarik session comes without a reference; the handler takes the
    // one that keeps it past its connect result.
    const bool started = handler->Connect(record, session);
    if (!started) {
        {
            std::lock_guard<std::recursive_mutex> hold(m_peerLock);
            m_notInited.erase(handler);
            m_peerCounters.erase(handler);
        }
        handler->Close();
        delete handler;
    }
}

void SingleTamvex::AcceptIncoming(IZarikTcpSession* session, const char* peerServiceId, const uint8_t* data,
                                  int length) {
    auto* handler = new PeerSessionHandler(this, &m_meta, &m_config, this, m_peerId.c_str());
    {
        std::lock_guard<std::recursive_mutex> hold(m_peerLock);
        m_notInited.insert(handler);
        PeerCounters counters;
        counters.accepted = true;
        counters.address = peerServiceId != nullptr ? peerServiceId : "";
        m_peerCounters[handler] = counters;
    }
    handler->AttachAcceptedSession(session, data, length);
    bool keep;
    {
        std::lock_guard<std::recursive_mutex> hold(m_peerLock);
        const int state = m_state.load();
        keep = (state == kDownloading || state == kComplete) && m_config.GetPeerLimit() >= m_peers.size();
    }
    if (!keep) handler->Close();
}

void SingleTamvex::PeerSessionEvent_OnConnectFail(PeerSessionHandler*, int) {}

void SingleTamvex::PeerSessionEvent_OnClose(PeerSessionHandler* handler, int) {
    std::lock_guard<std::recursive_mutex> hold(m_peerLock);
    bool known = false;
    if (m_peers.erase(handler) != 0) {
        known = true;
        if (m_lastServed == handler) m_lastServed = nullptr;
        m_picker.RemovePeer(handler);
        const PeerRecord& remote = handler->GetRemotePeer();
        m_peerIds.erase(std::string(remote.m_peerId, strnlen(remote.m_peerId, 20)));
        m_unchoked.erase(handler);
    } else if (m_notInited.erase(handler) != 0) {
        known = true;
        if (m_unchoked.erase(handler) != 0) Vuq_Assert("m_setUnchoked.find(pHandler) == end", __FILE__, __LINE__);
        if (m_picker.HasPeer(handler)) {
            Vuq_Assert("!m_pPiecePicker->HasPeer(pHandler)", __FILE__, __LINE__);
            m_picker.RemovePeer(handler);
        }
    }
    m_peerCounters.erase(handler);
    if (known) m_closed.push_back(handler);
}

void SingleTamvex::PeerSessionEvent_OnAuthComplete(PeerSessionHandler* handler) {
    const int state = m_state.load();
    if (state != kDownloading && state != kComplete) {
        handler->Close();
        return;
    }
    const PeerRecord& remote = handler->GetRemotePeer();
    const std::string id(remote.m_peerId, strnlen(remote.m_peerId, 20));
    {
        std::lock_guard<std::recursive_mutex> hold(m_peerLock);
        const bool accepted = m_peerCounters.count(handler) != 0 && m_peerCounters[handler].accepted;
        if (m_droppedPeerIds.count(id) != 0) {
            handler->Close();
            return;
        }
        // Two peers that connected to each other at once keep one session:
        // the one opened by the peer with the smaller id survives.
        if (m_peerIds.count(id) != 0) {
            if (!accepted && std::memcmp(m_peerId.c_str(), id.c_str(), 20) < 0) {
                handler->Close();
                return;
            }
            if (accepted) {
                handler->Close();
                return;
            }
        }
        if (m_notInited.erase(handler) == 0) Vuq_Assert("m_setNotInitedPeerSessions.find(pHandler) != end", __FILE__, __LINE__);
        if (m_peers.size() >= 100) {
            handler->Close();
            return;
        }
        m_peers.insert(handler);
        m_peerIds.insert(id);
        m_picker.AddPeer(handler);
        // In the peer table from its handshake on: a download shorter than
        // a second would otherwise never show it (the table is rebuilt, with
        // the speeds, once a second).
        const bool listed = std::any_of(m_peerTable.begin(), m_peerTable.end(),
                                        [&](const PeerInfo& known) { return known.peerId == id; });
        if (!listed && static_cast<int>(m_peerTable.size()) < kMaxPeers) {
            PeerInfo info;
            info.peerId = id;
            info.address1 = remote.m_address;
            auto counters = m_peerCounters.find(handler);
            if (counters != m_peerCounters.end()) info.address2 = counters->second.address;
            info.accepted = accepted;
            m_peerTable.push_back(info);
        }
    }
    // A copy: sessions change the picker's bits while this one is sent.
    BitField bits;
    m_picker.CopyBitField(&bits);
    handler->SendBitField(bits);
}

void SingleTamvex::PeerSessionEvent_OnBitField(PeerSessionHandler* handler, BitField* pieces) {
    if (handler->GetPeerState() != PeerSessionHandler::AUTH_COMPLETE) {
        Vuq_Assert("pHandler->GetPeerState() == AUTH_COMPLETE", __FILE__, __LINE__);
    }
    if (pieces != nullptr) m_picker.SetPeerBitField(handler, *pieces);
    bool unchoke = false;
    {
        std::lock_guard<std::recursive_mutex> hold(m_peerLock);
        if (m_peers.count(handler) != 0 && m_picker.RequestUnchoke(handler)) {
            unchoke = m_unchoked.insert(handler).second;
        }
    }
    if (unchoke) handler->SendUnchoke();
}

void SingleTamvex::PeerSessionEvent_OnHave(PeerSessionHandler* handler, uint32_t index) {
    if (index > static_cast<uint32_t>(INT32_MAX)) return;
    m_picker.SetPeerHasPiece(handler, static_cast<int32_t>(index));
}

void SingleTamvex::PeerSessionEvent_OnPiece(PeerSessionHandler* handler, uint32_t index, uint32_t begin,
                                            uint32_t length, const uint8_t* data) {
    PeerSessionEvent_OnPieceHashed(handler, index, begin, length, data, 0, nullptr);
}

void SingleTamvex::PeerSessionEvent_OnPieceHashed(PeerSessionHandler* handler, uint32_t index, uint32_t begin,
                                                  uint32_t length, const uint8_t* data, uint64_t chain,
                                                  const Vuq_SHA1::Context* after) {
    const int state = m_state.load();
    if (state != kDownloading && state != kComplete) return;
    if (index > static_cast<uint32_t>(INT32_MAX) || begin > static_cast<uint32_t>(INT32_MAX) ||
        length > static_cast<uint32_t>(INT32_MAX)) {
        return;
    }
    const auto piece = static_cast<int32_t>(index);
    const bool wasPresent = m_picker.IsPieceCompleted(piece);
    PiecePicker::SessionList cancels;
    if (!m_picker.ReceivePieceSliceFromPeer(handler, piece, static_cast<int32_t>(begin), static_cast<int32_t>(length),
                                            data, &cancels, chain, after)) {
        return;
    }
    if (!wasPresent) {
        m_secondPeerDown += length;
        m_totalPeerDown += length;
    }
    std::lock_guard<std::recursive_mutex> hold(m_peerLock);
    if (!wasPresent) {
        auto it = m_peerCounters.find(handler);
        if (it != m_peerCounters.end()) it->second.downBytes += length;
    }
    AfterSliceLocked(piece, wasPresent, begin, length, cancels);
}

void SingleTamvex::AfterSliceLocked(int32_t piece, bool wasPresent, uint32_t begin, uint32_t length,
                                    const std::vector<PeerSessionHandler*>& cancels) {
    for (PeerSessionHandler* peer : cancels) {
        if (m_peers.count(peer) != 0) peer->SendCancel(static_cast<uint32_t>(piece), begin, length);
    }
    if (!wasPresent && m_picker.IsPieceCompleted(piece)) {
        for (PeerSessionHandler* peer : m_peers) {
            if (peer->GetPeerState() == PeerSessionHandler::AUTH_COMPLETE) peer->SendHave(static_cast<uint32_t>(piece));
        }
    }
    CompleteIfDone();
}

bool SingleTamvex::RequirePieceSliceForPeer(PeerSessionHandler* handler, uint32_t most, uint32_t* index,
                                            uint32_t* begin, uint32_t* length) {
    // Suspended: no peer is asked for anything until resumed (the tick's
    // requests then go on).
    if (!settings::HasMode(settings::kModePeer) || m_seedOnly.load() || settings::IsSuspended() ||
        m_state.load() != kDownloading) {
        return false;
    }
    const int32_t granted = m_limiter.TakeDownload(static_cast<int32_t>(std::min<uint32_t>(most, INT32_MAX)));
    if (granted < 1) return false;
    int32_t piece = -1, offset = 0, size = 0;
    if (!m_picker.RequirePieceSliceForPeer(handler, granted, &piece, &offset, &size) || piece < 0 || size <= 0) {
        m_limiter.GiveBackDownload(granted);
        return false;
    }
    *index = static_cast<uint32_t>(piece);
    *begin = static_cast<uint32_t>(offset);
    *length = static_cast<uint32_t>(size);
    if (static_cast<int32_t>(*length) < granted) m_limiter.GiveBackDownload(granted - static_cast<int32_t>(*length));
    return true;
}

void SingleTamvex::CancelPieceSliceForPeer(PeerSessionHandler* handler, uint32_t index, uint32_t begin,
                                           uint32_t length) {
    if (index > static_cast<uint32_t>(INT32_MAX) || begin > static_cast<uint32_t>(INT32_MAX) ||
        length > static_cast<uint32_t>(INT32_MAX)) {
        return;
    }
    m_picker.CancelPieceSliceForPeer(handler, static_cast<int32_t>(index), static_cast<int32_t>(begin),
                                     static_cast<int32_t>(length));
}

bool SingleTamvex::IsDownloadComplete() { return m_picker.IsDownloadCompleted(); }

int SingleTamvex::ReadPieceSliceForPeer(PeerSessionHandler* handler, uint32_t index, uint32_t begin, uint32_t length,
                                        uint8_t* buffer) {
    if (!settings::HasMode(settings::kModeUpload)) return 0;
    if (index > static_cast<uint32_t>(INT32_MAX) || !m_picker.IsPieceCompleted(static_cast<int32_t>(index))) return -1;
    if (m_limiter.TakeUpload(static_cast<int32_t>(length)) == 0 && length > 0) return 0;
    if (!m_content.ReadPieceDirect(static_cast<int32_t>(index), static_cast<int32_t>(begin),
                                   static_cast<int32_t>(length), buffer)) {
        return -1;
    }
    m_secondUp += length;
    m_totalUp += length;
    m_picker.SupportContentToPeer(handler, static_cast<int32_t>(length));
    std::lock_guard<std::recursive_mutex> hold(m_peerLock);
    auto it = m_peerCounters.find(handler);
    if (it != m_peerCounters.end()) it->second.upBytes += length;
    return static_cast<int>(length);
}

// ---------------------------------------------------------------------- CDN

uint32_t SingleTamvex::Cdn_TakeQuota(uint32_t wanted) {
    std::atomic<int32_t>& quota = m_limiter.CdnQuota();
    for (;;) {
        int32_t now = quota.load();
        if (now <= 0) return 0;
        if (now >= kQuotaMax) return wanted;
        const int32_t granted = static_cast<int32_t>(std::min<uint32_t>(wanted, static_cast<uint32_t>(now)));
        if (quota.compare_exchange_weak(now, now - granted)) return static_cast<uint32_t>(granted);
    }
}

void SingleTamvex::Cdn_GiveBackQuota(uint32_t bytes) {
    std::atomic<int32_t>& quota = m_limiter.CdnQuota();
    int32_t now = quota.load();
    while (now < kQuotaMax &&
           !quota.compare_exchange_weak(now, static_cast<int32_t>(std::min<int64_t>(int64_t(now) + bytes, kQuotaMax - 1)))) {
    }
}

bool SingleTamvex::Cdn_RequireSlice(uint32_t most, uint32_t* piece, uint32_t* offset, uint32_t* length) {
    if (m_state.load() != kDownloading) return false;
    int32_t p = -1, o = 0, n = 0;
    const auto asked = static_cast<int32_t>(std::min<uint32_t>(most, static_cast<uint32_t>(INT32_MAX)));
    std::lock_guard<std::recursive_mutex> hold(m_cdnLock);
    if (!m_picker.RequirePieceSliceForCdn(asked, &p, &o, &n) || p < 0) return false;
    if (n <= 0) {
        Vuq_Assert("nSize > 0", __FILE__, __LINE__);
        return false;
    }
    *piece = static_cast<uint32_t>(p);
    *offset = static_cast<uint32_t>(o);
    *length = static_cast<uint32_t>(n);
    CdnSlice& slice = m_cdnSlices[{*piece, *offset}];
    if (slice.takers == 0 || slice.length != *length) slice = CdnSlice{*length, 0, 0};
    ++slice.takers;
    return true;
}

void SingleTamvex::Cdn_CancelSlice(uint32_t piece, uint32_t offset, uint32_t length) {
    std::lock_guard<std::recursive_mutex> hold(m_cdnLock);
    auto it = m_cdnSlices.find({piece, offset});
    // A slice already received whole (or never handed out) has nothing to give back.
    if (it == m_cdnSlices.end() || it->second.length != length) return;
    if (--it->second.takers > 0) return;
    m_cdnSlices.erase(it);
    m_picker.CancelPieceSliceForCdn(static_cast<int32_t>(piece), static_cast<int32_t>(offset),
                                    static_cast<int32_t>(length));
}

void SingleTamvex::Cdn_OnSliceData(CdnSession* session, uint32_t piece, uint32_t offset, uint32_t length,
                                   const uint8_t* data) {
    Cdn_OnSliceDataHashed(session, piece, offset, length, data, 0, nullptr);
}

void SingleTamvex::Cdn_OnSliceDataHashed(CdnSession* session, uint32_t piece, uint32_t offset, uint32_t length,
                                         const uint8_t* data, uint64_t chain, const Vuq_SHA1::Context* after) {
    const int state = m_state.load();
    if (state != kDownloading && state != kComplete) return;
    if (length == 0 || data == nullptr) return;
    bool whole = false;
    uint32_t sliceOffset = 0, sliceLength = 0;
    {
        std::lock_guard<std::recursive_mutex> hold(m_cdnLock);
        // The slice this part belongs to: the last one starting at or before it.
        auto it = m_cdnSlices.upper_bound({piece, offset});
        if (it == m_cdnSlices.begin()) return;
        --it;
        if (it->first.first != piece) return;
        sliceOffset = it->first.second;
        sliceLength = it->second.length;
        const uint64_t end = uint64_t{offset} + length;
        // Only bytes inside a slice handed out reach the file.
        if (end > uint64_t{sliceOffset} + sliceLength) return;
        const PiecePicker::CdnWrite written =
            m_picker.WriteCdnBytes(static_cast<int32_t>(piece), static_cast<int32_t>(offset),
                                   static_cast<int32_t>(length), data, chain, after);
        if (written == PiecePicker::CDN_NOT_NEEDED) return;
        if (written == PiecePicker::CDN_WRITE_FAILED) {
            m_diskStatus = 1;
        } else {
            it->second.reached = std::max<uint32_t>(it->second.reached, static_cast<uint32_t>(end - sliceOffset));
            if (it->second.reached >= sliceLength) {
                whole = true;
                m_cdnSlices.erase(it);
            }
        }
    }
    if (m_diskStatus.load() != 0) {
        RaiseCodes();
        return;
    }
    if (!whole) return;
    const auto p = static_cast<int32_t>(piece);
    const bool wasPresent = m_picker.IsPieceCompleted(p);
    PiecePicker::SessionList cancels;
    if (!m_picker.ReceivePieceSliceFromCdn(p, static_cast<int32_t>(sliceOffset), static_cast<int32_t>(sliceLength),
                                           data, &cancels, session != nullptr ? session->GetIndex() : -1)) {
        return;
    }
    std::lock_guard<std::recursive_mutex> hold(m_peerLock);
    AfterSliceLocked(p, wasPresent, sliceOffset, sliceLength, cancels);
}

void SingleTamvex::Cdn_OnFailed(CdnSession* session, int code) {
    const int index = session->GetIndex();
    if (index < 0 || index >= kMaxCdnCount) return;
    // A CDN given up for damaged pieces stays failed whatever its session says.
    if (m_picker.IsCdnGivenUp(index)) code = 1;
    m_cdnStatus[static_cast<size_t>(index)] = code == 0 ? 0 : (code == CdnSession::kUnreachable ? 2 : 1);
    // The pieces the failed CDN had taken are open to peers again.
    if (code != 0) m_picker.ResetCdnPieces();
    RaiseCodes();
}

void SingleTamvex::Cdn_RequestsChanged(CdnSession*, int delta) {
    std::lock_guard<std::recursive_mutex> hold(m_cdnLock);
    m_cdnInFlight = std::max(0, m_cdnInFlight + delta);
    if (delta > 0) ChooseNextCdnLocked();
}

void SingleTamvex::Cdn_Wake() {
    std::lock_guard<std::mutex> hold(m_workerLock);
    m_workerSignal = true;
    m_workerWake.notify_all();
}

double SingleTamvex::CdnShareLocked(int index) {
    const int n = m_cdnCount.load();
    bool allFailed = n > 0;
    for (int i = 0; i < n; ++i) allFailed = allFailed && m_cdns[static_cast<size_t>(i)]->IsFailed();
    // Every CDN failed: each gets another chance.
    if (allFailed) {
        for (int i = 0; i < n; ++i) m_cdns[static_cast<size_t>(i)]->ClearFailed();
    }
    // A CDN given up for damaged pieces is never chosen again.
    auto eligible = [&](int i) {
        return !m_cdns[static_cast<size_t>(i)]->IsFailed() && IsCdnEnabled(i) && !m_picker.IsCdnGivenUp(i);
    };
    if (!eligible(index)) return 0.0;
    int64_t weights = 0;
    int count = 0;
    for (int i = 0; i < n; ++i) {
        if (!eligible(i)) continue;
        weights += m_cdnWeight[static_cast<size_t>(i)];
        ++count;
    }
    if (weights > 0) return static_cast<double>(m_cdnWeight[static_cast<size_t>(index)]) / static_cast<double>(weights);
    return count > 0 ? 1.0 / count : 0.0;
}

void SingleTamvex::ChooseNextCdnLocked() {
    const int r = m_randomTable[static_cast<size_t>(m_randomCursor)];
    m_randomCursor = (m_randomCursor + 1) % kRandomTableSize;
    int sum = 0;
    const int n = m_cdnCount.load();
    for (int i = 0; i < n; ++i) {
        sum += static_cast<int>(CdnShareLocked(i) * 100);
        if (sum >= r) {
            m_selectedCdn = i;
            return;
        }
    }
}

void SingleTamvex::CdnWorker() {
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(m_workerLock);
            m_workerWake.wait(hold, [this] { return m_workerSignal || m_workerStop; });
            m_workerSignal = false;
            if (m_workerStop) break;
        }
        if (!settings::HasMode(settings::kModeCdn) || m_seedOnly.load() || settings::IsSuspended() ||
            m_state.load() != kDownloading) {
            continue;
        }
        for (;;) {
            CdnSession* session = nullptr;
            {
                std::lock_guard<std::recursive_mutex> hold(m_cdnLock);
                if (m_cdnInFlight >= m_maxInFlight.load() || m_cdns.empty()) break;
                if (m_selectedCdn >= static_cast<int>(m_cdns.size())) m_selectedCdn = 0;
                session = m_cdns[static_cast<size_t>(m_selectedCdn)].get();
            }
            if (m_picker.IsDownloadCompleted()) break;
            if (!session->StartRequest()) {
                std::lock_guard<std::recursive_mutex> hold(m_cdnLock);
                ChooseNextCdnLocked();
                break;
            }
        }
    }
    m_workerEnded = true;
}

}  // namespace tamvex
