// tamvex_get: the download engine run on its own, from a command line.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Diagnosis.h"
#include "Tamvex.h"
#include "plat/appendfile.h"
#include "plat/localtime.h"
#include "plat/paths.h"
#include "plat/terminal.h"
#include "toolargs/ToolArgs.h"

namespace {

constexpr int kInterrupted = 130;
constexpr int kNoResult = -1;  // result= when the engine gave none (start-up failed, time-out)

const toolargs::Tool kTool{
    "tamvex_get",
    "usage: tamvex_get [options] METAINFO_URL SAVE_FOLDER\n"
    "Downloads the content of one metainfo from its CDN servers and from peers.\n"
    "  --netchecker HOST:PORT  the NetChecker the P2P endpoint logs in to (default 127.0.0.1:7881)\n"
    "  --cdn-base URL          base for relative CDN addresses of the metainfo\n"
    "  --no-cdn | --no-upload  switch a source off\n"
    "  --no-peers              CDN only: the P2P endpoint is not started (no NetChecker needed)\n"
    "  --seed-only             serve the pieces present, fetch nothing\n"
    "  --stay                  keep serving after the download completed, until stopped\n"
    "  --limit RATE            engine-wide download limit per second (bytes; K or M suffix: 500K, 10M)\n"
    "  --upload-limit RATE     engine-wide upload limit per second\n"
    "                          (a RATE of 0 lets nothing through: --limit 0 fetches nothing,\n"
    "                          --upload-limit 0 answers no peer's request)\n"
    "  --cdn-limit RATE        the job's CDN limit per second\n"
    "  --disable-cdn N         switch CDN N (0 to 15) off\n"
    "  --check-mode PART,FINAL continue-check modes for kept files (default 2,2)\n"
    "  --threads N             engine threads (default: twice the processors)\n"
    "  --timeout SECONDS       give up when nothing arrived for SECONDS (default: never)\n"
    "  --peer-silence SECONDS  a peer that has us unchoked and owes us a slice, yet sent no\n"
    "                          byte for SECONDS, stops counting as a source of what it holds\n"
    "                          (default 60)\n"
    "  --user NAME             user name for the reports\n"
    "  --quiet                 no progress line\n"
    "  --log FILE              append the download's events to FILE, one dated line each\n"
    "  --progress-lines        a line four times a second on stdout: seconds, present, cdn, peer bytes,\n"
    "                          rate (bytes per second arrived over the last 5 seconds)\n"
    "The progress line (standard error) redraws in place on a terminal and is printed\n"
    "every 5 seconds otherwise. Standard output gets \"peer=\" lines, \"warning=N\", a\n"
    "summary line and \"result=N\": the engine's completion code (0 new, 100/110/101\n"
    "resumed, 200/210/201 already complete), its error code (10-12 metainfo, 20-23\n"
    "tracker and CDN, or a piece no source can deliver; 30 disk), the signal's exit\n"
    "code after a signal, or -1.\n"
    "A download that no connected source can finish (no CDN left, and every peer\n"
    "that has a missing piece is silent as --peer-silence says) prints \"warning:\n"
    "stuck: N pieces missing ...; next source list from the tracker in S s\" on\n"
    "standard error and in the log at once, shows it on the progress line, and asks\n"
    "the tracker for peers within 60 s; unless a source delivers again, error 20-23\n"
    "follows once a tracker round brought none. When the only peers that have what\n"
    "is missing keep it choked for --peer-silence seconds, it prints \"warning:\n"
    "waiting for a turn: ...\" the same way and goes on waiting for them.\n"
    "Exit codes: 0 the file is complete (fresh, resumed or already complete),\n"
    "1 failure (the cause is named on standard error), 2 usage,\n"
    "130 SIGINT, 143 SIGTERM, 129 SIGHUP (SIGTERM and SIGHUP stop the download as\n"
    "the end of the user's session; a rerun resumes it).\n"};

// The --log file: the download's events as the engine reports them (start,
// metainfo, warnings, peers, the end), each line dated. Callbacks arrive on
// the engine's threads, hence the lock.
class EventLog {
public:
    // False with errno set when the file cannot be opened or created.
    bool Open(const std::string& path) { return file_.Open(path); }

