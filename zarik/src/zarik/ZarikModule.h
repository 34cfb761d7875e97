// Module-wide state of the Zarik library (one copy per loaded library) and
// its life cycle: load, thread end, unload, and the log target.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace ZarikModule {

// The library's load (process attach), a thread's end and the unload.
void ProcessAttach();
void ThreadDetach();
void ProcessDetach();

// The parts every endpoint of the process shares: the reliable-UDP timer
// thread and the Crestpeer list. Each endpoint holds them from its creation
// to its shutdown; the first hold starts the timer thread, the last release
// stops it and deletes the Crestpeer list, so one endpoint's end leaves the
// others running.
void HoldSharedParts();
void ReleaseSharedParts();
int GetSharedPartsHolders();
// Zarik_ModuleUninit: stops the timer thread unless an endpoint still holds it.
void UninitSharedParts();

// The Crestpeer override of Zarik_SetCrestpeer: at most 63 characters.
void SetCrestpeerOverride(const char* address, bool force);
std::string GetCrestpeerOverride();
bool GetCrestpeerForce();

// The key of Zarik_SetAuthKey ("AuthKey" of bindings and relay requests):
// at most 255 characters, empty by default.
void SetAuthKey(const char* key);
std::string GetAuthKey();
// Whether a key a peer showed is this endpoint's (compared in a time that
// does not tell where they differ); true when the endpoint has none.
bool AuthKeyMatches(const std::string& shown);

// Zarik_SetLogInfo: the log target and its minimum level.
bool SetLogInfo(int type, uintptr_t parameter, int level);
// Size of the memory storage of the Sheaf target for a given parameter.
uint32_t SheafLogBufferSize(uintptr_t parameter);

// The version of the library file that holds this code as "a.b.c.d"; false
// (with an error line logged) when the file carries no version.
bool ReadModuleVersion(std::string* text);
// The file of the library that holds this code (the program itself when the
// code is linked into it); empty when unknown. The cipher library is looked
// for beside it.
std::filesystem::path ModuleFilePath();
// The library file's name without folder and extension, as the module is
// named to the host ("Zarik" for libZarik.so); empty when unknown.
std::string ModuleBaseName();

}  // namespace ZarikModule
