#include "Navigation.h"

#include <algorithm>
#include <cctype>

#include "plat/inet.h"
#include "plat/paths.h"

#include "UIInfo.h"

namespace solvaneui {

namespace {

bool StartsNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool IsCommandAddress(std::string_view url) {
    return StartsNoCase(url, "xLauncher") || StartsNoCase(url, "ExLauncher");
}

bool PageAllowed(const plat::fetch::Policy& policy, std::string_view url) {
    const std::string builtin = std::string(kResourceScheme) + "://pages/";
    if (url.substr(0, builtin.size()) == builtin) return true;
    return plat::fetch::Allowed(policy, url);
}

Navigation ClassifyNavigation(std::string_view url, bool topFrame, bool documentAllowed) {
    if (!IsCommandAddress(url)) return Navigation::kLoad;
    return topFrame && documentAllowed ? Navigation::kCommand : Navigation::kDroppedCommand;
}

LoadOutcome ClassifyLoadFailure(bool networkError, bool cancelled) {
    return networkError && !cancelled ? LoadOutcome::kUnreachable : LoadOutcome::kNone;
}

LoadOutcome ClassifyStatus(int httpStatus) {
    return httpStatus >= 400 && httpStatus <= 505 ? LoadOutcome::kServerError : LoadOutcome::kNone;
}

bool HasKeepPageMarker(std::string_view page) {
    return page.substr(0, kMarkerWindow).find(kKeepPageMarker) != std::string_view::npos;
}

// The game browser's own folder, which on Windows was also the current
// folder its pages were looked for in.
std::filesystem::path PageFolder() { return plat::ProgramDir(); }

std::string ResolveAddress(std::string_view address, const std::filesystem::path& pageFolder) {
    if (address.size() <= 4) return std::string(address);
    std::string_view head = address.substr(0, 4);
    if (head == "http" || head == "res:" || head == "abou") return std::string(address);
    const std::string builtin = std::string(kResourceScheme) + ":";
    if (address.substr(0, builtin.size()) == builtin) return std::string(address);
    // A local page: a file beneath the page folder, whatever ".." or link
    // the page's text holds (on Windows any file of the disk could be
    // shown); a query or fragment stays behind it.
    const size_t extra = std::min(address.find_first_of("?#"), address.size());
    const std::string_view name = address.substr(0, extra);
    const std::filesystem::path local = plat::ResolveBeneath(pageFolder, name);
    if (local.empty() || local == pageFolder.lexically_normal()) return {};
    // The names go into the address escaped, "%" included: a browser reads
    // "%2e%2e" in an address as "..", which as a file name it is not.
    return "file://" + plat::inet::EscapeUrl(local.string(), "-._~/!$&'()*+,;=:@", true) +
           std::string(address.substr(extra));
}

}  // namespace solvaneui
