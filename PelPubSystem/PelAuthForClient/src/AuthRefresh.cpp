// The login refresh: a background thread that, before each refresh request,
// writes the login cookies into the shared cookie store, asks the refresh
// page of the configured site, and on success takes the renewed cookies
// back from the store. Failures are counted; the third in a row ends it.
#include <cstdlib>
#include <mutex>

#include "AuthLibrary.h"
#include "PelAuthForClient.h"
#include "plat/errors.h"
#include "plat/thread.h"

namespace pelauth {

namespace http = HttpForClient::PelPubHttp;

namespace {

constexpr int kMaxFailures = 3;
// Answer codes of the site-2 refresh page.
constexpr int kRenewed = 0;
constexpr int kTemporaryFailure = 7;

std::string RefreshPath(const PelAuthForClientConf& conf, const std::string& gameId, const std::string& memberId) {
    std::string path;
    switch (conf.nation()) {
    case 2: path = FormatPath(conf.refreshPath(), {http::EncodeQueryValue(gameId)}); break;
    case 3: path = FormatPath(conf.refreshPath(), {http::EncodeQueryValue(memberId)}); break;
    default: path = conf.refreshPath(); break;
    }
    if (path.size() > kMaxRefreshPath) path.resize(kMaxRefreshPath);
    return path;
}

// Whether a pair of the set is written into the cookie store before a pass.
bool WriteToStore(const PelAuthForClientConf& conf, const std::string& name) {
    if (conf.Skip(name)) return false;
    if (conf.nation() != 2) return true;
    switch (conf.serviceType()) {
    case service::kReal: return name == kSite2LoginCookie;
    case service::kAlpha: return name == kSite2AlphaLoginCookie;
    default: return true;
    }
}

void WriteCookies(AuthLibrary& lib) {
    PelLock guard(&lib.lock, -1);
    if (!lib.cookieSet) return;
    const std::string& domain = lib.conf.cookieDomain();
    for (const auto& [name, value] : lib.cookieSet->pairs()) {
        if (!WriteToStore(lib.conf, name)) continue;
        std::string line = name + "=" + value + "; Domain=" + domain + "; Path=/";
        http::SetCookie(lib.conf.cookieAddress().c_str(), line.c_str());
    }
}

// Reads the store's cookies of the cookie address into the set; false when
// the store holds none. With emptyFirst the set is emptied even then.
bool ReadCookies(AuthLibrary& lib, bool emptyFirst) {
    PelLock guard(&lib.lock, -1);
    std::string text;
    bool found = http::GetCookies(lib.conf.cookieAddress().c_str(), &text) && !text.empty();
    if (text.size() > kAnswerBytes) text.resize(kAnswerBytes);
    if (found || emptyFirst) SetCookies(lib, text);
    return found;
}

// Fields of a site-2 answer split at "|"; a trailing empty field is not one.
std::vector<std::string> AnswerFields(const std::string& answer) {
    std::vector<std::string> fields = SplitStringMbcs(answer, '|');
    if (!fields.empty() && fields.back().empty()) fields.pop_back();
    return fields;
}

plat::Handle StopEvent(AuthLibrary& lib) {
    std::lock_guard<std::mutex> guard(lib.refreshStateLock);
    if (!lib.stopEvent) lib.stopEvent = plat::CreateEvent(false, false);
    return lib.stopEvent;
}

}  // namespace

int RefreshRound(const std::string& memberId, bool once) {
    AuthLibrary& lib = Library();
    std::string path;
    {
        PelLock guard(&lib.lock, -1);
        path = RefreshPath(lib.conf, lib.conf.gameId(), memberId);
        if (!lib.cookieSet) return -1;
    }
    plat::Handle stop = StopEvent(lib);
    const bool site2 = lib.conf.nation() == 2;
    // A forced site-2 pass starts at the failure limit: exactly one pass,
    // and a success does not reset the count.
    int failures = once && site2 ? kMaxFailures : 0;
    uint32_t wait = lib.conf.startWaitMs();
    do {
        if (!once) {
            plat::WaitOne(stop, wait);
            if (lib.conf.stopRequested()) return 0;
        }
        // One pass at a time: the pass replaces and uses the shared request
        // handle. Held to the end of this loop body.
        std::unique_lock<std::mutex> pass(lib.passLock);
        if (!once && lib.conf.stopRequested()) return 0;  // a stop that came while waiting for another pass
        lib.refreshHandle.request.reset();
        lib.refreshHandle.request = http::OpenRequest(lib.refreshHandle.connection.get(), "GET", path.c_str());
        if (!lib.refreshHandle.request) {
            ++failures;
            wait = lib.conf.openRetryWaitMs();
            continue;
        }
        if (!once && lib.conf.stopRequested()) return 0;  // a stop that came while opening
        wait = lib.conf.refreshPeriodMs();
        WriteCookies(lib);
        bool sent = http::Send(lib.refreshHandle.request.get());
        std::string answer;
        if (site2) {
            if (!sent) {
                ++failures;
                continue;
            }
            http::ReadText(lib.refreshHandle.request.get(), kAnswerBytes, &answer);
            std::vector<std::string> fields = AnswerFields(answer);
            if (fields.size() != 4) {
                ++failures;
                continue;
            }
            int code = std::atoi(fields[0].c_str());
            if (code == kTemporaryFailure) {
                ++failures;
            } else if (code == kRenewed) {
                if (!once) failures = 0;
                ReadCookies(lib, true);
            } else {
                failures = kMaxFailures;  // a final refusal
            }
            continue;
        }
        if (!sent || !http::ReadText(lib.refreshHandle.request.get(), kAnswerBytes, &answer)) {
            ++failures;
            wait = lib.conf.retryWaitMs();
        } else if (ReadCookies(lib, false)) {
            failures = 0;
        } else {
            ++failures;
            wait = lib.conf.retryWaitMs();
        }
        if (once) return 0;
    } while (failures < kMaxFailures);
    return 0;
}

bool RefreshThreadRunning() {
    AuthLibrary& lib = Library();
    std::lock_guard<std::mutex> guard(lib.refreshStateLock);
    return lib.refreshThread && plat::WaitOne(lib.refreshThread, 0) == plat::wait::kTimeout;
}

}  // namespace pelauth

