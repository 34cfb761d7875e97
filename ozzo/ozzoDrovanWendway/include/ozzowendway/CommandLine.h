// The front end's command line, as the launcher writes it: the program's
// path (quoted only when it holds blanks), the launcher's window handle in
// decimal, the quoted game folder, then the game string:
//
//   /opt/pelmora/ozzoDrovanWendway 4711 "C:\Games\G" pelmora://...;k22e:1=g&k3e:4=m...
//
// The line is split by the Windows rules; argument 1 is the window handle.
// On Windows the handle was sought behind the first quoted part, which the
// launcher's unquoted path does not have, so every send failed.
//
// Game-string values are found by key at an item start (the line's start or
// behind "&", "?", ";" or "/"), followed by ':' (game-string form) or '='
// (portal form), so "k22e" never matches inside "k122e"; the value runs from
// the next '=' to the next '&' or the end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plat/window.h"

namespace ozzo {

inline constexpr size_t kMaxCommandLine = 8192;
inline constexpr size_t kMaxGameCode = 19;
inline constexpr size_t kMaxMemberId = 29;
inline constexpr size_t kMaxPatchUrl = 4095;

// The value of `key` in `text`; false when missing, empty or longer than
// maxLength (a cut code could name another game).
bool FindGameStringValue(std::string_view text, std::string_view key, size_t maxLength, std::string* value);

struct WendwayCommandLine {
    std::string line;      // the whole command line (at most 8192 bytes)
    std::string gameCode;  // "k22e", lower case
    std::string memberId;  // "k3e"
    std::string patchUrl;  // "klii"
    int environment = 0;   // "m2e", 0 when absent

    // False when the line is empty, a required value is missing, or the game
    // code is not 1 to 31 letters, digits or "_" (logged). The
    // values come from the game string (argument 3 on), so the program's
    // path and the game folder never supply one.
    bool Parse(std::string_view commandLine);
    // The values of a game string alone (Restoration's argument).
    bool ParseGameString(std::string_view gameString);
    // The service code of the report library: 258 for the alpha environment, else 514.
    int ServiceCode() const { return environment != 0 ? 258 : 514; }
};

// The launcher window of a command line: argument 1 when it is a decimal
// number that fits 32 bits, else 0.
plat::Hwnd FindDrovanWnd(std::string_view commandLine);

// The command line of this process, rebuilt from argv by the Windows rules.
std::string CommandLineFromArgv(int argc, char** argv);

}  // namespace ozzo
