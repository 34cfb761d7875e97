// Download addresses come from update lists. Oracle: an address the check
// passes is https (or http with plain http allowed), its host ends in one of
// the configured suffixes as written, the path libcurl sends holds
// "/dist/pelsetup/" as its second and third segments and no dot segment,
// it has no user part, and the shared allow-list agrees.
#include <cstdint>
#include <optional>
#include <string>

#include "pelmgr/Download.h"
#include "pelmgr/SetupSettings.h"
#include "plat/checkedfetch.h"
#include "plat/inet.h"

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

pelmgr::SetupSettings Settings(bool plain) {
    pelmgr::SetupSettings s;
    s.suffixes = {".pelmora.com", ".ozzo.com"};
    s.policy.hosts = {"pelmora.com", "ozzo.com"};
    s.policy.allowPlainHttp = plain;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const pelmgr::SetupSettings strict = Settings(false);
    static const pelmgr::SetupSettings plain = Settings(true);
    const std::string url(reinterpret_cast<const char*>(data), size);
    const bool passesStrict = pelmgr::CheckDownloadURL(strict, url);
    const bool passesPlain = pelmgr::CheckDownloadURL(plain, url);
    Check(!passesStrict || passesPlain);
    if (!passesPlain) return 0;
    plat::inet::UrlParts parts;
    Check(plat::inet::CrackUrl(url, &parts, true));
    Check(parts.scheme == "https" || (parts.scheme == "http" && !passesStrict));
    Check(parts.user.empty() && parts.password.empty());
    Check(url.substr(0, url.find_first_of("/?#", url.find("://") + 3)).find('@') == std::string::npos);
    Check(plat::fetch::Allowed(plain.policy, url));
    Check(parts.host.ends_with(".pelmora.com") || parts.host.ends_with(".ozzo.com"));
    const std::optional<std::string> sent = plat::fetch::SentPath(url);
    Check(sent.has_value());
    const size_t second = sent->find('/', 1);
    Check(second != std::string::npos && sent->compare(second, 15, "/dist/pelsetup/") == 0);
    Check(sent->find("/../") == std::string::npos && sent->find("/./") == std::string::npos);
    return 0;
}
