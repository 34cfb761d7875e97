// inet: the cookie store. Persistent cookies live in a Netscape-format jar
// under the state root, shared by every process (and the web view) and read
// fresh for each use; writers hold an exclusive flock on a lock file beside
// it and replace the jar by rename, so readers always see a whole file.
// Session cookies stay in this process.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "inet_internal.h"
#include "plat/paths.h"
#include "replacefile.h"

namespace plat::inet {

namespace {

using detail::EqualsNoCase;
using detail::ToLowerAscii;
using detail::Trim;

// Cookies longer than this are refused, as browsers do.
constexpr size_t kMaxCookieBytes = 4096;

struct Cookie {
    std::string name;
    std::string value;
    std::string domain;  // lower case, no leading dot
    bool hostOnly = true;
    std::string path = "/";
    bool secure = false;
    bool httpOnly = false;
    int64_t expires = 0;  // seconds since the epoch; 0: session cookie
};

bool SameKey(const Cookie& a, const Cookie& b) {
    return a.name == b.name && a.domain == b.domain && a.path == b.path;
}

std::mutex g_sessionLock;
std::vector<Cookie> g_sessionCookies;  // guarded by g_sessionLock

// flock on "<jar>.lock" for the object's lifetime.
class JarLock {
public:
    JarLock(const std::string& jar, bool exclusive) {
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(jar).parent_path(), ec);
        fd_ = ::open((jar + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
            }
        }
    }
    ~JarLock() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }
    JarLock(const JarLock&) = delete;
    JarLock& operator=(const JarLock&) = delete;
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

bool HasBadBytes(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\t\0", 4)) != std::string_view::npos;
}

std::vector<Cookie> ReadJar(const std::string& jar) {
    std::vector<Cookie> cookies;
    std::ifstream in(jar, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        Cookie c;
        std::string_view rest = line;
        const std::string_view kHttpOnly = "#HttpOnly_";
        if (rest.substr(0, kHttpOnly.size()) == kHttpOnly) {
            c.httpOnly = true;
            rest.remove_prefix(kHttpOnly.size());
        } else if (rest.empty() || rest.front() == '#') {
            continue;
        }
        std::vector<std::string_view> fields;
        size_t pos = 0;
        while (fields.size() < 6) {
            size_t tab = rest.find('\t', pos);
            if (tab == std::string_view::npos) break;
            fields.push_back(rest.substr(pos, tab - pos));
            pos = tab + 1;
        }
        if (fields.size() != 6) continue;
        c.value = std::string(rest.substr(pos));
        std::string_view domain = fields[0];
        c.hostOnly = fields[1] != "TRUE";
        if (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
        c.domain = ToLowerAscii(domain);
        c.path = std::string(fields[2]);
        c.secure = fields[3] == "TRUE";
        std::from_chars(fields[4].data(), fields[4].data() + fields[4].size(), c.expires);
        c.name = std::string(fields[5]);
        if (c.domain.empty() || c.path.empty()) continue;
        cookies.push_back(std::move(c));
    }
    return cookies;
}

bool WriteJar(const std::string& jar, const std::vector<Cookie>& cookies) {
    std::ostringstream out;
    out << "# Netscape HTTP Cookie File\n";
    for (const Cookie& c : cookies) {
        if (c.httpOnly) out << "#HttpOnly_";
        out << (c.hostOnly ? "" : ".") << c.domain << '\t' << (c.hostOnly ? "FALSE" : "TRUE") << '\t' << c.path
            << '\t' << (c.secure ? "TRUE" : "FALSE") << '\t' << c.expires << '\t' << c.name << '\t' << c.value
            << '\n';
    }
    // Login cookies: readable by the user alone.
    return ::plat::detail::ReplaceFileContent(jar, out.str(), 0600);
}

bool IsIpAddress(std::string_view host) {
    if (!host.empty() && host.front() == '[') return true;
    return !host.empty() && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

bool DomainMatches(std::string_view host, const Cookie& c) {
    if (host == c.domain) return true;
    if (c.hostOnly || IsIpAddress(host)) return false;
    return host.size() > c.domain.size() && host.substr(host.size() - c.domain.size()) == c.domain &&
           host[host.size() - c.domain.size() - 1] == '.';
}

bool PathMatches(std::string_view requestPath, std::string_view cookiePath) {
    if (requestPath.substr(0, cookiePath.size()) != cookiePath) return false;
    return requestPath.size() == cookiePath.size() || cookiePath.back() == '/' ||
           requestPath[cookiePath.size()] == '/';
}

// The directory of the URL's path, the default cookie path.
std::string DefaultPath(std::string_view path) {
    if (path.empty() || path.front() != '/') return "/";
    size_t slash = path.rfind('/');
    return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

bool Expired(const Cookie& c, int64_t now) { return c.expires != 0 && c.expires <= now; }

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// Parses a Set-Cookie line for a URL. False when it must be refused.
bool ParseCookieLine(const UrlParts& url, std::string_view line, Cookie* out) {
    Cookie c;
    size_t semi = line.find(';');
    std::string_view pair = Trim(line.substr(0, semi));
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
        c.value = std::string(pair);
    } else {
        c.name = std::string(Trim(pair.substr(0, eq)));
        c.value = std::string(Trim(pair.substr(eq + 1)));
    }
    if (c.name.empty() && c.value.empty()) return false;
    if (c.name.size() + c.value.size() > kMaxCookieBytes || HasBadBytes(c.name) ||
        HasBadBytes(c.value) || c.name.find_first_of("; ") != std::string::npos) {
        return false;
    }
    c.domain = url.host;
    c.path = DefaultPath(url.path);
    std::optional<int64_t> maxAge;
    std::string_view attrs = semi == std::string_view::npos ? std::string_view{} : line.substr(semi + 1);
    while (!attrs.empty()) {
        size_t next = attrs.find(';');
        std::string_view attr = Trim(attrs.substr(0, next));
        attrs = next == std::string_view::npos ? std::string_view{} : attrs.substr(next + 1);
        size_t aeq = attr.find('=');
        std::string_view key = Trim(attr.substr(0, aeq));
        std::string_view value = aeq == std::string_view::npos ? std::string_view{} : Trim(attr.substr(aeq + 1));
        if (EqualsNoCase(key, "expires")) {
            if (auto when = ParseHttpTime(value)) c.expires = *when <= 0 ? 1 : static_cast<int64_t>(*when);
        } else if (EqualsNoCase(key, "max-age")) {
            int64_t seconds = 0;
            auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
            if (ec == std::errc() && ptr == value.data() + value.size()) maxAge = seconds;
        } else if (EqualsNoCase(key, "domain")) {
            std::string_view d = value;
            if (!d.empty() && d.front() == '.') d.remove_prefix(1);
            if (d.empty()) continue;
            std::string domain = ToLowerAscii(d);
            if (HasBadBytes(domain)) return false;
            Cookie probe;
            probe.domain = domain;
            probe.hostOnly = false;
            if (!DomainMatches(url.host, probe)) return false;
            // A domain of one label ("com") would cover every site of it.
            if (domain != url.host && domain.find('.') == std::string::npos) return false;
            c.domain = domain;
            c.hostOnly = IsIpAddress(domain);  // an address covers no other host
        } else if (EqualsNoCase(key, "path")) {
            if (!value.empty() && value.front() == '/' && !HasBadBytes(value)) c.path = std::string(value);
        } else if (EqualsNoCase(key, "secure")) {
            c.secure = true;
        } else if (EqualsNoCase(key, "httponly")) {
            c.httpOnly = true;
        }
    }
    if (maxAge) c.expires = *maxAge <= 0 ? 1 : Now() + *maxAge;
    *out = std::move(c);
    return true;
}

// Replaces (or, when expired, removes) the cookie with the same key.
void Upsert(std::vector<Cookie>* cookies, const Cookie& c, bool remove) {
    auto it = std::find_if(cookies->begin(), cookies->end(), [&](const Cookie& o) { return SameKey(o, c); });
    if (remove) {
        if (it != cookies->end()) cookies->erase(it);
    } else if (it != cookies->end()) {
        *it = c;
    } else {
        cookies->push_back(c);
    }
}

// Cookies for the URL, longer paths first, then in the order they were stored.
std::vector<Cookie> MatchingCookies(const UrlParts& url) {
    std::string jar = CookieJarPath();
    std::vector<Cookie> all;
    {
        JarLock lock(jar, false);
        all = ReadJar(jar);
    }
    {
        std::lock_guard<std::mutex> guard(g_sessionLock);
        for (const Cookie& c : g_sessionCookies) Upsert(&all, c, false);
    }
    int64_t now = Now();
    bool secureScheme = url.scheme == "https";
    std::vector<Cookie> matched;
    for (Cookie& c : all) {
        if (Expired(c, now) || !DomainMatches(url.host, c) || !PathMatches(url.path, c.path)) continue;
        if (c.secure && !secureScheme) continue;
        matched.push_back(std::move(c));
    }
    std::stable_sort(matched.begin(), matched.end(),
                     [](const Cookie& a, const Cookie& b) { return a.path.size() > b.path.size(); });
    return matched;
}

std::string Render(const Cookie& c) { return c.name.empty() ? c.value : c.name + "=" + c.value; }

}  // namespace

std::string CookieJarPath() { return (plat::StateRoot() / "cookies.txt").string(); }

std::optional<std::string> GetCookie(std::string_view url, std::string_view name) {
    UrlParts parts;
    if (!CrackUrl(url, &parts)) return std::nullopt;
    std::string text;
    for (const Cookie& c : MatchingCookies(parts)) {
        if (!name.empty() && c.name != name) continue;
        if (!text.empty()) text += "; ";
        text += Render(c);
        if (!name.empty()) break;
    }
    if (text.empty()) {
        SetLastError(plat::err::kNoMoreItems);
        return std::nullopt;
    }
    return text;
}

bool SetCookie(std::string_view url, std::string_view data, std::string_view name) {
    UrlParts parts;
    if (!CrackUrl(url, &parts)) return false;
    std::string line = name.empty() ? std::string(data) : std::string(name) + "=" + std::string(data);
    Cookie c;
    if (!ParseCookieLine(parts, line, &c)) {
        SetLastError(plat::err::kInvalidParameter);
        return false;
    }
    bool remove = Expired(c, Now());
    bool session = c.expires == 0;
    {
        std::lock_guard<std::mutex> guard(g_sessionLock);
        Upsert(&g_sessionCookies, c, remove || !session);
    }
    if (session && !remove) {
        // A session cookie replaces a stored one of the same name; only
        // touch the jar when it holds one.
        std::string jar = CookieJarPath();
        std::vector<Cookie> stored;
        {
            JarLock lock(jar, false);
            stored = ReadJar(jar);
        }
        if (std::none_of(stored.begin(), stored.end(), [&](const Cookie& o) { return SameKey(o, c); })) {
            return true;
        }
        remove = true;
    }
    std::string jar = CookieJarPath();
    JarLock lock(jar, true);
    if (!lock.ok()) {
        SetLastError(plat::err::kAccessDenied);
        return false;
    }
    std::vector<Cookie> stored = ReadJar(jar);
    Upsert(&stored, c, remove);
    int64_t now = Now();
    std::erase_if(stored, [now](const Cookie& o) { return Expired(o, now) || o.expires == 0; });
    if (!WriteJar(jar, stored)) {
        SetLastError(plat::err::kAccessDenied);
        return false;
    }
    return true;
}

std::string CookieStoreLines() {
    std::string jar = CookieJarPath();
    std::vector<Cookie> all;
    {
        JarLock lock(jar, false);
        all = ReadJar(jar);
    }
    {
        std::lock_guard<std::mutex> guard(g_sessionLock);
        for (const Cookie& c : g_sessionCookies) Upsert(&all, c, false);
    }
    int64_t now = Now();
    std::ostringstream out;
    for (const Cookie& c : all) {
        if (Expired(c, now)) continue;
        if (c.httpOnly) out << "#HttpOnly_";
        out << (c.hostOnly ? "" : ".") << c.domain << '\t' << (c.hostOnly ? "FALSE" : "TRUE") << '\t' << c.path
            << '\t' << (c.secure ? "TRUE" : "FALSE") << '\t' << c.expires << '\t' << c.name << '\t' << c.value
            << '\n';
    }
    return out.str();
}

void ClearSessionCookies() {
    std::lock_guard<std::mutex> guard(g_sessionLock);
    g_sessionCookies.clear();
}

namespace detail {

std::string CookieHeaderFor(std::string_view url) {
    UrlParts parts;
    if (!CrackUrl(url, &parts)) return {};
    std::string text;
    for (const Cookie& c : MatchingCookies(parts)) {
        if (!text.empty()) text += "; ";
        text += Render(c);
    }
    return text;
}

}  // namespace detail

}  // namespace plat::inet
