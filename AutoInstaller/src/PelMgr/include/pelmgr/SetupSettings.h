// SetupSettings: what the setup manager trusts and where it reports, read
// from HKLM "Software\Pelmora.Com\ENGLISH" (machine-wide, so only an
// administrator widens it).
//   "SetupDomainSuffixes"  the host-name suffixes downloads may come from,
//                          each with its leading point, separated by ',', ';'
//                          or blanks (default ".pelmora.com,.ozzo.com")
//   "SetupReportHost"      host[:port] of the error-counter report service
//                          (default "report.ozzo.com")
//   "AllowPlainHttp"       1: http addresses pass too (else https only)
//   "CAFile"               extra trusted roots for https
#pragma once

#include <string>
#include <vector>

#include "plat/checkedfetch.h"

namespace pelmgr {

inline constexpr char kSettingsKey[] = "Software\\Pelmora.Com\\ENGLISH";
inline constexpr char kDomainSuffixesValue[] = "SetupDomainSuffixes";
inline constexpr char kDefaultDomainSuffixes[] = ".pelmora.com,.ozzo.com";
inline constexpr char kReportHostValue[] = "SetupReportHost";
inline constexpr char kDefaultReportHost[] = "report.ozzo.com";

struct SetupSettings {
    std::vector<std::string> suffixes;  // as written (letter case counts), leading point kept
    std::string reportHost;
    plat::fetch::Policy policy;         // the suffixes as an allow-list, plain http, CA file
};

// Read on every call (tests change the registry).
SetupSettings ReadSetupSettings();

}  // namespace pelmgr