    void Line(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!file_.IsOpen()) return;
        const auto now = std::chrono::system_clock::now();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
        std::tm tm{};
        char stamp[40] = "0000-00-00 00:00:00";
        if (plat::LocalTime(ms / 1000, &tm)) std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
        char millis[8];
        std::snprintf(millis, sizeof millis, ".%03d ", static_cast<int>(ms % 1000));
        const std::string line = stamp + std::string(millis) + text + "\n";
        file_.Append(line.data(), line.size());  // a full disk loses log lines, not the download
    }

private:
    std::mutex mutex_;
    plat::AppendFile file_;
};

EventLog g_log;

std::atomic<int> g_moduleCode{-1000};  // -1000: no answer yet
std::atomic<bool> g_done{false};
std::atomic<bool> g_failed{false};  // the end came through the error callback
std::atomic<int> g_result{0};
std::atomic<int> g_lastWarning{0};
std::atomic<bool> g_interrupted{false};
// The engine's start-up and the end of the job wake the main thread at once
// instead of at its next round.
std::mutex g_endLock;
std::condition_variable g_ended;

void SignalEnd() {
    { std::lock_guard<std::mutex> hold(g_endLock); }
    g_ended.notify_all();
}
std::atomic<bool> g_quiet{false};
std::string g_moduleText;  // written before g_moduleCode

void OnModule(int code, const char* text) {
    g_moduleText = text != nullptr ? text : "";
    g_moduleCode = code;
    SignalEnd();
}

void OnComplete(TamvexJob, int code) {
    g_log.Line("complete: result " + std::to_string(code));
    g_result = code;
    g_done = true;
    SignalEnd();
}

void OnError(TamvexJob, int code) {
    g_log.Line("error " + std::to_string(code) + ": " + tamvexget::ErrorMeaning(code));
    g_result = code;
    g_failed = true;
    g_done = true;
    SignalEnd();
}

void OnWarning(TamvexJob, int code) {
    g_lastWarning = code;
    g_log.Line("warning " + std::to_string(code) + ": " + tamvexget::WarningMeaning(code));
    std::printf("warning=%d\n", code);
    std::fflush(stdout);
}

void OnInit(TamvexJob, int percent) {
    g_log.Line("metainfo read, present at start: " + std::to_string(percent) + "%");
    if (!g_quiet) std::fprintf(stderr, "present at start: %d%%\n", percent);
}

// SIGTERM and SIGHUP are how a user's session ends around a program (the
// session manager's terminate at logout, the terminal going away); SIGINT is
// the user stopping it.
std::atomic<int> g_signal{0};

void OnSignal(int number) {
    g_signal = number;
    g_interrupted = true;
}

bool Number(const char* text, long long* out) {
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || v < 0) return false;
    *out = v;
    return true;
}

// Bytes per second with an optional K (KiB) or M (MiB) suffix.
bool Rate(const char* text, long long* out) {
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    if (end == text || v < 0) return false;
    long long unit = 1;
    if (*end == 'K' || *end == 'k') unit = 1024, ++end;
    else if (*end == 'M' || *end == 'm') unit = 1024 * 1024, ++end;
    if (*end != '\0' || v > 0x7FFFFFFF / unit) return false;
    *out = v * unit;
    return true;
}

constexpr double kMiB = 1024.0 * 1024.0;

