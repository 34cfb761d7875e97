// CUtil: the small system operations of the setup manager.
//
// Paths named by the update list are Windows-style texts. Everything the
// setup manager makes, replaces or deletes from them goes through
// plat::confined beneath one of the well-known folders a list may install
// to (Place): a path outside them, or one that climbs or passes a link, is
// refused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "plat/confined.h"
#include "plat/registry.h"

namespace pelmgr {

// The two 32-bit words of a file version, most significant first.
struct VersionWords {
    uint32_t high = 0;
    uint32_t low = 0;
    bool operator<(const VersionWords& o) const { return high != o.high ? high < o.high : low < o.low; }
    bool operator==(const VersionWords&) const = default;
};

// A Windows path placed beneath a well-known folder.
struct Placed {
    plat::confined::Folder folder;  // the well-known folder, open
    std::string rest;               // the path beneath it ("" for the folder itself)
    std::filesystem::path local;    // the local path, for messages and for programs
};
std::optional<Placed> Place(std::string_view windowsPath);

namespace CUtil {

// Makes the folder with every missing parent; true when it exists afterwards.
// A folder outside the well-known folders fails with kAccessDenied.
bool CreateRecursiveDirectory(std::string_view windowsPath);

// The version stamp of a file (Windows-style or local path).
std::optional<VersionWords> GetFileVersionNumbers(std::string_view path);
// Its description; empty when it has none.
std::string GetFileDescription(std::string_view path);

// Starts a program by its full path: argv is the program, then the
// parameters split by the Windows rules (no shell). New process group;
// `wait` waits without limit. True when the process was created; exitCode
// (may be null) gets its exit code when waited for. `workingDir` (local;
// empty: this process's own) is the program's working folder.
bool ExecuteFile(const std::string& program, const std::optional<std::string>& params, bool wait,
                 uint32_t* exitCode = nullptr, const std::filesystem::path& workingDir = {});

// Runs the registration program on the file ("/s", or "/u /s") and waits:
// its exit code, or nullopt when it could not be started. The path reaches
// it whole, as one argument.
std::optional<uint32_t> RegisterFile(const std::string& path);
std::optional<uint32_t> UnregisterFile(const std::string& path);

// Replaces `to` by `from` at the next restart (both local or Windows-style
// paths); without `to`, `from` is deleted then.
bool ReplaceFileAtReboot(const std::string& from, const std::optional<std::string>& to);

// Asks for a restart; plain message boxes on failure.
void RestartWindows();

// Deletes the key with all its subkeys: the registry's result (0 = success).
// An empty key path is refused (it would be the whole root).
uint32_t RegDeleteAllKey(plat::reg::Key root, const std::string& keyPath);

// Inventory values (HKLM): keys are opened, or made when missing. A text
// reads only when it is of a text type, ends in a zero and fits 512 bytes
// (else ""); a DWORD only when it is of DWORD type (else `fallback`).
bool WriteInventoryString(const std::string& keyPath, const std::string& name, const std::string& value);
bool WriteInventoryDword(const std::string& keyPath, const std::string& name, uint32_t value);
std::string ReadInventoryString(const std::string& keyPath, const std::string& name);
uint32_t ReadInventoryDword(const std::string& keyPath, const std::string& name, uint32_t fallback);

}  // namespace CUtil

// ASCII case-insensitive search: position of `needle` in `text` at or after
// `from`, npos when absent.
size_t FindNoCase(std::string_view text, std::string_view needle, size_t from = 0);

}  // namespace pelmgr
