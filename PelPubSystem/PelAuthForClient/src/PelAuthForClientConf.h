// PelAuthForClientConf: the authentication library's settings, filled once
// from a game id and a service code: where to log in and refresh the login,
// the cookie domain and address, the refresh period, the cookie names kept
// out of the cookie store and the portal pages of each game.
//
// The host and path tables per site and environment are settings read from
// the registry, HKLM\Software\Pelmora.Com\PelAuthForClient\Site<n>\<Alpha|Real|Beta>
// (values LoginHost, RefreshHost, LoginPath, RefreshPath, RefreshPathVariant,
// CookieDomain, CookieAddress as strings, RefreshPeriod as a dword in ms);
// each missing value takes its built-in default. The waits of the refresh
// loop (RefreshStartWait, RefreshOpenRetryWait, RefreshRetryWait, dwords in
// ms, under HKLM\Software\Pelmora.Com\PelAuthForClient) are settings too.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pelpub/Sites.h"

namespace pelauth {

namespace service = pelpub::service;

inline constexpr const char* kSettingsKey = "Software\\Pelmora.Com\\PelAuthForClient";

// Built-in values of one site and environment.
struct SiteSettings {
    std::string loginHost;
    std::string refreshHost;
    std::string loginPath;
    std::string refreshPath;
    std::string refreshPathVariant;
    std::string cookieDomain;
    std::string cookieAddress;
    uint32_t refreshPeriodMs = 0;
};
// None for a nation code or service type that is not configured.
std::optional<SiteSettings> DefaultSiteSettings(int nation, int serviceType);

struct PageEntry {
    int site = 0;
    std::string gameId;
    std::string indexPage;  // without scheme and trailing "/"
    std::string startPage;
};

// Fills each "%s" of the pattern with the next argument in turn ("%%" is a
// percent sign; any other "%" stays as it is). Patterns come from settings,
// so they are never handed to printf.
std::string FormatPath(const std::string& pattern, const std::vector<std::string>& args);

// Everything up to and including the first "://", then every trailing "/", removed.
std::string StripPageAddress(const std::string& address);

class PelAuthForClientConf {
public:
    PelAuthForClientConf() = default;
    virtual ~PelAuthForClientConf() = default;

    // Fills the settings; false (nothing changed) for a null game id or a
    // site or environment that is not configured. pathVariant picks site 3's
    // second refresh path.
    bool Configure(const char* gameId, int serviceCode, bool pathVariant);

    bool initialised() const { return initialised_.load(); }
    int serviceCode() const { return serviceCode_; }
    int nation() const { return serviceCode_ & service::kNationMask; }
    int serviceType() const { return serviceCode_ & service::kTypeMask; }
    const std::string& loginAgent() const { return loginAgent_; }
    const std::string& refreshAgent() const { return refreshAgent_; }
    const std::string& loginHost() const { return loginHost_; }
    const std::string& refreshHost() const { return refreshHost_; }
    const std::string& loginPath() const { return loginPath_; }
    const std::string& refreshPath() const { return refreshPath_; }
    const std::string& cookieDomain() const { return cookieDomain_; }
    const std::string& cookieAddress() const { return cookieAddress_; }
    uint32_t refreshPeriodMs() const { return refreshPeriodMs_; }
    uint32_t startWaitMs() const { return startWaitMs_; }
    uint32_t openRetryWaitMs() const { return openRetryWaitMs_; }
    uint32_t retryWaitMs() const { return retryWaitMs_; }

    // The game id: callers hold the library lock around both.
    const std::string& gameId() const { return gameId_; }
    void SetGameId(const std::string& gameId) { gameId_ = gameId; }

    bool Skip(const std::string& cookieName) const;

    std::optional<std::string> PageLookup(int site, const std::string& gameId, int kind) const;
    bool PageMatch(int site, const std::string& gameId, int kind, const std::string& address) const;
    bool PageExists(int site, const std::string& gameId) const;
    bool PagesEmpty() const { return pages_.empty(); }
    void PageRemove(int site, const std::string& gameId);
    const PageEntry* PageAdd(int site, const std::string& gameId, const char* indexAddress,
                             const char* startAddress);

    bool stopRequested() const { return stopRequested_.load(); }
    void RequestStop() { stopRequested_.store(true); }

private:
    static std::string PageKey(int site, const std::string& gameId);

    std::string loginAgent_;
    std::string refreshAgent_;
    std::string loginHost_;
    std::string refreshHost_;
    std::string loginPath_;
    std::string refreshPath_;
    std::string cookieDomain_;
    std::string cookieAddress_;
    std::string gameId_;
    std::atomic<bool> initialised_{false};
    int serviceCode_ = 0;
    uint32_t refreshPeriodMs_ = 0;
    uint32_t startWaitMs_ = 5000;
    uint32_t openRetryWaitMs_ = 1000;
    uint32_t retryWaitMs_ = 10000;
    std::map<std::string, PageEntry> pages_;
    std::set<std::string> skip_;  // upper case
    std::atomic<bool> stopRequested_{false};
};

}  // namespace pelauth
