// The demo portal's advance-patch game "a": its information file, the
// common configuration, the version files, the CDN traffic report and the
// archive of the coming version, encrypted as the advance-patch library
// expects.
#pragma once

#include <filesystem>
#include <string>

namespace klportal {

inline constexpr char kAnteloadGame[] = "a";
inline constexpr char kAnteloadArchiveWord[] = "demow";
inline constexpr char kAnteloadArchiveKey[] = "DemoPortalKey-16";

// Writes the files under www (served at `files`), and the machine's settings:
// the update allow-list with the portal's CA, the archive word and key, the
// game's install key. The game string of the game, or empty with *error.
std::string MakeAnteloadFixture(const std::filesystem::path& www, const std::string& files,
                                const std::filesystem::path& caFile, std::string* error);

}  // namespace klportal
