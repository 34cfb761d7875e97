// SystemFolders: the Windows version and the folders the path macros and
// the downloads need, found once per dialog (CheckOSVersion).
//
// Folder texts are Windows-style ("C:\Program Files"), as the macros put
// them into destination paths; the platform maps them to local folders.
// The download folder is a local path: a folder only its user can enter
// (0700), beneath the system root when running as root with one, else in
// the user's temporary folder. On Windows it was "PelTemp" at the root of
// the system drive, shared by every user while its files ran as
// administrator.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace pelmgr {

struct SystemFolders {
    uint32_t major = 0;
    uint32_t minor = 0;
    bool nt = true;                  // the Windows NT family (else Windows 9x)
    std::string versionText;         // "%d.%d"
    bool ie7 = false;                // "IE" of the version vector begins with "7"
    std::string programFiles;
    std::string windows;
    std::string system;
    std::string commonAppData;
    std::string desktop;             // with a trailing "\"
    std::string programs;            // start-menu programs, with a trailing "\"
    std::string downloadedPrograms;  // Windows folder "\Downloaded Program Files"
    std::string firefox;             // empty when not found
    std::filesystem::path download;  // local path
};

inline constexpr char kDownloadFolderName[] = "PelTemp";

// Fills the process-wide values and returns them.
const SystemFolders& CheckOSVersion();
// The values of the last CheckOSVersion (empty ones before the first).
const SystemFolders& Folders();

// The download folder for this process (see above), not created.
std::filesystem::path DownloadFolderPath();
// Makes the download folder (mode 0700, parents as needed) or checks the one
// there: it must be a real folder, not a link; its mode is set to 0700.
bool PrepareDownloadFolder(const std::filesystem::path& folder);

}  // namespace pelmgr
