// Launcher settings kept in the registry (HKLM\SOFTWARE\Pelmora\KLauncher):
// which hosts may serve launcher scripts, and the key that decodes the
// scripts' cipher text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kl {

inline constexpr char kSettingsKey[] = "SOFTWARE\\Pelmora\\KLauncher";
// Hosts, separated by ',', ';' or blanks; a name covers its subdomains.
inline constexpr char kScriptHostsValue[] = "ScriptHosts";
inline constexpr char kDefaultScriptHosts[] = "pelmora.com,ozzo.com";
// The script publisher's key: a 128-bit modulus as 32 hexadecimal digits
// and a 32-bit exponent as 8 hexadecimal digits.
inline constexpr char kScriptKeyModulusValue[] = "ScriptKeyModulus";
inline constexpr char kScriptKeyExponentValue[] = "ScriptKeyExponent";

using uint128 = unsigned __int128;

struct CipherKey {
    uint128 modulus = 0;
    uint32_t exponent = 0;
};

std::vector<std::string> ScriptHosts();
// Whether an http or https URL's host is one of ScriptHosts (or below one).
bool IsScriptHostAllowed(std::string_view url);

// The key from the settings; none when unset or malformed.
std::optional<CipherKey> ScriptCipherKey();
// Parses hexadecimal text of at most 32 digits.
std::optional<uint128> ParseHex128(std::string_view text);

// base^exponent mod modulus with 128-bit operands.
uint128 ModPow128(uint128 base, uint128 exponent, uint128 modulus);

}  // namespace kl
