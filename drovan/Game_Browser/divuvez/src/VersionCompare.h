// Version comparison of an installed framework file with the version its
// update list gives.
//
// Versions are four decimal numbers separated by "." or "," ("1.0.0.39",
// "1,0,0,39", blanks around the numbers allowed). An installed file's
// version is, for a file whose extension is exactly "xml", the text of the
// first "version" element below the document's first element; for any other
// file its build-time version stamp. Results: 1 the installed file is
// higher, -1 lower, 0 equal, -2 unknown (no version on either side), which
// callers treat as "different".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace divuvez {

inline constexpr int kVersionHigher = 1;
inline constexpr int kVersionEqual = 0;
inline constexpr int kVersionLower = -1;
inline constexpr int kVersionUnknown = -2;

struct FourPartVersion {
    uint32_t parts[4] = {0, 0, 0, 0};
    bool operator==(const FourPartVersion&) const = default;
};

// Exactly four numbers (each below 2^32); nullopt for anything else.
std::optional<FourPartVersion> ParseFourPartVersion(std::string_view text);

// 1, 0 or -1, the first unequal part deciding.
int ComparePartVersions(const FourPartVersion& installed, const FourPartVersion& listed);

// The version of the first "version" element below the first element of an
// XML text; nullopt when it is missing or malformed.
std::optional<FourPartVersion> XmlVersionFromText(std::string_view xmlText);

// Compares the installed file at `path` with `listed` (see above).
int CompareInstalledVersion(const std::filesystem::path& path, std::string_view listed);

// The version stamp of a program or library file; nullopt without one.
std::optional<FourPartVersion> StampedVersion(const std::filesystem::path& path);

}  // namespace divuvez
