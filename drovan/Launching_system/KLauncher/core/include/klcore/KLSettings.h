// Launcher settings kept in the registry (HKLM\SOFTWARE\Pelmora\KLauncher):
// which hosts may serve launcher scripts and what they name (with
// "AllowPlainHttp" and "CAFile" beside the list), and the key that decodes
// the scripts' cipher text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plat/checkedfetch.h"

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

// The policy of everything the launcher fetches to run, load or apply
// (scripts, installers, update lists and files, common modules): the hosts
// of "ScriptHosts", https unless "AllowPlainHttp" is 1, extra roots from
// "CAFile".
plat::fetch::Policy ScriptPolicy();
// Whether url may be fetched under ScriptPolicy(); a refusal is logged with
// what was fetched, the URL and the reason.
bool CheckFetchUrl(std::string_view what, const std::string& url);

// The key from the settings; none when unset or malformed.
std::optional<CipherKey> ScriptCipherKey();
// Parses hexadecimal text of at most 32 digits.
std::optional<uint128> ParseHex128(std::string_view text);

// base^exponent mod modulus with 128-bit operands.
uint128 ModPow128(uint128 base, uint128 exponent, uint128 modulus);

}  // namespace kl
