// Marovia's launching library: HKCU "Software\ozzo\Marovia" "PATH" (and a
// readable "VERSION" of at most 4 bytes) name the install folder; the game
// starts as "<PATH>MaroviaRun.exe" with the token as its one argument (on
// Windows a quoted command line, which a token holding a quote broke).
#include <filesystem>
#include <string>

#include "plat/paths.h"
#include "plat/process.h"
#include "plat/registry.h"

namespace {

constexpr char kKey[] = "Software\\ozzo\\Marovia";
constexpr size_t kMaxFolder = 255;
constexpr size_t kMaxProgram = 256;

// The install folder; version also required when asked.
bool InstallFolder(std::string* folder, bool needVersion) {
    plat::reg::Key key{};
    if (plat::reg::CreateKey(plat::reg::kCurrentUser, kKey, &key) != 0) return false;
    char data[kMaxFolder + 1] = {};
    uint32_t size = kMaxFolder;
    uint32_t type = 0;
    bool ok = plat::reg::QueryValue(key, "PATH", &type, reinterpret_cast<uint8_t*>(data), &size) == 0;
    if (ok && needVersion) {
        uint8_t version[4];
        uint32_t versionSize = sizeof(version);
        ok = plat::reg::QueryValue(key, "VERSION", &type, version, &versionSize) == 0;
    }
    plat::reg::CloseKey(key);
    if (!ok) return false;
    folder->assign(data);
    return true;
}

std::string ProgramOf(const std::string& folder) {
    std::string program = folder + "MaroviaRun.exe";
    return program.size() < kMaxProgram ? program : std::string();
}

// The install path is a registry value anyone's page may have written: it
// is taken as a path on the drives, never a host folder, never above a
// drive's root. Empty when refused.
std::filesystem::path Local(const std::string& path) {
    return path.empty() ? std::filesystem::path() : plat::ResolveOutsidePath(path);
}

bool Exists(const std::string& program) {
    std::error_code ec;
    const auto path = Local(program);
    return !path.empty() && std::filesystem::exists(path, ec);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int getInterfaceVersion() { return 1000; }

extern "C" __attribute__((visibility("default"))) bool isGameInstalled() {
    std::string folder;
    return InstallFolder(&folder, true) && Exists(ProgramOf(folder));
}

extern "C" __attribute__((visibility("default"))) bool startGame(const char*, int, const char* authToken, int,
                                                                 const char*, int) {
    std::string folder;
    if (!InstallFolder(&folder, false)) return false;
    const std::string program = ProgramOf(folder);
    if (!Exists(program)) return false;
    const std::filesystem::path where = Local(folder);
    if (where.empty()) return false;
    plat::StartInfo info;
    info.application = Local(program).string();
    info.commandLine = plat::JoinCommandLine({info.application, authToken != nullptr ? authToken : ""});
    info.workingDir = where.string();
    return plat::Process::Start(info) != nullptr;
}
