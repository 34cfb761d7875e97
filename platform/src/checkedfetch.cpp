// checkedfetch: allow-list policies on top of the inet service.
#include "plat/checkedfetch.h"

#include <curl/curl.h>

#include <filesystem>

#include <memory>
#include <optional>

#include "inet_internal.h"
#include "plat/errors.h"
#include "plat/host.h"

namespace plat::fetch {

namespace {

using plat::inet::detail::EqualsNoCase;
using plat::inet::detail::ToLowerAscii;

std::string SchemeOf(std::string_view url) {
    size_t colon = url.find("://");
    return colon == std::string_view::npos ? std::string() : ToLowerAscii(url.substr(0, colon));
}

// The host as libcurl itself reads the URL (what a request would connect
// to), lower case, without brackets or a final dot; none when it does not
// parse.
std::optional<std::string> CurlHost(std::string_view url) {
    std::unique_ptr<CURLU, void (*)(CURLU*)> handle(curl_url(), curl_url_cleanup);
    if (!handle) return std::nullopt;
    const std::string text(url);
    if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
    char* host = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return std::nullopt;
    std::string result = ToLowerAscii(host);
    curl_free(host);
    return result;
}

std::string Normalised(std::string host) {
    host = ToLowerAscii(host);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (!host.empty() && host.back() == '.') host.pop_back();
    return host;
}

plat::inet::DownloadResult Refused(std::string_view url, const std::string& why) {
    plat::inet::DownloadResult result;
    result.error = kRefused;
    result.message = plat::inet::ErrorText(kRefused) + ": " + std::string(url) + ": " + why;
    SetLastError(kRefused);
    return result;
}

plat::inet::DownloadOptions WithPolicy(const Policy& policy, const plat::inet::DownloadOptions& options) {
    plat::inet::DownloadOptions checked = options;
    checked.onRequestOpen = [&policy, inner = options.onRequestOpen](plat::inet::Request& request) {
        Apply(request, policy);
        if (inner) inner(request);
    };
    return checked;
}

}  // namespace

std::vector<std::string> ParseHosts(std::string_view text) {
    std::vector<std::string> hosts;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find_first_of(",; \t\r\n", at);
        std::string_view host = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (!host.empty()) hosts.push_back(ToLowerAscii(host));
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return hosts;
}

Policy ReadPolicy(plat::reg::Key root, std::string_view key, std::string_view hostsValue,
                  std::string_view defaultHosts) {
    const std::string k(key);
    Policy policy;
    policy.listName = std::string(hostsValue);
    policy.hosts = ParseHosts(plat::reg::GetString(root, k, std::string(hostsValue)).value_or(std::string(defaultHosts)));
    if (auto flag = plat::reg::GetDword(root, k, kAllowPlainHttpValue)) {
        policy.allowPlainHttp = *flag == 1;
    } else if (auto text = plat::reg::GetString(root, k, kAllowPlainHttpValue)) {
        policy.allowPlainHttp = inet::detail::Trim(*text) == "1";
    }
    policy.caFile = plat::reg::GetString(root, k, kCaFileValue).value_or(std::string());
    return policy;
}

Policy UpdatePolicy() {
    return ReadPolicy(plat::reg::kCurrentUser, kUpdateSettingsKey, kUpdateHostsValue, kDefaultUpdateHosts);
}

bool HostAllowed(const Policy& policy, std::string_view hostText) {
    std::string host = ToLowerAscii(hostText);
    if (!host.empty() && host.back() == '.') host.pop_back();  // "a.com." is "a.com"
    if (host.empty()) return false;
    for (const std::string& allowed : policy.hosts) {
        if (allowed.empty()) continue;
        if (host == allowed) return true;
        if (host.size() > allowed.size() + 1 && host.ends_with(allowed) &&
            host[host.size() - allowed.size() - 1] == '.') {
            return true;
        }
    }
    return false;
}

bool Allowed(const Policy& policy, std::string_view url, std::string* why) {
    auto refuse = [why](std::string reason) {
        if (why) *why = std::move(reason);
        return false;
    };
    plat::inet::UrlParts parts;
    uint32_t saved = GetLastError();
    bool cracked = plat::inet::CrackUrl(url, &parts);
    SetLastError(saved);
    if (!cracked) return refuse("not a valid URL");
    const char* plainName = nullptr;
    if (parts.scheme == "http") {
        plainName = "plain http";
    } else if (parts.scheme == "ftp") {
        plainName = "ftp";
    } else if (parts.scheme != "https") {
        return refuse("scheme " + parts.scheme + " is not allowed");
    }
    if (plainName && !policy.allowPlainHttp) {
        return refuse(std::string(plainName) + " refused (" + kAllowPlainHttpValue + " is 0)");
    }
    if (!HostAllowed(policy, parts.host)) {
        return refuse("host " + ToLowerAscii(parts.host) + " is not on the allow-list " + policy.listName);
    }
    // The connection goes where libcurl reads the host: a URL that the two
    // readers take apart differently (odd characters before an "@") is
    // refused rather than guessed.
    std::optional<std::string> connected = CurlHost(url);
    if (!connected || Normalised(*connected) != Normalised(parts.host)) {
        return refuse("the host of the URL is ambiguous");
    }
    return true;
}

std::optional<std::string> SentPath(std::string_view url, std::string* why) {
    auto refuse = [why](std::string reason) -> std::optional<std::string> {
        if (why) *why = std::move(reason);
        return std::nullopt;
    };
    std::unique_ptr<CURLU, void (*)(CURLU*)> handle(curl_url(), curl_url_cleanup);
    if (!handle) return refuse("out of memory");
    // Read as a transfer reads its URL, and the path taken as it goes into
    // the request line.
    const std::string text(url);
    if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) !=
        CURLUE_OK) {
        return refuse("not a URL libcurl takes");
    }
    char* sent = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_PATH, &sent, CURLU_URLENCODE) != CURLUE_OK || sent == nullptr) {
        return refuse("no path");
    }
    std::string path = plat::inet::UnescapeUrl(sent);
    curl_free(sent);
    if (path.find('\0') != std::string::npos) return refuse("a NUL in the path");
    // A server on Windows takes a backslash for a separator: the segments
    // it reads would not be the ones judged here.
    if (path.find('\\') != std::string::npos) return refuse("a backslash in the path");
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string_view segment = std::string_view(path).substr(start, end - start);
        // Dots and blanks alone: "." and ".." left encoded, or a form such
        // as ".. " that Windows trims to one of them.
        if (!segment.empty() && segment.find_first_not_of(". ") == std::string_view::npos) {
            return refuse("a dot segment \"" + std::string(segment) + "\" in the path");
        }
        start = end + 1;
    }
    return path;
}