using pelauth::AuthLibrary;
using pelauth::Library;
using pelauth::PelLock;

extern "C" {

PELAUTH_API int PelAuthRefresh(const char* memberId) {
    AuthLibrary& lib = Library();
    PelLock guard(&lib.lock, -1);
    if (!lib.conf.initialised()) return PELAUTH_E_NOT_INIT;
    std::lock_guard<std::mutex> state(lib.refreshStateLock);
    if (lib.refreshStarted || lib.conf.stopRequested()) return PELAUTH_OK;
    lib.refreshStarted = true;
    std::string member = memberId ? memberId : "";
    lib.refreshThread = plat::StartThread(
        [member] {
            pelauth::RefreshRound(member, false);
            return 0u;
        },
        false);
    if (lib.refreshThread) plat::SetThreadPriority(lib.refreshThread, plat::priority::kNormal);
    return PELAUTH_OK;
}

PELAUTH_API int PelForceAuthRefresh(const char* memberId) {
    pelauth::RefreshRound(memberId ? memberId : "", true);
    return PELAUTH_OK;
}

PELAUTH_API int PelAuthStopRefresh(void) {
    AuthLibrary& lib = Library();
    std::lock_guard<std::mutex> stopper(lib.stopLock);
    plat::Handle thread;
    {
        std::lock_guard<std::mutex> state(lib.refreshStateLock);
        if (!lib.stopEvent && !lib.refreshThread) return PELAUTH_OK;
        lib.conf.RequestStop();
        if (lib.stopEvent) plat::SetEvent(lib.stopEvent);
        thread = lib.refreshThread;
    }
    // A refresh request under way would hold the stop up until its time-out.
    if (lib.refreshHandle.internet) lib.refreshHandle.internet->session.CancelAll();
    if (thread) plat::WaitOne(thread, plat::wait::kInfinite);
    std::lock_guard<std::mutex> state(lib.refreshStateLock);
    lib.stopEvent.Reset();
    lib.refreshThread.Reset();
    return PELAUTH_OK;
}

}  // extern "C"
