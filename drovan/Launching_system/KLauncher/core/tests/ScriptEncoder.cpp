#include "ScriptEncoder.h"

#include <fstream>
#include <sstream>

#include "klcore/KLSettings.h"
#include "plat/registry.h"
#include "plat/zip.h"
#include "testsupport.h"

namespace kltest {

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
    kl::uint128 n = *kl::ParseHex128(kTestModulus);
    kl::uint128 d = *kl::ParseHex128(kTestPrivateExponent);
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

void InstallTestKey() {
    plat::reg::SetString(plat::reg::kLocalMachine, kl::kSettingsKey, kl::kScriptKeyModulusValue, kTestModulus);
    plat::reg::SetString(plat::reg::kLocalMachine, kl::kSettingsKey, kl::kScriptKeyExponentValue, kTestExponent);
}

void AllowScriptHosts(const std::string& hosts) {
    plat::reg::SetString(plat::reg::kLocalMachine, kl::kSettingsKey, kl::kScriptHostsValue, hosts);
}

void WriteFile(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string ZipOf(const std::string& member, std::string_view data) {
    pelmora::test::TempDir dir;
    auto path = dir.path() / "a.zip";
    auto writer = plat::zip::Writer::Create(path);
    writer->Add(member, data, plat::zip::Writer::MemberOptions{});
    writer->Close();
    return ReadFile(path);
}

std::string Script(const std::string& name, const std::string& extra) {
    return "<?xml version=\"1.0\"?>\n<drovan><name>" + name + "</name>" + extra + "</drovan>";
}

}  // namespace kltest
