// ZarikBinding: finds the P2P connection library beside the program and
// binds the three exports the engine uses, by name. Tests put a table of
// their own in place of the library.
#pragma once

#include <string>

#include "tamvexcore/ZarikImport.h"

namespace tamvex {

struct ZarikApi {
    PFN_CreateZarikNexus createNexus = nullptr;
    PFN_Zarik_ModuleUninit moduleUninit = nullptr;
    PFN_Zarik_GetDefaultGW getDefaultGW = nullptr;
};

// Loads the library once and binds all three exports. False, with the reason
// in *why, when the library is missing or lacks one of them; nothing stays
// loaded then. A table set by SetZarikApiForTesting wins over the library.
bool BindZarik(ZarikApi& api, std::string* why);

// The bound table, or null when BindZarik has not succeeded.
const ZarikApi* BoundZarik();

// Drops the library (the engine calls it after Zarik_ModuleUninit).
void UnbindZarik();

// Test seams: replace the library by the given table (null restores it), or
// load another file name in its place (null restores "Zarik.dll").
void SetZarikApiForTesting(const ZarikApi* api);
void SetZarikModuleNameForTesting(const char* name);

}  // namespace tamvex
