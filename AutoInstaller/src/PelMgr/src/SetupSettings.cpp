#include "pelmgr/SetupSettings.h"

#include "plat/registry.h"

namespace pelmgr {

namespace {

std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find_first_of(",; \t\r\n", at);
        if (end == std::string::npos) end = text.size();
        if (end > at) out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

}  // namespace

SetupSettings ReadSetupSettings() {
    SetupSettings settings;
    settings.suffixes = SplitList(plat::reg::GetString(plat::reg::kLocalMachine, kSettingsKey, kDomainSuffixesValue)
                                      .value_or(kDefaultDomainSuffixes));
    settings.reportHost =
        plat::reg::GetString(plat::reg::kLocalMachine, kSettingsKey, kReportHostValue).value_or(kDefaultReportHost);
    // The allow-list is the same suffixes without their point; the exact
    // suffix test (letter case, the point) is CheckDownloadURL's own.
    std::string hosts;
    for (const std::string& suffix : settings.suffixes) {
        hosts += (suffix.starts_with('.') ? suffix.substr(1) : suffix) + ",";
    }
    settings.policy = plat::fetch::ReadPolicy(plat::reg::kLocalMachine, kSettingsKey, kDomainSuffixesValue, "");
    settings.policy.hosts = plat::fetch::ParseHosts(hosts);
    return settings;
}

}  // namespace pelmgr
