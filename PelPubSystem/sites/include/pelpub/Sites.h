// The portal sites and environments both portal libraries (authentication
// and reports) are configured for: the fields of a service code, the
// sites' domains and where a library's settings for one site and
// environment live in the registry.
#pragma once

#include <string>

namespace pelpub {

// The fields of a service code (the value of "pub10e").
namespace service {
inline constexpr int kNationMask = 0xFF;
inline constexpr int kTypeMask = 0xF00;
inline constexpr int kSiteCodeMask = 0xF000;
inline constexpr int kAlpha = 0x100;
inline constexpr int kReal = 0x200;
inline constexpr int kBeta = 0x300;
}  // namespace service

// Portal domains of the three sites (deployment values; each library's
// hosts can be replaced per environment through its settings).
inline constexpr const char* kSite1Domain = "pelmora.com";
inline constexpr const char* kSite2Domain = "ozzo.com";
inline constexpr const char* kSite3Domain = "pelmora.jp";

// "Alpha", "Real" or "Beta"; null for any other service type.
inline const char* EnvironmentName(int serviceType) {
    switch (serviceType) {
    case service::kAlpha: return "Alpha";
    case service::kReal: return "Real";
    case service::kBeta: return "Beta";
    default: return nullptr;
    }
}

// The registry key of one site (nation code) and environment beneath a
// library's settings key: "<settingsKey>\Site<n>\<Alpha|Real|Beta>"; empty
// for a service type that is none of those.
inline std::string SiteSettingsKey(const char* settingsKey, int nation, int serviceType) {
    const char* environment = EnvironmentName(serviceType);
    if (environment == nullptr) return std::string();
    return std::string(settingsKey) + "\\Site" + std::to_string(nation) + "\\" + environment;
}

}  // namespace pelpub