std::string Eta(double seconds) {
    if (!(seconds >= 0) || seconds > 99 * 3600) return "--:--";
    const long s = static_cast<long>(seconds + 0.5);
    char text[32];
    if (s >= 3600) std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

struct Status {
    const char* name = nullptr;
    uint64_t total = 0, present = 0, cdnBytes = 0, peerBytes = 0, uploaded = 0;
    int cdnSpeed = 0, peerSpeed = 0, upSpeed = 0;
};

bool Read(TamvexJob job, Status* s) {
    return GetTotalDownloadStatusEx(job, &s->name, &s->total, &s->present, &s->cdnBytes, &s->peerBytes, &s->cdnSpeed,
                                    &s->peerSpeed, &s->uploaded, &s->upSpeed) != 0;
}

// The rate of what has arrived from the CDN servers and peers, measured
// here over the last few seconds of samples: the engine's speeds are those
// of its last whole second (0 all through the first), so beside the byte
// counts, which are current, they disagreed with what had arrived.
class ArrivalRate {
public:
    void Add(std::chrono::steady_clock::time_point at, uint64_t arrived) {
        samples_.push_back({at, arrived});
        while (samples_.size() > 2 && at - samples_[1].first >= kWindow) samples_.pop_front();
    }
    // Bytes per second between the oldest sample kept and the newest.
    double BytesPerSecond() const {
        if (samples_.size() < 2) return 0.0;
        const double seconds = std::chrono::duration<double>(samples_.back().first - samples_.front().first).count();
        if (seconds <= 0 || samples_.back().second < samples_.front().second) return 0.0;
        return static_cast<double>(samples_.back().second - samples_.front().second) / seconds;
    }

private:
    // Long enough to smooth the CDN's bursts, short enough to follow a change.
    static constexpr std::chrono::seconds kWindow{5};
    std::deque<std::pair<std::chrono::steady_clock::time_point, uint64_t>> samples_;
};

// `rate`: bytes per second of what arrived (ArrivalRate).
std::string ProgressText(const Status& s, int peers, double rate) {
    const double percent = s.total > 0 ? 100.0 * static_cast<double>(s.present) / static_cast<double>(s.total) : 0.0;
    const double left = s.total > s.present ? static_cast<double>(s.total - s.present) : 0.0;
    char text[256];
    std::snprintf(text, sizeof text,
                  "%5.1f%%  %.1f/%.1f MiB  %.1f MiB/s  ETA %s  CDN %.1f MiB  peers %.1f MiB (%d)  up %.1f MiB/s",
                  percent, s.present / kMiB, s.total / kMiB, rate / kMiB, rate > 0 ? Eta(left / rate).c_str() : "--:--",
                  s.cdnBytes / kMiB, s.peerBytes / kMiB, peers, s.upSpeed / kMiB);
    return text;
}

// The progress line on standard error: redrawn in place on a terminal,
// otherwise one line every few seconds. Lines on standard output clear it
// first so they never land on it.
class ProgressLine {
public:
    explicit ProgressLine(bool enabled)
        : enabled_(enabled), terminal_(plat::terminal::IsTerminal(plat::terminal::Stream::kError)) {}

    void Show(const std::string& text) {
        if (!enabled_) return;
        const auto now = std::chrono::steady_clock::now();
        if (terminal_) {
            std::fprintf(stderr, "\r%s\033[K", text.c_str());
            drawn_ = true;
        } else if (now >= next_) {
            std::fprintf(stderr, "%s\n", text.c_str());
            next_ = now + std::chrono::seconds(5);
        }
        std::fflush(stderr);
    }

    void Clear() {
        if (!drawn_) return;
        std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
        drawn_ = false;
    }

private:
    bool enabled_;
    bool terminal_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point next_{};
};

bool IsCompletion(int code) {
    switch (code) {
    case TAMVEX_COMPLETE_NEW:
    case TAMVEX_COMPLETE_PART_RESUMED:
    case TAMVEX_COMPLETE_PART_REVERIFIED:
    case TAMVEX_COMPLETE_FINAL_CONFIRMED:
    case TAMVEX_COMPLETE_FINAL_REVERIFIED:
    case TAMVEX_COMPLETE_PART_UNCHECKED:
    case TAMVEX_COMPLETE_FINAL_UNCHECKED:
        return true;
    default:
        return false;
    }
}

// A failure named on stderr, and in the log.
int Failed(const std::string& message) {
    g_log.Line("failed: " + message);
    return toolargs::Fail(kTool, message);
}

int Stopped(int result, int exitCode) {
    g_log.Line("stopped: result " + std::to_string(result) + ", exit " + std::to_string(exitCode));
    std::printf("result=%d\n", result);
    std::fflush(stdout);
    return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
    std::string netChecker = "127.0.0.1:7881";
    std::string cdnBase;
    std::string url, folder, user, logPath;
    bool cdn = true, peers = true, upload = true, seedOnly = false, stay = false, progressLines = false;
    long long limit = -1, uploadLimit = -1, cdnLimit = -1, threads = 0, timeout = 0, peerSilence = 0;
    int partMode = 2, finalMode = 2;
    std::vector<int> disabled;
    toolargs::HandleStandard(kTool, argc, argv);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](const char** out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        const char* v = nullptr;
        long long n = 0;
        if (arg == "--netchecker" && value(&v)) {
            netChecker = v;
        } else if (arg == "--cdn-base" && value(&v)) {
            cdnBase = v;
        } else if (arg == "--no-cdn") {
            cdn = false;
        } else if (arg == "--no-peers") {
            peers = false;
        } else if (arg == "--no-upload") {
            upload = false;
        } else if (arg == "--seed-only") {
            seedOnly = true;
        } else if (arg == "--stay") {
            stay = true;
        } else if (arg == "--quiet") {
            g_quiet = true;
        } else if (arg == "--progress-lines") {
            progressLines = true;
        } else if (arg == "--limit" && value(&v) && Rate(v, &n)) {
            limit = n;
        } else if (arg == "--upload-limit" && value(&v) && Rate(v, &n)) {
            uploadLimit = n;
        } else if (arg == "--cdn-limit" && value(&v) && Rate(v, &n)) {
            cdnLimit = n;
        } else if (arg == "--threads" && value(&v) && Number(v, &n)) {
            threads = n;
        } else if (arg == "--timeout" && value(&v) && Number(v, &n) && n > 0) {
            timeout = n;
        } else if (arg == "--peer-silence" && value(&v) && Number(v, &n) && n > 0 && n <= 0x7FFFFFFF) {
            peerSilence = n;
        } else if (arg == "--disable-cdn" && value(&v) && Number(v, &n) && n < 16) {
            disabled.push_back(static_cast<int>(n));
        } else if (arg == "--check-mode" && value(&v) && std::sscanf(v, "%d,%d", &partMode, &finalMode) == 2) {
        } else if (arg == "--log" && value(&v) && *v != '\0') {
            logPath = v;
        } else if (arg == "--user" && value(&v)) {
            user = v;
        } else if (!toolargs::IsOption(arg) && url.empty()) {
            url = arg;
        } else if (!toolargs::IsOption(arg) && folder.empty()) {
            folder = arg;
        } else {
            return toolargs::Reject(kTool, arg);
        }
    }
    if (url.empty() || folder.empty()) return toolargs::UsageError(kTool, "needs METAINFO_URL and SAVE_FOLDER");
    if (const std::string bad = tamvexget::CheckUrl(url); !bad.empty()) return toolargs::UsageError(kTool, bad);
    // The user named this folder: the engine saves into it as it is, not
    // into the emulated drive C.
    plat::AddHostFolder(folder);
    if (!logPath.empty()) {
        if (!g_log.Open(logPath)) {
            return toolargs::Fail(kTool, "cannot open the log file " + logPath + ": " + std::strerror(errno));
        }
        g_log.Line("start: " + url + " into " + folder + (peers ? "" : " (no peers)") + (cdn ? "" : " (no CDN)") +
                   (seedOnly ? " (seed only)" : ""));
    }
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGHUP, OnSignal);
    // A write past the file-size limit fails with EFBIG and is reported,
    // instead of the signal ending the program.
    std::signal(SIGXFSZ, SIG_IGN);

    if (!user.empty()) SetUserName(user.c_str());
    if (peerSilence > 0) TamvexSetPeerSilence(static_cast<int>(peerSilence));
    SetContinueCheckMode(partMode, finalMode);
    // Without peers the P2P endpoint is not started, so no NetChecker is needed.
    const char* addresses[1] = {netChecker.c_str()};
    const bool engineStarted = peers ? ModuleInit(1, addresses, OnModule, static_cast<int>(threads)) != 0
                               : TamvexModuleInitCdnOnly(OnModule, static_cast<int>(threads)) != 0;
    if (!engineStarted) {
        const std::string text = g_moduleText;
        ModuleUninit();
        Failed("the engine cannot start: " + std::to_string(g_moduleCode.load()) + " " + text);
        return Stopped(kNoResult, toolargs::kFailure);
    }
    // The endpoint reports its start-up through the module callback, which
    // wakes this wait (a signal is seen within 50 ms); at most 60 s.
    {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::unique_lock<std::mutex> hold(g_endLock);
        while (g_moduleCode.load() == -1000 && !g_interrupted && std::chrono::steady_clock::now() < limit) {
            g_ended.wait_for(hold, std::chrono::milliseconds(50), [] { return g_moduleCode.load() != -1000; });
        }
    }
    if (g_moduleCode.load() != 0) {
        const int code = g_moduleCode.load();
        const std::string text = g_moduleText;
        ModuleUninit();
        if (g_interrupted) return Stopped(128 + g_signal.load(), 128 + g_signal.load());
        Failed("the P2P endpoint could not log in to the NetChecker at " + netChecker +
               " (set it with --netchecker HOST:PORT, or download from the CDN alone with "
               "--no-peers): " +
               (code == -1000 ? std::string("no answer in 60 s")
                              : "error " + std::to_string(code) + (text.empty() ? "" : " " + text)));
        return Stopped(kNoResult, toolargs::kFailure);
    }
    SetModeCDN(cdn ? 1 : 0);
    SetModePeer(peers ? 1 : 0);
    SetModeUp(upload ? 1 : 0);
    if (limit >= 0) SetDownloadRateLimit(static_cast<int>(limit));
    if (uploadLimit >= 0) SetUploadRateLimit(static_cast<int>(uploadLimit));

    TamvexJob job = CreateSingleTamvex();
    if (job == nullptr) {
        ModuleUninit();
        Failed("the engine cannot make a download job");
        return Stopped(kNoResult, toolargs::kFailure);
    }
    SetOnDownloadComplete(job, OnComplete);
    SetOnError(job, OnError);
    SetOnWarning(job, OnWarning);
    SetOnInitComplete(job, OnInit);
    SetCDNRateLimit(job, cdnLimit >= 0 ? static_cast<int>(cdnLimit) : -1, -1);
    for (int index : disabled) EnableCDN(job, index, 0);
    if (!StartDownload(job, url.c_str(), cdnBase.c_str(), nullptr, folder.c_str(), 0, seedOnly ? 1 : 0)) {
        DestroySingleTamvex(job);
        ModuleUninit();
        Failed("the download of " + url + " into " + folder + " could not start");
        return Stopped(kNoResult, toolargs::kFailure);
    }

    const auto started = std::chrono::steady_clock::now();
    auto lastArrival = started;
    uint64_t lastFetched = 0;
    bool timedOut = false;
    bool reported = false;
    ProgressLine progress(!g_quiet);
    std::vector<TamvexPeerStatus> table(TAMVEX_MAX_PEERS);
    std::set<std::string> seenPeers;
    ArrivalRate arrivals;
    arrivals.Add(started, 0);
    std::string shownKind;  // the kind of source warning printed since it began ("stuck", "waiting ...")
    unsigned round = 0;
    for (;;) {
        if (g_interrupted) break;
        // Completion codes run up to 210, so only the error callback ends a
        // --stay run.
        if (g_done && !(stay && !g_failed)) break;
        if (g_done && stay && !reported) {
            reported = true;
            progress.Clear();
            std::printf("result=%d\n", g_result.load());
            std::fflush(stdout);
        }
        // The peer table is sampled often (short peer sessions show too); the
        // progress line is drawn every fifth round. The job's end cuts the
        // wait short (a signal is seen at the next round).
        {
            const bool doneSeen = g_done.load();
            std::unique_lock<std::mutex> hold(g_endLock);
            g_ended.wait_for(hold, std::chrono::milliseconds(50), [doneSeen] { return !doneSeen && g_done.load(); });
        }
        ++round;
        Status s;
        if (!Read(job, &s)) continue;
        const auto now = std::chrono::steady_clock::now();
        const uint64_t fetched = s.cdnBytes + s.peerBytes;
        arrivals.Add(now, fetched);
        if (fetched != lastFetched || g_done) {
            lastFetched = fetched;
            lastArrival = now;
        } else if (timeout > 0 && !seedOnly && now - lastArrival >= std::chrono::seconds(timeout)) {
            timedOut = true;
            break;
        }
        int count = 0;
        char* buffer = reinterpret_cast<char*>(table.data());
        GetPeerStatus(job, &count, &buffer);
        // Each peer once, as the peer table first shows it.
        for (int i = 0; i < count && i < TAMVEX_MAX_PEERS; ++i) {
            const TamvexPeerStatus& peer = table[static_cast<size_t>(i)];
            const std::string id(peer.peerId, strnlen(peer.peerId, sizeof peer.peerId));
            if (!seenPeers.insert(id).second) continue;
            progress.Clear();
            std::printf("peer=%s origin=%.*s\n", id.c_str(), static_cast<int>(sizeof peer.origin), peer.origin);
            g_log.Line("peer " + id + " origin " + std::string(peer.origin, strnlen(peer.origin, sizeof peer.origin)));
            std::fflush(stdout);
        }
        if (progressLines && round % 5 == 0) {
            const double at = std::chrono::duration<double>(now - started).count();
            progress.Clear();
            std::printf("progress seconds=%.2f present=%llu cdn=%llu peer=%llu rate=%.0f\n", at,
                        static_cast<unsigned long long>(s.present), static_cast<unsigned long long>(s.cdnBytes),
                        static_cast<unsigned long long>(s.peerBytes), arrivals.BytesPerSecond());
            std::fflush(stdout);
        }
        // A download no connected source can finish, or one waiting long
        // for a turn from peers that keep it choked, says so at once: on
        // standard error and in the log when it begins, and on the
        // progress line while it lasts.
        std::string stuck;
        if (round % 5 == 0) {
            char warning[256] = "";
            if (TamvexGetStuckWarning(job, warning, sizeof warning) > 0) stuck = warning;
            // Printed when it begins or turns into the other kind (waiting
            // for a turn, stuck); its figures change on the progress line.
            const std::string kind = stuck.substr(0, stuck.find(':'));
            if (!stuck.empty() && kind != shownKind) {
                progress.Clear();
                std::fprintf(stderr, "warning: %s\n", stuck.c_str());
                std::fflush(stderr);
                g_log.Line("warning: " + stuck);
            }
            shownKind = kind;
        }
        if (round % 5 == 0 && s.total > 0) {
            std::string text = ProgressText(s, count, arrivals.BytesPerSecond());
            if (!stuck.empty()) text += "  " + stuck;
            progress.Show(text);
        }
    }
    progress.Clear();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    Status s;
    Read(job, &s);
    const uint64_t fetched = s.cdnBytes + s.peerBytes;
    std::printf("seconds=%.2f bytes=%llu cdn=%llu peer=%llu uploaded=%llu rate=%.1fMiB/s\n", seconds,
                static_cast<unsigned long long>(fetched), static_cast<unsigned long long>(s.cdnBytes),
                static_cast<unsigned long long>(s.peerBytes), static_cast<unsigned long long>(s.uploaded),
                seconds > 0 ? static_cast<double>(fetched) / kMiB / seconds : 0.0);
    std::fflush(stdout);
    {
        char summary[200];
        std::snprintf(summary, sizeof summary, "fetched %llu bytes (CDN %llu, peers %llu), uploaded %llu, in %.2f s",
                      static_cast<unsigned long long>(fetched), static_cast<unsigned long long>(s.cdnBytes),
                      static_cast<unsigned long long>(s.peerBytes), static_cast<unsigned long long>(s.uploaded),
                      seconds);
        g_log.Line(summary);
    }

    // The engine's words for its error (a piece no source can deliver names
    // the piece), read while the job is still there.
    std::string engineReason;
    if (g_failed) {
        char reason[512] = "";
        if (TamvexGetErrorReason(job, reason, sizeof reason) > 0) engineReason = reason;
    }

    const int signal = g_signal.load();
    if (signal != 0) {
        g_log.Line("stopped by signal " + std::to_string(signal));
        std::printf("result=%d\n", 128 + signal);
        std::fflush(stdout);
        if (signal == SIGTERM || signal == SIGHUP) {
            // The engine stops its jobs itself, recording that the session ends.
            TamvexSessionEnd();
            return 128 + signal;
        }
        Stop(job);
        DestroySingleTamvex(job);
        ModuleUninit();
        return kInterrupted;
    }
    Stop(job);
    DestroySingleTamvex(job);
    ModuleUninit();
    if (timedOut) {
        const int warning = g_lastWarning.load();
        Failed("nothing arrived for " + std::to_string(timeout) + " s (" +
               (warning != 0 ? "warning " + std::to_string(warning) + ": " +
                                   tamvexget::WarningMeaning(warning)
                             : std::string("no CDN answered")) +
               (peers ? "; no peer sent" : "") + ")");
        return Stopped(kNoResult, toolargs::kFailure);
    }
    const int result = g_result.load();
    if (!reported) std::printf("result=%d\n", result);
    std::fflush(stdout);
    if (g_failed) {
        std::string cause;
        if (result == METAFILE_HOST_NOT_FOUND || result == METAFILE_NOT_FOUND || result == METAFILE_UNREADABLE) {
            cause = tamvexget::DescribeMetainfoFailure(url);
        } else if (result == DISK_NOT_ACCESS) {
            cause = tamvexget::DescribeFolderFailure(folder, s.total);
        } else if (!engineReason.empty()) {
            cause = engineReason + " (" + url + ")";
        } else {
            cause = tamvexget::ErrorMeaning(result) + " (" + url + ")";
        }
        return Failed("error " + std::to_string(result) + ": " + cause);
    }
    return IsCompletion(result) ? toolargs::kOk : toolargs::kFailure;
}
