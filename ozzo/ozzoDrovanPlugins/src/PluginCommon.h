// Pieces every launcher plug-in carries (linked into each): game-string
// values, the portal home folder, folder creation, the plug-in download and
// the plug-ins' settings.
//
// Settings (HKCU "Software\PelDrovan\Plugins", text values, each with a
// default): "CdnBase", "AlphaWebBase", "ReportBase", "AlphaReportBase"
// (scheme and host, e.g. "https://cdn.ozzo.com"), "HomePage".
#pragma once

#include <string>
#include <string_view>

namespace ozzo::plugin {

inline constexpr char kSettingsKey[] = "Software\\PelDrovan\\Plugins";

std::string Setting(const char* name);

// The value of a game-string key: the first item that starts with the key
// (an item starts the text or follows "&", "?", ";" or "/"; on Windows the
// key was also found inside longer keys), from the next "=" to the next "&".
std::string GameValue(std::string_view gameString, std::string_view key);
// Whether the game string's "m2e" is a non-zero number.
bool IsAlpha(std::string_view gameString);

// "<drive of the Windows folder>\ozzo\ENGLISH", or "C:\ozzo\ENGLISH".
std::string PortalHomeFolder();
// Creates a Windows-style folder and its parents; true when it is a folder.
bool CreateFolder(const std::string& folder);
// Downloads url into the Windows-style path (agent "ozzoDrovanPlugin",
// receive time-out 3000 ms, status 200); a failed download leaves no file.
bool DownloadFile(const std::string& url, const std::string& path);

}  // namespace ozzo::plugin
