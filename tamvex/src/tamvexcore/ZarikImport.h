// ZarikImport: what the download engine uses of the P2P connection library
// Zarik. The interfaces are the library's own public ones; the engine binds
// the three exports below by name at run time.
//
// The engine calls the nexus slots GetVersion, SelfDelete, SetEvents, Init,
// GetContactAddress, CreateZarikTcpSession, GetLastErrorCode, GetErrorMsg,
// GetPublicIP, GetPrivateIP (version 2 and later), SetSheafServiceCode
// (version 4 and later), SetNetCheckerMaxRetryNumber and
// GetNetCheckerRetriedNumber (version 5 and later); of a TCP session the
// connect, send, read-stream, close and reference slots.
#pragma once

#include <cstdint>

#include "Zarik.h"

// The exports the engine binds, by their names (the library has no ordinals
// on this system).
extern "C" {
typedef IZarikNexus* (*PFN_CreateZarikNexus)();
typedef bool (*PFN_Zarik_ModuleUninit)();
typedef const char* (*PFN_Zarik_GetDefaultGW)(IZarikNexus* nexus);
}

inline constexpr const char* kZarikModuleName = "Zarik.dll";
inline constexpr const char* kZarikCreateNexusName = "CreateZarikNexus";
inline constexpr const char* kZarikModuleUninitName = "Zarik_ModuleUninit";
inline constexpr const char* kZarikGetDefaultGWName = "Zarik_GetDefaultGW";
