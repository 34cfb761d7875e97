// inet: URL cracking, canonicalisation, escaping and HTTP dates.
#include <curl/curl.h>

#include <charconv>
#include <cstring>
#include <vector>

#include "inet_internal.h"

namespace plat::inet {

namespace detail {

char ToLowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ToLowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ToLowerAscii(c);
    return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
    }
    return true;
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace detail

namespace {

using detail::ToLowerAscii;

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void AppendEscaped(std::string* out, unsigned char c) {
    static const char kHex[] = "0123456789ABCDEF";
    out->push_back('%');
    out->push_back(kHex[c >> 4]);
    out->push_back(kHex[c & 15]);
}

// Characters that may not appear raw in a URL.
bool IsUnsafe(unsigned char c) {
    return c <= 0x20 || c >= 0x7f || std::strchr("<>\"{}|\\^`", c) != nullptr;
}

// Offset where the path starts ("/", "?", "#" or the end), after "scheme://authority".
struct UrlSplit {
    std::string_view scheme;
    std::string_view authority;
    std::string_view rest;
};

bool SplitUrl(std::string_view url, UrlSplit* split) {
    size_t colon = url.find("://");
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view scheme = url.substr(0, colon);
    if (!IsAlpha(scheme[0])) return false;
    for (char c : scheme) {
        if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return false;
    }
    std::string_view after = url.substr(colon + 3);
    size_t end = after.find_first_of("/?#");
    if (end == std::string_view::npos) end = after.size();
    split->scheme = scheme;
    split->authority = after.substr(0, end);
    split->rest = after.substr(end);
    return true;
}

// Removes "." and ".." segments of an absolute path.
std::string RemoveDotSegments(std::string_view path) {
    std::vector<std::string_view> segments;
    bool trailingSlash = false;
    size_t pos = 1;  // path starts with "/"
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string_view::npos) next = path.size();
        std::string_view seg = path.substr(pos, next - pos);
        bool last = next == path.size();
        if (seg == ".") {
            trailingSlash = last;
        } else if (seg == "..") {
            if (!segments.empty()) segments.pop_back();
            trailingSlash = last;
        } else {
            segments.push_back(seg);
            trailingSlash = false;
        }
        pos = next + 1;
    }
    std::string out;
    for (std::string_view seg : segments) {
        out += '/';
        out += seg;
    }
    if (trailingSlash || out.empty()) out += '/';
    return out;
}

std::string EncodeUnsafe(std::string_view text, bool spacesOnly, bool encodePercent) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        bool encode = spacesOnly ? c == ' ' : (IsUnsafe(c) || (encodePercent && c == '%'));
        if (encode) {
            AppendEscaped(&out, c);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

}  // namespace

uint16_t DefaultPort(std::string_view scheme) {
    std::string lower = ToLowerAscii(scheme);
    if (lower == "http") return 80;
    if (lower == "https") return 443;
    if (lower == "ftp") return 21;
    return 0;
}

bool CrackUrl(std::string_view url, UrlParts* parts, bool decode) {
    UrlSplit split;
    if (!SplitUrl(url, &split)) {
        SetLastError(url.find(':') == std::string_view::npos ? err::kUnrecognizedScheme
                                                             : err::kInvalidUrl);
        return false;
    }
    UrlParts out;
    out.scheme = ToLowerAscii(split.scheme);
    std::string_view authority = split.authority;
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        authority = authority.substr(at + 1);
        size_t colon = userinfo.find(':');
        out.user = std::string(userinfo.substr(0, colon));
        if (colon != std::string_view::npos) out.password = std::string(userinfo.substr(colon + 1));
    }
    std::string_view host = authority;
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            SetLastError(err::kInvalidUrl);
            return false;
        }
        host = authority.substr(0, close + 1);
        std::string_view tail = authority.substr(close + 1);
        if (!tail.empty()) {
            if (tail.front() != ':') {
                SetLastError(err::kInvalidUrl);
                return false;
            }
            port = tail.substr(1);
        }
    } else {
        size_t colon = authority.find(':');
        if (colon != std::string_view::npos) {
            host = authority.substr(0, colon);
            port = authority.substr(colon + 1);
        }
    }
    if (host.empty()) {
        SetLastError(err::kInvalidUrl);
        return false;
    }
    out.host = ToLowerAscii(host);
    out.port = DefaultPort(out.scheme);
    if (!port.empty()) {
        unsigned value = 0;
        auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc() || ptr != port.data() + port.size() || value == 0 || value > 65535) {
            SetLastError(err::kInvalidUrl);
            return false;
        }
        out.port = static_cast<uint16_t>(value);
    }
    std::string_view rest = split.rest;
    size_t extra = rest.find_first_of("?#");
    std::string_view path = rest.substr(0, extra);
    out.path = path.empty() ? "/" : std::string(path);
    if (extra != std::string_view::npos) out.extra = std::string(rest.substr(extra));
    if (decode) {
        out.user = UnescapeUrl(out.user);
        out.password = UnescapeUrl(out.password);
        out.path = UnescapeUrl(out.path);
    }
    *parts = std::move(out);
    return true;
}

