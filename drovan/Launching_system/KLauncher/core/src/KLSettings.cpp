#include "klcore/KLSettings.h"

#include "klcore/KLLog.h"
#include "klcore/KLUtil.h"
#include "plat/inet.h"
#include "plat/registry.h"

namespace kl {

plat::fetch::Policy ScriptPolicy() {
    return plat::fetch::ReadPolicy(plat::reg::kLocalMachine, kSettingsKey, kScriptHostsValue, kDefaultScriptHosts);
}

bool CheckFetchUrl(std::string_view what, const std::string& url) {
    std::string why;
    if (plat::fetch::Allowed(ScriptPolicy(), url, &why)) return true;
    WriteLog("[ERROR] Refused %.*s %s: %s", static_cast<int>(what.size()), what.data(), url.c_str(), why.c_str());
    SetLastFetchFailure("the " + std::string(what) + " " + url + " is refused: " + why);
    return false;
}

std::optional<uint128> ParseHex128(std::string_view text) {
    if (text.empty() || text.size() > 32) return std::nullopt;
    uint128 value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return std::nullopt;
        value = (value << 4) | static_cast<uint128>(digit);
    }
    return value;
}

std::optional<CipherKey> ScriptCipherKey() {
    auto modulus = plat::reg::GetString(plat::reg::kLocalMachine, kSettingsKey, kScriptKeyModulusValue);
    auto exponent = plat::reg::GetString(plat::reg::kLocalMachine, kSettingsKey, kScriptKeyExponentValue);
    if (!modulus || !exponent || exponent->size() > 8) return std::nullopt;
    auto m = ParseHex128(*modulus);
    auto e = ParseHex128(*exponent);
    if (!m || !e || *m < 2) return std::nullopt;
    return CipherKey{*m, static_cast<uint32_t>(*e)};
}

namespace {

// (a + b) mod m for a, b < m, without losing the carry.
uint128 AddMod(uint128 a, uint128 b, uint128 m) {
    uint128 s = a + b;
    if (s < a || s >= m) s -= m;
    return s;
}

// (a * b) mod m by doubling and adding: no 256-bit product needed.
uint128 MulMod(uint128 a, uint128 b, uint128 m) {
    uint128 result = 0;
    a %= m;
    for (int bit = 127; bit >= 0; --bit) {
        result = AddMod(result, result, m);
        if ((b >> bit) & 1) result = AddMod(result, a, m);
    }
    return result;
}

}  // namespace

uint128 ModPow128(uint128 base, uint128 exponent, uint128 modulus) {
    if (modulus == 1) return 0;
    uint128 result = 1;
    base %= modulus;
    while (exponent != 0) {
        if (exponent & 1) result = MulMod(result, base, modulus);
        base = MulMod(base, base, modulus);
        exponent >>= 1;
    }
    return result;
}

}  // namespace kl
