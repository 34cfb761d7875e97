// Quenzor's launching library: the install folder from HKCU
// "Software\<publisher>\QuenzorOzzo" "InstallPath"; the game starts as
// "<folder>QuenzorOzzo\quenzor_launcher.exe" with user id, token and "3"
// as separate arguments (on Windows one unquoted command line, which a
// token with blanks broke apart). On Windows 6 and later the start asked
// for elevation ("runas"); here it is a plain start.
#include <filesystem>
#include <string>

#include "plat/paths.h"
#include "plat/process.h"
#include "plat/registry.h"

namespace {

constexpr char kKey[] = "Software\\Velmarch\\QuenzorOzzo";  // the publisher's key
constexpr size_t kMaxFolder = 255;

bool InstallFolder(std::string* folder) {
    plat::reg::Key key{};
    if (plat::reg::CreateKey(plat::reg::kCurrentUser, kKey, &key) != 0) return false;
    char data[kMaxFolder + 1] = {};
    uint32_t size = kMaxFolder;
    uint32_t type = 0;
    const uint32_t status = plat::reg::QueryValue(key, "InstallPath", &type, reinterpret_cast<uint8_t*>(data), &size);
    plat::reg::CloseKey(key);
    if (status != 0) return false;
    folder->assign(data);
    return true;
}

// The launcher and its folder on this machine. The install path is a
// registry value anyone's page may have written: it is taken as a path on
// the drives, never a host folder, never above a drive's root. False when
// refused or missing.
bool Launcher(std::filesystem::path* program, std::filesystem::path* folder) {
    std::string install;
    if (!InstallFolder(&install)) return false;
    *folder = plat::ResolveOutsidePath(install + "QuenzorOzzo");
    *program = plat::ResolveOutsidePath(install + "QuenzorOzzo\\quenzor_launcher.exe");
    std::error_code ec;
    return !folder->empty() && !program->empty() && std::filesystem::is_regular_file(*program, ec);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int getInterfaceVersion() { return 1000; }

extern "C" __attribute__((visibility("default"))) bool isGameInstalled() {
    std::filesystem::path program, folder;
    return Launcher(&program, &folder);
}

extern "C" __attribute__((visibility("default"))) bool startGame(const char* userId, int, const char* authToken, int,
                                                                 const char*, int) {
    std::filesystem::path program, folder;
    if (!Launcher(&program, &folder)) return false;
    plat::StartInfo info;
    info.application = program.string();
    info.commandLine = plat::JoinCommandLine(
        {info.application, userId != nullptr ? userId : "", authToken != nullptr ? authToken : "", "3"});
    info.workingDir = folder.string();
    return plat::Process::Start(info) != nullptr;
}
