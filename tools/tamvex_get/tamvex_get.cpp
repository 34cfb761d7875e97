// tamvex_get: the download engine run on its own, from a command line.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <set>
#include <thread>
#include <vector>

#include "Tamvex.h"

namespace {

constexpr int kUsage = 2;
constexpr int kEngineFailed = 3;
constexpr int kStartFailed = 4;
constexpr int kInterrupted = 130;

std::atomic<int> g_moduleCode{-1000};  // -1000: no answer yet
std::atomic<bool> g_done{false};
std::atomic<bool> g_failed{false};  // the end came through the error callback
std::atomic<int> g_result{0};
std::atomic<bool> g_interrupted{false};
std::atomic<bool> g_quiet{false};

void OnModule(int code, const char* text) {
    if (code != 0) std::fprintf(stderr, "\nengine start-up failed: %d %s\n", code, text != nullptr ? text : "");
    g_moduleCode = code;
}

void OnComplete(TamvexJob, int code) {
    g_result = code;
    g_done = true;
}

// What an error code of the engine means, for the person reading the output.
const char* ErrorReason(int code) {
    switch (code) {
    case 10: return "the metainfo's host cannot be reached";
    case 11: return "the metainfo was not found";
    case 12: return "the metainfo cannot be read";
    case 20: case 22: return "the CDN failed (bad answers or damaged pieces) and no other source can deliver the missing pieces";
    case 21: case 23: return "the CDN cannot be reached and no other source can deliver the missing pieces";
    case 30: return "the download's files cannot be made";
    default: return "the download failed";
    }
}

void OnError(TamvexJob, int code) {
    std::fprintf(stderr, "\nerror %d: %s\n", code, ErrorReason(code));
    g_result = code;
    g_failed = true;
    g_done = true;
}

void OnWarning(TamvexJob, int code) {
    if (!g_quiet) std::fprintf(stderr, "\nwarning %d\n", code);
    std::printf("warning=%d\n", code);
    std::fflush(stdout);
}

void OnInit(TamvexJob, int percent) {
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

int Usage() {
    std::fprintf(stderr,
                 "usage: tamvex_get [options] METAINFO_URL SAVE_FOLDER\n"
                 "  --netchecker HOST:PORT  the NetChecker the P2P endpoint logs in to\n"
                 "  --cdn-base URL          base for relative CDN addresses of the metainfo\n"
                 "  --no-cdn | --no-peers | --no-upload   switch a source off\n"
                 "  --seed-only             serve the pieces present, fetch nothing\n"
                 "  --stay                  keep serving after the download completed, until stopped\n"
                 "  --limit BYTES           engine-wide download limit per second\n"
                 "  --upload-limit BYTES    engine-wide upload limit per second\n"
                 "  --cdn-limit BYTES       the job's CDN limit per second\n"
                 "  --disable-cdn N         switch CDN N (0 to 15) off\n"
                 "  --check-mode PART,FINAL continue-check modes for kept files (default 2,2)\n"
                 "  --threads N             engine threads (default: twice the processors)\n"
                 "  --user NAME             user name for the reports\n"
                 "  --quiet                 no progress line\n"
                 "  --progress-lines        a line four times a second on stdout: seconds, present, cdn, peer bytes\n"
                 "SIGINT stops the download; SIGTERM and SIGHUP stop it as the end of the user's session.\n");
    return kUsage;
}

bool Number(const char* text, long long* out) {
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || v < 0) return false;
    *out = v;
    return true;
}

std::string Megabytes(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    std::string netChecker = "127.0.0.1:7881";
    std::string cdnBase;
    std::string url, folder, user;
    bool cdn = true, peers = true, upload = true, seedOnly = false, stay = false, progressLines = false;
    long long limit = -1, uploadLimit = -1, cdnLimit = -1, threads = 0;
    int partMode = 2, finalMode = 2;
    std::vector<int> disabled;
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
        } else if (arg == "--limit" && value(&v) && Number(v, &n)) {
            limit = n;
        } else if (arg == "--upload-limit" && value(&v) && Number(v, &n)) {
            uploadLimit = n;
        } else if (arg == "--cdn-limit" && value(&v) && Number(v, &n)) {
            cdnLimit = n;
        } else if (arg == "--threads" && value(&v) && Number(v, &n)) {
            threads = n;
        } else if (arg == "--disable-cdn" && value(&v) && Number(v, &n) && n < 16) {
            disabled.push_back(static_cast<int>(n));
        } else if (arg == "--check-mode" && value(&v) && std::sscanf(v, "%d,%d", &partMode, &finalMode) == 2) {
        } else if (arg == "--user" && value(&v)) {
            user = v;
        } else if (arg == "--help" || arg == "-h") {
            return Usage();
        } else if (!arg.empty() && arg[0] != '-' && url.empty()) {
            url = arg;
        } else if (!arg.empty() && arg[0] != '-' && folder.empty()) {
            folder = arg;
        } else {
            return Usage();
        }
    }
    if (url.empty() || folder.empty()) return Usage();
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGHUP, OnSignal);

    if (!user.empty()) SetUserName(user.c_str());
    SetContinueCheckMode(partMode, finalMode);
    const char* addresses[1] = {netChecker.c_str()};
    if (!ModuleInit(1, addresses, OnModule, static_cast<int>(threads))) {
        ModuleUninit();
        return kEngineFailed;
    }
    // The endpoint reports its start-up through the module callback.
    for (int i = 0; i < 6000 && g_moduleCode.load() == -1000 && !g_interrupted; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (g_moduleCode.load() != 0) {
        if (g_moduleCode.load() == -1000) std::fprintf(stderr, "the P2P endpoint did not start in time\n");
        ModuleUninit();
        return g_interrupted ? kInterrupted : kEngineFailed;
    }
    SetModeCDN(cdn ? 1 : 0);
    SetModePeer(peers ? 1 : 0);
    SetModeUp(upload ? 1 : 0);
    if (limit >= 0) SetDownloadRateLimit(static_cast<int>(std::min<long long>(limit, 0x7FFFFFFF)));
    if (uploadLimit >= 0) SetUploadRateLimit(static_cast<int>(std::min<long long>(uploadLimit, 0x7FFFFFFF)));

    TamvexJob job = CreateSingleTamvex();
    if (job == nullptr) {
        ModuleUninit();
        return kEngineFailed;
    }
    SetOnDownloadComplete(job, OnComplete);
    SetOnError(job, OnError);
    SetOnWarning(job, OnWarning);
    SetOnInitComplete(job, OnInit);
    SetCDNRateLimit(job, cdnLimit >= 0 ? static_cast<int>(std::min<long long>(cdnLimit, 0x7FFFFFFF)) : -1, -1);
    for (int index : disabled) EnableCDN(job, index, 0);
    if (!StartDownload(job, url.c_str(), cdnBase.c_str(), nullptr, folder.c_str(), 0, seedOnly ? 1 : 0)) {
        std::fprintf(stderr, "the download could not start\n");
        DestroySingleTamvex(job);
        ModuleUninit();
        return kStartFailed;
    }

    const auto started = std::chrono::steady_clock::now();
    uint64_t lastPresent = 0;
    bool reported = false;
    std::vector<TamvexPeerStatus> table(TAMVEX_MAX_PEERS);
    std::set<std::string> seenPeers;
    unsigned round = 0;
    for (;;) {
        if (g_interrupted) break;
        // Completion codes run up to 210, so only the error callback ends a
        // --stay run.
        if (g_done && !(stay && !g_failed)) break;
        if (g_done && stay && !reported) {
            reported = true;
            std::printf("result=%d\n", g_result.load());
            std::fflush(stdout);
        }
        // The peer table is sampled often (short peer sessions show too); the
        // progress line is drawn every fifth round.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ++round;
        const char* name = nullptr;
        uint64_t total = 0, present = 0, cdnBytes = 0, peerBytes = 0, uploaded = 0;
        int cdnSpeed = 0, peerSpeed = 0, upSpeed = 0;
        if (!GetTotalDownloadStatusEx(job, &name, &total, &present, &cdnBytes, &peerBytes, &cdnSpeed, &peerSpeed,
                                      &uploaded, &upSpeed)) {
            continue;
        }
        int count = 0;
        char* buffer = reinterpret_cast<char*>(table.data());
        GetPeerStatus(job, &count, &buffer);
        // Each peer once, as the peer table first shows it.
        for (int i = 0; i < count && i < TAMVEX_MAX_PEERS; ++i) {
            const TamvexPeerStatus& peer = table[static_cast<size_t>(i)];
            const std::string id(peer.peerId, strnlen(peer.peerId, sizeof peer.peerId));
            if (!seenPeers.insert(id).second) continue;
            std::printf("peer=%s origin=%.*s\n", id.c_str(), static_cast<int>(sizeof peer.origin), peer.origin);
            std::fflush(stdout);
        }
        lastPresent = present;
        if (progressLines && round % 5 == 0) {
            const double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            std::printf("progress seconds=%.2f present=%llu cdn=%llu peer=%llu\n", at,
                        static_cast<unsigned long long>(present), static_cast<unsigned long long>(cdnBytes),
                        static_cast<unsigned long long>(peerBytes));
            std::fflush(stdout);
        }
        if (g_quiet || round % 5 != 0) continue;
        const uint64_t fetched = cdnBytes + peerBytes;
        const int cdnShare = fetched > 0 ? static_cast<int>(cdnBytes * 100 / fetched) : 0;
        std::fprintf(stderr, "\r%s %s/%s MB  %.1f MB/s  peers %d  CDN %d%%  up %.1f MB/s   ",
                     name != nullptr ? name : "", Megabytes(present).c_str(), Megabytes(total).c_str(),
                     (cdnSpeed + peerSpeed) / (1024.0 * 1024.0), count, cdnShare, upSpeed / (1024.0 * 1024.0));
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const char* name = nullptr;
    uint64_t total = 0, present = 0, cdnBytes = 0, peerBytes = 0, uploaded = 0;
    int cdnSpeed = 0, peerSpeed = 0, upSpeed = 0;
    GetTotalDownloadStatusEx(job, &name, &total, &present, &cdnBytes, &peerBytes, &cdnSpeed, &peerSpeed, &uploaded,
                             &upSpeed);
    (void)lastPresent;
    if (!g_quiet) std::fprintf(stderr, "\n");
    const uint64_t fetched = cdnBytes + peerBytes;
    std::printf("seconds=%.2f bytes=%llu cdn=%llu peer=%llu uploaded=%llu rate=%.1fMB/s\n", seconds,
                static_cast<unsigned long long>(fetched), static_cast<unsigned long long>(cdnBytes),
                static_cast<unsigned long long>(peerBytes), static_cast<unsigned long long>(uploaded),
                seconds > 0 ? static_cast<double>(fetched) / (1024.0 * 1024.0) / seconds : 0.0);
    if (!reported) std::printf("result=%d\n", g_result.load());
    std::fflush(stdout);
    const int signal = g_signal.load();
    if (signal == SIGTERM || signal == SIGHUP) {
        // The engine stops its jobs itself, recording that the session ends.
        TamvexSessionEnd();
        return 128 + signal;
    }
    Stop(job);
    DestroySingleTamvex(job);
    ModuleUninit();
    return g_interrupted ? kInterrupted : g_result.load();
}
