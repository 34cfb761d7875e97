#include "ScriptEncoder.h"

#include <fstream>
#include <sstream>

#include "klcore/KLSettings.h"
#include "plat/registry.h"
#include "plat/zip.h"
#include "testsupport.h"

namespace kltest {

void InstallTestKey() {
    plat::reg::SetString(plat::reg::kLocalMachine, kl::kSettingsKey, kl::kScriptKeyModulusValue, kTestModulus);
    plat::reg::SetString(plat::reg::kLocalMachine, kl::kSettingsKey, kl::kScriptKeyExponentValue, kTestExponent);
}

void AllowScriptHosts(const std::string& hosts, bool plainHttp) {
    plat::reg::SetString(plat::reg::kLocalMachine, kl::kSettingsKey, kl::kScriptHostsValue, hosts);
    plat::reg::SetDword(plat::reg::kLocalMachine, kl::kSettingsKey, plat::fetch::kAllowPlainHttpValue, plainHttp ? 1 : 0);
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
