#include "ScriptPublisher.h"

#include <cstdint>

#include "klcore/KLSettings.h"

namespace klpub {

std::string Base64(std::string_view bytes) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t g = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(g >> s) & 63]);
    }
    if (bytes.size() - i == 1) {
        uint32_t g = uint8_t(bytes[i]) << 16;
        out += {kAlphabet[(g >> 18) & 63], kAlphabet[(g >> 12) & 63], '=', '='};
    } else if (bytes.size() - i == 2) {
        uint32_t g = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
        out += {kAlphabet[(g >> 18) & 63], kAlphabet[(g >> 12) & 63], kAlphabet[(g >> 6) & 63], '='};
    }
    return out;
}

std::string EncodeScript(std::string_view xml) {
    const kl::uint128 n = *kl::ParseHex128(kTestModulus);
    const kl::uint128 d = *kl::ParseHex128(kTestPrivateExponent);
    std::string text = Base64(xml);
    while (text.size() % 15 != 0) text.push_back(' ');
    std::string out;
    for (size_t off = 0; off < text.size(); off += 15) {
        kl::uint128 m = 0;
        for (size_t i = 0; i < 15; ++i) m = (m << 8) | uint8_t(text[off + i]);
        m <<= 8;
        kl::uint128 c = kl::ModPow128(m, d, n);
        char block[16];
        for (int i = 15; i >= 0; --i) {
            block[i] = static_cast<char>(static_cast<uint8_t>(c));
            c >>= 8;
        }
        out.append(block, 16);
    }
    return out;
}

}  // namespace klpub
