// module: load shared libraries by their Windows names and find their
// exports by name or by number.
//
// Name mapping: "X.dll" (any case of ".dll") is the file "libX.so", then
// "X.so"; a name without an extension gets ".so" the same way; a name ending
// in ".so" is taken as it is. File names are matched without regard to case.
// A name with a folder ("C:\Games\X.dll", "/opt/x/libX.so") is loaded from
// that folder only. A bare name is looked for in the program's folder, then
// in the folders given to SetModuleSearchPath and in PELMORA_MODULE_PATH
// (':'-separated) — never in the current folder or the system's library
// path, so a file dropped in the working folder cannot be loaded by name.
//
// Exports by number: Windows libraries can export functions by ordinal. A
// library of ours that is called that way defines one table with C linkage:
//
//     PLAT_EXPORT_TABLE(
//         {1, "RuntimeMain", reinterpret_cast<void*>(&RuntimeMain)},
//         {2, "RuntimeStop", reinterpret_cast<void*>(&RuntimeStop)});
//
// which exports the symbol `pelmora_export_table` (a plat::ExportTable: a
// count and an array of {ordinal, name, address}). GetExportByOrdinal reads
// that table; an entry with a null address is looked up by its name. A table
// found in another library (a dependency) does not count.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

struct ExportEntry {
    uint16_t ordinal;
    const char* name;  // may be null for a number-only export
    void* address;     // may be null: then the export `name` is used
};

struct ExportTable {
    uint32_t count;
    const ExportEntry* entries;
};

}  // namespace plat

// Defines the library's export table; use once, at namespace scope, in one
// source file of the library.
#define PLAT_EXPORT_TABLE(...)                                                          \
    static const ::plat::ExportEntry pelmora_export_entries_[] = {__VA_ARGS__};       \
    extern "C" __attribute__((visibility("default"))) const ::plat::ExportTable        \
        pelmora_export_table = {                                                        \
            sizeof(pelmora_export_entries_) / sizeof(pelmora_export_entries_[0]),       \
            pelmora_export_entries_}

namespace plat {

class Module;  // opaque; a loaded library

// Loads a library (reference counted, as LoadLibrary). nullptr with
// plat::GetLastError kModNotFound when no file is found or it cannot be
// loaded (the loader's message is kept for LastModuleError()).
Module* LoadModule(const std::string& name);

// Drops one reference; the library is unloaded with the last one.
bool FreeModule(Module* module);

// An export by name, or nullptr (kProcNotFound). Only the module itself
// counts, not the libraries it depends on.
void* GetExport(Module* module, const char* name);

// An export by number from the module's export table, or nullptr (kProcNotFound).
void* GetExportByOrdinal(Module* module, uint16_t ordinal);

// The file a module was loaded from.
std::filesystem::path ModulePath(Module* module);

// The file of the loaded library (or program) holding `address`; empty when none.
std::filesystem::path ModulePathFromAddress(const void* address);

// Extra folders for bare names, searched after the program's folder.
void SetModuleSearchPath(const std::vector<std::filesystem::path>& folders);

// The candidate file names for a module name ("X.dll" -> {"libX.so", "X.so"}).
std::vector<std::string> ModuleFileNames(std::string_view name);

// Finds the file for a module name in the given folders (first match wins;
// names with a folder ignore `folders`). Empty when none.
std::filesystem::path FindModuleFile(std::string_view name, const std::vector<std::filesystem::path>& folders);

// The folders LoadModule searches for bare names, in order.
std::vector<std::filesystem::path> ModuleSearchFolders();

// The loader's message of the last failed LoadModule of this thread.
std::string LastModuleError();

}  // namespace plat
