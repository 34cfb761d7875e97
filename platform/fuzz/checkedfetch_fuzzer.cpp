// Fuzz target: the checked fetch's URL rule. Whatever the URL, an accepted
// one is https (or plain when allowed) to a host on the list or below it,
// and a host list read from text holds no empty or upper-case names; the
// path a path rule judges holds no dot segment.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "plat/checkedfetch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    // First line: a host list; the rest: the URL.
    size_t newline = text.find('\n');
    std::string hosts = newline == std::string::npos ? "pelmora.com,ozzo.com" : text.substr(0, newline);
    std::string url = newline == std::string::npos ? text : text.substr(newline + 1);

    plat::fetch::Policy policy;
    policy.hosts = plat::fetch::ParseHosts(hosts);
    for (const std::string& host : policy.hosts) {
        if (host.empty()) std::abort();
        for (char c : host) {
            if (c >= 'A' && c <= 'Z') std::abort();
        }
    }
    // The path a path rule judges: no dot segment, NUL or backslash left
    // once decoded; a refusal says why.
    std::string whyPath;
    if (const std::optional<std::string> sent = plat::fetch::SentPath(url, &whyPath)) {
        if (sent->find('\0') != std::string::npos || sent->find('\\') != std::string::npos) std::abort();
        const std::string ends = "/" + *sent + "/";
        if (ends.find("/./") != std::string::npos || ends.find("/../") != std::string::npos) std::abort();
    } else if (whyPath.empty()) {
        std::abort();
    }
    for (bool plain : {false, true}) {
        policy.allowPlainHttp = plain;
        std::string why;
        if (!plat::fetch::Allowed(policy, url, &why)) {
            if (why.empty()) std::abort();
            continue;
        }
        plat::inet::UrlParts parts;
        if (!plat::inet::CrackUrl(url, &parts)) std::abort();
        if (parts.scheme != "https" && !(plain && (parts.scheme == "http" || parts.scheme == "ftp"))) std::abort();
        if (!plat::fetch::HostAllowed(policy, parts.host)) std::abort();
    }
    return 0;
}
