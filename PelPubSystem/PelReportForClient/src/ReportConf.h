// Where the report library sends its records and crash uploads, per site
// (the nation code of the service code) and environment (its service type).
//
// Every value is a setting read from the registry,
// HKLM\Software\Pelmora.Com\PelReportForClient\Site<n>\<Alpha|Real|Beta>
// (ReportHost, ReportPath, CrashHost, CrashPath as strings, Port as a
// dword); a missing value takes its built-in default. MaxDumpBytes (dword,
// under HKLM\Software\Pelmora.Com\PelReportForClient) limits crash dumps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pelpub/Sites.h"

namespace pelreport {

inline constexpr const char* kSettingsKey = "Software\\Pelmora.Com\\PelReportForClient";

namespace service = pelpub::service;

struct Endpoints {
    std::string reportHost;
    std::string reportPath;
    std::string crashHost;
    std::string crashPath;
    uint16_t port = 80;
};

// Built-in endpoints; none for a nation code other than 1 to 4 or a service
// type other than alpha, real and beta.
std::optional<Endpoints> DefaultEndpoints(int nation, int serviceType);
// The built-in endpoints with the registry's values over them.
std::optional<Endpoints> ConfiguredEndpoints(int serviceCode);
// The dump limit (MaxDumpBytes, default 4 MiB).
uint64_t MaxDumpBytes();

}  // namespace pelreport