std::string CreateUrl(const UrlParts& parts) {
    std::string url = parts.scheme + "://";
    if (!parts.user.empty() || !parts.password.empty()) {
        url += parts.user;
        if (!parts.password.empty()) url += ":" + parts.password;
        url += "@";
    }
    url += parts.host;
    if (parts.port != 0 && parts.port != DefaultPort(parts.scheme)) {
        url += ':';
        url += std::to_string(parts.port);
    }
    url += parts.path.empty() ? "/" : parts.path;
    url += parts.extra;
    return url;
}

std::optional<std::string> CanonicalizeUrl(std::string_view url, uint32_t flags) {
    std::string work(url);
    if (flags & kCanonDecode) work = UnescapeUrl(work);
    UrlSplit split;
    if (!SplitUrl(work, &split)) {
        SetLastError(err::kInvalidUrl);
        return std::nullopt;
    }
    UrlParts check;
    if (!CrackUrl(work, &check)) return std::nullopt;

    std::string out = ToLowerAscii(split.scheme) + "://";
    std::string_view authority = split.authority;
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        out += authority.substr(0, at + 1);
        authority = authority.substr(at + 1);
    }
    out += ToLowerAscii(authority);

    std::string_view rest = split.rest;
    size_t extraAt = rest.find_first_of("?#");
    std::string path(rest.substr(0, extraAt));
    std::string_view extra = extraAt == std::string_view::npos ? std::string_view{} : rest.substr(extraAt);
    if (path.empty()) path.push_back('/');
    if (!(flags & kCanonNoMeta)) path = RemoveDotSegments(path);

    if (flags & kCanonNoEncode) {
        out += path;
        out += extra;
        return out;
    }
    bool spacesOnly = (flags & kCanonEscapeSpacesOnly) != 0;
    bool encodePercent = (flags & kCanonEncodePercent) != 0;
    out += EncodeUnsafe(path, spacesOnly, encodePercent);
    if (flags & kCanonBrowserMode) {
        out += extra;
    } else {
        out += EncodeUnsafe(extra, spacesOnly, encodePercent);
    }
    return out;
}

std::string EscapeUrl(std::string_view text, std::string_view keep, bool encodePercent) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        bool plain = IsAlpha(static_cast<char>(c)) || IsDigit(static_cast<char>(c)) ||
                     (c != 0 && keep.find(static_cast<char>(c)) != std::string_view::npos) ||
                     (c == '%' && !encodePercent);
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            AppendEscaped(&out, c);
        }
    }
    return out;
}

std::string EscapeQuery(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool escape =
            c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0;
        if (escape || (c != '%' && c != '#' && !IsUnsafe(c))) {
            out.push_back(static_cast<char>(c));
        } else {
            AppendEscaped(&out, c);
        }
    }
    return out;
}

std::string UnescapeUrl(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
            HexValue(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::optional<std::time_t> ParseHttpTime(std::string_view text) {
    std::string copy(detail::Trim(text));
    if (copy.empty() || copy.size() > 128) return std::nullopt;
    time_t when = curl_getdate(copy.c_str(), nullptr);
    if (when == -1) return std::nullopt;
    return static_cast<std::time_t>(when);
}

std::string FormatHttpTime(std::time_t when) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm parts {};
    if (gmtime_r(&when, &parts) == nullptr) return {};
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday],
                  parts.tm_mday, kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour,
                  parts.tm_min, parts.tm_sec);
    return buffer;
}

}  // namespace plat::inet
