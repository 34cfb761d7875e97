#include "ReportConf.h"

#include "plat/crash.h"
#include "plat/registry.h"

namespace pelreport {

namespace {

using pelpub::EnvironmentName;
using pelpub::kSite1Domain;
using pelpub::kSite2Domain;
using pelpub::kSite3Domain;

// The report server of site 4 (a deployment value that can be replaced per
// environment through the settings).
constexpr const char* kSite4Host = "stats.pelmora.com";

}  // namespace

std::optional<Endpoints> DefaultEndpoints(int nation, int serviceType) {
    if (EnvironmentName(serviceType) == nullptr) return std::nullopt;
    Endpoints e;
    switch (nation) {
    case 1:
        // One log server for every environment; crashes go to a report server of their own.
        e.reportHost = std::string("log.") + kSite1Domain;
        e.reportPath = "/log.html?";
        e.crashHost = std::string("report.") + kSite1Domain;
        e.crashPath = "/post.php?";
        return e;
    case 2:
        e.reportHost = serviceType == service::kAlpha  ? std::string("alpha-report.") + kSite2Domain
                       : serviceType == service::kBeta ? std::string("beta-report.") + kSite2Domain
                                                       : std::string("report.") + kSite2Domain;
        e.reportPath = "/kelvo/post.php?";
        break;
    case 3:
        // Beta reports to the real server.
        e.reportHost = serviceType == service::kAlpha ? std::string("alpha-report.") + kSite3Domain
                                                      : std::string("report.") + kSite3Domain;
        e.reportPath = "/post.php?";
        e.port = 10080;
        break;
    case 4:
        e.reportHost = kSite4Host;
        e.reportPath = "quedRixPost.tarvik?";
        break;
    default:
        return std::nullopt;
    }
    e.crashHost = e.reportHost;
    e.crashPath = e.reportPath;
    return e;
}

std::optional<Endpoints> ConfiguredEndpoints(int serviceCode) {
    int nation = serviceCode & service::kNationMask;
    int serviceType = serviceCode & service::kTypeMask;
    std::optional<Endpoints> e = DefaultEndpoints(nation, serviceType);
    if (!e) return e;
    const std::string key = pelpub::SiteSettingsKey(kSettingsKey, nation, serviceType);
    auto text = [&key](const char* name, std::string* value) {
        if (auto v = plat::reg::GetString(plat::reg::kLocalMachine, key, name)) *value = *v;
    };
    text("ReportHost", &e->reportHost);
    text("ReportPath", &e->reportPath);
    text("CrashHost", &e->crashHost);
    text("CrashPath", &e->crashPath);
    if (auto port = plat::reg::GetDword(plat::reg::kLocalMachine, key, "Port"); port && *port > 0 && *port < 65536) {
        e->port = static_cast<uint16_t>(*port);
    }
    return e;
}

uint64_t MaxDumpBytes() {
    auto limit = plat::reg::GetDword(plat::reg::kLocalMachine, kSettingsKey, "MaxDumpBytes");
    return limit && *limit > 0 ? *limit : plat::crash::kDefaultMaxDumpBytes;
}

}  // namespace pelreport
