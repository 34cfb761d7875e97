// SolvaneRuntime: the game-browser runtime host.
//
// StartRuntime is reached by number: entry 1 of the library's export table
// (plat::GetExportByOrdinal). It opens the listen window "solvanelistenhwnd",
// starts the message pumps and the service libraries ("SolvaneSystemInfo.dll",
// "SolvaneReport.dll", "SolvaneUI.dll", "SolvaneExLauncher.dll", each by its
// "ExecuteService" on a thread of its own) and returns 4096 once every service
// has returned and everything is torn down. The catalogue "runtime"
// ("message.runtime.xml") must be in the current folder.
// Callers load the library, take export 1 as a StartRuntimeFn and call it.
#pragma once

#include <cstdint>

using StartRuntimeFn = int32_t (*)(const char* commandLine);
