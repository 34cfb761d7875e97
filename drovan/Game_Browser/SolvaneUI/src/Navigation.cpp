#include "Navigation.h"

#include <cctype>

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

std::string ResolveAddress(std::string_view address, const std::string& currentFolder) {
    if (address.size() <= 4) return std::string(address);
    std::string_view head = address.substr(0, 4);
    if (head == "http" || head == "res:" || head == "abou") return std::string(address);
    const std::string builtin = std::string(kResourceScheme) + ":";
    if (address.substr(0, builtin.size()) == builtin) return std::string(address);
    std::string folder = currentFolder;
    if (!folder.empty() && folder.back() == '/') folder.pop_back();
    return "file://" + folder + "/" + std::string(address);
}

}  // namespace solvaneui