void Apply(plat::inet::Request& request, const Policy& policy) {
    plat::inet::Request* self = &request;
    request.SetRedirectCheck([self, policy](const std::string& url, std::string* why) {
        if (SchemeOf(self->Url()) == "https" && !EqualsNoCase(SchemeOf(url), "https")) {
            if (why) *why = "redirect from https to " + SchemeOf(url) + " refused";
            return false;
        }
        return Allowed(policy, url, why);
    });
    if (!policy.caFile.empty()) request.SetExtraCaFile(policy.caFile);
}

plat::inet::DownloadResult DownloadToFile(const plat::inet::Session& session, const Policy& policy,
                                          std::string_view url, const std::string& path,
                                          const plat::inet::DownloadOptions& options) {
    std::string why;
    if (!Allowed(policy, url, &why)) return Refused(url, why);
    return plat::inet::DownloadToFile(session, url, path, WithPolicy(policy, options));
}

plat::inet::DownloadResult DownloadToMemory(const plat::inet::Session& session, const Policy& policy,
                                            std::string_view url, std::string* body, size_t maxBytes,
                                            const plat::inet::DownloadOptions& options) {
    std::string why;
    if (!Allowed(policy, url, &why)) {
        body->clear();
        return Refused(url, why);
    }
    return plat::inet::DownloadToMemory(session, url, body, maxBytes, WithPolicy(policy, options));
}

plat::inet::DownloadResult DownloadWhole(const plat::inet::Session& session, const Policy& policy,
                                         std::string_view url, const std::string& path,
                                         const plat::inet::DownloadOptions& options) {
    std::string why;
    if (!Allowed(policy, url, &why)) return Refused(url, why);
    return plat::inet::DownloadWhole(session, url, path, WithPolicy(policy, options));
}

plat::inet::DownloadResult DownloadSmallFile(const plat::inet::Session& session, const Policy& policy,
                                             std::string_view url, const std::string& path,
                                             const plat::inet::DownloadOptions& options) {
    plat::inet::DownloadOptions capped = options;
    capped.sizeCap = plat::inet::kSmallFileCap;
    return DownloadWhole(session, policy, url, path, capped);
}

bool DownloadProgram(const plat::inet::Session& session, const Policy& policy, std::string_view url,
                     const std::string& path) {
    if (!DownloadWhole(session, policy, url, path).ok) return false;
    std::error_code ec;
    std::filesystem::permissions(path, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add, ec);
    return true;
}

}  // namespace plat::fetch
