// The advance-patch archive's password, for whoever makes such archives
// (the demo portal, tests): AES-128-ECB with PKCS#7 padding of the seed
// "<word>_<game code lower-cased>_<version>" under a 16-byte key, as
// lower-case hexadecimal. The word and key are settings of the library
// (HKLM "Software\PelDrovan\Anteload" "ArchiveWord", "ArchiveKey"), an
// obfuscation shared with the archive maker, not a protection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace anteload {

inline constexpr char kSettingsKey[] = "Software\\PelDrovan\\Anteload";
inline constexpr char kArchiveWordValue[] = "ArchiveWord";
inline constexpr char kArchiveKeyValue[] = "ArchiveKey";

// Empty when the key is not 16 bytes.
std::string ArchivePasswordTransform(std::string_view seed, std::string_view key);
std::string BuildArchivePassword(std::string_view gameCode, uint32_t version, std::string_view word,
                                 std::string_view key);

}  // namespace anteload
