#include "PelAuthForClientConf.h"

#include <algorithm>
#include <cctype>

#include "plat/registry.h"

namespace pelauth {

namespace {

using pelpub::EnvironmentName;
using pelpub::kSite1Domain;
using pelpub::kSite2Domain;
using pelpub::kSite3Domain;

// "alpha-" / "" / "beta-" before a host name.
std::string HostFor(int serviceType, const std::string& host) {
    if (serviceType == service::kAlpha) return "alpha-" + host;
    if (serviceType == service::kBeta) return "beta-" + host;
    return host;
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

bool EqualsNoCase(const std::string& a, const std::string& b) { return Lower(a) == Lower(b); }

void ReadString(const std::string& key, const char* name, std::string* value) {
    if (auto text = plat::reg::GetString(plat::reg::kLocalMachine, key, name)) *value = *text;
}

void ReadDword(const std::string& key, const char* name, uint32_t* value) {
    if (auto number = plat::reg::GetDword(plat::reg::kLocalMachine, key, name)) *value = *number;
}

}  // namespace

std::optional<SiteSettings> DefaultSiteSettings(int nation, int serviceType) {
    if (EnvironmentName(serviceType) == nullptr) return std::nullopt;
    SiteSettings s;
    std::string domain;
    switch (nation) {
    case 1:
        domain = kSite1Domain;
        s.loginHost = HostFor(serviceType, std::string("member.") + domain);
        s.refreshHost = HostFor(serviceType, std::string("cookie.") + domain);
        s.loginPath = "login.tarvik?&applogin=3&strmemberid=%s&strpassword=%s&NextUrl=\"\" ";
        s.refreshPath = "cookierefresh.tarvik";
        s.refreshPeriodMs = 240000;
        break;
    case 2:
        domain = kSite2Domain;
        s.loginHost = HostFor(serviceType, std::string("auth.") + domain);
        s.refreshHost = s.loginHost;
        s.loginPath = "auth.tarvik?type=publsh&memberid=%s&password=%s&gameid=%s";
        s.refreshPath = "pubAuth.tarvik?m=refreshCookie&gameid=%s";
        s.refreshPeriodMs = serviceType == service::kAlpha ? 180000 : 900000;
        break;
    case 3:
        domain = kSite3Domain;
        // Beta refreshes against the real server.
        s.refreshHost = serviceType == service::kAlpha ? "alpha-auth." + domain : "auth." + domain;
        s.refreshPath = "publish/PelmoraPubCookieCheck.tarvik?method=refresh&pelid=%s";
        s.refreshPathVariant = "publish/pcr.tarvik?method=refresh";
        s.refreshPeriodMs = 240000;
        break;
    default:
        return std::nullopt;
    }
    s.cookieDomain = "." + domain;
    s.cookieAddress = "http://" + domain;
    return s;
}

std::string FormatPath(const std::string& pattern, const std::vector<std::string>& args) {
    std::string out;
    size_t next = 0;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 's') {
            if (next < args.size()) out += args[next];
            ++next;
            ++i;
        } else if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == '%') {
            out += '%';
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

std::string StripPageAddress(const std::string& address) {
    std::string out = address;
    size_t scheme = out.find("://");
    if (scheme != std::string::npos) out.erase(0, scheme + 3);
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

bool PelAuthForClientConf::Configure(const char* gameId, int serviceCode, bool pathVariant) {
    if (gameId == nullptr) return false;
    int nation = serviceCode & service::kNationMask;
    int type = serviceCode & service::kTypeMask;
    std::optional<SiteSettings> s = DefaultSiteSettings(nation, type);
    if (!s) return false;
    const std::string key = pelpub::SiteSettingsKey(kSettingsKey, nation, type);
    ReadString(key, "LoginHost", &s->loginHost);
    ReadString(key, "RefreshHost", &s->refreshHost);
    ReadString(key, "LoginPath", &s->loginPath);
    ReadString(key, "RefreshPath", &s->refreshPath);
    ReadString(key, "RefreshPathVariant", &s->refreshPathVariant);
    ReadString(key, "CookieDomain", &s->cookieDomain);
    ReadString(key, "CookieAddress", &s->cookieAddress);
    ReadDword(key, "RefreshPeriod", &s->refreshPeriodMs);
    ReadDword(kSettingsKey, "RefreshStartWait", &startWaitMs_);
    ReadDword(kSettingsKey, "RefreshOpenRetryWait", &openRetryWaitMs_);
    ReadDword(kSettingsKey, "RefreshRetryWait", &retryWaitMs_);

    loginAgent_ = "PUB_AUTHSESSION";
    refreshAgent_ = "PUB_REFRESHSESSION";
    serviceCode_ = serviceCode;
    loginHost_ = nation == 3 ? std::string() : s->loginHost;
    refreshHost_ = s->refreshHost;
    loginPath_ = nation == 3 ? std::string() : s->loginPath;
    refreshPath_ = nation == 3 && pathVariant ? s->refreshPathVariant : s->refreshPath;
    cookieDomain_ = s->cookieDomain;
    cookieAddress_ = s->cookieAddress;
    gameId_ = gameId;
    refreshPeriodMs_ = s->refreshPeriodMs;

    const std::string site1Domain = kSite1Domain;
    for (const char* game : {"k_harro", "k_ostrel", "k_ruvo", "k_marlo"}) {
        std::string host = std::string(game + 2) + "." + site1Domain;
        PageAdd(1, game, ("http://" + host + "/index.tarvik").c_str(), ("http://" + host + "/gamestart.tarvik").c_str());
    }
    if (nation == 1) skip_.insert("SECURITY");
    initialised_.store(true);
    return true;
}

bool PelAuthForClientConf::Skip(const std::string& cookieName) const { return skip_.count(Upper(cookieName)) != 0; }

std::string PelAuthForClientConf::PageKey(int site, const std::string& gameId) {
    return Lower(std::to_string(site) + gameId);
}

std::optional<std::string> PelAuthForClientConf::PageLookup(int site, const std::string& gameId, int kind) const {
    auto it = pages_.find(PageKey(site, gameId));
    if (it == pages_.end()) return std::nullopt;
    if (kind == 0) return it->second.indexPage;
    if (kind == 1) return it->second.startPage;
    return std::nullopt;
}

bool PelAuthForClientConf::PageMatch(int site, const std::string& gameId, int kind, const std::string& address) const {
    std::optional<std::string> page = PageLookup(site, gameId, kind);
    return page && EqualsNoCase(*page, StripPageAddress(address));
}

bool PelAuthForClientConf::PageExists(int site, const std::string& gameId) const {
    return pages_.count(PageKey(site, gameId)) != 0;
}

void PelAuthForClientConf::PageRemove(int site, const std::string& gameId) { pages_.erase(PageKey(site, gameId)); }

const PageEntry* PelAuthForClientConf::PageAdd(int site, const std::string& gameId, const char* indexAddress,
                                              const char* startAddress) {
    if (indexAddress == nullptr || startAddress == nullptr) return nullptr;
    std::string key = PageKey(site, gameId);
    if (pages_.count(key) != 0) return nullptr;
    PageEntry entry{site, gameId, StripPageAddress(indexAddress), StripPageAddress(startAddress)};
    if (entry.indexPage == entry.startPage) return nullptr;
    return &(pages_[key] = std::move(entry));
}

}  // namespace pelauth
