// version: four-part file versions and descriptions of our programs and
// libraries, stamped at build time and read back from the files.
//
// A deliverable gets its stamp from the CMake helper in
// platform/cmake/version.cmake:
//
//     pelmora_version_stamp(<target> VERSION 1.0.0.12 [DESCRIPTION "Game launcher"])
//
// which compiles one record into the ELF section ".pelmora_version" of that
// target. The record (little-endian, 272 bytes):
//     char     magic[8]         "PLVERS1" and a zero
//     uint16_t parts[4]         major, minor, build, revision
//     char     description[256] zero-terminated
// Files without that section (or with a damaged one) have no version, as a
// Windows file without a version resource.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plat {

struct FileVersion {
    uint16_t parts[4] = {0, 0, 0, 0};
    std::string description;

    // The two 32-bit halves of a Windows file version: (major << 16 | minor)
    // and (build << 16 | revision).
    uint32_t High() const { return (uint32_t{parts[0]} << 16) | parts[1]; }
    uint32_t Low() const { return (uint32_t{parts[2]} << 16) | parts[3]; }
    std::string ToString() const;  // "1.0.0.12"
};

inline constexpr const char kVersionSection[] = ".pelmora_version";
inline constexpr size_t kVersionRecordSize = 8 + 4 * 2 + 256;

// Reads the stamp of a file (Windows-style paths are resolved; a local path
// is used as it is, plat::ResolvedPath). nullopt when
// the file cannot be read, is not ELF, or carries no valid stamp.
std::optional<FileVersion> ReadFileVersion(std::string_view path);

// The same over a file image in memory (for tests and fuzzing).
std::optional<FileVersion> ParseFileVersion(const uint8_t* data, size_t size);

// Parses "a.b.c.d" (',' also separates, as in version texts of update
// lists); missing parts are 0. nullopt for anything else or a part > 65535.
std::optional<FileVersion> ParseVersionText(std::string_view text);

}  // namespace plat
