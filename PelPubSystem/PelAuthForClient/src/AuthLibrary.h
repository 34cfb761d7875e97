// The process-wide state of the authentication library.
//
// Lock order: stopLock, then passLock, then the library lock, then
// refreshStateLock (the refresh thread's bookkeeping). stopLock serialises
// the stoppers; a stopper holds only it while it waits for the refresh
// thread, which takes passLock and the library lock for a pass, so the wait
// never deadlocks. passLock makes refresh passes take turns on the one
// request handle of refreshHandle: a forced refresh that comes during a pass
// of the refresh thread waits for it to end.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "LoginCookieSet.h"
#include "PelAuthForClientConf.h"
#include "PelPubHttp.h"
#include "PelSync.h"
#include "pmx/MetpParser.h"
#include "plat/sync.h"

namespace pelauth {

// Site-2 cookie names of the login.
inline constexpr const char* kSite2LoginCookie = "TARVIK_P_LOGIN";
inline constexpr const char* kSite2AlphaLoginCookie = "TARVIK_P_LOGIN_ALPHA";

// The most bytes of an answer or a cookie text that is read.
inline constexpr size_t kAnswerBytes = 8192;
// The longest refresh request path.
inline constexpr size_t kMaxRefreshPath = 255;

struct AuthLibrary {
    AuthLibrary() : lock(4000) {}
    ~AuthLibrary();

    PelAuthForClientConf conf;
    PelCriticalSection lock;  // the library lock: cookie set and game id
    HttpForClient::PelPubHttp::PelPubHttpHandle loginHandle;
    HttpForClient::PelPubHttp::PelPubHttpHandle refreshHandle;  // request guarded by passLock
    std::mutex passLock;  // held for one refresh pass: open, send, read
    std::unique_ptr<LoginCookieSet> cookieSet;  // guarded by lock

    std::mutex stopLock;
    std::mutex refreshStateLock;
    bool refreshStarted = false;  // guarded by refreshStateLock; never cleared
    plat::Handle refreshThread;   // guarded by refreshStateLock
    plat::Handle stopEvent;       // guarded by refreshStateLock
};

AuthLibrary& Library();

// Sets the cookie set from a cookie text (made on first use). Caller holds the lock.
void SetCookies(AuthLibrary& lib, const std::string& text);

// The cookie line of the game string for the configured site and environment.
std::string BuildGameStringCookies(int nation, int serviceType, const pmx::CMetpParser& gameString);

// The game-string key a cookie name maps to for UpdateGameString, or null.
const char* CookieKey(int nation, int serviceType, const std::string& cookieName);

// One refresh run (a loop of passes; a single pass when once). Returns 0, or
// -1 when there is no cookie set.
int RefreshRound(const std::string& memberId, bool once);

// True while the refresh thread runs (for tests).
bool RefreshThreadRunning();

}  // namespace pelauth
