#include "ozzoprestart/PreStart.h"

#include <cstdarg>
#include <cstdio>
#include <filesystem>

#include "ozzopatch/PatchUtil.h"
#include "ozzostarter2/GameInfo.h"
#include "plat/checkedfetch.h"
#include "plat/file.h"
#include "plat/fileattr.h"
#include "plat/paths.h"
#include "plat/process.h"
#include "plat/registry.h"

namespace fs = std::filesystem;

namespace prestart {
namespace {

constexpr uint32_t kReceiveTimeoutMs = 3000;
constexpr uint32_t kHidden = 0x2;

std::string Join(const std::string& folder, const std::string& name) { return (fs::path(folder) / name).string(); }

std::optional<plat::FileVersion> ReadVersion(const std::string& path) {
    if (!ozzo::FileExists(path)) return std::nullopt;
    return plat::ReadFileVersion(path);
}

}  // namespace

Target PreStarterTarget() {
    Target t;
    t.program = "ozzostarter2";
    t.versionFile = "ozzostarter_verinfo.dat";
    t.serverFolder = "ozzostarter";
    t.programAgent = "PMSTART_UPDATE";
    t.versionAgent = "PMSTART_SELFUPDATE";
    t.policyKeys[0] = "{1FBB7636-D29A-4afb-98C1-B1113B313F25}";
    t.policyKeys[1] = "{BF2D4D3B-F06C-4922-A192-62F185F9223D}";
    t.name = "ozzostarter";
    return t;
}

Target PreNotifierTarget() {
    Target t;
    t.notifier = true;
    t.program = "ozzonotify2";
    t.versionFile = "ozzonotify_verinfo.dat";
    t.serverFolder = "ozzonotify";
    t.programAgent = "OZZONOTIFY_UPDATE";
    t.versionAgent = "PMSTART_SELFUPDATE";
    t.policyKeys[0] = "{6a30279d-1294-4634-96d8-5e7445942bff}";
    t.policyKeys[1] = "{8bdefad3-8b0c-4920-b940-3f7e7c43d858}";
    t.name = "ozzonotify";
    return t;
}

Settings ReadSettings() {
    Settings s;
    auto read = [](const char* name, std::string* value) {
        if (auto v = plat::reg::GetString(plat::reg::kCurrentUser, kSettingsKey, name); v && !v->empty()) *value = *v;
    };
    read("RealBaseUrl", &s.realBase);
    read("AlphaBaseUrl", &s.alphaBase);
    read("MarkerFolder", &s.markerFolder);
    return s;
}

std::optional<plat::FileVersion> ParseVersionFile(std::string_view text) {
    size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    size_t end = text.size();
    while (end > at && (text[end - 1] == '\n' || text[end - 1] == '\r' || text[end - 1] == ' ')) --end;
    plat::FileVersion v;
    int part = 0;
    uint32_t value = 0;
    bool digits = false;
    for (size_t i = at; i <= end; ++i) {
        const char c = i < end ? text[i] : '.';
        if (c >= '0' && c <= '9') {
            value = value * 10 + static_cast<uint32_t>(c - '0');
            if (value > 65535) return std::nullopt;
            digits = true;
        } else if (c == '.' && digits && part < 4) {
            v.parts[part++] = static_cast<uint16_t>(value);
            value = 0;
            digits = false;
        } else {
            return std::nullopt;
        }
    }
    if (part != 4) return std::nullopt;
    return v;
}

bool VersionAbove(const plat::FileVersion& a, const plat::FileVersion& b) {
    if (a.High() != b.High()) return a.High() > b.High();
    return a.Low() > b.Low();
}

PreStarter::PreStarter(Target target, std::string commandLine, Settings settings)
    : target_(std::move(target)), commandLine_(std::move(commandLine)), settings_(std::move(settings)) {
    alpha_ = target_.notifier ? commandLine_.find("alpha://") != std::string::npos
                              : commandLine_.find("&m2e=1") != std::string::npos;
    base_ = alpha_ ? settings_.alphaBase : settings_.realBase;
    if (!target_.notifier) {
        // On Windows any launcherurl chose where the next starter came
        // from; here only an address the update-host list allows counts.
        const std::string given = pmstart::GetValue("launcherurl", commandLine_);
        std::string why;
        if (!given.empty() && plat::fetch::Allowed(plat::fetch::UpdatePolicy(), given, &why))
            base_ = given;
        else if (!given.empty())
            Log("launcherurl ignored: %s", why.c_str());
    }
}

std::string PreStarter::InstallFolder() const {
    return Join(ozzo::GetSpecialFolderPath(plat::SpecialFolder::kAppData), "ozzogame");
}
std::string PreStarter::InstalledCopy() const { return Join(InstallFolder(), target_.program); }
std::string PreStarter::FallbackCopy() const {
    return Join(ozzo::GetSpecialFolderPath(plat::SpecialFolder::kDownloadedPrograms), target_.program);
}
std::string PreStarter::DownloadedCopy() const {
    return Join(ozzo::GetSpecialFolderPath(plat::SpecialFolder::kInternetCache), target_.program);
}
std::string PreStarter::VersionFilePath() const {
    return Join(ozzo::GetSpecialFolderPath(plat::SpecialFolder::kInternetCache), target_.versionFile);
}
std::string PreStarter::LogPath() const {
    return Join(ozzo::GetSpecialFolderPath(plat::SpecialFolder::kProfile), "PELPreStartLog.txt");
}

std::string PreStarter::ServerUrl(const std::string& file) const {
    return base_ + "/" + target_.serverFolder + "/" + file;
}

// The marker folder is a registry value, which a page may write: it counts
// only on the drives (elsewhere, as if it were missing).
fs::path PreStarter::MarkerFolder() const { return plat::ResolveOutsidePath(settings_.markerFolder); }

void PreStarter::Log(const char* format, ...) {
    const fs::path marker = MarkerFolder();
    std::error_code ec;
    if (marker.empty() || !fs::is_directory(marker, ec)) return;
    char line[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    FILE* f = std::fopen(LogPath().c_str(), logStarted_ ? "a+" : "w");
    logStarted_ = true;
    if (!f) return;
    std::fprintf(f, "%s\n", line);
    std::fclose(f);
}

int PreStarter::Run() {
    if (target_.notifier) Log("[OZZOPRENOTIFY] command : %s", commandLine_.c_str());
    else Log("%s", commandLine_.c_str());
    ApplyPendingUpdate();
    StartTargetProgram();
    RegisterElevationPolicy();
    const int r = CheckTargetVersion();
    const char* prefix = target_.notifier ? "[OZZOPRENOTIFY] ozzoPreNotify" : "PmPreStart";
    if (r != 0) {
        Log("%s check version error : %d \n", prefix, r);
    } else if (const int d = DownloadTargetProgram(); d != 0) {
        Log("%s download error : %d \n", prefix, d);
    }
    Log("%s exit\n", prefix);
    return 1;
}

void PreStarter::Fail(std::string what) {
    if (failure_.empty()) failure_ = std::move(what);
}

std::string PreStarter::FetchFailure(const std::string& url) const {
    std::string why;
    if (!plat::fetch::Allowed(ozzo::UpdatePolicy(), url, &why)) return why;
    const std::string log = LogPath();
    const fs::path marker = MarkerFolder();
    std::error_code ec;
    return !marker.empty() && fs::is_directory(marker, ec)
               ? "the download failed (the log " + log + " says why)"
               : "the download failed";
}

void PreStarter::ApplyPendingUpdate() {
    const std::string downloaded = DownloadedCopy();
    if (!ozzo::FileExists(downloaded)) return;
    ozzo::CreateDirectoryTree(InstallFolder());
    const auto fresh = ReadVersion(downloaded);
    const auto installed = ReadVersion(InstalledCopy());
    // A copy without a version stamp is not one of ours: never applied.
    if (!fresh) {
        ozzo::DeleteFileForce(downloaded);
        return;
    }
    // The Windows build compared the low halves only, so 2.0.0.0 over
    // 1.0.0.5 was never applied (and downloaded again every run).
    const bool apply = (!target_.notifier && alpha_) || !installed || VersionAbove(*fresh, *installed);
    if (!apply) return;
    auto data = plat::ReadWholeFile(downloaded);
    if (!data) return;
    if (!plat::WriteFileAtomically(InstalledCopy(), *data, 0755)) return;
    std::error_code ec;
    fs::permissions(InstalledCopy(), fs::perms(0755), ec);
    ozzo::DeleteFileForce(downloaded);
    Log(target_.notifier ? "ozzoPreNotify :: new started copied\n" : "ozzoPreStart :: new started copied\n");
}

int PreStarter::StartTargetProgram() {
    std::string args;
    if (target_.notifier) {
        args = commandLine_;
        if (alpha_) args = commandLine_.substr(commandLine_.find("alpha://") + 8);
    } else if (size_t at = commandLine_.find("pelmora://"); at != std::string::npos) {
        args = commandLine_.substr(at);
    } else {
        Log("[NEW ozzostarter download] no command line\n");
    }
    std::string program = InstalledCopy();
    if (!ozzo::FileExists(program)) {
        if (target_.notifier) Log("ozzoNotify doesn't exist APP_DATA\n");
        program = FallbackCopy();
    }
    Log("EasyCreateProcess : [path : %s][filename : %s][lastname : %s]\n", fs::path(program).parent_path().c_str(),
        fs::path(program).filename().c_str(), args.c_str());
    plat::StartInfo info;
    info.application = program;
    // The page's text travels as one argument.
    info.commandLine = args.empty() ? plat::QuoteArgument(program)
                                    : plat::JoinCommandLine({program, args});
    auto process = plat::Process::Start(info);
    if (!process) {
        const uint32_t error = plat::GetLastError();
        Fail("cannot start " + program + ": " +
             (ozzo::FileExists(program) ? "error " + std::to_string(error) : std::string("the file does not exist")));
        Log(target_.notifier ? "[NEW ozzoNotify download] new pmstart not started!\n"
                             : "[NEW ozzostarter download] new pmstart not started!\n");
        return -9;
    }
    Log(target_.notifier ? "ozzoNotify started..\n" : "ozzostarter started..\n");
    return 0;
}

bool PreStarter::RegisterElevationPolicy() {
    // These keys let a browser on Windows start the program without asking;
    // they have no effect here and go to our own registry only.
    const std::string paths[2] = {plat::WindowsFolderName(plat::SpecialFolder::kWindows) + "\\Downloaded Program Files",
                                  InstallFolder()};
    for (int i = 0; i < 2; ++i) {
        const std::string key = std::string(kElevationPolicyKey) + "\\" + target_.policyKeys[i];
        if (plat::reg::SetString(plat::reg::kCurrentUser, key, "AppName", target_.program + ".exe") != 0 ||
            plat::reg::SetString(plat::reg::kCurrentUser, key, "AppPath", paths[i]) != 0 ||
            plat::reg::SetDword(plat::reg::kCurrentUser, key, "Policy", 3) != 0)
            return false;
    }
    return true;
}

int PreStarter::CheckTargetVersion() {
    if (!target_.notifier && alpha_) {
        Log("ozzostarter will be updated unconditionally on alpha\n");
        return 0;
    }
    const char* name = target_.notifier ? "ozzonotify" : "ozzostarter";
    const char* title = target_.notifier ? "ozzonotify" : "ozzoStarter";
    Log("%s's module name :: %s\n", name, InstalledCopy().c_str());
    const plat::FileVersion local = ReadVersion(InstalledCopy()).value_or(plat::FileVersion{});
    Log("%s :: local  :: %d.%d.%d.%d\n", title, local.parts[0], local.parts[1], local.parts[2], local.parts[3]);
    if (const int r = DownloadVersionFile(); r != 0) return r;
    auto text = plat::ReadWholeFile(VersionFilePath());
    const auto server = text ? ParseVersionFile(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()))
                             : std::nullopt;
    if (!server) {
        Fail("cannot read the version file " + ServerUrl(target_.versionFile) + ": it is not \"a.b.c.d\"");
        return -5;
    }
    Log("%s :: server :: %d.%d.%d.%d\n", title, server->parts[0], server->parts[1], server->parts[2], server->parts[3]);
    if (VersionAbove(*server, local)) return 0;
    Log(target_.notifier ? "Local ozzoNotify has enough version! so self updating will be skipped.\n"
                         : "Local ozzoStarter has enough version! so self updating will skip.\n");
    return 1;
}

int PreStarter::DownloadVersionFile() {
    ozzo::DeleteFileForce(VersionFilePath());
    ozzo::SetProgramAgent(target_.versionAgent);
    auto session = ozzo::OpenInternetSession();
    if (!session) return 0;
    session->SetReceiveTimeout(kReceiveTimeoutMs);
    const std::string url = ServerUrl(target_.versionFile);
    Log("DownloadFile():: [ %s ]->[ %s ]\n", url.c_str(), VersionFilePath().c_str());
    if (!ozzo::Util::DownloadFile(*session, ozzo::UpdatePolicy(), VersionFilePath(), url, nullptr, 0,
                                  plat::inet::kSmallFileCap)) {
        Log("[NEW pmstart download] pmstart version file not downloaded!\n");
        Fail("cannot fetch the version file " + url + ": " + FetchFailure(url));
        return -4;
    }
    plat::SetFileAttributes(VersionFilePath(), kHidden);
    return 0;
}

int PreStarter::DownloadTargetProgram() {
    const std::string target = DownloadedCopy();
    const std::string part = target + ".part";
    ozzo::DeleteFileForce(target);
    ozzo::DeleteFileForce(part);
    ozzo::SetProgramAgent(target_.programAgent);
    auto session = ozzo::OpenInternetSession();
    const std::string tag = "[NEW " + target_.name + " download]";
    if (!session) {
        Log("%s failed to open internetOpen()\n", tag.c_str());
        Fail("cannot open an internet session");
        return -6;
    }
    session->SetReceiveTimeout(kReceiveTimeoutMs);
    const std::string url = ServerUrl(target_.program);
    Log("DownloadFile():: [ %s ]->[ %s ]\n", url.c_str(), target.c_str());
    // On Windows a cut download was kept and applied on the next run; the
    // copy is written aside and takes its name only once the whole body
    // (the announced length) has arrived.
    std::error_code ec;
    if (!ozzo::Util::DownloadFile(*session, ozzo::UpdatePolicy(), part, url, nullptr) ||
        (fs::rename(part, target, ec), ec)) {
        ozzo::DeleteFileForce(part);
        Log("%s target file downloading failed\n", tag.c_str());
        Fail("cannot fetch " + url + ": " + FetchFailure(url));
        return -7;
    }
    plat::SetFileAttributes(target, kHidden);
    Log("%s target file downloading success\n", tag.c_str());
    return 0;
}

}  // namespace prestart
