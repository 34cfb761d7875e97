#include "pelmgr/CUtil.h"

#include <cctype>

#include "pelmgr/SetupLog.h"
#include "plat/dialogs.h"
#include "plat/errors.h"
#include "plat/host.h"
#include "plat/paths.h"
#include "plat/process.h"
#include "plat/restart.h"
#include "plat/sync.h"
#include "plat/version.h"

namespace pelmgr {

namespace {

// The folders an update list may name as destinations.
constexpr plat::SpecialFolder kPlaceFolders[] = {
    plat::SpecialFolder::kWindows,      plat::SpecialFolder::kSystem,       plat::SpecialFolder::kTemp,
    plat::SpecialFolder::kProgramFiles, plat::SpecialFolder::kCommonFiles,
    plat::SpecialFolder::kDownloadedPrograms,
    plat::SpecialFolder::kDesktop,      plat::SpecialFolder::kPrograms,     plat::SpecialFolder::kAppData,
    plat::SpecialFolder::kLocalAppData, plat::SpecialFolder::kCommonAppData,
};

// Host paths: the setup's callers pass files they already placed or resolved.
std::string LocalOf(std::string_view path) { return plat::ResolvePath(path).string(); }

}  // namespace

size_t FindNoCase(std::string_view text, std::string_view needle, size_t from) {
    if (needle.empty() || text.size() < needle.size()) return std::string_view::npos;
    for (size_t i = from; i + needle.size() <= text.size(); ++i) {
        size_t k = 0;
        while (k < needle.size() &&
               std::tolower(static_cast<unsigned char>(text[i + k])) ==
                   std::tolower(static_cast<unsigned char>(needle[k]))) {
            ++k;
        }
        if (k == needle.size()) return i;
    }
    return std::string_view::npos;
}

std::optional<Placed> Place(std::string_view windowsPath) {
    std::optional<plat::confined::Anchored> anchored = plat::confined::AnchorWindowsPath(windowsPath, kPlaceFolders);
    if (!anchored) return std::nullopt;
    Placed placed;
    placed.folder = plat::confined::Folder::OpenSpecial(anchored->folder);
    if (!placed.folder) return std::nullopt;
    // Windows reads a doubled separator as one (a macro followed by "\"
    // gives two); confined names refuse them, so runs are folded here.
    placed.rest.clear();
    for (char c : anchored->rest) {
        const bool separator = c == '\\' || c == '/';
        if (separator && (placed.rest.empty() || placed.rest.back() == '\\')) continue;
        placed.rest += separator ? '\\' : c;
    }
    if (!placed.rest.empty() && placed.rest.back() == '\\') placed.rest.pop_back();
    if (!placed.rest.empty()) {
        std::vector<std::string> parts;
        if (plat::confined::SplitName(placed.rest, &parts) != plat::confined::NameError::kNone) return std::nullopt;
        std::optional<std::filesystem::path> local = placed.folder.PathOf(placed.rest);
        if (!local) return std::nullopt;
        placed.local = *local;
    } else {
        placed.local = placed.folder.path();
    }
    return placed;
}

namespace CUtil {

bool CreateRecursiveDirectory(std::string_view windowsPath) {
    std::optional<Placed> placed = Place(windowsPath);
    if (!placed) {
        plat::SetLastError(plat::err::kAccessDenied);
        return false;
    }
    if (placed->rest.empty()) return true;
    return placed->folder.MakeFolders(placed->rest);
}

std::optional<VersionWords> GetFileVersionNumbers(std::string_view path) {
    std::optional<plat::FileVersion> version = plat::ReadFileVersion(path);
    if (!version) return std::nullopt;
    return VersionWords{version->High(), version->Low()};
}

std::string GetFileDescription(std::string_view path) {
    std::optional<plat::FileVersion> version = plat::ReadFileVersion(path);
    return version ? version->description : std::string();
}

bool ExecuteFile(const std::string& program, const std::optional<std::string>& params, bool wait,
                 uint32_t* exitCode, const std::filesystem::path& workingDir) {
    plat::StartInfo info;
    info.application = LocalOf(program);
    info.commandLine = plat::QuoteArgument(info.application);
    if (params && !params->empty()) info.commandLine += " " + *params;
    info.newProcessGroup = true;
    info.workingDir = workingDir.string();
    WriteLog(2, "[ExecuteFile] Call CreateProcess(%s)", info.commandLine.c_str());
    std::unique_ptr<plat::Process> process = plat::Process::Start(info);
    if (!process) {
        WriteLog(1, "[ExecuteFile] CreateProcess(%s) Failed (Error Code = %d)", info.commandLine.c_str(),
                 static_cast<int>(plat::GetLastError()));
        return false;
    }
    if (wait) {
        process->Wait(plat::wait::kInfinite);
        if (exitCode) *exitCode = process->ExitCode();
    }
    WriteLog(2, "[ExecuteFile] CreateProcess(%s) Success", info.commandLine.c_str());
    return true;
}

namespace {

// On Windows the system folder's Regsvr32.exe; here our stand-in, installed
// beside this program (started by its host path, from nowhere else).
std::optional<uint32_t> RunRegsvr32(const std::string& switches, const std::string& path) {
    const std::string program = (plat::ProgramDir() / "regsvr32").string();
    plat::StartInfo info;
    info.application = program;
    info.commandLine = plat::QuoteArgument(program) + " " + switches + " " + plat::QuoteArgument(LocalOf(path));
    info.newProcessGroup = true;
    WriteLog(2, "[ExecuteFile] Call CreateProcess(%s)", info.commandLine.c_str());
    std::optional<uint32_t> code = plat::RunAndWait(info);
    if (!code) {
        WriteLog(1, "[ExecuteFile] CreateProcess(%s) Failed (Error Code = %d)", info.commandLine.c_str(),
                 static_cast<int>(plat::GetLastError()));
    }
    return code;
}

}  // namespace

std::optional<uint32_t> RegisterFile(const std::string& path) { return RunRegsvr32("/s", path); }
std::optional<uint32_t> UnregisterFile(const std::string& path) { return RunRegsvr32("/u /s", path); }

bool ReplaceFileAtReboot(const std::string& from, const std::optional<std::string>& to) {
    if (!to) return plat::restart::ScheduleAtRestart(from, std::nullopt);
    return plat::restart::ScheduleAtRestart(from, std::string_view(*to));
}

void RestartWindows() {
    if (!plat::restart::RequestRestart()) {
        plat::MessageBox(0, "InitiateSystemShutdown failed.", "", plat::mb::kOk);
    }
}

uint32_t RegDeleteAllKey(plat::reg::Key root, const std::string& keyPath) {
    bool blank = true;
    for (char c : keyPath) blank = blank && c == '\\';
    if (blank) return plat::err::kInvalidParameter;
    return plat::reg::DeleteTree(root, keyPath.c_str());
}

namespace {

constexpr uint32_t kMaxInventoryText = 512;

bool OpenInventoryKey(const std::string& keyPath, plat::reg::Key* key) {
    return plat::reg::CreateKey(plat::reg::kLocalMachine, keyPath.c_str(), key) == 0;
}

}  // namespace

bool WriteInventoryString(const std::string& keyPath, const std::string& name, const std::string& value) {
    plat::reg::Key key{};
    if (!OpenInventoryKey(keyPath, &key)) return false;
    const uint32_t rc = plat::reg::SetValue(key, name.c_str(), plat::reg::kString,
                                            reinterpret_cast<const uint8_t*>(value.c_str()),
                                            static_cast<uint32_t>(value.size() + 1));
    plat::reg::CloseKey(key);
    return rc == 0;
}

bool WriteInventoryDword(const std::string& keyPath, const std::string& name, uint32_t value) {
    plat::reg::Key key{};
    if (!OpenInventoryKey(keyPath, &key)) return false;
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    const uint32_t rc = plat::reg::SetValue(key, name.c_str(), plat::reg::kDword, bytes, 4);
    plat::reg::CloseKey(key);
    return rc == 0;
}

std::string ReadInventoryString(const std::string& keyPath, const std::string& name) {
    plat::reg::Key key{};
    if (!OpenInventoryKey(keyPath, &key)) return std::string();
    uint8_t buffer[kMaxInventoryText + 1] = {};
    uint32_t size = kMaxInventoryText;
    uint32_t type = 0;
    const uint32_t rc = plat::reg::QueryValue(key, name.c_str(), &type, buffer, &size);
    plat::reg::CloseKey(key);
    const bool text = type == plat::reg::kString || type == plat::reg::kExpandString;
    if (rc != 0 || !text || size == 0 || buffer[size - 1] != 0) return std::string();
    return std::string(reinterpret_cast<const char*>(buffer));
}

uint32_t ReadInventoryDword(const std::string& keyPath, const std::string& name, uint32_t fallback) {
    plat::reg::Key key{};
    if (!OpenInventoryKey(keyPath, &key)) return fallback;
    uint8_t buffer[4] = {};
    uint32_t size = sizeof buffer;
    uint32_t type = 0;
    const uint32_t rc = plat::reg::QueryValue(key, name.c_str(), &type, buffer, &size);
    plat::reg::CloseKey(key);
    if (rc != 0 || type != plat::reg::kDword || size != 4) return fallback;
    return uint32_t{buffer[0]} | uint32_t{buffer[1]} << 8 | uint32_t{buffer[2]} << 16 | uint32_t{buffer[3]} << 24;
}

}  // namespace CUtil

}  // namespace pelmgr
