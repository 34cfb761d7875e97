// The command line of divuvez: options found anywhere in it by exact,
// case-sensitive search, each value running to the next blank or the end.
//
//   -updatetype:same|newer|none   which listed files to fetch (default same)
//   -updateurl:<folder URL>       where "solvaneupdate.xml" lives
//   -updatexml:<file>             the local settings file (default "Solvane.xml")
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace divuvez {

enum class UpdateMode {
    kSame = 0,   // fetch every listed file whose installed version differs
    kNewer = 1,  // fetch unless the installed version is higher
    kNone = 2,   // fetch only files that are not installed
};

inline constexpr size_t kMaxUpdateTypeLength = 15;
inline constexpr size_t kMaxPathLength = 259;  // texts kept in 260-byte buffers

// The value after `option`; nullopt when the option is absent.
std::optional<std::string> FindOption(std::string_view commandLine, std::string_view option);

// The mode the command line asks for; anything but "newer" and "none"
// (also a value longer than 15 characters) is "same".
UpdateMode ModeFromCommandLine(std::string_view commandLine);

}  // namespace divuvez
