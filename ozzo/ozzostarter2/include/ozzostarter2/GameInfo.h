// CGameInfo: what the starter learns from its command line and from the game
// string, and the readers of both (GetValue, ReadGameString).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pmstart {

// Field capacities in characters (the Windows build's byte sizes minus one).
inline constexpr size_t kRawCommandLineMax = 4097;
inline constexpr size_t kGameStringMax = 4096;
inline constexpr size_t kGameCodeMax = 10;
inline constexpr size_t kShortCodeMax = 3;
inline constexpr size_t kDisplayNameMax = 255;
inline constexpr size_t kAddressMax = 2048;
inline constexpr size_t kGameNameMax = 50;
inline constexpr size_t kGameTypeMax = 10;
inline constexpr size_t kMemberIdMax = 50;
inline constexpr size_t kIdentifierMax = 8191;
inline constexpr size_t kLanguageMax = 255;

struct CGameInfo {
    std::string rawCommandLine;
    std::string gameString;
    std::string gameCode;
    std::string shortCode;        // k87e
    std::string displayName;      // k93e
    std::string baseDownloadUrl;  // k89e
    std::string updateListUrl;    // k96e
    std::string gameName;         // k60e
    double portalVersion = 0;     // k90e
    double gameVersion = 0;       // k91e
    std::string gameType;         // k140e
    bool newerRuntime = false;
    bool arcade = false;
    std::string baseListUrl;      // "downloadurl" of the base list
    std::string gameListUrl;      // "downloadurl" of the game's list
    std::string memberId;         // k3e
    std::string k300e;
    std::string identifier;       // k301e, then the login refresh's
    bool passGameString = false;  // "pub1e"
    int32_t startAfterInstall = 1;
    int32_t reportEnvironment = 0;  // m2e
    int32_t developer = 0;          // "dbghs"

    // Empties every text, zeroes numbers and flags, start-after-install 1.
    void Clear();
};

// The value of the first item named `key` in a pair list or game string:
// from the "=" after it up to the next "&" or the end. A key counts only at
// an item's start and when followed by ":" or "=" (so "k22e" is not found
// inside "k122e"); a key given with its colon ("k89e:") matches only that
// form. The declared length of a game-string item is not read, so a value
// that holds "&" is cut there. Empty when missing or empty.
std::string GetValue(std::string_view key, std::string_view text);

// Game codes name a program file and a URL part: letters, digits and '_'
// only, 1 to 10 characters.
bool IsValidGameCode(std::string_view code);
// A language names a folder: letters, digits, '_' and '-' only, 1 to 255
// characters.
bool IsPlainName(std::string_view name);

// Reads the game string (the given text, stored first; null: the stored
// text) into the record. False for a malformed string, a game code that is
// not a valid one, or a value longer than its field; fields read before the
// failure keep their new values. `processCommandLine` is where an empty
// stored text is taken from (the text after the module path and one more
// character).
bool ReadGameString(CGameInfo& info, const char* text, std::string_view processCommandLine = {},
                    std::string_view modulePath = {});

// The record an external game's setup run needs, from the command line's
// k22e. False when it is empty or not a valid game code.
bool FillDefaultGameInfo(CGameInfo& info);

}  // namespace pmstart
