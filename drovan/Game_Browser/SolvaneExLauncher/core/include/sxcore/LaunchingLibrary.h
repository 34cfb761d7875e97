// The launching library of a channelled game: a small library per game,
// named after the game id, that knows whether the game is installed and how
// to start it. On Windows it is "<id>_launching.dll" in the system folder;
// here the module service maps that name to "lib<id>_launching.so" in the
// platform's system folder.
//
// Exports, by name, all three required:
//   int  getInterfaceVersion()   1000, never checked
//   bool isGameInstalled()       non-zero when the game is installed
//   bool startGame(userId, userIdLength, authToken, authTokenLength,
//                  param, paramLength)   non-zero when the game process started
// Both calls return at once; texts are valid during the call only, lengths
// are byte lengths without the terminator.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace sx {

inline constexpr char kGetInterfaceVersion[] = "getInterfaceVersion";
inline constexpr char kIsGameInstalled[] = "isGameInstalled";
inline constexpr char kStartGame[] = "startGame";
inline constexpr int kLaunchingInterfaceVersion = 1000;

using GetInterfaceVersionFn = int (*)();
using IsGameInstalledFn = bool (*)();
using StartGameFn = bool (*)(const char* userId, int userIdLength, const char* authToken, int authTokenLength,
                             const char* param, int paramLength);

// The game id comes from a fetched document and names a library to load:
// only ids of letters, digits and "_" (1 to 31 characters) may do so.
bool IsLaunchingGameId(std::string_view gameId);

// The library's full path for a game id ("<system folder>\<id>_launching.dll"
// as the module service resolves it); empty for an id IsLaunchingGameId
// refuses.
std::filesystem::path LaunchingLibraryPath(std::string_view gameId);

}  // namespace sx
